// A capture read as an engineer reads it: the adapter's commands and answers by name, each tag
// frame decoded (its code, a settings record's fields, whether its checksum is right), the DFU
// steps and packets with their offsets, the bootloader's notifications, gaps in time, and every
// damaged or unknown byte shown as such.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "usb/Capture.h"

namespace vx::capture {

enum class DecodedKind {
  Header,    // a capture's start
  Listing,   // the adapters a driver listed
  Call,      // open, latency, close
  Command,   // what went to the adapter
  Answer,    // what came back
  NoAnswer,  // a read that got nothing in its time
  Gap,       // time without a call
  Damaged,   // a line that is not a record, or whose check is wrong
  Cut,       // the last record, cut short
};
const char* KindName(DecodedKind kind);

struct DecodedLine {
  DecodedKind kind = DecodedKind::Damaged;
  size_t line = 0;  // the capture's line
  uint32_t ms = 0;
  int32_t adapter = 0;
  // One line for a person; `details` go under it (a record's fields, a packet's offset).
  std::string text;
  std::vector<std::string> details;
  // The same for a program: {"line", "ms", "adapter", "kind", ...} and what was decoded.
  QJsonObject json;
};

class CaptureDecoder {
 public:
  // `gapMs`: quiet between two calls that is marked as a gap.
  explicit CaptureDecoder(uint32_t gapMs = 2000) : gapMs_(gapMs) {}
  std::vector<DecodedLine> Decode(const CaptureLine& line);

 private:
  // What a DFU transfer on one adapter has got to: the next packet's meaning follows from the
  // last control-point write.
  enum class PacketMeaning { Unknown, ImageSizes, InitPacket, ImageData };
  struct AdapterState {
    PacketMeaning packets = PacketMeaning::Unknown;
    uint32_t imageOffset = 0;
    uint32_t imageSize = 0;
    std::string lastCommand;  // the last text command: a version's answer has no keyword
  };

  void DecodeWrite(const CaptureRecord& r, DecodedLine& out);
  void DecodeRead(const CaptureRecord& r, DecodedLine& out);
  // Text that no keyword explains: a version the adapter was asked for, "ERROR", or unknown.
  std::string Unexplained(const uint8_t* p, size_t n, const AdapterState& s, QJsonArray& parts);
  void DecodeControlPoint(const uint8_t* p, size_t n, AdapterState& s, DecodedLine& out);
  void DecodePacket(const uint8_t* p, size_t n, AdapterState& s, DecodedLine& out);

  uint32_t gapMs_;
  bool haveLast_ = false;
  uint32_t lastEnd_ = 0;
  std::map<int32_t, AdapterState> adapters_;
};

// The whole capture, line after line.
std::vector<DecodedLine> DecodeCapture(std::string_view content, uint32_t gapMs = 2000);

// The decoded capture as text: "  12.345  1001  → BLE_STR_GET ..." a line, details indented.
std::string DecodedText(const std::vector<DecodedLine>& lines);

}  // namespace vx::capture
