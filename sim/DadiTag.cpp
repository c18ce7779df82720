#include "sim/DadiTag.h"

#include <algorithm>
#include <utility>

#include "sim/VirtualAdapter.h"

namespace vxsim {

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kSendPrefix = 13;  // "BLE_STR_SEND:" before the frame in the adapter's block
constexpr size_t kLiveSize = 14;

enum Code : uint8_t {
  ReadVersion = 0xF8,
  ReadSettings = 0xFB,
  WriteSettings = 0xFC,
  StartBootloader = 0xFE,
  ReadLoaderVersion = 0x64,
  CheckNfc = 0x65,
  CheckStill = 0x66,
  CheckMoving = 0x67,
  ReadLive = 0x68,
  SetZeroAngle = 0x69,
};

// Writes the low `width` bytes of the value, lowest first: 305 in four bytes becomes 31 01 00 00
// (hex). Higher bytes are cut off silently, and the caller must leave room for at + width.
void Put(std::span<uint8_t> to, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Text(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Clamps instead of wrapping: a raw angle of 30000 less a zero angle of -10000 gives 40000, which
// reads 32767, not a negative angle.
int16_t ToInt16(int32_t value) {
  return static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
}

struct Request {
  uint8_t code;
  // A view into the caller's frame, valid only as long as those bytes are.
  std::span<const uint8_t> payload;
  size_t covered;        // bytes the checksum covers, the header included
  bool lengthOneHigher;  // the length field is one more than `covered`
};

// A request, or nothing when its length field or checksum is wrong.
std::optional<Request> Parse(std::span<const uint8_t> frame) {
  // The smallest frame is the header and a checksum, 9 bytes; this also makes the reads of the
  // length field and of frame[7] below stay inside the frame.
  if (frame.size() < kHeader + 1) return std::nullopt;
  const size_t length = frame[0] | (frame[1] << 8);
  if (length < kHeader) return std::nullopt;
  // The usual form. A settings write has 8 + 59 = 67 covered bytes, so the field says 67 and the
  // checksum is at index 67 of 68 bytes. Bytes after the checksum are ignored here, while the form
  // below needs the exact size: field 68, checksum still at index 67.
  if (length < frame.size() && Crc8Maxim(frame.first(length)) == frame[length])
    return Request{frame[7], frame.subspan(kHeader, length - kHeader), length, false};
  // One more in the length field than the checksum covers: the checksum is the last byte.
  if (length == frame.size() && length > kHeader + 1 &&
      Crc8Maxim(frame.first(length - 1)) == frame[length - 1])
    return Request{frame[7], frame.subspan(kHeader, length - 1 - kHeader), length - 1, true};
  return std::nullopt;
}

// Whether a code is one the firmware knows.
bool Knows(uint8_t code, uint32_t firmware) {
  switch (code) {
    case ReadVersion:
    case ReadSettings:
    case WriteSettings:
    case StartBootloader:
      return true;
    case ReadLoaderVersion:
    case CheckNfc:
    case CheckStill:
    case CheckMoving:
      return firmware >= kChecksFirmware;
    case ReadLive:
    case SetZeroAngle:
      return firmware >= kTiltSensorFirmware;
    default:
      return false;
  }
}

}  // namespace

// Works bit by bit, lowest bit first, without a table. The single byte 0x01 runs through 8C, 46,
// 23, 9D, C2, 61 and BC to 5E.
uint8_t Crc8Maxim(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

// The length field counts the header and payload but not the checksum: an empty payload gives
// length 8 in a frame of 9 bytes. Bytes 2 to 6 stay zero from the construction.
std::vector<uint8_t> TagFrame(uint8_t code, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kHeader + payload.size() + 1, 0);
  Put(frame, 0, static_cast<uint32_t>(kHeader + payload.size()), 2);
  frame[7] = code;
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeader);
  frame.back() = Crc8Maxim(std::span(frame).first(frame.size() - 1));
  return frame;
}

// The starting state counts as already told, so the first call of Stored reports only a real
// change.
DadiTag::DadiTag(DadiTagConfig config) : config_(std::move(config)) {
  told_ = StateLocked();
}

std::string DadiTag::AdvertisedName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return "DADI" + std::to_string(config_.number);
}

