// Fuzz target: one answer block from the adapter, taken apart as the dispatcher does it. The
// worker keeps the whole block it read (up to its 4096-byte receive room); every keyword is
// looked for in the text up to the first zero byte, trimmed as the worker trims it; a payload
// is taken with the dispatcher's own PayloadOf from where its keyword stands in the kept block
// and never reaches past it; a tag answer then goes through frame validation and the scan list
// through name reading.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/Commands.h"
#include "base/Text.h"
#include "tag/TagFrame.h"
#include "usb/ReadThread.h"

using namespace vx::adapter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kReceiveRoom = TReadThread::kReceiveRoom;
  if (size == 0) return 0;  // an empty read hands nothing over
  const std::vector<uint8_t> raw(data, data + std::min(size, kReceiveRoom));
  // The worker's text view: up to the first zero byte, trimmed.
  const std::string text = vx::TrimControl(
      std::string_view(reinterpret_cast<const char*>(raw.data()),
                       strnlen(reinterpret_cast<const char*>(raw.data()), raw.size())));
  for (Keyword k : FindKeywords(text)) {
    if (k == KwScanList) (void)ScannedTagNames(text);
    if (k == KwString || k == KwNotification) {
      // The text is part of the block: its keyword always stands in the block too.
      const auto p = PayloadOf(k, raw.data(), raw.size());
      if (!p || p->offset + p->length > raw.size()) __builtin_trap();
      vx::tag::AnswerFrame frame;
      (void)vx::tag::ValidateAnswer(raw.data() + p->offset, p->length, frame);
    }
  }
  return 0;
}
