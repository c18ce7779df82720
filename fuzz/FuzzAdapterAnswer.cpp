// Fuzz target: one answer block from the adapter, taken apart as the dispatcher does it. The
// worker keeps the first 100 bytes and the length modulo 256; every keyword is looked for in
// the text up to the first zero byte; payloads are read only inside the 100 kept bytes; a tag
// answer then goes through frame validation and the scan list through name reading.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "adapter/Commands.h"
#include "tag/TagFrame.h"

using namespace vx::adapter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 100> raw{};
  std::memcpy(raw.data(), data, std::min(size, raw.size()));
  const auto rawLength = static_cast<uint8_t>(size);
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  for (Keyword k : FindKeywords(text)) {
    if (k == KwScanList) (void)ScannedTagNames(text);
    if (k == KwString || k == KwNotification) {
      const Payload p = PayloadOf(k, rawLength, raw.size());
      if (p.offset + p.length > raw.size()) __builtin_trap();
      vx::tag::AnswerFrame frame;
      (void)vx::tag::ValidateAnswer(raw.data() + p.offset, p.length, frame);
    }
  }
  return 0;
}
