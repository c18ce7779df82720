// A tag running its normal firmware: it advertises "DADI<n>", takes the program's frames from
// "BLE_STR_SEND:" blocks and answers them, and shows the faults a test asks for.
//
// Frames (both ways): length (2 bytes LE) = 8 + payload, five zero bytes, the code, the payload,
// CRC-8/MAXIM of bytes 0..length-1 at offset `length`. A frame too long to go through the
// adapter in one 64-byte piece with its prefix and checksum (the settings write) carries a length
// field one higher through an adapter of firmware 404 or older: its checksum then sits in its
// last byte. The tag is told the forwarding adapter's firmware and takes such a frame only in the
// form that adapter gives it. A frame with a bad length or checksum, the other form of the
// length field, a code the firmware does not know or a payload of the wrong size gets no answer.
//
//   0xF8 read version         -> firmware text + zero byte
//   0x64 read loader version  -> bootloader text + zero byte                        (from 200)
//   0xFB read settings        -> the 59-byte record with the current voltage
//   0xFC write settings       -> keeps what its firmware knows of the record (sim/TagRecord.h),
//                                answers with the record it now holds
//   0x68 read live values     -> temperature, angle (int16), 6 unused, out1, unused, out2,
//                                unused, motion (14 bytes)                          (from 201)
//   0x69 set zero angle       -> empty payload; the present angle reads 0 from now on (from 201)
//   0x65 / 0x66 / 0x67 checks -> empty payload (NFC, accelerometer still, moving)  (from 200),
//                                once the tag senses what it checks (below)
//   0xFE start bootloader     -> no answer; the tag reboots into its bootloader and leaves range
//                                (for good, unless a BootloaderTag of the same hardware is linked:
//                                sim/TagDevice.h)
// Short requests carry one zero payload byte, the settings write the record.
//
// Live values, at the moment of the request:
// - temperature: the configured one from firmware 206; 255 (no value) before;
// - angle: the raw angle less the zero angle. At rest the raw angle is the configured one; while
//   the tag moves it swings between angleMin and angleMax at angleRate degrees per second,
//   starting from the configured angle when the tag first takes a frame while moving;
// - out1 / out2: in tilt modes 1..15, an output in mode 1 reads 1 while the angle is above its
//   upper or below its lower threshold; otherwise 0;
// - motion: 1 while the tag moves; in tilt mode 16 (position sensor) 1 while triggered: the tag
//   lies along the stored axis, its raw angle within the stored tolerance, and has done so at
//   every frame it took over the last trigger time.
//
// The checks, as on a production bench (the arrival of the answer is the pass; a check that
// fails is never answered). The tag decides when it takes the request, from its bench timing and
// its sensors at that moment:
// - 0x65 NFC: answered once the operator has brought the NFC reader close, bench.nfcAfterMs
//   after the request;
// - 0x66 at rest: answered once the tag has lain still for bench.stillMs from the request; never
//   while it is being moved (live.motion);
// - 0x67 moved: answered once the operator moves it, bench.movedAfterMs after the request; at
//   once while it is being moved.
// The answer delay and a late fault come on top; failNfc, failStill, failMoving: never answered.
//
// Stored state (record, zero angle) lives as long as the object, across connections and adapter
// restarts, and goes to a state listener on every change (the scenario keeps it in a file).
// Linked to the bootloader of the same hardware (LinkBootloader), the tag is in range only while
// that bootloader runs the application, reports the version of the firmware image it installed,
// and loses its record and zero angle when an eraser runs; whether it is erased and which
// firmware an update installed are part of the stored state. It catches up with the bootloader
// whenever it is asked anything; it calls the bootloader under its own lock, never the reverse.
// A power cycle restores the factory record and zero angle unless keepSettings is set, and ends
// a link. Thread-safe: the adapter calls it under its own lock, a test may look at it or change
// it from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/BootloaderTag.h"
#include "sim/Radio.h"
#include "sim/TagRecord.h"

namespace vxsim {

// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial 0, no final XOR.
uint8_t Crc8Maxim(std::span<const uint8_t> bytes);
// A frame as the tag sends it.
std::vector<uint8_t> TagFrame(uint8_t code, std::span<const uint8_t> payload);

// The axis list of the position sensor; its position is the axis byte of the record.
enum class Axis : uint8_t { X, Y, Z, MinusX, MinusY, MinusZ };

// What the tag's sensors see.
struct LiveValues {
  uint8_t temperature = 22;  // degrees Celsius; 255: no value
  int16_t angle = 0;         // degrees: the raw angle at rest, where a swing starts
  bool motion = false;       // being moved
  int16_t angleMin = -45;    // a moving tag's raw angle swings between these (degrees) ...
  int16_t angleMax = 45;
  uint32_t angleRate = 10;  // ... at this many degrees per second
  Axis position = Axis::Z;  // the axis the tag lies along (position sensor)

  bool operator==(const LiveValues&) const = default;
};

// The newest adapter firmware that passes a long frame on with its length field one higher.
inline constexpr uint32_t kLastOldAdapterFirmware = 404;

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

// What the operator at the production bench does during the check, counted from each request.
struct Bench {
  uint32_t nfcAfterMs = 1500;    // 0x65: the NFC reader is brought close this long after it
  uint32_t stillMs = 1000;       // 0x66: rest the accelerometer needs before it answers
  uint32_t movedAfterMs = 2000;  // 0x67: the operator moves the tag this long after it