bool DadiTag::InRange(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Catching up comes first, because it may change running_, which the answer depends on.
  Follow(now);
  return config_.inRange && !powerLost_ && Running();
}

LinkSide DadiTag::OnLink(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  Follow(now);
  // Asked for its bootloader, the firmware closes the link before it restarts; a power cycle
  // or a walk out of range leaves the module waiting for the link's events.
  if (config_.inRange && !powerLost_ && loader_ && !running_) return LinkSide::Closed;
  if (rebootedAway_) return LinkSide::Closed;
  return config_.inRange && !powerLost_ && Running() ? LinkSide::Answering : LinkSide::Silent;
}

// Without a linked bootloader the application counts as running, whatever running_ holds.
bool DadiTag::Running() const {
  return !loader_ || running_;
}

void DadiTag::Connected(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = true;
}

void DadiTag::Disconnected(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = false;
  powerLost_ = false;
  rebootedAway_ = false;
}

std::vector<TagReply> DadiTag::WriteString(std::span<const uint8_t> frame, uint32_t now) {
  return Forwarded(frame, AdapterFirmwareNumber(AdapterSettings{}.usbVersion), now);
}

std::vector<TagReply> DadiTag::Forwarded(std::span<const uint8_t> frame, uint32_t adapterFirmware,
                                         uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  Follow(now);
  TagFaults& faults = config_.faults;
  // The old value is tested before it counts down: with 2, two frames pass and the third is lost.
  // Malformed frames count too, since nothing is parsed yet. Resetting the counter discards the
  // wrapped value and keeps the fault from firing again.
  if (faults.leaveAfterFrames && (*faults.leaveAfterFrames)-- == 0) {
    faults.leaveAfterFrames.reset();
    config_.inRange = false;
    return {};
  }
  ++framesTaken_;
  // Runs before parsing, so even a frame that gets no answer moves the tracking on. Live depends
  // on it for the start of a swing and of a held position.
  Observe(now);
  const auto request = Parse(frame);
  if (!request) return {};
  // A long frame comes through an old adapter with its length field one higher, through a newer
  // one as it is; the other form is not what this adapter sends, and the tag drops it.
  const bool oneHigher =
      adapterFirmware <= kLastOldAdapterFirmware && kSendPrefix + request->covered + 1 > kUsbPiece;
  if (request->lengthOneHigher != oneHigher) return {};
  auto answer = Answer(request->code, request->payload, now);
  if (!answer) return {};
  // The request has already taken effect here, so a settings write or a zero angle is kept even
  // when its answer is dropped. Requests that get no answer anyway don't use up the count.
  if (faults.dropAnswers > 0) {
    if (faults.dropAnswers != kEveryAnswer) --faults.dropAnswers;
    return {};
  }
  // Gives the same result as inside Answer, because the lock is held throughout; a check that
  // never succeeds has already returned. With the default bench and no late fault, the NFC check
  // is answered after 1500 + 50 = 1550 ms.
  const uint32_t sensed = SensedAfter(request->code).value_or(0);
  TagReply reply{sensed + config_.answerDelayMs + faults.lateMs, TagFrame(request->code, *answer)};
  if (faults.corruptChecksum) reply.bytes.back() ^= 0x01;
  return {std::move(reply)};
}

