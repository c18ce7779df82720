/*
 * Packs settings into the fixed record, unpacks them, and turns a tag's answer into one value
 * whose kind tells which fields were filled. An answer is validated as a frame first, then sorted
 * by its code; records and live values must also be long enough before they are read. Bytes are
 * moved one at a time, so the host's byte order and alignment do not matter.
 */
#include "TagSettings.h"

#include <algorithm>

namespace vx::tag {

namespace {

void Put(uint8_t* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each byte is widened before the shift, since shifting a promoted int by 24 could reach its sign
// bit. Width must not exceed 4.
uint32_t Get(const uint8_t* at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

int16_t GetI16(const uint8_t* at) { return static_cast<int16_t>(Get(at, 2)); }

void PutOutput(uint8_t* at, const OutputSettings& out) {
  at[0] = out.mode;
  // Negative thresholds keep their two's complement bytes: -5 is stored as FB FF, and GetI16
  // restores it.
  Put(at + 1, static_cast<uint16_t>(out.upper), 2);
  Put(at + 3, static_cast<uint16_t>(out.lower), 2);
}

OutputSettings GetOutput(const uint8_t* at) { return {at[0], GetI16(at + 1), GetI16(at + 3)}; }

constexpr size_t kLivePayloadSize = 14;

}  // namespace

std::array<uint8_t, kSettingsRecordSize> EncodeSettings(const TagSettings& s) {
  std::array<uint8_t, kSettingsRecordSize> r{};
  uint8_t* p = r.data();
  Put(p + 1, static_cast<uint32_t>(s.period), 4);
  Put(p + 5, static_cast<uint32_t>(s.motionPeriod), 4);
  Put(p + 9, static_cast<uint32_t>(s.duration), 4);
  Put(p + 13, s.reserved, 4);
  Put(p + 17, s.voltage, 4);
  p[21] = s.tiltMode;
  PutOutput(p + 46, s.out1);
  PutOutput(p + 51, s.out2);
  // Must follow both outputs, whose bytes it overlays. 70000 is stored as 70 11 01 00, so decoding
  // gives output 1 a lower value of 4464 and output 2 mode 1.
  if (s.wideTriggerTime) Put(p + 49, *s.wideTriggerTime, 4);
  p[56] = s.radioPower;
  p[57] = s.flags;
  p[58] = s.sensitivity;
  return r;
}

// The caller must ensure 59 readable bytes. A record encoded with a wide trigger time does not
// compare equal after decoding.
TagSettings DecodeSettings(const uint8_t* p) {
  TagSettings s;
  s.period = static_cast<int32_t>(Get(p + 1, 4));
  s.motionPeriod = static_cast<int32_t>(Get(p + 5, 4));
  s.duration = static_cast<int32_t>(Get(p + 9, 4));
  s.reserved = Get(p + 13, 4);
  s.voltage = Get(p + 17, 4);
  s.tiltMode = p[21];
  s.out1 = GetOutput(p + 46);
  s.out2 = GetOutput(p + 51);
  s.radioPower = p[56];
  s.flags = p[57];
  s.sensitivity = p[58];
  return s;
}

TagAnswer DecodeAnswer(const uint8_t* data, uint8_t count) {
  TagAnswer answer;
  AnswerFrame frame;
  // A frame shorter than its own header has no code to act on, whatever its checksum says.
  if (!ValidateAnswer(data, count, frame) || frame.length < kHeaderSize) return answer;
  answer.length = frame.length;
  const uint8_t* payload = frame.bytes.data() + kHeaderSize;
  // Bytes the checksum covers after the header; nothing past them is read.
  const size_t payloadSize = frame.length - kHeaderSize;

  // Set before the switch, so a case that breaks early on a short payload reports Ignored, not
  // Invalid.
  answer.kind = AnswerKind::Ignored;
  switch (frame.code) {
    case CmdReadSettings:
    case CmdWriteSettings:
      if (payloadSize < kSettingsRecordSize) break;
      answer.kind = frame.code == CmdReadSettings ? AnswerKind::Settings : AnswerKind::WriteEcho;
      answer.settings = DecodeSettings(payload);
      break;
    case CmdReadVersion:
    case CmdReadLoaderVersion: {
      // Without a zero byte the search stops at the payload's end and the whole payload becomes
      // the text.
      const uint8_t* end = std::find(payload, payload + payloadSize, 0);
      answer.text.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(end - payload));
      answer.kind =
          frame.code == CmdReadVersion ? AnswerKind::FirmwareVersion : AnswerKind::LoaderVersion;
      break;
    }
    case CmdCheckNfc:
      answer.kind = AnswerKind::NfcChecked;
      break;
    case CmdCheckAccStill:
      answer.kind = AnswerKind::StillChecked;
      break;
    case CmdCheckAccMoving:
      answer.kind = AnswerKind::MovingChecked;
      break;
    case CmdReadLiveParams:
      if (payloadSize < kLivePayloadSize) break;
      answer.kind = AnswerKind::Live;
      // Offset 13 is the last one read, hence the minimum of 14 bytes.
      answer.live = {payload[0], GetI16(payload + 1), payload[9], payload[11], payload[13]};
      break;
    case CmdSetZeroAngle:
      answer.kind = AnswerKind::ZeroAngleSet;
      break;
    default:
      break;
  }
  return answer;
}

}  // namespace vx::tag
