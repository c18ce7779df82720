#include "sim/BootloaderTag.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vxsim {

namespace {

enum Opcode : uint8_t {
  OpStartDfu = 0x01,
  OpInitParams = 0x02,
  OpReceiveImage = 0x03,
  OpValidate = 0x04,
  OpActivate = 0x05,
  OpReset = 0x06,
  OpImageSizeRequest = 0x07,
  OpReceiptRequest = 0x08,
  OpResponse = 0x10,
  OpReceipt = 0x11,
};
enum UpdateMode : uint8_t { UpdateSoftdevice = 0x01, UpdateBootloader = 0x02, UpdateApp = 0x04 };
constexpr size_t kInitBufferSize = 64;
constexpr size_t kInitFixedSize = 12;  // type, revision, version, count, one softdevice id

bool Due(uint32_t now, uint32_t at) {
  return static_cast<int32_t>(now - at) >= 0;
}

uint32_t U32(std::span<const uint8_t> p, size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (uint32_t{p[at + 3]} << 24);
}

uint16_t U16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

void PutU32(std::vector<uint8_t>& to, uint32_t value) {
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint16_t BootloaderCrc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::optional<ImageMarker> ReadImageMarker(std::span<const uint8_t> image) {
  if (image.size() < 10 || std::memcmp(image.data(), "VXSIMAPP", 8) != 0) return std::nullopt;
  const size_t length = image[9];
  if (10 + length > image.size()) return std::nullopt;
  return ImageMarker{static_cast<char>(image[8]),
                     std::string(image.begin() + 10, image.begin() + 10 + length)};
}

BootloaderTag::BootloaderTag(BootloaderConfig config) : config_(std::move(config)) {
  Reseed();
}

void BootloaderTag::Reseed() {
  // xorshift32 wants a state other than 0.
  slipState_ = config_.slipSeed * 2654435761u ^ 0x5EEDu;
  if (slipState_ == 0) slipState_ = 1;
}

bool BootloaderTag::Slips() {
  slipState_ ^= slipState_ << 13;
  slipState_ ^= slipState_ >> 17;
  slipState_ ^= slipState_ << 5;
  return slipState_ % 100 < config_.slipPercent;
}

std::string BootloaderTag::AdvertisedName() const {
  return std::string(kBootloaderName);
}

bool BootloaderTag::InRange(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  Settle(now);
  return AdvertisingLocked(now);
}

LinkSide BootloaderTag::OnLink(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  Settle(now);
  // A power cycle forgets the link without a word; a reset the bootloader makes itself (the
  // reset request, activate, its time-out) closes it first.
  if (!connected_ || !config_.inRange) return LinkSide::Silent;
  return AdvertisingLocked(now) ? LinkSide::Answering : LinkSide::Closed;
}

bool BootloaderTag::AdvertisingLocked(uint32_t now) const {
  return config_.inRange && mode_ == BootMode::Bootloader && !Rebooting(now);
}

bool BootloaderTag::Rebooting(uint32_t now) const {
  return backAt_ && !Due(now, *backAt_);
}

void BootloaderTag::NotificationsEnabled() {
  std::lock_guard<std::mutex> guard(lock_);
  notifying_ = true;
}

bool BootloaderTag::RefusesWrite(uint16_t service, uint16_t characteristic) const {
  std::lock_guard<std::mutex> guard(lock_);
  return service == kDfuService && characteristic == kDfuControlPoint && !notifying_;
}

void BootloaderTag::Connected(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = true;
  notifying_ = false;  // each link enables them anew
  // A new link: its connection events count from now, its slips from the seed.
  linkStart_ = now;
  lastLeaveUs_ = 0;
  Reseed();
}

void BootloaderTag::Disconnected(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  // A lost link keeps the DFU state: the bootloader advertises again and waits, until its
  // time-out resets it.
  connected_ = false;
}

std::vector<TagReply> BootloaderTag::WriteString(std::span<const uint8_t>, uint32_t) {
  return {};
}

void BootloaderTag::Settle(uint32_t now) const {
  if (!started_) {
    started_ = true;
    dfu_.lastActivity = now;
  }
  for (;;) {
    if (backAt_) {
      if (!Due(now, *backAt_)) return;
      const uint32_t back = *backAt_;
      backAt_.reset();
      dfu_ = Dfu{};
      dfu_.lastActivity = back;
    }
    if (upAt_ && Due(now, *upAt_)) upAt_.reset();
    if (mode_ == BootMode::Application) return;
    if (dfu_.flash == FlashPhase::Erasing && Due(now, dfu_.eraseDoneAt))
      dfu_.flash = FlashPhase::Ready;
    const uint32_t timeoutAt = dfu_.lastActivity + config_.dfuTimeoutMs;
    if (!Due(now, timeoutAt)) return;
    Reset(timeoutAt);
  }
}

void BootloaderTag::Reset(uint32_t at) const {
  dfu_ = Dfu{};
  if (config_.applicationValid) {
    // The tag restarts: its application advertises once it has started up.
    Boot(config_.application, at, at + config_.rebootMs);
  } else {
    backAt_ = at + config_.rebootMs;
  }
}

void BootloaderTag::Boot(const std::vector<uint8_t>& image, uint32_t at,
                         std::optional<uint32_t> upAt) const {
  ++boots_;
  ran_ = image;
  const auto marker = ReadImageMarker(image);
  if (marker && marker->kind == 'E') {
    // The eraser clears the application and resets: the tag comes back in its bootloader.
    ++erasures_;
    config_.applicationValid = false;
    config_.application.clear();
    mode_ = BootMode::Bootloader;
    backAt_ = at + config_.rebootMs;
    upAt_.reset();
    return;
  }
  config_.applicationValid = true;
  config_.application = image;
  mode_ = BootMode::Application;
  upAt_ = upAt;
}

std::vector<TagReply> BootloaderTag::WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                                         std::span<const uint8_t> payload,
                                                         uint32_t now) {
  std::vector<TagReply> out;
  std::function<void()> tell;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Settle(now);
    if (!AdvertisingLocked(now) || service != kDfuService || payload.empty()) return out;
    const FlashState before = FlashLocked();
    writeAt_ = now;
    dataWrite_ = characteristic == kDfuPacket && dfu_.expect == Expect::Data;
    if (characteristic == kDfuControlPoint) ControlPoint(payload, now, out);
    if (characteristic == kDfuPacket) Packet(payload, now, out);
    if (FlashLocked() != before) tell = listener_;
  }
  // Outside the lock: the listener asks the tag again.
  if (tell) tell();
  return out;
}

