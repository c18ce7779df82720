#include "sim/DadiTag.h"

#include <utility>

namespace vxsim {

namespace {

constexpr size_t kHeader = 8;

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

void Put(std::span<uint8_t> to, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Text(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The payload of a request, or nothing when its length field or checksum is wrong.
std::optional<std::span<const uint8_t>> Payload(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader + 1) return std::nullopt;
  const size_t length = frame[0] | (frame[1] << 8);
  if (length < kHeader) return std::nullopt;
  if (length < frame.size() && Crc8Maxim(frame.first(length)) == frame[length])
    return frame.subspan(kHeader, length - kHeader);
  // Through an old adapter: one more in the length field than the checksum covers.
  if (length == frame.size() && length > kHeader + 1 &&
      Crc8Maxim(frame.first(length - 1)) == frame[length - 1])
    return frame.subspan(kHeader, length - 1 - kHeader);
  return std::nullopt;
}

}  // namespace

uint8_t Crc8Maxim(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> TagFrame(uint8_t code, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kHeader + payload.size() + 1, 0);
  Put(frame, 0, static_cast<uint32_t>(kHeader + payload.size()), 2);
  frame[7] = code;
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeader);
  frame.back() = Crc8Maxim(std::span(frame).first(frame.size() - 1));
  return frame;
}

SettingsRecord DefaultSettingsRecord() {
  SettingsRecord r{};
  Put(r, 1, 600, 4);  // period
  Put(r, 5, 60, 4);   // motion period
  Put(r, 9, 1, 4);    // duration
  Put(r, 13, 100, 4);
  r[56] = 9;  // radio power
  r[58] = 6;  // accelerometer sensitivity
  return r;
}

DadiTag::DadiTag(DadiTagConfig config)
    : config_(std::move(config)), record_(DefaultSettingsRecord()) {}

std::string DadiTag::AdvertisedName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return "DADI" + std::to_string(config_.number);
}

bool DadiTag::InRange(uint32_t) const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_.inRange;
}

void DadiTag::Connected(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = true;
}

void DadiTag::Disconnected(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = false;
}

std::vector<TagReply> DadiTag::WriteString(std::span<const uint8_t> frame, uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  TagFaults& faults = config_.faults;
  if (faults.leaveAfterFrames && (*faults.leaveAfterFrames)-- == 0) {
    faults.leaveAfterFrames.reset();
    config_.inRange = false;
    return {};
  }
  ++framesTaken_;
  const auto payload = Payload(frame);
  if (!payload) return {};
  const uint8_t code = frame[7];
  auto answer = Answer(code, *payload);
  if (!answer) return {};
  if (faults.dropAnswers > 0) {
    if (faults.dropAnswers != kEveryAnswer) --faults.dropAnswers;
    return {};
  }
  TagReply reply{config_.answerDelayMs + faults.lateMs, TagFrame(code, *answer)};
  if (faults.corruptChecksum) reply.bytes.back() ^= 0x01;
  return {std::move(reply)};
}

std::optional<std::vector<uint8_t>> DadiTag::Answer(uint8_t code,
                                                    std::span<const uint8_t> payload) {
  const size_t expected = code == WriteSettings ? kSettingsRecordSize : 1;
  if (payload.size() != expected) return std::nullopt;
  const TagFaults& faults = config_.faults;
  switch (code) {
    case ReadVersion:
      return Text(config_.firmware);
    case ReadLoaderVersion:
      return Text(config_.loader);
    case WriteSettings:
      std::copy(payload.begin(), payload.end(), record_.begin());
      [[fallthrough]];
    case ReadSettings: {
      const SettingsRecord r = SettingsLocked();
      return std::vector<uint8_t>(r.begin(), r.end());
    }
    case ReadLive: {
      const LiveValues& v = config_.live;
      std::vector<uint8_t> live(14, 0);
      live[0] = v.temperature;
      Put(live, 1, static_cast<uint16_t>(v.angle), 2);
      live[9] = v.out1;
      live[11] = v.out2;
      live[13] = v.motion ? 1 : 0;
      return live;
    }
    case SetZeroAngle:
      config_.live.angle = 0;
      return std::vector<uint8_t>{};
    case CheckNfc:
      if (faults.failNfc) return std::nullopt;
      return std::vector<uint8_t>{};
    case CheckStill:
      if (faults.failStill) return std::nullopt;
      return std::vector<uint8_t>{};
    case CheckMoving:
      if (faults.failMoving) return std::nullopt;
      return std::vector<uint8_t>{};
    case StartBootloader:
      // It reboots into its bootloader, which advertises under another name.
      config_.inRange = false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::vector<TagReply> DadiTag::WriteCharacteristic(uint16_t, uint16_t, std::span<const uint8_t>,
                                                   uint32_t) {
  return {};
}

Airtime DadiTag::Radio() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {config_.foundAfterMs, config_.connectDelayMs, config_.faults.connect};
}

DadiTagConfig DadiTag::Config() const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_;
}

void DadiTag::Update(const std::function<void(DadiTagConfig&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  change(config_);
}

SettingsRecord DadiTag::Settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return SettingsLocked();
}

SettingsRecord DadiTag::SettingsLocked() const {
  SettingsRecord r = record_;
  Put(r, kVoltageOffset, config_.voltage, 4);
  return r;
}

uint32_t DadiTag::FramesTaken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return framesTaken_;
}

bool DadiTag::IsConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

}  // namespace vxsim
