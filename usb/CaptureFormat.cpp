#include "usb/Capture.h"

#include <array>
#include <charconv>
#include <cstring>

namespace vx {

namespace {

constexpr std::array<const char*, 6> kCallNames = {"list", "open", "latency",
                                                   "write", "read", "close"};
constexpr std::array<const char*, 6> kResultNames = {"ok",         "fail",    "timeout",
                                                     "incomplete", "notftdi", "nocall"};
constexpr std::array<const char*, 2> kDriverNames = {"ftdi", "vx"};

template <typename E, size_t N>
std::optional<E> Named(const std::array<const char*, N>& names, std::string_view word) {
  for (size_t i = 0; i < N; ++i)
    if (word == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

constexpr char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at single spaces; empty fields (two spaces) are kept, so they fail to read.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? line.npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return fields;
}

template <typename T>
std::optional<T> Number(std::string_view text, int base = 10) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<uint8_t>> Bytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  if (hex.empty() || hex.size() % 2) return std::nullopt;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

CaptureLine BrokenLine(std::string_view line, size_t lineNumber, std::string why) {
  CaptureLine out;
  out.kind = CaptureLine::Kind::Broken;
  out.lineNumber = lineNumber;
  out.why = std::move(why);
  out.text = std::string(line);
  return out;
}

}  // namespace

const char* CallName(CaptureCall call) { return kCallNames[static_cast<size_t>(call)]; }
const char* ResultName(CaptureResult result) { return kResultNames[static_cast<size_t>(result)]; }
const char* DriverName(CaptureDriver driver) { return kDriverNames[static_cast<size_t>(driver)]; }

uint32_t Crc32(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : text) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string FormatRecord(const CaptureRecord& r) {
  std::string line = std::to_string(r.ms) + ' ' + std::to_string(r.took) + ' ' +
                     DriverName(r.driver) + ' ' +
                     (r.call == CaptureCall::List ? std::string("-") : std::to_string(r.adapter)) +
                     ' ' + CallName(r.call) + ' ' + ResultName(r.result) + ' ';
  if (r.bytes.empty()) {
    line += '-';
  } else {
    line.reserve(line.size() + 2 * r.bytes.size() + 12);
    for (const uint8_t b : r.bytes) {
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
  }
  char check[12];
  snprintf(check, sizeof check, " *%08x\n", static_cast<unsigned>(Crc32(line)));
  return line + check;
}

std::string FormatHeader(std::string_view startUtc, std::string_view program,
                         std::string_view version) {
  return std::string(kCaptureMagic) + ' ' + std::to_string(kCaptureFormatVersion) + ' ' +
         std::string(startUtc) + ' ' + std::string(program) + ' ' + std::string(version) + '\n';
}

CaptureLine ReadCaptureLine(std::string_view line, size_t lineNumber, bool cut) {
  if (cut) {
    CaptureLine out = BrokenLine(line, lineNumber, "the record was cut short");
    out.kind = CaptureLine::Kind::Cut;
    return out;
  }
  const std::vector<std::string_view> f = Fields(line);
  if (!f.empty() && f[0] == kCaptureMagic) {
    const auto version = f.size() >= 2 ? Number<int>(f[1]) : std::nullopt;
    if (!version) return BrokenLine(line, lineNumber, "a capture header without its version");
    if (*version != kCaptureFormatVersion)
      return BrokenLine(line, lineNumber,
                        "a capture of format " + std::to_string(*version) +
                            ", this program reads format " +
                            std::to_string(kCaptureFormatVersion));
    CaptureLine out;
    out.kind = CaptureLine::Kind::Header;
    out.lineNumber = lineNumber;
    out.version = *version;
    if (f.size() > 2) out.start = std::string(f[2]);
    if (f.size() > 3) out.program = std::string(f[3]);
    if (f.size() > 4) out.programVersion = std::string(f[4]);
    return out;
  }
  if (f.size() != 8) return BrokenLine(line, lineNumber, "not a record");
  CaptureRecord r;
  const auto ms = Number<uint32_t>(f[0]);
  const auto took = Number<uint32_t>(f[1]);
  const auto driver = Named<CaptureDriver>(kDriverNames, f[2]);
  const auto call = Named<CaptureCall>(kCallNames, f[4]);
  const auto result = Named<CaptureResult>(kResultNames, f[5]);
  if (!ms || !took || !driver || !call || !result) return BrokenLine(line, lineNumber, "not a record");
  std::optional<int32_t> adapter = int32_t{0};
  if (*call != CaptureCall::List || f[3] != "-") adapter = Number<int32_t>(f[3]);
  const auto bytes = Bytes(f[6]);
  const auto check = f[7].size() == 9 && f[7][0] == '*' ? Number<uint32_t>(f[7].substr(1), 16)
                                                       : std::nullopt;
  if (!adapter || !bytes || !check) return BrokenLine(line, lineNumber, "not a record");
  r.ms = *ms;
  r.took = *took;
  r.driver = *driver;
  r.adapter = *adapter;
  r.call = *call;
  r.result = *result;
  r.bytes = std::move(*bytes);
  CaptureLine out;
  out.lineNumber = lineNumber;
  out.record = std::move(r);
  const size_t checked = line.size() - f[7].size() - 1;
  if (Crc32(line.substr(0, checked)) == *check) {
    out.kind = CaptureLine::Kind::Record;
  } else {
    out.kind = CaptureLine::Kind::BadCheck;
    out.why = "the record's check does not match: its bytes were damaged";
    out.text = std::string(line);
  }
  return out;
}

std::vector<CaptureLine> ReadCapture(std::string_view content) {
  std::vector<CaptureLine> lines;
  size_t start = 0, number = 1;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(ReadCaptureLine(content.substr(start), number, true));
      break;
    }
    lines.push_back(ReadCaptureLine(content.substr(start, end - start), number));
    start = end + 1;
    ++number;
  }
  return lines;
}

}  // namespace vx