void BootloaderTag::SetFlashListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listener_ = std::move(listener);
}

void BootloaderTag::ControlPoint(std::span<const uint8_t> p, uint32_t now,
                                 std::vector<TagReply>& out) {
  switch (p[0]) {
    case OpStartDfu:
      if (p.size() < 2) return Respond(OpStartDfu, DfuOperationFailed, out);
      dfu_.expect = Expect::StartPacket;
      dfu_.updateMode = p[1];
      return;
    case OpInitParams:
      if (p.size() < 2) return Respond(OpInitParams, DfuOperationFailed, out);
      dfu_.expect = Expect::InitPacket;
      if (p[1] == 0x01) Respond(OpInitParams, InitComplete(), out);
      return;
    case OpReceiveImage:
      dfu_.expect = Expect::Data;
      return;
    case OpValidate:
      return Respond(OpValidate, Validate(now), out);
    case OpActivate:
      return Activate(now);
    case OpReset:
      return Reset(now);
    case OpImageSizeRequest: {
      std::vector<uint8_t> bytes{OpResponse, OpImageSizeRequest, DfuSuccess};
      PutU32(bytes, dfu_.bytesReceived);
      return Emit(std::move(bytes), 0, out);
    }
    case OpReceiptRequest: {
      if (p.size() < 3) return Respond(OpReceiptRequest, DfuNotSupported, out);
      // Switched on or off without a response: the published bootloader answers nothing here.
      const uint16_t every = U16(p, 1);
      dfu_.receipts = every != 0;
      dfu_.receiptEvery = every;
      dfu_.receiptCountdown = every;
      return;
    }
    default:
      return Respond(p[0], DfuNotSupported, out);
  }
}

void BootloaderTag::Packet(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out) {
  switch (dfu_.expect) {
    case Expect::Nothing:
      return;  // nobody said what this is: ignored, nothing to tell
    case Expect::StartPacket:
      return StartPacket(p, now, out);
    case Expect::InitPacket:
      return InitPacket(p, now, out);
    case Expect::Data: {
      const uint32_t arrival = ++dfu_.arrivals;
      if (config_.faults.packetLost == arrival) return;
      DataPacket(p, now, out);
      if (config_.faults.packetTwice == arrival) {
        // Both copies come in one connection event: the second one's receipt finds the radio's
        // transmit buffers taken by the first and is lost, as the published bootloader ignores
        // a notification it could not queue.
        const size_t before = out.size();
        DataPacket(p, now, out);
        if (out.size() > before && out.back().bytes[0] == OpReceipt) out.pop_back();
      }
      return;
    }
  }
}

