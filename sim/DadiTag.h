// A tag running its normal firmware: it advertises "DADI<n>", takes the program's frames from
// "BLE_STR_SEND:" blocks and answers them, and shows the faults a test asks for.
//
// Frames (both ways): length (2 bytes LE) = 8 + payload, five zero bytes, the code, the payload,
// CRC-8/MAXIM of bytes 0..length-1 at offset `length`. A request whose length field points just
// past its end came through an old adapter: its checksum sits in its last byte and covers the
// bytes before it. A frame with a bad length or checksum, an unknown code or a payload of the
// wrong size gets no answer.
//
//   0xF8 read version         -> firmware text + zero byte
//   0x64 read loader version  -> bootloader text + zero byte
//   0xFB read settings        -> the 59-byte record with the current voltage
//   0xFC write settings       -> stores the record (not its voltage), answers with what it holds
//   0x68 read live values     -> temperature, angle (int16), 6 unused, out1, unused, out2,
//                                unused, motion (14 bytes)
//   0x69 set zero angle       -> empty payload; the angle reads 0 from now on
//   0x65 / 0x66 / 0x67 checks -> empty payload (NFC, accelerometer still, moving)
//   0xFE start bootloader     -> no answer; the tag reboots and leaves range
// Short requests carry one zero payload byte, the settings write the record.
//
// The state (record, live values, frames taken, range) lives as long as the object, across
// connections and adapter restarts. Thread-safe: the adapter calls it under its own lock, a test
// may look at it from another thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/Radio.h"

namespace vxsim {

inline constexpr size_t kSettingsRecordSize = 59;
using SettingsRecord = std::array<uint8_t, kSettingsRecordSize>;
inline constexpr size_t kVoltageOffset = 17;  // 4 bytes LE, hundredths of a volt

// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial 0, no final XOR.
uint8_t Crc8Maxim(std::span<const uint8_t> bytes);
// A frame as the tag sends it.
std::vector<uint8_t> TagFrame(uint8_t code, std::span<const uint8_t> payload);
// What a new tag holds: period 600 s, motion period 60 s, duration 1 s, the reserved word 100,
// tilt sensor off, radio power 9, sensitivity 6, everything else 0 (voltage goes in on answers).
SettingsRecord DefaultSettingsRecord();

struct LiveValues {
  uint8_t temperature = 22;  // degrees Celsius; 255: no value
  int16_t angle = 0;         // degrees
  uint8_t out1 = 0;
  uint8_t out2 = 0;
  bool motion = false;

  bool operator==(const LiveValues&) const = default;
};

inline constexpr uint32_t kEveryAnswer = std::numeric_limits<uint32_t>::max();

struct TagFaults {
  uint32_t dropAnswers = 0;      // the next N answers are never sent; kEveryAnswer: none ever is
  uint32_t lateMs = 0;           // on top of the answer delay
  bool corruptChecksum = false;  // every answer's checksum byte has its lowest bit flipped
  // The tag takes this many more frames (counting down); the next one finds it gone: that frame
  // is lost, the link drops and the tag stays out of range.
  std::optional<uint32_t> leaveAfterFrames;
  ConnectOutcome connect = ConnectOutcome::Connected;
  bool failNfc = false;     // 0x65 gets no answer
  bool failStill = false;   // 0x66 gets no answer
  bool failMoving = false;  // 0x67 gets no answer

  bool operator==(const TagFaults&) const = default;
};

struct DadiTagConfig {
  uint32_t number = 1;
  std::string firmware = "ZARO-2.08";
  std::string loader = "NRFLDR-1.02";
  uint32_t foundAfterMs = 1500;
  uint32_t connectDelayMs = 1000;
  uint32_t answerDelayMs = 50;
  uint32_t voltage = 305;  // hundredths of a volt
  bool inRange = true;
  LiveValues live;
  TagFaults faults;

  bool operator==(const DadiTagConfig&) const = default;
};

class DadiTag : public RadioTag {
 public:
  explicit DadiTag(DadiTagConfig config = {});

  std::string AdvertisedName() const override;
  bool InRange(uint32_t now) const override;
  void Connected(uint32_t now) override;
  void Disconnected(uint32_t now) override;
  std::vector<TagReply> WriteString(std::span<const uint8_t> frame, uint32_t now) override;
  // The firmware has no DFU service: characteristic writes go unanswered.
  std::vector<TagReply> WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                            std::span<const uint8_t> payload,
                                            uint32_t now) override;
  Airtime Radio() const override;

  DadiTagConfig Config() const;
  // Range, live values and faults may change at any time; leaving range shows as inRange false.
  void Update(const std::function<void(DadiTagConfig&)>& change);
  // The record as the tag answers it, with its voltage.
  SettingsRecord Settings() const;
  uint32_t FramesTaken() const;
  bool IsConnected() const;

 private:
  // The answer payload to a valid request; nothing when the request gets no answer.
  std::optional<std::vector<uint8_t>> Answer(uint8_t code, std::span<const uint8_t> payload);
  SettingsRecord SettingsLocked() const;

  mutable std::mutex lock_;
  DadiTagConfig config_;
  SettingsRecord record_;
  uint32_t framesTaken_ = 0;
  bool connected_ = false;
};

}  // namespace vxsim
