// The adapter's radio: the scan, the link to one tag, and the forwarding of tag messages and DFU
// writes, as commands of the adapter's command table working on the tags added with
// VirtualAdapter::AddTag.
//
//   "BLE_SET_TARGET_UUID_" 0x02 <16 bytes> ";"  stores the target (binary: never answered)
//   "BLE_SCAN_F:" <prefix>     "BLE_SCAN_F_OK" once the target was set since the module came on,
//                              else "BLE_SCAN_F_ERROR"
//   "BLE_SCAN_READ"            "BLE_SCAN_READ:" + every name heard so far + ";" each
//   "BLE_CONNECT:" <name> ";"  "BLE_CONNECT_START", or "BLE_CONNECT_ERROR" (no scan, a link or
//                              an attempt exists, malformed)
//   "BLE_GET_CONN_STATUS"      "BLE_CONNECT_START" while connecting, then "BLE_CONNECTED", or
//                              once "BLE_NOT_CONNECT" / a discovery keyword when it failed;
//                              "BLE_NOT_CONNECT" with no link
//   "DISCONNECT"               "BLE_DISCONNECTED", or "BLE_DISCONNECT_ERROR" with no link
//   "BLE_STR_SEND:" <frame>    forwarded to the linked tag (binary), a RadioTag being told the
//                              adapter's firmware number
//   "BLE_STR_GET"              "BLE_STR:" + the tag's oldest due reply (no line end), "NO_STR",
//                              or "BLE_NOT_CONNECT" with no link
//   "BLE_NOTIF_SEND_<s>,<c>:"  forwarded as a write of characteristic c of service s (binary);
//                              "BLE_NOTIF_SEND_OK" once the module has the write, on a link,
//                              nothing when the tag refuses it (notifications not enabled)
//   "BLE_NOTIF_GET"            "BLE_NOTIF:" + "<s>,<c>:" + the oldest due notification,
//                              "NO_NOTIF", or "BLE_NOT_CONNECT" with no link
//   "BLE_PWR_OFF" / "BLE_PWR_ON"  as before; switching off also ends the scan, the link and the
//                              target, as does a restart (unplug, replug)
// Every answer but "BLE_STR:" / "BLE_NOTIF:" ends with "\r\n". A module that is on but silent
// (BleSilence) answers none of these and carries none of them out.
//
// A scan hears a tag in range whose advertised name begins with the prefix `foundAfterMs` after
// the scan began, provided the target was the tags' service UUID; the bootloader's "DfuTarg" is
// listed as "Dfu Targ". A connection comes up `connectDelayMs` after the command, or
// `foundAfterMs` after the scan began when that is later; the prefix only filters the list, so a
// tag in range is reached under any running scan (an erased tag's "DfuTarg" while the scan looks
// for "DADI"). A name no tag in range advertises gets "BLE_NOT_CONNECT" kGiveUpMs after the
// command. A tag that leaves range is not noticed at once: until the link's supervision timeout
// has run out the module still holds the link (status "BLE_CONNECTED", polls "NO_STR" /
// "NO_NOTIF", writes taken and lost on the air); then the link ends and polls get
// "BLE_NOT_CONNECT". A tag back in range before that goes on as if nothing happened.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/VirtualAdapter.h"
#include "sim/VirtualTag.h"