std::optional<std::vector<uint8_t>> DadiTag::Answer(uint8_t code, std::span<const uint8_t> payload,
                                                    uint32_t now) {
  const uint32_t firmware = TagFirmwareNumber(config_.firmware);
  const size_t expected = code == WriteSettings ? kSettingsRecordSize : 1;
  if (!Knows(code, firmware) || payload.size() != expected) return std::nullopt;
  switch (code) {
    case ReadVersion:
      return Text(config_.firmware);
    case ReadLoaderVersion:
      return Text(config_.loader);
    case WriteSettings: {
      SettingsRecord written;
      std::copy(payload.begin(), payload.end(), written.begin());
      record_ = KeptFromWrite(written, record_, firmware);
      Stored();
      [[fallthrough]];
    }
    case ReadSettings: {
      const SettingsRecord r = SettingsLocked();
      return std::vector<uint8_t>(r.begin(), r.end());
    }
    case ReadLive:
      return Live(now);
    case SetZeroAngle:
      zeroAngle_ = ToInt16(RawAngle(now));
      Stored();
      return std::vector<uint8_t>{};
    case CheckNfc:
    case CheckStill:
    case CheckMoving:
      if (!SensedAfter(code)) return std::nullopt;
      return std::vector<uint8_t>{};
    case StartBootloader:
      // It reboots into its bootloader, which advertises under another name.
      if (loader_) {
        loader_->EnterBootloader(now);
        running_ = false;
      } else {
        config_.inRange = false;
        rebootedAway_ = true;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Empty means the check never succeeds, while 0 means at once; callers must keep the two apart.
std::optional<uint32_t> DadiTag::SensedAfter(uint8_t code) const {
  const TagFaults& faults = config_.faults;
  const Bench& bench = config_.bench;
  const bool moving = config_.live.motion;
  switch (code) {
    case CheckNfc:
      if (faults.failNfc) return std::nullopt;
      return bench.nfcAfterMs;
    case CheckStill:
      // It watches its accelerometer from the request on; a tag being moved never lies still.
      if (faults.failStill || moving) return std::nullopt;
      return bench.stillMs;
    case CheckMoving:
      if (faults.failMoving) return std::nullopt;
      return moving ? 0 : bench.movedAfterMs;
    default:
      return 0;
  }
}

// Expects Observe to have run for the same moment. Bytes not set here stay 0.
std::vector<uint8_t> DadiTag::Live(uint32_t now) const {
  const uint32_t firmware = TagFirmwareNumber(config_.firmware);
  std::vector<uint8_t> live(kLiveSize, 0);
  live[0] = firmware >= kTemperatureFirmware ? config_.live.temperature : 255;
  // Outputs compare this corrected angle with their thresholds, whereas the position sensor uses
  // the raw one.
  const int16_t angle = ToInt16(RawAngle(now) - zeroAngle_);
  Put(live, 1, static_cast<uint16_t>(angle), 2);
  const uint8_t mode = record_[kTiltModeOffset];
  auto output = [&](size_t modeAt, size_t upperAt, size_t lowerAt) -> uint8_t {
    if (mode < 1 || mode > 15 || record_[modeAt] != 1) return 0;
    // Both comparisons are strict: with an upper threshold of 30, an angle of 30 reads 0 and 31
    // reads 1.
    return angle > RecordI16(record_, upperAt) || angle < RecordI16(record_, lowerAt);
  };
  live[9] = output(kOut1ModeOffset, kOut1UpperOffset, kOut1LowerOffset);
  live[11] = output(kOut2ModeOffset, kOut2UpperOffset, kOut2LowerOffset);
  if (mode == kPositionSensorMode)
    live[13] = positionSince_ && now - *positionSince_ >= RecordU32(record_, kTriggerTimeOffset);
  else
    live[13] = config_.live.motion ? 1 : 0;
  return live;
}

// Keeps the first moment of each unbroken run and forgets it when the run ends. Movement must be
// settled first, since PositionHeld asks RawAngle, which needs movingSince_.
void DadiTag::Observe(uint32_t now) {
  if (!config_.live.motion)
    movingSince_.reset();
  else if (!movingSince_)
    movingSince_ = now;
  if (!PositionHeld(now))
    positionSince_.reset();
  else if (!positionSince_)
    positionSince_ = now;
}

int32_t DadiTag::RawAngle(uint32_t now) const {
  const LiveValues& v = config_.live;
  if (!v.motion || !movingSince_) return v.angle;
  const int32_t lo = std::min(v.angleMin, v.angleMax), hi = std::max(v.angleMin, v.angleMax);
  const int32_t span = hi - lo;
  // A swing without width would otherwise make the remainder below divide by zero.
  if (span == 0) return lo;
  // A triangle: up from the start to hi, down to lo, up again.
  const uint64_t travelled = static_cast<uint64_t>(now - *movingSince_) * v.angleRate / 1000;
  const uint64_t at =
      (static_cast<uint64_t>(std::clamp<int32_t>(v.angle, lo, hi) - lo) + travelled) %
      (2 * static_cast<uint64_t>(span));
  return at <= static_cast<uint64_t>(span) ? lo + static_cast<int32_t>(at)
                                           : hi - static_cast<int32_t>(at - span);
}

// Tolerance applies to the size of the raw angle, so 5 accepts -5 to 5, both ends included. The
// zero angle plays no part.
bool DadiTag::PositionHeld(uint32_t now) const {
  if (record_[kTiltModeOffset] != kPositionSensorMode ||
      record_[kAxisOffset] != static_cast<uint8_t>(config_.live.position))
    return false;
  const int32_t raw = RawAngle(now);
  return (raw < 0 ? -raw : raw) <= RecordI16(record_, kToleranceOffset);
}

std::vector<TagReply> DadiTag::WriteCharacteristic(uint16_t, uint16_t, std::span<const uint8_t>,
                                                   uint32_t) {
  return {};
}

Airtime DadiTag::Radio() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {config_.foundAfterMs, config_.connectDelayMs, config_.faults.connect,
          config_.supervisionMs};
}

// Catches up first, as a firmware update followed from the bootloader replaces the configured
// firmware text.
DadiTagConfig DadiTag::Config() const {
  std::lock_guard<std::mutex> guard(lock_);
  Follow(std::nullopt);
  return config_;
}

// The change runs under the tag's lock, so it must not call the tag. Comparing the count before
// and after finds a requested power cycle; several added at once cause one reset.
void DadiTag::Update(const std::function<void(DadiTagConfig&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t cycles = config_.powerCycles;
  change(config_);
  if (config_.powerCycles != cycles) PowerCycled();
  Stored();
}

void DadiTag::PowerCycle() {
  std::lock_guard<std::mutex> guard(lock_);
  ++config_.powerCycles;
  PowerCycled();
  Stored();
}

// The caller changes powerCycles beforehand, so that a state told from in here already carries the
// new count.
void DadiTag::PowerCycled() {
  if (!config_.keepSettings) {
    record_ = DefaultSettingsRecord();
    zeroAngle_ = 0;
  }
  movingSince_.reset();
  positionSince_.reset();
  // Its link went with the power; the adapter notices when it next looks.
  if (connected_) powerLost_ = true;
  connected_ = false;
  // The bootloader starts again and runs the application if there is one.
  if (loader_) {
    loader_->PowerCycle();
    FollowLocked(loader_->Flash());
  }
}

SettingsRecord DadiTag::Settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  Follow(std::nullopt);
  return SettingsLocked();
}

// The voltage is filled into a copy only, so a changed battery voltage doesn't count as a change
// of the stored state.
SettingsRecord DadiTag::SettingsLocked() const {
  SettingsRecord r = record_;
  Put(r, kVoltageOffset, config_.voltage, 4);
  return r;
}

TagState DadiTag::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  Follow(std::nullopt);
  return StateLocked();
}

TagState DadiTag::StateLocked() const {
  return {record_, zeroAngle_, config_.powerCycles, erased_, installed_};
}

// Puts the kept values in place, then replays a missed power cycle. The order matters: the cycle
// has to act on the restored record, not on the one before it.
void DadiTag::Restore(const TagState& state) {
  std::lock_guard<std::mutex> guard(lock_);
  record_ = state.record;
  Put(record_, kVoltageOffset, 0, 4);
  zeroAngle_ = state.zeroAngle;
  if (!state.installed.empty()) {
    installed_ = state.installed;
    config_.firmware = state.installed;
  }
  if (loader_ && state.erased != erased_) {
    // The flash as it was kept: erased, or holding an application that starts at once.
    loader_->SetApplication(state.erased ? std::nullopt
                                         : std::optional<std::vector<uint8_t>>(std::in_place));
    erased_ = state.erased;
    running_ = !state.erased;
  }
  // Records the kept state as told, with its old cycle count, so that a power cycle following
  // below still differs from it and reaches the listener.
  told_ = {record_, zeroAngle_, state.powerCycles, state.erased, state.installed};
  if (state.powerCycles != config_.powerCycles) PowerCycled();
  Stored();
}

void DadiTag::SetStateListener(std::function<void(const TagState&)> listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listener_ = std::move(listener);
}

// Updates told_ before calling out, and calls under the lock: a listener that asks the tag
// anything would deadlock.
void DadiTag::Stored() {
  const TagState now = StateLocked();
  if (now == told_) return;
  told_ = now;
  if (listener_) listener_(now);
}

uint32_t DadiTag::FramesTaken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return framesTaken_;
}

