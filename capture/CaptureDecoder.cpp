/*
 * Turns the lines of a recorded adapter capture into readable text and matching JSON, naming
 * driver calls, adapter commands, tag frames and bootloader steps. DecodeCapture feeds the lines
 * to one CaptureDecoder, whose Decode sorts them by kind and hands writes to DecodeWrite and reads
 * to DecodeRead. The meaning of some bytes depends on what went before, so an AdapterState is kept
 * per adapter with its last text command and the progress of its firmware transfer: writes set it,
 * and later reads and data packets are explained by it. Lines must therefore be decoded in capture
 * order. A header drops all these states, a close drops that adapter's. DecodedText then lays the
 * results out in columns for printing.
 */
#include "capture/CaptureDecoder.h"

#include <QJsonArray>
#include <algorithm>
#include <cstdio>

#include "adapter/Commands.h"
#include "dfu/DfuPayloads.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

namespace vx::capture {

namespace {

using adapter::Keyword;

constexpr std::string_view kStringSend = adapter::kStringSendPrefix;
constexpr std::string_view kNotifySend = "BLE_NOTIF_SEND_";

// Two lower-case digits per byte, high half first and nothing between them: 0x0a 0xff gives
// "0aff".
std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

// Bytes as text in quotes, what is not printable escaped: "VXDN-4.04\r\n", "\x02".
std::string Quoted(const uint8_t* p, size_t n) {
  std::string text = "\"";
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '"' || c == '\\') {
      // Escaping the backslash itself keeps the text unambiguous: a real line feed shows as \n, a
      // backslash followed by the letter n as \\n.
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      text += esc;
    }
  }
  return text + "\"";
}

// True for an empty range as well, so a caller for whom empty means something else has to test the
// size itself, as DecodeWrite does. CR and LF count as not printable.
bool Printable(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

// The size is compared first, because std::equal would otherwise read past the end of a write
// shorter than the prefix.
bool StartsWith(const uint8_t* p, size_t n, std::string_view prefix) {
  return n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p);
}