namespace vxsim {

inline constexpr std::string_view kScanStartedAnswer = "BLE_SCAN_F_OK\r\n";
inline constexpr std::string_view kScanRefusedAnswer = "BLE_SCAN_F_ERROR\r\n";
inline constexpr std::string_view kScanListKey = "BLE_SCAN_READ:";
inline constexpr std::string_view kConnectStartAnswer = "BLE_CONNECT_START\r\n";
inline constexpr std::string_view kConnectErrorAnswer = "BLE_CONNECT_ERROR\r\n";
inline constexpr std::string_view kConnectedAnswer = "BLE_CONNECTED\r\n";
inline constexpr std::string_view kNotConnectedAnswer = "BLE_NOT_CONNECT\r\n";
inline constexpr std::string_view kDisconnectedAnswer = "BLE_DISCONNECTED\r\n";
inline constexpr std::string_view kDisconnectErrorAnswer = "BLE_DISCONNECT_ERROR\r\n";
inline constexpr std::string_view kStringKey = "BLE_STR:";
inline constexpr std::string_view kNoStringAnswer = "NO_STR\r\n";
inline constexpr std::string_view kNotificationKey = "BLE_NOTIF:";
inline constexpr std::string_view kNoNotificationAnswer = "NO_NOTIF\r\n";
inline constexpr std::string_view kWriteSentAnswer = "BLE_NOTIF_SEND_OK\r\n";

inline constexpr std::string_view kBootloaderName = "DfuTarg";
inline constexpr std::string_view kBootloaderListed = "Dfu Targ";
// How long a connection attempt to a name nobody answers runs.
inline constexpr uint32_t kGiveUpMs = 1000;
// The supervision timeout a tag asks for (the published bootloader asks 4 s).
inline constexpr uint32_t kSupervisionMs = 4000;
// The service UUID the tags advertise as the target block carries it, least significant byte
// first, its 16-bit field zero.
inline constexpr std::array<uint8_t, 16> kTagServiceUuid = {
    0x23, 0xD1, 0xBC, 0xEA, 0x5F, 0x78, 0x23, 0x15, 0xDE, 0xEF, 0x12, 0x12, 0x00, 0x00, 0x00, 0x00};

// How a connection attempt to a tag ends once its delay has passed.
enum class ConnectOutcome {
  Connected,
  Refused,                  // "BLE_NOT_CONNECT"
  ServiceDiscovery,         // "BLE_SRVC_DISC_RSP"
  CharacteristicDiscovery,  // "BLE_CHAR_DISC_RSP"
  DescriptorDiscovery,      // "BLE_DESC_DISC_RSP"
};

// How a tag shows up on the radio.
struct Airtime {
  uint32_t foundAfterMs = 1500;    // a scan hears it this long after it began
  uint32_t connectDelayMs = 1000;  // a connection takes this long
  ConnectOutcome outcome = ConnectOutcome::Connected;
  // The link's supervision timeout: a link whose tag stops answering at the connection events
  // is given up this long after the last event it answered, and only then reported lost.
  uint32_t supervisionMs = kSupervisionMs;

  bool operator==(const Airtime&) const = default;
};

// The adapter's firmware number: major × 100 + minor of its "FL_READ_VERSION$" text ("VXDN-4.04"
// gives 404); 0 when the text does not read that way.
uint32_t AdapterFirmwareNumber(std::string_view usbVersion);

// A tag that tells the radio its timing; any other VirtualTag gets the Airtime defaults.
class RadioTag : public VirtualTag {
 public:
  virtual Airtime Radio() const = 0;
  // A "BLE_STR_SEND:" frame, forwarded by an adapter of firmware number `adapterFirmware`. How
  // an adapter passes a frame on over the air is not known in detail; the model tells the tag
  // the adapter's firmware instead, so that the tag can take a frame in the form that adapter
  // gives it. By default the same as WriteString.
  virtual std::vector<TagReply> Forwarded(std::span<const uint8_t> frame, uint32_t adapterFirmware,
                                          uint32_t now) {
    (void)adapterFirmware;
    return WriteString(frame, now);
  }
  // The module switched the tag's notifications on (after each connection, unless it is one
  // that does not).
  virtual void NotificationsEnabled() {}
  // The tag refuses a write of this characteristic at the attribute level (the module then
  // reports no success for it, and the write does nothing).
  virtual bool RefusesWrite(uint16_t service, uint16_t characteristic) const {
    (void)service;
    (void)characteristic;
    return false;
  }
};

// Puts the radio commands into the adapter's command table (the power switches included) and
// makes a restart end the scan and the link. Once per adapter.
void InstallRadio(VirtualAdapter& adapter);

}  // namespace vxsim
