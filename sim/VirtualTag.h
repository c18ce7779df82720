// A tag within radio range of a virtual adapter, as the adapter's firmware sees it.
//
// The radio (sim/Radio.h) registers the adapter commands that use it ("BLE_SCAN_F:",
// "BLE_SCAN_READ", "BLE_CONNECT:", "BLE_GET_CONN_STATUS", "DISCONNECT", "BLE_STR_SEND:",
// "BLE_STR_GET", "BLE_NOTIF_SEND_", "BLE_NOTIF_GET") in the adapter's command table and works on
// the tags kept with VirtualAdapter::AddTag; sim/DadiTag.h is a tag running its normal firmware.
// Command handlers run under the adapter's lock, so a tag needs no lock of its own as long as
// only those handlers call it. Time comes in as the adapter clock's tick count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vxsim {

// Bytes a tag sends back, ready `delayMs` after the write that caused them (the tag's own
// processing time); the adapter keeps them until the matching poll fetches them.
struct TagReply {
  uint32_t delayMs = 0;
  std::vector<uint8_t> bytes;
};

// How a tag stands on the link the radio holds to it.
enum class LinkSide {
  Answering,  // it answers the link's connection events
  Silent,     // it does not: out of range, or reset without closing the link (the module notices
              // only when the link's supervision timeout has run out)
  Closed,     // it closed the link itself before it reset (the module knows at once)
};

class VirtualTag {
 public:
  virtual ~VirtualTag() = default;

  // "DADI<n>" while running its firmware, "DfuTarg" while in its bootloader.
  virtual std::string AdvertisedName() const = 0;
  // Whether the adapter hears the tag at this moment (a tag may leave range mid-transfer).
  virtual bool InRange(uint32_t now) const = 0;

  // The adapter connected to the tag, or the link ended (disconnect, range, power loss).
  virtual void Connected(uint32_t now) = 0;
  virtual void Disconnected(uint32_t now) = 0;
  // How the tag stands on its link at this moment (asked only while it is linked). By default
  // a tag in range answers and one out of range is silent.
  virtual LinkSide OnLink(uint32_t now) const {
    return InRange(now) ? LinkSide::Answering : LinkSide::Silent;
  }

  // A frame the adapter forwarded from a "BLE_STR_SEND:" block; replies are fetched by
  // "BLE_STR_GET".
  virtual std::vector<TagReply> WriteString(std::span<const uint8_t> frame, uint32_t now) = 0;
  // A characteristic write from a "BLE_NOTIF_SEND_<service>,<characteristic>:" block; the
  // notifications are fetched by "BLE_NOTIF_GET".
  virtual std::vector<TagReply> WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                                    std::span<const uint8_t> payload,
                                                    uint32_t now) = 0;
};

}  // namespace vxsim
