// Fuzz target: the bytes an FTDI read has collected, asked whether they are whole adapter
// answers. Every read stays inside the bytes (AddressSanitizer), and two reads that are each
// whole are whole one after the other: an answer's end never depends on what follows it.
#include <cstdint>
#include <span>
#include <vector>

#include "usb/AnswerWhole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the input's bytes, so that a read past them is seen.
  const std::vector<uint8_t> bytes(data, data + size);
  (void)vx::AdapterAnswerWhole(bytes);
  // The first byte says where the rest is cut in two.
  if (size < 2) return 0;
  const std::span<const uint8_t> rest(bytes.data() + 1, bytes.size() - 1);
  const size_t cut = bytes[0] % rest.size();
  const auto first = rest.first(cut), second = rest.subspan(cut);
  if (vx::AdapterAnswerWhole(first) && vx::AdapterAnswerWhole(second) &&
      !vx::AdapterAnswerWhole(rest))
    __builtin_trap();
  return 0;
}
