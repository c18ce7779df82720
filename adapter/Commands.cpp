#include "Commands.h"

#include <algorithm>
#include <cstddef>

#include "base/Text.h"

namespace vx::adapter {

const std::array<std::string_view, KeywordCount> kKeywords = {
    "BLE_SCAN_F_OK",     "BLE_SCAN_READ:",    "BLE_CONNECT_START", "BLE_CONNECT_ERROR",
    "BLE_CONNECTED",     "BLE_SRVC_DISC_RSP", "BLE_CHAR_DISC_RSP", "BLE_DESC_DISC_RSP",
    "BLE_NOT_CONNECT",   "BLE_DISCONNECTED",  "BLE_DISCONNECT_ERROR", "BLE_STR:",
    "BLE_NOTIF:",        "BLE_NOTIF_SEND_OK", "NO_STR",            "NO_NOTIF"};

std::string ConnectCommand(std::string_view name) {
  return "BLE_CONNECT:" + std::string(name) + ";";
}

std::vector<uint8_t> TargetUuidBlock() {
  static constexpr uint8_t kBaseUuid[16] = {0x23, 0xD1, 0xBC, 0xEA, 0x5F, 0x78, 0x23, 0x15,
                                            0xDE, 0xEF, 0x12, 0x12, 0x00, 0x00, 0x00, 0x00};
  std::vector<uint8_t> block(kTargetUuidPrefix.begin(), kTargetUuidPrefix.end());
  block.push_back(0x02);
  block.insert(block.end(), std::begin(kBaseUuid), std::end(kBaseUuid));
  block.push_back(';');
  return block;
}

std::vector<uint8_t> DfuWriteBlock(DfuCharacteristic target, const uint8_t* payload,
                                   size_t length) {
  const std::string_view prefix =
      target == DfuCharacteristic::ControlPoint ? kControlPointPrefix : kPacketPrefix;
  // Sized once and filled: GCC 12 at -O3 misreads an insert after the prefix as writing past
  // the buffer (-Warray-bounds inside std::vector::insert).
  std::vector<uint8_t> block(prefix.size() + length);
  std::copy(prefix.begin(), prefix.end(), block.begin());
  std::copy_n(payload, length, block.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return block;
}

std::vector<Keyword> FindKeywords(std::string_view text) {
  std::vector<Keyword> found;
  for (int k = 0; k < KeywordCount; ++k)
    if (text.find(kKeywords[static_cast<size_t>(k)]) != std::string_view::npos)
      found.push_back(static_cast<Keyword>(k));
  return found;
}

std::optional<Payload> PayloadOf(Keyword keyword, const uint8_t* block, size_t size) {
  const std::string_view word = kKeywords[static_cast<size_t>(keyword)];
  if (!block || size < word.size()) return std::nullopt;
  const uint8_t* end = block + size;
  const uint8_t* at = std::search(block, end, word.begin(), word.end());
  if (at == end) return std::nullopt;
  const size_t offset = static_cast<size_t>(at - block) + word.size();
  return Payload{offset, static_cast<uint8_t>(std::min(size - offset, kLongestPayload))};
}

std::vector<std::string> ScannedTagNames(std::string_view text) {
  std::vector<std::string> names;
  constexpr std::string_view kPrefix = "DADI";
  for (size_t at = text.find(kPrefix); at != std::string_view::npos;
       at = text.find(kPrefix, at + kPrefix.size())) {
    int number = 0;
    if (ScanInts(text.substr(at + kPrefix.size()), "%d", &number, 1) == 1)
      names.push_back(Format("DADI%d", number));
  }
  return names;
}

}  // namespace vx::adapter