// A view of the caller's bytes, not a copy: it is valid only as long as they are and has no
// terminating zero, so its data() must go together with its size.
std::string_view AsText(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Milliseconds as seconds with three decimals. The remainder is padded with zeros, so 61005 gives
// "61.005" and not "61.5".
std::string Seconds(uint32_t ms) {
  char text[24];
  snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
  return text;
}

// Lowest byte first: 88 13 00 00 gives 0x1388 = 5000. Each byte is widened to uint32_t before its
// shift, since a top byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Null for an unknown code. Callers test for it and then leave "name" out of the JSON, while the
// number itself is still reported.
const char* TagCodeName(uint8_t code) {
  switch (code) {
    case tag::CmdReadVersion: return "firmware version";
    case tag::CmdReadSettings: return "settings";
    case tag::CmdWriteSettings: return "write settings";
    case tag::CmdStartBootloader: return "start the bootloader";
    case tag::CmdReadLoaderVersion: return "bootloader version";
    case tag::CmdCheckNfc: return "NFC check";
    case tag::CmdCheckAccStill: return "accelerometer check, still";
    case tag::CmdCheckAccMoving: return "accelerometer check, moved";
    case tag::CmdReadLiveParams: return "live values";
    case tag::CmdSetZeroAngle: return "set the zero angle";
    default: return nullptr;
  }
}

std::string CodeText(uint8_t code) {
  char hex[8];
  snprintf(hex, sizeof hex, "0x%02X", code);
  const char* name = TagCodeName(code);
  return std::string(hex) + (name ? std::string(" ") + name : std::string(" (unknown code)"));
}

// Null for an unknown opcode, so the result must be tested before it is joined to a string.
const char* DfuOpName(uint8_t op) {
  switch (op) {
    case dfu::OpStartDfu: return "Start DFU";
    case dfu::OpInitParams: return "Initialize DFU parameters";
    case dfu::OpReceiveImage: return "Receive firmware image";
    case dfu::OpValidate: return "Validate firmware";
    case dfu::OpActivate: return "Activate and reset";
    case dfu::OpReset: return "Reset system";
    case dfu::OpReceiptRequest: return "Packet receipt notification request";
    default: return nullptr;
  }
}

// Unlike the two name functions above it has a text for unknown values too, so callers join it to
// a string without a test.
const char* DfuStatusName(uint8_t status) {
  switch (status) {
    case dfu::StatusSuccess: return "success";
    case dfu::StatusInvalidState: return "invalid state";
    case dfu::StatusNotSupported: return "not supported";
    case dfu::StatusDataSize: return "data size exceeds limit";
    case dfu::StatusCrcError: return "CRC error";
    case dfu::StatusOperationFailed: return "operation failed";
    default: return "unknown status";
  }
}

// The voltage is held in hundredths of a volt, so 612 becomes 6.12. A write request is shown
// without it, a tag's answer with it.
QJsonObject SettingsJson(const tag::TagSettings& s, bool withVoltage) {
  auto out = [](const tag::OutputSettings& o) {
    return QJsonObject{{"mode", o.mode}, {"upper", o.upper}, {"lower", o.lower}};
  };
  QJsonObject j{{"period", s.period},         {"motion-period", s.motionPeriod},
                {"duration", s.duration},     {"tilt-mode", s.tiltMode},
                {"out1", out(s.out1)},        {"out2", out(s.out2)},
                {"radio-power", s.radioPower}, {"flags", s.flags},
                {"sensitivity", s.sensitivity}};
  if (withVoltage) j.insert("voltage", s.voltage / 100.0);
  return j;
}

std::vector<std::string> SettingsLines(const tag::TagSettings& s, bool withVoltage) {
  char line[160];
  std::vector<std::string> lines;
  snprintf(line, sizeof line, "period=%d motion-period=%d duration=%d tilt-mode=%u", s.period,
           s.motionPeriod, s.duration, s.tiltMode);
  lines.push_back(line);
  snprintf(line, sizeof line, "out1 mode=%u upper=%d lower=%d  out2 mode=%u upper=%d lower=%d",
           s.out1.mode, s.out1.upper, s.out1.lower, s.out2.mode, s.out2.upper, s.out2.lower);
  lines.push_back(line);
  snprintf(line, sizeof line, "radio-power=%u flags=0x%02X sensitivity=%u", s.radioPower,
           s.flags, s.sensitivity);
  // A copy is needed here, because the voltage is formatted into the same buffer before being
  // appended.
  std::string last = line;
  if (withVoltage) {
    // Whole volts and hundredths are printed apart, the latter padded to two digits: 605 gives
    // "6.05 V", which without the padding would read 6.5.
    snprintf(line, sizeof line, " voltage=%u.%02u V", s.voltage / 100, s.voltage % 100);
    last += line;
  }
  lines.push_back(last);
  return lines;
}

// A request frame as the program sends it: the length field, the code at 7, the checksum at the
// offset the length gives. Adapters up to firmware 4.04 take a long frame's length as one more
// than the checksummed bytes, so such a frame has its checksum one byte earlier.
void DescribeRequest(const uint8_t* f, size_t n, DecodedLine& out) {
  QJsonObject frame;
  // The code at offset 7 is read without a further check, so anything shorter than a header has to
  // leave here.
  if (n < tag::kHeaderSize) {
    out.text += "tag request cut short (" + std::to_string(n) + " bytes)";
    frame.insert("error", "shorter than its header");
    out.json.insert("frame", frame);
    return;
  }
  const uint16_t length = static_cast<uint16_t>(f[0] | f[1] << 8);
  const uint8_t code = f[7];
  // The length doubles as the checksum's offset, so it must lie inside the bytes at hand before
  // f[length] is read. With a length field of 20 the checksum is first looked for at f[20]; only
  // if that fails does the next test try f[19] over one byte less. The test for length >= 1 there
  // keeps the subtraction from wrapping round at zero.
  bool right = length < n && tag::FrameChecksum(f, length) == f[length];
  bool longLength = false;
  if (!right && length >= 1 && length - 1u < n &&
      tag::FrameChecksum(f, length - 1u) == f[length - 1u]) {
    right = longLength = true;
  }
  out.text += "tag request " + CodeText(code) + ", checksum " + (right ? "right" : "WRONG");
  if (longLength) out.text += " (length one past it, as adapters up to 4.04 take it)";
  frame.insert("code", code);
  if (const char* name = TagCodeName(code)) frame.insert("name", name);
  frame.insert("length", length);
  frame.insert("checksum", right ? "right" : "wrong");
  // The size test guarantees a whole settings record behind the header. The settings are listed
  // even when the checksum is wrong, so that a damaged request can still be read; the text and the
  // JSON carry the verdict beside them.
  if (code == tag::CmdWriteSettings && n >= tag::kHeaderSize + tag::kSettingsRecordSize) {
    const tag::TagSettings s = tag::DecodeSettings(f + tag::kHeaderSize);
    frame.insert("settings", SettingsJson(s, false));
    for (std::string& l : SettingsLines(s, false)) out.details.push_back(std::move(l));
  }
  out.json.insert("frame", frame);
}

// A tag's answer after "BLE_STR:": how many bytes it takes (its length field and checksum, at
// most what is there), described into `parts`.
size_t DescribeAnswerFrame(const uint8_t* f, size_t n, DecodedLine& out, QJsonArray& parts) {
  QJsonObject part{{"keyword", "BLE_STR:"}};
  // Bounded by the adapter's longest payload before the count is narrowed to uint8_t for the tag
  // functions; what lies beyond belongs to later answers in the same read.
  const size_t count = std::min<size_t>(n, adapter::kLongestPayload);
  tag::AnswerFrame frame;
  const bool right = tag::ValidateAnswer(f, static_cast<uint8_t>(count), frame);
  // The checksum stands at the offset the length field gives, so the frame ends one byte after it:
  // with 40 bytes there and a length of 20, 21 are taken and 19 are left for DecodeRead. A length
  // that reaches past the bytes takes all that were counted.
  size_t taken = count;
  if (count >= 2 && frame.length < count) taken = frame.length + 1u;
  std::string text = "tag answer";
  if (count < tag::kHeaderSize) {
    text += " cut short (" + std::to_string(count) + " bytes)";
    part.insert("error", "shorter than its header");
  } else {
    text += " " + CodeText(frame.code) + ", " + std::to_string(taken) + " bytes, checksum " +
            (right ? "right" : "WRONG");
    part.insert("code", frame.code);
    if (const char* name = TagCodeName(frame.code)) part.insert("name", name);
    part.insert("length", frame.length);
    part.insert("checksum", right ? "right" : "wrong");
  }
  // The contents are decoded only under a right checksum. Otherwise the code, the length and the
  // raw bytes are all that is reported.
  if (right) {
    const tag::TagAnswer a = tag::DecodeAnswer(f, static_cast<uint8_t>(count));
    switch (a.kind) {
      case tag::AnswerKind::Settings:
      case tag::AnswerKind::WriteEcho:
        part.insert("settings", SettingsJson(a.settings, true));
        for (std::string& l : SettingsLines(a.settings, true)) out.details.push_back(std::move(l));
        break;
      case tag::AnswerKind::FirmwareVersion:
      case tag::AnswerKind::LoaderVersion:
        // Latin-1 maps every byte to one character, so a version text with odd bytes still reaches
        // the JSON at its full length.
        part.insert("version", QString::fromLatin1(a.text.data(), qsizetype(a.text.size())));
        text += ": " + a.text;
        break;
      case tag::AnswerKind::Live: {
        char line[120];
        snprintf(line, sizeof line, "angle=%d out1=%u out2=%u motion=%u temperature=%s",
                 a.live.angle, a.live.out1, a.live.out2, a.live.motion,
                 a.live.temperature == tag::kNoTemperature
                     ? "none"
                     : std::to_string(a.live.temperature).c_str());
        out.details.push_back(line);
        part.insert("live", QJsonObject{{"angle", a.live.angle},
                                        {"out1", a.live.out1},
                                        {"out2", a.live.out2},
                                        {"motion", a.live.motion},
                                        {"temperature", a.live.temperature}});
        break;
      }
      default:
        break;
    }
  }
  part.insert("bytes", QString::fromStdString(Hex(f, taken)));
  out.text += text;
  parts.append(part);
  return taken;
}

// A notification after "BLE_NOTIF:": "<service>,<characteristic>:" and the bootloader's bytes
// (a response: 10, opcode, status; a receipt: 11 and the bytes it has, 4 bytes).
size_t DescribeNotification(const uint8_t* p, size_t n, DecodedLine& out, QJsonArray& parts) {
  QJsonObject part{{"keyword", "BLE_NOTIF:"}};
  // A colon is looked for only within the first 13 bytes, so one further on in the binary data is
  // not mistaken for the end of the characteristic's name. Without a colon there, the bytes are
  // read as the bootloader's from the start.
  size_t at = 0;
  while (at < n && at < 12 && p[at] != ':') ++at;
  const bool named = at < n && p[at] == ':';
  if (named) part.insert("characteristic", QString::fromLatin1(AsText(p, at).data(), qsizetype(at)));
  const uint8_t* b = p + (named ? at + 1 : 0);
  const size_t left = n - (named ? at + 1 : 0);
  size_t taken = 0;
  std::string text = "notification";
  // The lengths are tested before the opcode's fields are read. A response takes 3 bytes and a
  // receipt 5, and whatever follows them goes back to DecodeRead.
  if (left >= 3 && b[0] == dfu::OpResponse) {
    const char* op = DfuOpName(b[1]);
    text += std::string(": response to ") + (op ? op : "an unknown request") + ", " +
            DfuStatusName(b[2]);
    part.insert("response-to", b[1]);
    part.insert("status", b[2]);
    part.insert("status-name", DfuStatusName(b[2]));
    taken = 3;
  } else if (left >= 5 && b[0] == dfu::OpReceipt) {
    text += ": packet receipt, " + std::to_string(Le32(b + 1)) + " bytes received";
    part.insert("receipt", static_cast<qint64>(Le32(b + 1)));
    taken = 5;
  } else {
    // Nothing tells where unknown bytes end, so they take the whole rest of the read, including
    // any answer behind them.
    taken = left;
    text += ": unknown bytes " + Hex(b, left);
    part.insert("error", "not a response or a receipt");
  }
  part.insert("bytes", QString::fromStdString(Hex(b, taken)));
  out.text += text;
  parts.append(part);
  // The count includes the name and its colon, as the caller moves on from the end of the keyword:
  // a name of 9 characters with a response gives 9 + 1 + 3 = 13.
  return static_cast<size_t>(b - p) + taken;
}

// The next keyword from `at`: its place and which (-1, at the end: none). No keyword begins
// another, so two never stand at one place.
std::pair<size_t, int> NextKeyword(const uint8_t* p, size_t n, size_t at) {
  // std::search gives the end of the range for a word it does not find, which makes its place n.
  // That is never below the starting value, so a missing word leaves the result alone.
  size_t best = n;
  int which = -1;
  for (int k = 0; k < adapter::KeywordCount; ++k) {
    const std::string_view word = adapter::kKeywords[static_cast<size_t>(k)];
    const size_t place = static_cast<size_t>(std::search(p + at, p + n, word.begin(), word.end()) - p);
    if (place < best) {
      best = place;
      which = k;
    }
  }
  return {best, which};
}

// The place of the next CR LF pair from `from`, or n when there is none. A lone CR or LF does not
// end a line.
size_t LineEnd(const uint8_t* p, size_t n, size_t from) {
  for (size_t i = from; i + 1 < n; ++i)
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  return n;
}

// Looks up a command sent as plain text. Null means that the table does not have it, and the
// caller then says so in the output.
const char* CommandMeaning(std::string_view text) {
  struct Known {
    // With `prefix` set the command carries an argument and only its beginning is compared;
    // otherwise the whole text must match, so a known command with anything added to it counts as
    // unknown.
    std::string_view command;
    bool prefix;
    const char* meaning;
  };
  static constexpr Known kKnown[] = {
      {adapter::kReadVersion, false, "the adapter's firmware version"},
      {adapter::kReadBleVersion, false, "the Bluetooth module's version"},
      {adapter::kPowerOff, false, "module off"},
      {adapter::kPowerOn, false, "module on"},
      {"BLE_SCAN_F:", true, "scan for names that begin so"},
      {adapter::kScanRead, false, "the tags heard"},
      {"BLE_CONNECT:", true, "connect"},
      {adapter::kConnectionStatus, false, "the connection's state"},
      {adapter::kDisconnect, false, "end the connection"},
      {adapter::kStringGet, false, "fetch the tag's answer"},
      {adapter::kNotificationGet, false, "fetch a notification"},
  };
  for (const Known& k : kKnown)
    if (k.prefix ? text.starts_with(k.command) : text == k.command) return k.meaning;
  return nullptr;
}

}  // namespace