void BootloaderTag::StartPacket(std::span<const uint8_t> p, uint32_t now,
                                std::vector<TagReply>& out) {
  if (p.size() != 12) return Respond(OpStartDfu, DfuNotSupported, out);
  const uint32_t sd = U32(p, 0), bl = U32(p, 4), app = U32(p, 8);
  const uint8_t mode = dfu_.updateMode;
  if ((mode & UpdateApp) && (mode & (UpdateSoftdevice | UpdateBootloader)))
    return Respond(OpStartDfu, DfuNotSupported, out);
  if (config_.wordSizedOnly && ((sd | bl | app) % 4) != 0)
    return Respond(OpStartDfu, DfuNotSupported, out);
  const uint64_t total = uint64_t{sd} + bl + app;
  if (total > config_.maxImageSize) return Respond(OpStartDfu, DfuDataSize, out);
  if (dfu_.flash != FlashPhase::Idle) return Respond(OpStartDfu, DfuInvalidState, out);
  // Single bank: the application area is erased for the new image before the response.
  dfu_.lastActivity = now;
  dfu_.flash = FlashPhase::Erasing;
  dfu_.eraseDoneAt = now + config_.eraseMs;
  dfu_.imageSize = static_cast<uint32_t>(total);
  config_.applicationValid = false;
  config_.application.clear();
  Respond(OpStartDfu, DfuSuccess, out, config_.eraseMs);
}

void BootloaderTag::InitPacket(std::span<const uint8_t> p, uint32_t now,
                               std::vector<TagReply>& out) {
  if (dfu_.flash != FlashPhase::Ready && dfu_.flash != FlashPhase::InitPacket)
    return Respond(OpInitParams, DfuInvalidState, out);
  dfu_.lastActivity = now;
  // Taken in whole words: the write is padded with zeros.
  const size_t padded = (p.size() + 3) / 4 * 4;
  if (dfu_.init.size() + padded > kInitBufferSize)
    return Respond(OpInitParams, DfuOperationFailed, out);
  dfu_.flash = FlashPhase::InitPacket;
  dfu_.init.insert(dfu_.init.end(), p.begin(), p.end());
  dfu_.init.resize(dfu_.init.size() + padded - p.size(), 0);
}

uint8_t BootloaderTag::InitComplete() {
  if (dfu_.flash != FlashPhase::InitPacket) return DfuInvalidState;
  const std::span<const uint8_t> init(dfu_.init);
  // type (2), revision (2), application version (4), n (2), n softdevice ids, then at least
  // two more bytes: the image CRC.
  bool valid = init.size() >= kInitFixedSize;
  const size_t count = valid ? U16(init, 8) : 0;
  const size_t end = 10 + 2 * count;
  valid = valid && end + 2 <= init.size();
  if (valid && config_.deviceType != 0xFFFF && U16(init, 0) != config_.deviceType) valid = false;
  if (valid && config_.deviceRevision != 0xFFFF && U16(init, 2) != config_.deviceRevision)
    valid = false;
  bool softdevice = false;
  for (size_t i = 0; valid && i < count; ++i) {
    const uint16_t id = U16(init, 10 + 2 * i);
    softdevice = softdevice || id == kAnySoftdevice || id == config_.softdevice;
  }
  if (!valid || !softdevice) {
    dfu_.init.clear();  // sent again from the start
    return DfuOperationFailed;
  }
  dfu_.initCrc = U16(init, end);
  dfu_.flash = FlashPhase::Receiving;
  return DfuSuccess;
}