  bool operator==(const Bench&) const = default;
};

struct DadiTagConfig {
  uint32_t number = 1;
  std::string firmware = "ZARO-2.08";
  std::string loader = "NRFLDR-1.02";
  uint32_t foundAfterMs = 1500;
  uint32_t connectDelayMs = 1000;
  uint32_t supervisionMs = kSupervisionMs;  // the link's supervision timeout
  uint32_t answerDelayMs = 50;
  uint32_t voltage = 305;  // hundredths of a volt
  bool inRange = true;
  LiveValues live;
  Bench bench;
  TagFaults faults;
  bool keepSettings = false;  // a power cycle keeps the record and the zero angle
  // How many power cycles the tag has been through. Changing it (Update, or the scenario)
  // power-cycles the tag; PowerCycle() counts it up.
  uint32_t powerCycles = 0;

  bool operator==(const DadiTagConfig&) const = default;
};

// What a tag keeps in its flash, and the power cycles it had been through when it kept it.
struct TagState {
  SettingsRecord record = DefaultSettingsRecord();  // voltage bytes 0
  int16_t zeroAngle = 0;                            // raw angle taken as zero by 0x69
  uint32_t powerCycles = 0;
  // With a linked bootloader: no application, the tag sits in its bootloader.
  bool erased = false;
  // The firmware text of the image a firmware update installed; empty: the configured firmware.
  std::string installed{};

  bool operator==(const TagState&) const = default;
};

class DadiTag : public RadioTag, public std::enable_shared_from_this<DadiTag> {
 public:
  explicit DadiTag(DadiTagConfig config = {});

  std::string AdvertisedName() const override;
  bool InRange(uint32_t now) const override;
  void Connected(uint32_t now) override;
  void Disconnected(uint32_t now) override;
  // As if forwarded by an adapter of the default firmware (VXDN-4.04).
  std::vector<TagReply> WriteString(std::span<const uint8_t> frame, uint32_t now) override;
  std::vector<TagReply> Forwarded(std::span<const uint8_t> frame, uint32_t adapterFirmware,
                                  uint32_t now) override;
  // The firmware has no DFU service: characteristic writes go unanswered.
  std::vector<TagReply> WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                            std::span<const uint8_t> payload,
                                            uint32_t now) override;
  Airtime Radio() const override;
  LinkSide OnLink(uint32_t now) const override;

  DadiTagConfig Config() const;
  // Range, sensors and faults may change at any time; leaving range shows as inRange false.
  // A changed powerCycles power-cycles the tag.
  void Update(const std::function<void(DadiTagConfig&)>& change);
  // Battery out and in again: powerCycles counts up; the record and the zero angle go back to
  // their factory values unless keepSettings is set; a link ends.
  void PowerCycle();

  // The record as the tag answers it, with its voltage.
  SettingsRecord Settings() const;
  TagState State() const;
  // Takes a state kept earlier (the state listener is not told). When it was kept before a
  // power cycle the tag has been through since (powerCycles differs), that cycle follows. An
  // installed firmware text becomes the firmware; with a linked bootloader an erased state
  // leaves the tag in its bootloader, and a state that is not erased starts the application.
  void Restore(const TagState& state);
  // Told of every change of the stored state, under the tag's lock, in order.
  void SetStateListener(std::function<void(const TagState&)> listener);

  uint32_t FramesTaken() const;
  bool IsConnected() const;

  // The bootloader of the same hardware: 0xFE enters it, and the tag follows what it runs and
  // installs (see above), also as soon as a write to the bootloader changed its flash when the
  // tag is held by a shared_ptr (so a change is kept without anybody asking the tag). Once,
  // before the tag is in use; it takes the bootloader's present flash as its own (an erased
  // bootloader: an erased tag).
  void LinkBootloader(std::shared_ptr<BootloaderTag> bootloader);
  std::shared_ptr<BootloaderTag> Bootloader() const;

 private:
  // The answer payload to a valid request; nothing when the request gets no answer.
  std::optional<std::vector<uint8_t>> Answer(uint8_t code, std::span<const uint8_t> payload,
                                             uint32_t now);
  std::vector<uint8_t> Live(uint32_t now) const;
  // For a check request: how long after it the tag senses what it checks; nothing when it never
  // does. 0 for every other request.
  std::optional<uint32_t> SensedAfter(uint8_t code) const;
  // Movement and the position sensor catch up with the moment `now`.
  void Observe(uint32_t now);
  int32_t RawAngle(uint32_t now) const;
  bool PositionHeld(uint32_t now) const;
  void PowerCycled();
  void Stored();
  // Catches up with the linked bootloader: what it runs, installed or erased (lock held).
  void Follow(std::optional<uint32_t> now) const;
  void FollowLocked(const FlashState& flash);
  bool Running() const;
  SettingsRecord SettingsLocked() const;
  TagState StateLocked() const;

  mutable std::mutex lock_;
  DadiTagConfig config_;
  SettingsRecord record_ = DefaultSettingsRecord();
  int16_t zeroAngle_ = 0;
  TagState told_;  // what the listener last heard (or what was restored)
  std::function<void(const TagState&)> listener_;
  std::optional<uint32_t> movingSince_;    // tick the present swing started
  std::optional<uint32_t> positionSince_;  // first tick of the present run of held positions
  uint32_t framesTaken_ = 0;
  bool connected_ = false;
  // Asked for a bootloader it does not have: it closed the link and went off the air for good.
  bool rebootedAway_ = false;
  bool powerLost_ = false;  // power-cycled while linked: off the air until the adapter ends it
  // The linked bootloader and what of it the tag has followed.
  std::shared_ptr<BootloaderTag> loader_;
  bool running_ = true;
  bool erased_ = false;
  std::string installed_;
  uint32_t seenInstalls_ = 0;
  uint32_t seenErasures_ = 0;
};

}  // namespace vxsim
