// Fuzz target: a capture file as support receives it, and any bytes as what went to the adapter
// or came back, through the capture's reader and decoder.
#include <cstdint>
#include <string_view>

#include "capture/CaptureDecoder.h"
#include "usb/Capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto lines = vx::capture::DecodeCapture(content);
  if (!content.empty() && lines.empty()) __builtin_trap();
  (void)vx::capture::DecodedText(lines);
  // Random text rarely passes a record's check: the same bytes as a whole record of each kind,
  // after a DFU transfer has started, so the frame, notification and packet decoders see them.
  vx::capture::CaptureDecoder decoder(1);
  auto decode = [&](vx::CaptureCall call, const uint8_t* bytes, size_t count) {
    vx::CaptureLine line;
    line.kind = vx::CaptureLine::Kind::Record;
    line.record.call = call;
    line.record.adapter = 1;
    line.record.bytes.assign(bytes, bytes + count);
    (void)decoder.Decode(line);
  };
  static constexpr std::string_view kReceive = "BLE_NOTIF_SEND_5424,5425:\x03";
  decode(vx::CaptureCall::Write, reinterpret_cast<const uint8_t*>(kReceive.data()), kReceive.size());
  decode(vx::CaptureCall::Write, data, size);
  decode(vx::CaptureCall::Read, data, size);
  return 0;
}