bool DadiTag::IsConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

// Needs a non-null bootloader. The present counters become the baseline, so installs and erasures
// from before the link are not applied to the tag's record or firmware.
void DadiTag::LinkBootloader(std::shared_ptr<BootloaderTag> bootloader) {
  std::lock_guard<std::mutex> guard(lock_);
  loader_ = std::move(bootloader);
  const FlashState flash = loader_->Flash();
  seenInstalls_ = flash.installs;
  seenErasures_ = flash.erasures;
  erased_ = !flash.applicationValid;
  running_ = flash.applicationUp;
  told_ = StateLocked();
  // A weak pointer avoids a cycle of ownership, as the tag already owns the bootloader. For a tag
  // not held by a shared_ptr it is empty and the listener does nothing. State takes the tag's
  // lock, so the calling thread must not hold it.
  loader_->SetFlashListener([tag = weak_from_this()] {
    if (auto held = tag.lock()) held->State();  // asking is catching up
  });
}

std::shared_ptr<BootloaderTag> DadiTag::Bootloader() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loader_;
}

void DadiTag::Follow(std::optional<uint32_t> now) const {
  if (!loader_) return;
  const FlashState flash = now ? loader_->Flash(*now) : loader_->Flash();
  // The questions are const for their callers; what the tag follows is its own state all the
  // same (every DadiTag is made as a non-const object).
  const_cast<DadiTag*>(this)->FollowLocked(flash);
}

// Compares counters instead of waiting for events, so several erasures between two looks cause one
// reset, and a repeated look changes nothing.
void DadiTag::FollowLocked(const FlashState& flash) {
  if (flash.erasures != seenErasures_) {
    // An eraser cleared the whole application flash, the settings page with it.
    seenErasures_ = flash.erasures;
    // Happens even with keepSettings, which covers power cycles only.
    record_ = DefaultSettingsRecord();
    zeroAngle_ = 0;
    movingSince_.reset();
    positionSince_.reset();
  }
  if (flash.installs != seenInstalls_) {
    seenInstalls_ = flash.installs;
    // Firmware that says which version it is reports that one; any other image leaves the
    // version as it was (the model cannot tell what it would report).
    const auto& marker = flash.installed;
    if (marker && marker->kind == 'F' && !marker->version.empty()) {
      installed_ = marker->version;
      // The new text also decides which codes are known and which live values are filled in from
      // the next request on.
      config_.firmware = marker->version;
    }
  }
  erased_ = !flash.applicationValid;
  running_ = flash.applicationUp;
  // Comes last, so that an erasure and an install seen together reach the listener as one state.
  Stored();
}

}  // namespace vxsim