// The switch has no default, so that a compiler can point out a kind added to the enum and
// forgotten here.
const char* KindName(DecodedKind kind) {
  switch (kind) {
    case DecodedKind::Header: return "header";
    case DecodedKind::Listing: return "listing";
    case DecodedKind::Call: return "call";
    case DecodedKind::Command: return "command";
    case DecodedKind::Answer: return "answer";
    case DecodedKind::NoAnswer: return "no-answer";
    case DecodedKind::Gap: return "gap";
    case DecodedKind::Damaged: return "damaged";
    case DecodedKind::Cut: return "cut";
  }
  return "?";
}

// Besides describing the request, this sets what the following writes to the packet characteristic
// mean. Those carry bare data with nothing to identify it, so DecodePacket can only go by the
// request before them.
void CaptureDecoder::DecodeControlPoint(const uint8_t* p, size_t n, AdapterState& s,
                                        DecodedLine& out) {
  QJsonObject dfu{{"characteristic", "control point"}};
  if (n == 0) {
    out.text += "DFU control point: nothing";
    out.json.insert("dfu", dfu);
    return;
  }
  const char* name = DfuOpName(p[0]);
  out.text += std::string("DFU ") + (name ? name : "unknown request " + Hex(p, 1));
  dfu.insert("op", p[0]);
  if (name) dfu.insert("name", name);
  switch (p[0]) {
    case dfu::OpStartDfu:
      // The next packet is expected to carry the three image sizes. A request cut short still sets
      // this; only the image type is then left out of the description.
      s.packets = PacketMeaning::ImageSizes;
      if (n >= 2) {
        out.text += p[1] == dfu::ImageTypeApplication ? " (application)" : " (image type " +
                                                                              std::to_string(p[1]) + ")";
        dfu.insert("image-type", p[1]);
      }
      break;
    case dfu::OpInitParams:
      if (n >= 2 && p[1] == dfu::InitPacketFollows) {
        s.packets = PacketMeaning::InitPacket;
        out.text += ": the init packet follows";
      } else if (n >= 2 && p[1] == dfu::InitPacketComplete) {
        out.text += ": the init packet is complete";
      }
      break;
    case dfu::OpReceiptRequest:
      if (n >= 3) {
        // Sent lowest byte first: 0A 00 means a receipt after every 10 packets.
        const unsigned every = p[1] | p[2] << 8;
        out.text += ", every " + std::to_string(every) + " packets";
        dfu.insert("every", static_cast<int>(every));
      }
      break;
    case dfu::OpReceiveImage:
      // From here on packets are image data, and counting starts again at zero so that the offsets
      // belong to this transfer.
      s.packets = PacketMeaning::ImageData;
      s.imageOffset = 0;
      break;
    default:
      break;
  }
  out.json.insert("dfu", dfu);
}