void BootloaderTag::DataPacket(std::span<const uint8_t> p, uint32_t now,
                               std::vector<TagReply>& out) {
  BootloaderFaults& faults = config_.faults;
  if (faults.leaveAfterPackets && (*faults.leaveAfterPackets)-- == 0) {
    faults.leaveAfterPackets.reset();
    config_.inRange = false;
    return;
  }
  if (config_.wordSizedOnly && p.size() % 4 != 0)
    return Respond(OpReceiveImage, DfuNotSupported, out);
  if (dfu_.flash != FlashPhase::Receiving) return Respond(OpReceiveImage, DfuInvalidState, out);
  // More than the size declared: refused, and so is everything after it.
  if (dfu_.overflowed || dfu_.data.size() + p.size() > dfu_.imageSize) {
    dfu_.overflowed = true;
    return Respond(OpReceiveImage, DfuDataSize, out);
  }
  dfu_.lastActivity = now;
  // The transport found no free buffer: the packet is lost, and the published bootloader says
  // so with "operation failed".
  if (!Buffered(p.size())) return Respond(OpReceiveImage, DfuOperationFailed, out);
  ++dataPackets_;
  ++dfu_.packets;
  const size_t at = dfu_.data.size();
  dfu_.data.insert(dfu_.data.end(), p.begin(), p.end());
  if (faults.corruptPacket == dataPackets_) dfu_.data[at] ^= 0x01;
  dfu_.bytesReceived += static_cast<uint32_t>(p.size());
  if (dfu_.data.size() == dfu_.imageSize) return Respond(OpReceiveImage, DfuSuccess, out);
  if (!dfu_.receipts || --dfu_.receiptCountdown != 0) return;
  dfu_.receiptCountdown = dfu_.receiptEvery;
  if (faults.loseReceiptAfter == dfu_.packets) return;
  std::vector<uint8_t> receipt{OpReceipt};
  PutU32(receipt, dfu_.bytesReceived);
  Emit(std::move(receipt), 0, out);
}

uint8_t BootloaderTag::Validate(uint32_t now) {
  if (dfu_.flash != FlashPhase::Receiving || dfu_.overflowed || dfu_.data.size() != dfu_.imageSize)
    return DfuInvalidState;
  dfu_.lastActivity = now;
  uint8_t status = BootloaderCrc16(dfu_.data) == dfu_.initCrc ? DfuSuccess : DfuCrcError;
  if (config_.faults.validateStatus) status = *config_.faults.validateStatus;
  dfu_.flash = status == DfuSuccess ? FlashPhase::Validated : FlashPhase::ValidateFailed;
  return status;
}

void BootloaderTag::Activate(uint32_t now) {
  // The link is closed either way; without a validated image activate is a reset.
  if (dfu_.flash != FlashPhase::Validated) return Reset(now);
  const std::vector<uint8_t> image = std::move(dfu_.data);
  dfu_ = Dfu{};
  ++installs_;
  installed_ = ReadImageMarker(image);
  Boot(image, now, now + config_.rebootMs);
}

void BootloaderTag::Respond(uint8_t opcode, uint8_t status, std::vector<TagReply>& out,
                            uint32_t delay) {
  Emit({OpResponse, opcode, status}, delay, out);
}

void BootloaderTag::Emit(std::vector<uint8_t> bytes, uint32_t extraMs, std::vector<TagReply>& out) {
  BootloaderFaults& faults = config_.faults;
  const uint8_t about = bytes[0] == OpResponse ? bytes[1] : bytes[0];
  if (faults.silentOpcode == about) return;
  if (faults.dropNotifications > 0) {
    --faults.dropNotifications;
    return;
  }
  bool slipped = false;
  const uint32_t delay =
      NotifyDelay(uint64_t{config_.notifyDelayMs} + extraMs + faults.lateMs, slipped);
  if (dataWrite_) {
    ++dataNotifications_.count;
    dataNotifications_.totalMs += delay;
    if (slipped) ++dataNotifications_.slipped;
  }
  out.push_back({delay, std::move(bytes)});
}

uint32_t BootloaderTag::NotifyDelay(uint64_t readyMs, bool& slipped) {
  slipped = false;
  if (config_.connIntervalUnits == 0) return static_cast<uint32_t>(readyMs);
  const uint64_t interval = uint64_t{config_.connIntervalUnits} * kConnIntervalUnitUs;
  const auto sinceStart = static_cast<int32_t>(writeAt_ - linkStart_);
  const uint64_t nowUs = sinceStart > 0 ? uint64_t(sinceStart) * 1000 : 0;
  // The write goes over the air at the next connection event; the notification, once ready,
  // at the first event after that moment (a slip: the one after), and never before one sent
  // earlier on the link.
  const uint64_t arrivedUs = (nowUs + interval - 1) / interval * interval;
  uint64_t leaveUs = ((arrivedUs + readyMs * 1000) / interval + 1) * interval;
  slipped = Slips();
  if (slipped) leaveUs += interval;
  leaveUs = std::max(leaveUs, lastLeaveUs_);
  lastLeaveUs_ = leaveUs;
  // The clock counts whole milliseconds: due at the first tick not before it.
  return static_cast<uint32_t>((leaveUs + 999) / 1000 - nowUs / 1000);
}

