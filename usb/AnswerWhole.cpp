#include "usb/AnswerWhole.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "Crc8Maxim.h"

namespace vx {

namespace {

constexpr std::string_view kTagAnswerKey = "BLE_STR:";
constexpr std::string_view kNotificationKey = "BLE_NOTIF:";
// A tag frame: 8 header bytes at least, its checksum inside the 255-byte buffer the program
// checks it in.
constexpr size_t kFrameHeader = 8;
constexpr size_t kFrameLimit = 255;
// Legacy DFU notifications.
constexpr uint8_t kDfuResponse = 0x10;
constexpr uint8_t kDfuReceipt = 0x11;
constexpr uint8_t kDfuImageSizeRequest = 0x07;
constexpr uint8_t kDfuSuccess = 0x01;
// "<service>,<characteristic>:" in decimal: two 16-bit numbers.
constexpr size_t kMaxUuidDigits = 5;

bool StartsWith(std::span<const uint8_t> bytes, std::string_view key) {
  return bytes.size() >= key.size() && std::memcmp(bytes.data(), key.data(), key.size()) == 0;
}

// The length of the whole answer at the start of `bytes`, or nothing when it is cut or not one
// whose end can be told.
std::optional<size_t> TagAnswerLength(std::span<const uint8_t> bytes) {
  const auto frame = bytes.subspan(kTagAnswerKey.size());
  if (frame.size() < 2) return std::nullopt;
  const size_t length = frame[0] | size_t{frame[1]} << 8;
  if (length < kFrameHeader || length >= kFrameLimit || frame.size() <= length) return std::nullopt;
  if (Crc8Maxim(frame.data(), length) != frame[length]) return std::nullopt;
  return kTagAnswerKey.size() + length + 1;
}

std::optional<size_t> NotificationLength(std::span<const uint8_t> bytes) {
  size_t at = kNotificationKey.size();
  // "<service>,<characteristic>:"
  for (const char end : {',', ':'}) {
    const size_t digitsFrom = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') ++at;
    const size_t digits = at - digitsFrom;
    if (at == bytes.size() || digits == 0 || digits > kMaxUuidDigits || bytes[at] != end)
      return std::nullopt;
    ++at;
  }
  const auto value = bytes.subspan(at);
  size_t length = 0;
  if (value.empty()) return std::nullopt;
  if (value[0] == kDfuReceipt) {
    length = 5;
  } else if (value[0] == kDfuResponse) {
    if (value.size() < 2) return std::nullopt;
    if (value[1] != kDfuImageSizeRequest) {
      length = 3;
    } else {
      // Only the successful answer to the size request is known to carry the size.
      if (value.size() < 3 || value[2] != kDfuSuccess) return std::nullopt;
      length = 7;
    }
  } else {
    return std::nullopt;
  }
  if (value.size() < length) return std::nullopt;
  return at + length;
}

std::optional<size_t> LineLength(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
      return std::nullopt;
    }
    if (bytes[i] < 0x20 || bytes[i] == 0x7F) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool AdapterAnswerWhole(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    std::optional<size_t> length;
    if (StartsWith(bytes, kTagAnswerKey))
      length = TagAnswerLength(bytes);
    else if (StartsWith(bytes, kNotificationKey))
      length = NotificationLength(bytes);
    else
      length = LineLength(bytes);
    if (!length) return false;
    bytes = bytes.subspan(*length);
  }
  return true;
}

}  // namespace vx