// Explains a packet by s.packets. The sizes and the init packet are taken to be one packet each,
// after which the meaning goes back to Unknown; image data keeps its meaning until a control point
// request changes it.
void CaptureDecoder::DecodePacket(const uint8_t* p, size_t n, AdapterState& s, DecodedLine& out) {
  QJsonObject dfu{{"characteristic", "packet"}, {"size", static_cast<int>(n)}};
  switch (s.packets) {
    case PacketMeaning::ImageSizes:
      if (n >= 12) {
        // Three 32-bit sizes stand in a row, the application's at offset 8. It is kept as the
        // measure for the percentage and the overrun mark of the image data that follows.
        s.imageSize = Le32(p + 8);
        out.text += "DFU image sizes: softdevice " + std::to_string(Le32(p)) + ", bootloader " +
                    std::to_string(Le32(p + 4)) + ", application " + std::to_string(s.imageSize);
        dfu.insert("application-size", static_cast<qint64>(s.imageSize));
      } else {
        out.text += "DFU image sizes cut short: " + Hex(p, n);
      }
      s.packets = PacketMeaning::Unknown;
      break;
    case PacketMeaning::InitPacket:
      out.text += "DFU init packet, " + std::to_string(n) + " bytes";
      if (n >= dfu::kInitPacketSize) {
        // The CRC is the pair of bytes at offset 12, lowest first: 34 12 prints as 1234.
        const unsigned crc = p[12] | p[13] << 8;
        char hex[8];
        snprintf(hex, sizeof hex, "%04X", crc);
        out.text += std::string(", image CRC ") + hex;
        dfu.insert("image-crc", static_cast<int>(crc));
      }
      s.packets = PacketMeaning::Unknown;
      break;
    case PacketMeaning::ImageData: {
      out.text += "DFU image data at " + std::to_string(s.imageOffset) + ", " +
                  std::to_string(n) + " bytes";
      // Without a known size there is no percentage, which also keeps the division from a zero.
      // With a size of 5000, an offset of 1000 and 20 bytes, end is 1020 and the text says 20 %.
      // The product is formed in 64 bits because end * 100 outgrows 32 bits from about 43 MB on,
      // and the result stops at 100 while an overrun is spelled out.
      if (s.imageSize) {
        const uint32_t end = s.imageOffset + static_cast<uint32_t>(n);
        out.text += " (" + std::to_string(std::min<uint64_t>(100, uint64_t{end} * 100 / s.imageSize)) +
                    " %)";
        if (end > s.imageSize) out.text += ", PAST the image's size " + std::to_string(s.imageSize);
      }
      dfu.insert("offset", static_cast<qint64>(s.imageOffset));
      // Moved on only after the offset has been reported, so each line shows where its own bytes
      // begin.
      s.imageOffset += static_cast<uint32_t>(n);
      break;
    }
    case PacketMeaning::Unknown:
      out.text += "DFU packet outside a transfer, " + std::to_string(n) + " bytes";
      break;
  }
  out.json.insert("dfu", dfu);
}

