// Fuzz target: a tag's answer frame of up to 255 bytes, as it reaches the decoder.
#include <cstdint>
#include <vector>

#include "tag/TagFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 255) return 0;
  // The decoder gets exactly the bytes received, in a buffer of their own size.
  std::vector<uint8_t> copy(data, data + size);
  vx::tag::AnswerFrame frame;
  if (vx::tag::ValidateAnswer(copy.data(), static_cast<uint8_t>(size), frame) &&
      frame.length >= vx::tag::kWorkBufferSize)
    __builtin_trap();
  return 0;
}
