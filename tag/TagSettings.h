// The tag's 59-byte settings record, the live values and the decoding of a tag's answer frame
// into what it says. Plain values, no widgets: the window fills itself from these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tag/TagFrame.h"

namespace vx::tag {

inline constexpr uint8_t kPositionSensorMode = 16;  // tilt mode of the position sensor
inline constexpr uint32_t kReservedWord = 100;      // written at record offset 13

enum SettingsFlag : uint8_t {
  FlagAngleOnlyWhileMoving = 0x01,
  FlagMeasureTemperature = 0x02,
  FlagThirdAngleMode = 0x04,  // a measuring mode the form does not offer
};

struct OutputSettings {
  uint8_t mode = 0;  // 0 not used, 1 out of range
  int16_t upper = 0;
  int16_t lower = 0;
  bool operator==(const OutputSettings&) const = default;
};

// Record offsets (frame offset = record offset + 8), little-endian:
//   0 reserved | 1 period u32 | 5 motion period u32 | 9 duration u32 | 13 reserved u32 (100)
//   17 voltage u32 (1/100 V) | 21 tilt mode | 22..45 reserved
//   46 output 1 mode (axis) | 47 output 1 upper i16 (tolerance) | 49 output 1 lower i16 (time)
//   51 output 2 mode | 52 output 2 upper i16 | 54 output 2 lower i16
//   56 radio power | 57 flags | 58 accelerometer sensitivity
// In position-sensor mode output 1's bytes carry the trigger: axis, tolerance and time.
struct TagSettings {
  int32_t period = 0;        // seconds
  int32_t motionPeriod = 0;  // seconds; equal to period when the motion period is off
  int32_t duration = 0;      // seconds
  uint32_t reserved = kReservedWord;
  uint32_t voltage = 0;  // hundredths of a volt; answers only
  uint8_t tiltMode = 0;
  OutputSettings out1;
  OutputSettings out2;
  uint8_t radioPower = 0;
  uint8_t flags = 0;
  uint8_t sensitivity = 0;
  // When set, the trigger time is written as four bytes at offset 49: over output 1's lower
  // threshold, output 2's mode and the low byte of output 2's upper threshold.
  std::optional<uint32_t> wideTriggerTime;

  uint8_t Axis() const { return out1.mode; }
  int16_t Tolerance() const { return out1.upper; }
  int16_t TriggerTime() const { return out1.lower; }

  bool operator==(const TagSettings&) const = default;
};

std::array<uint8_t, kSettingsRecordSize> EncodeSettings(const TagSettings& settings);
// Reads a record of kSettingsRecordSize bytes; wideTriggerTime stays empty.
TagSettings DecodeSettings(const uint8_t* record);

struct LiveValues {
  uint8_t temperature = 0;  // degrees Celsius; 255: no value
  int16_t angle = 0;        // degrees
  uint8_t out1 = 0;
  uint8_t out2 = 0;
  uint8_t motion = 0;  // non-zero while the tag moves (position sensor: while triggered)
  bool operator==(const LiveValues&) const = default;
};
inline constexpr uint8_t kNoTemperature = 255;

// What one answer frame says.
enum class AnswerKind {
  Invalid,           // bad length or checksum: dropped without a word
  Settings,          // 0xFB with a whole record
  WriteEcho,         // 0xFC: the record the tag now holds
  FirmwareVersion,   // 0xF8
  LoaderVersion,     // 0x64
  NfcChecked,        // 0x65
  StillChecked,      // 0x66
  MovingChecked,     // 0x67
  Live,              // 0x68
  ZeroAngleSet,      // 0x69
  Ignored,           // 0xFE, unknown codes, a settings answer too short for its record
};

struct TagAnswer {
  AnswerKind kind = AnswerKind::Invalid;
  uint16_t length = 0;  // the frame's length field
  TagSettings settings;  // Settings, WriteEcho
  std::string text;      // versions: the single-byte text up to its zero byte
  LiveValues live;       // Live
};

// Validates the frame (255-byte work buffer, checksum at the offset in its length field) and
// decodes it by its code. Every read stays inside the frame's checksummed bytes.
TagAnswer DecodeAnswer(const uint8_t* data, uint8_t count);

}  // namespace vx::tag