// Tries the prefixes with a payload first and plain text last. A payload may happen to consist of
// printable bytes only, and the write would then pass for a text command and replace lastCommand.
void CaptureDecoder::DecodeWrite(const CaptureRecord& r, DecodedLine& out) {
  const uint8_t* p = r.bytes.data();
  const size_t n = r.bytes.size();
  out.kind = DecodedKind::Command;
  out.text = "→ ";
  // The entry is created on the adapter's first use. The reference is handed on to the DFU
  // functions, which change the state in place.
  AdapterState& state = adapters_[r.adapter];
  if (StartsWith(p, n, kStringSend)) {
    out.text += "BLE_STR_SEND: ";
    DescribeRequest(p + kStringSend.size(), n - kStringSend.size(), out);
  } else if (StartsWith(p, n, adapter::kTargetUuidPrefix)) {
    const size_t k = adapter::kTargetUuidPrefix.size();
    out.text += "BLE_SET_TARGET_UUID_ the service to look for: " + Hex(p + k, n - k);
    out.json.insert("command", "BLE_SET_TARGET_UUID_");
  } else if (StartsWith(p, n, adapter::kControlPointPrefix)) {
    const size_t k = adapter::kControlPointPrefix.size();
    DecodeControlPoint(p + k, n - k, state, out);
  } else if (StartsWith(p, n, adapter::kPacketPrefix)) {
    const size_t k = adapter::kPacketPrefix.size();
    DecodePacket(p + k, n - k, state, out);
  } else if (StartsWith(p, n, kNotifySend)) {
    // Characteristic writes that neither of the two prefixes above claimed. Their payload is not
    // interpreted, so the whole write is shown in quotes.
    out.text += "characteristic write " + Quoted(p, n);
  } else if (n && Printable(p, n)) {
    // The size was tested as well as Printable, which accepts an empty range; an empty write goes
    // to the unknown bytes below.
    const std::string_view text = AsText(p, n);
    out.text += std::string(text);
    out.json.insert("command", QString::fromLatin1(text.data(), qsizetype(n)));
    // Kept for Unexplained, which needs it to name a reply that has no keyword. Writes with a
    // binary payload leave it as it was.
    state.lastCommand = std::string(text);
    if (const char* meaning = CommandMeaning(text))
      out.text += std::string("  (") + meaning + ")";
    else
      out.text += "  (a command this program does not send)";
  } else {
    out.text += "unknown bytes " + Hex(p, n);
  }
  if (r.result == CaptureResult::Fail) out.text += "  [the driver refused the write]";
}

