// The adapter's command set: every text command and binary block the program sends, the answer
// keywords it recognises (in the order the dispatcher tests them), and the scan-list reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::adapter {

// Text commands (sent exactly as written: no terminator, no line end).
inline constexpr const char* kReadVersion = "FL_READ_VERSION$";
inline constexpr const char* kReadBleVersion = "READ_BLE_VERSION";
inline constexpr const char* kPowerOff = "BLE_PWR_OFF";
inline constexpr const char* kPowerOn = "BLE_PWR_ON";
inline constexpr const char* kScanTags = "BLE_SCAN_F:DADI";
inline constexpr const char* kScanBootloaders = "BLE_SCAN_F:Dfu";
inline constexpr const char* kScanRead = "BLE_SCAN_READ";
inline constexpr const char* kConnectionStatus = "BLE_GET_CONN_STATUS";
inline constexpr const char* kDisconnect = "DISCONNECT";
inline constexpr const char* kStringGet = "BLE_STR_GET";
inline constexpr const char* kNotificationGet = "BLE_NOTIF_GET";

// "BLE_CONNECT:" + name + ";"
std::string ConnectCommand(std::string_view name);

// Binary block prefixes.
inline constexpr std::string_view kStringSendPrefix = "BLE_STR_SEND:";
inline constexpr std::string_view kTargetUuidPrefix = "BLE_SET_TARGET_UUID_";
inline constexpr std::string_view kControlPointPrefix = "BLE_NOTIF_SEND_5424,5425:";
inline constexpr std::string_view kPacketPrefix = "BLE_NOTIF_SEND_5424,5426:";

// The 38-byte block that tells the adapter which service to look for before scanning: the base
// UUID of the legacy DFU service, least significant byte first, with its 16-bit field zero.
std::vector<uint8_t> TargetUuidBlock();

enum class DfuCharacteristic { ControlPoint, Packet };
// Prefix for the characteristic followed directly by the payload.
std::vector<uint8_t> DfuWriteBlock(DfuCharacteristic target, const uint8_t* payload, size_t length);

// Answer keywords, in the order the dispatcher tests them.
enum Keyword : int {
  KwScanStarted,        // "BLE_SCAN_F_OK"
  KwScanList,           // "BLE_SCAN_READ:"
  KwConnectStart,       // "BLE_CONNECT_START"
  KwConnectError,       // "BLE_CONNECT_ERROR"
  KwConnected,          // "BLE_CONNECTED"
  KwServiceDiscovery,   // "BLE_SRVC_DISC_RSP"
  KwCharDiscovery,      // "BLE_CHAR_DISC_RSP"
  KwDescDiscovery,      // "BLE_DESC_DISC_RSP"
  KwNotConnected,       // "BLE_NOT_CONNECT"
  KwDisconnected,       // "BLE_DISCONNECTED"
  KwDisconnectError,    // "BLE_DISCONNECT_ERROR"
  KwString,             // "BLE_STR:"
  KwNotification,       // "BLE_NOTIF:"
  KwNotificationSent,   // "BLE_NOTIF_SEND_OK"
  KwNoString,           // "NO_STR"
  KwNoNotification,     // "NO_NOTIF"
  KeywordCount
};
extern const std::array<std::string_view, KeywordCount> kKeywords;

// Which keywords occur anywhere in an answer's text, in dispatch order.
std::vector<Keyword> FindKeywords(std::string_view text);

// The payload of a "BLE_STR:" / "BLE_NOTIF:" answer in the block the worker read: the bytes
// right after the first place the keyword stands. The adapter puts the keyword at the start, but
// one read can carry other answers before it ("BLE_NOTIF_SEND_OK" and a notification, or a
// dozen "NO_STR" lines ahead of a tag's answer). At most 255 bytes, as many as a tag frame can
// have and an 8-bit count can tell, and never past the end of the block. Nothing when the
// keyword does not stand in the block.
struct Payload {
  size_t offset;  // from the start of the block
  uint8_t length;
};
inline constexpr size_t kLongestPayload = 255;
std::optional<Payload> PayloadOf(Keyword keyword, const uint8_t* block, size_t size);

// Names in a scan list: every "DADI" followed by a decimal number, as "DADI%d", in order
// (DADI0007 gives DADI7; an occurrence without a number adds nothing).
std::vector<std::string> ScannedTagNames(std::string_view text);
// The bootloader's advertised name as the scan list shows it.
inline constexpr std::string_view kBootloaderEntry = "Dfu Targ";

}  // namespace vx::adapter