uint64_t BootloaderTag::ArrivalUs() const {
  const uint64_t writeUs = uint64_t{writeAt_} * 1000;
  if (config_.connIntervalUnits == 0) return writeUs;
  const uint64_t interval = uint64_t{config_.connIntervalUnits} * kConnIntervalUnitUs;
  const auto sinceStart = static_cast<int32_t>(writeAt_ - linkStart_);
  const uint64_t sinceUs = sinceStart > 0 ? uint64_t(sinceStart) * 1000 : 0;
  const uint64_t startUs = writeUs - sinceUs;
  return startUs + (sinceUs + interval - 1) / interval * interval;
}

bool BootloaderTag::Buffered(size_t bytes) {
  const uint64_t at = std::max(ArrivalUs(), dfu_.lastArrivalUs + kDataPacketAirUs);
  dfu_.lastArrivalUs = at;
  std::deque<uint64_t>& waiting = dfu_.flashDoneUs;
  while (!waiting.empty() && waiting.front() <= at) waiting.pop_front();
  if (waiting.size() >= config_.receiveBuffers) return false;
  const uint64_t words = (bytes + 3) / 4;
  const uint64_t start = waiting.empty() ? at : std::max(at, waiting.back());
  waiting.push_back(start + words * config_.flashWordWriteUs);
  return true;
}

Airtime BootloaderTag::Radio() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {config_.foundAfterMs, config_.connectDelayMs, ConnectOutcome::Connected,
          config_.supervisionMs};
}

BootloaderConfig BootloaderTag::Config() const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_;
}

void BootloaderTag::Update(const std::function<void(BootloaderConfig&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t seed = config_.slipSeed;
  change(config_);
  if (config_.slipSeed != seed) Reseed();
}

void BootloaderTag::PowerCycle(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  Restarted();
  started_ = true;
  dfu_.lastActivity = now;
  // The bootloader starts the application when it is valid.
  if (config_.applicationValid) Boot(config_.application, now, std::nullopt);
}

void BootloaderTag::PowerCycle() {
  std::lock_guard<std::mutex> guard(lock_);
  Restarted();
  if (config_.applicationValid) Boot(config_.application, 0, std::nullopt);
}

void BootloaderTag::Restarted() {
  backAt_.reset();
  upAt_.reset();
  mode_ = BootMode::Bootloader;
  connected_ = false;
  started_ = false;
  dfu_ = Dfu{};
}

void BootloaderTag::EnterBootloader(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  mode_ = BootMode::Bootloader;
  dfu_ = Dfu{};
  upAt_.reset();
  backAt_ = now + config_.rebootMs;
}

void BootloaderTag::SetApplication(std::optional<std::vector<uint8_t>> application) {
  std::lock_guard<std::mutex> guard(lock_);
  Restarted();
  config_.applicationValid = application.has_value();
  config_.application = application.value_or(std::vector<uint8_t>{});
  if (application) {
    mode_ = BootMode::Application;
    ran_ = *application;
  }
}

BootMode BootloaderTag::Mode(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  Settle(now);
  return mode_;
}

FlashState BootloaderTag::Flash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return FlashLocked();
}

FlashState BootloaderTag::Flash(uint32_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  Settle(now);
  return FlashLocked();
}

FlashState BootloaderTag::FlashLocked() const {
  return {mode_,
          mode_ == BootMode::Application && !upAt_,
          config_.applicationValid,
          installs_,
          erasures_,
          installed_};
}

std::vector<uint8_t> BootloaderTag::Application() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ran_;
}

uint32_t BootloaderTag::Boots() const {
  std::lock_guard<std::mutex> guard(lock_);
  return boots_;
}

uint32_t BootloaderTag::BytesReceived() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dfu_.bytesReceived;
}

uint32_t BootloaderTag::DataPackets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dataPackets_;
}

BootloaderTag::NotifyTiming BootloaderTag::DataNotifications() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dataNotifications_;
}

bool BootloaderTag::IsConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

}  // namespace vxsim