// Describes a piece of an answer that no keyword introduces. Version replies come as bare text, so
// the last text command sent to the same adapter is what tells them apart. A piece without an
// explanation goes into the JSON as hex, so that no byte of it is lost.
std::string CaptureDecoder::Unexplained(const uint8_t* p, size_t n, const AdapterState& s,
                                        QJsonArray& parts) {
  const std::string_view text = AsText(p, n);
  const bool printable = Printable(p, n);
  const char* meaning = nullptr;
  if (printable && text == "ERROR") meaning = "the adapter does not know the command";
  if (printable && s.lastCommand == adapter::kReadVersion) meaning = "the adapter's firmware";
  if (printable && s.lastCommand == adapter::kReadBleVersion) meaning = "the module's firmware";
  if (!meaning) {
    parts.append(QJsonObject{{"unknown", QString::fromStdString(Hex(p, n))}});
    return "unknown " + Quoted(p, n);
  }
  parts.append(QJsonObject{{"text", QString::fromLatin1(text.data(), qsizetype(n))},
                           {"meaning", meaning}});
  return Quoted(p, n) + " " + meaning;
}

void CaptureDecoder::DecodeRead(const CaptureRecord& r, DecodedLine& out) {
  const uint8_t* p = r.bytes.data();
  const size_t n = r.bytes.size();
  // An empty read is a result of its own kind and gets no "answers" array in the JSON.
  if (n == 0) {
    out.kind = DecodedKind::NoAnswer;
    out.text = "← nothing in " + std::to_string(r.took) + " ms";
    return;
  }
  out.kind = DecodedKind::Answer;
  out.text = "← ";
  QJsonArray parts;
  size_t at = 0;
  bool first = true;
  // One read may hold several answers, each pass taking one of them and moving `at` past it. Every
  // branch has to consume at least one byte, or the loop would not end.
  while (at < n) {
    // Line ends between answers say nothing.
    while (at + 1 < n && p[at] == '\r' && p[at + 1] == '\n') at += 2;
    if (at >= n) break;
    if (!first) out.text += "; ";
    first = false;
    const auto [place, which] = NextKeyword(p, n, at);
    // This also covers the case of no keyword at all, where place is n. The piece stops at a line
    // end or at the keyword, whichever comes first: in "ABC\r\nBLE_STR:" the keyword is at 5 and
    // the line end at 3, so "ABC" is explained alone and the next pass skips the CR LF.
    if (place > at) {
      // Bytes before the next keyword (or to the end) that no keyword explains.
      const size_t end = std::min(place, LineEnd(p, n, at));
      out.text += Unexplained(p + at, end - at, adapters_[r.adapter], parts);
      at = end;
      continue;
    }
    // `which` is a valid index here: -1 comes only with a place of n, and that has gone through
    // the branch above.
    const std::string_view word = adapter::kKeywords[static_cast<size_t>(which)];
    const size_t after = at + word.size();
    switch (static_cast<Keyword>(which)) {
      case adapter::KwString:
        out.text += "BLE_STR: ";
        // A tag frame is binary and may contain CR LF or the letters of a keyword, so its end
        // comes from its own length field and not from LineEnd.
        at = after + DescribeAnswerFrame(p + after, n - after, out, parts);
        break;
      case adapter::KwNotification:
        out.text += "BLE_NOTIF: ";
        at = after + DescribeNotification(p + after, n - after, out, parts);
        break;
      case adapter::KwScanList: {
        const size_t end = LineEnd(p, n, after);
        // The list is text up to the line end. Both the raw list and the names found in it are
        // reported, so the parsing can be checked against its source.
        const std::vector<std::string> names =
            adapter::ScannedTagNames(AsText(p + after, end - after));
        out.text += "BLE_SCAN_READ: " + Quoted(p + after, end - after);
        QJsonArray tags;
        for (const std::string& name : names) tags.append(QString::fromStdString(name));
        parts.append(QJsonObject{{"keyword", "BLE_SCAN_READ:"},
                                 {"list", QString::fromLatin1(AsText(p + after, end - after).data(),
                                                              qsizetype(end - after))},
                                 {"tags", tags}});
        at = end;
        break;
      }
      default: {
        const size_t end = LineEnd(p, n, at);
        // These answers are shown as a whole line with their keyword. Quoted is used only for its
        // escapes: substr drops the opening quote, pop_back the closing one.
        out.text += Quoted(p + at, end - at).substr(1);
        out.text.pop_back();
        parts.append(QJsonObject{
            {"keyword", QString::fromLatin1(word.data(), qsizetype(word.size()))},
            {"text", QString::fromLatin1(AsText(p + at, end - at).data(), qsizetype(end - at))}});
        at = end;
        break;
      }
    }
  }
  out.json.insert("answers", parts);
}

// Gives one line for each capture line, with a gap line before it where the adapters were silent
// long enough. The kind and the text are copied into the JSON at the very end, because the
// branches are still building them.
std::vector<DecodedLine> CaptureDecoder::Decode(const CaptureLine& line) {
  std::vector<DecodedLine> lines;
  DecodedLine out;
  out.line = line.lineNumber;
  out.json = QJsonObject{{"line", static_cast<qint64>(line.lineNumber)}};
  switch (line.kind) {
    case CaptureLine::Kind::Header:
      out.kind = DecodedKind::Header;
      out.text = "capture of " + line.program + " " + line.programVersion + ", started " +
                 line.start + " (format " + std::to_string(line.version) + ")";
      out.json.insert("program", QString::fromStdString(line.program));
      out.json.insert("version", QString::fromStdString(line.programVersion));
      out.json.insert("start", QString::fromStdString(line.start));
      // Times start again with each capture.
      haveLast_ = false;
      // Adapter numbers may come up again in the next capture, and must not bring along a last
      // command or a half-done transfer from this one.
      adapters_.clear();
      break;
    case CaptureLine::Kind::Broken:
    case CaptureLine::Kind::BadCheck:
    case CaptureLine::Kind::Cut:
      out.kind = line.kind == CaptureLine::Kind::Cut ? DecodedKind::Cut : DecodedKind::Damaged;
      out.text = "line " + std::to_string(line.lineNumber) + " " +
                 (line.kind == CaptureLine::Kind::Cut ? "CUT" : "DAMAGED") + ": " + line.why;
      // At most 120 bytes of the bad line are quoted, with dots when more was there, so a long
      // damaged stretch does not flood the output.
      out.details.push_back(Quoted(reinterpret_cast<const uint8_t*>(line.text.data()),
                                   std::min<size_t>(line.text.size(), 120)) +
                            (line.text.size() > 120 ? " ..." : ""));
      out.json.insert("why", QString::fromStdString(line.why));
      break;
    case CaptureLine::Kind::Record: {
      const CaptureRecord& r = line.record;
      // Silence is measured from the latest end of a call, not from its start. With gapMs_ at
      // 1000, a first call at 2000 that took 300 ends at 2300, and a next one at 4000 gives a gap
      // of 1.700 s, stamped 2300. A call that begins before that end, as with two adapters at work
      // at once, is no gap.
      if (haveLast_ && r.ms > lastEnd_ && r.ms - lastEnd_ >= gapMs_) {
        DecodedLine gap;
        gap.kind = DecodedKind::Gap;
        gap.line = line.lineNumber;
        gap.ms = lastEnd_;
        gap.text = "-- " + Seconds(r.ms - lastEnd_) + " s without a call --";
        gap.json = QJsonObject{{"line", static_cast<qint64>(line.lineNumber)},
                               {"ms", static_cast<qint64>(lastEnd_)},
                               {"kind", "gap"},
                               {"gap-ms", static_cast<qint64>(r.ms - lastEnd_)}};
        lines.push_back(std::move(gap));
      }
      haveLast_ = true;
      lastEnd_ = std::max(lastEnd_, r.ms + r.took);
      out.ms = r.ms;
      out.adapter = r.adapter;
      out.json.insert("ms", static_cast<qint64>(r.ms));
      out.json.insert("took", static_cast<qint64>(r.took));
      out.json.insert("driver", DriverName(r.driver));
      // A listing asks the driver and not one adapter, so it has no adapter number to report.
      if (r.call != CaptureCall::List) out.json.insert("adapter", r.adapter);
      out.json.insert("call", CallName(r.call));
      out.json.insert("result", ResultName(r.result));
      out.json.insert("bytes", QString::fromStdString(Hex(r.bytes.data(), r.bytes.size())));
      switch (r.call) {
        case CaptureCall::List:
          out.kind = DecodedKind::Listing;
          out.text = std::string(DriverName(r.driver)) + " driver lists: " +
                     (r.bytes.empty() ? std::string("no adapter")
                                      : std::string(AsText(r.bytes.data(), r.bytes.size()))) +
                     (r.result == CaptureResult::Incomplete ? " (incomplete)" : "");
          break;
        case CaptureCall::Open:
        case CaptureCall::Latency:
        case CaptureCall::Close:
          out.kind = DecodedKind::Call;
          out.text = std::string(CallName(r.call)) + " (" + DriverName(r.driver) + "): " +
                     ResultName(r.result);
          if (r.call == CaptureCall::Latency && r.bytes.size() == 1)
            out.text += ", " + std::to_string(r.bytes[0]) + " ms";
          // Whatever the close returned, the state goes, and an adapter opened again under this
          // number starts without a last command or a transfer.
          if (r.call == CaptureCall::Close) adapters_.erase(r.adapter);
          break;
        case CaptureCall::Write:
          DecodeWrite(r, out);
          break;
        case CaptureCall::Read:
          DecodeRead(r, out);
          break;
      }
      break;
    }
  }
  out.json.insert("kind", KindName(out.kind));
  out.json.insert("text", QString::fromStdString(out.text));
  if (!out.details.empty()) {
    QJsonArray details;
    for (const std::string& d : out.details) details.append(QString::fromStdString(d));
    out.json.insert("details", details);
  }
  lines.push_back(std::move(out));
  return lines;
}

// A single decoder serves the whole content, so that what a write sets is still known when the
// lines after it are decoded.
std::vector<DecodedLine> DecodeCapture(std::string_view content, uint32_t gapMs) {
  CaptureDecoder decoder(gapMs);
  std::vector<DecodedLine> all;
  for (const CaptureLine& line : ReadCapture(content))
    for (DecodedLine& d : decoder.Decode(line)) all.push_back(std::move(d));
  return all;
}

// Times are right-aligned in 10 columns and adapter numbers in 6. Headers, damaged or cut lines
// and gaps are printed without these columns, a listing without the adapter's number.
std::string DecodedText(const std::vector<DecodedLine>& lines) {
  std::string text;
  for (const DecodedLine& d : lines) {
    char lead[40];
    switch (d.kind) {
      case DecodedKind::Header:
      case DecodedKind::Damaged:
      case DecodedKind::Cut:
      case DecodedKind::Gap:
        text += d.text + '\n';
        break;
      case DecodedKind::Listing:
        snprintf(lead, sizeof lead, "%10s        ", Seconds(d.ms).c_str());
        text += lead + d.text + '\n';
        break;
      default:
        snprintf(lead, sizeof lead, "%10s  %6d  ", Seconds(d.ms).c_str(), d.adapter);
        text += lead + d.text + '\n';
        break;
    }
    // 22 columns are the time (10), two spaces, the adapter (6), two spaces and the arrow with its
    // space, so the details stand under the text of a command or an answer.
    for (const std::string& detail : d.details) text += std::string(22, ' ') + detail + '\n';
  }
  return text;
}

}  // namespace vx::capture
