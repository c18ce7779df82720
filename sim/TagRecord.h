// The settings record as a tag's firmware keeps it: its layout, the factory values, and which of
// a write's fields a firmware version takes (a field it does not know keeps its factory value).
//
//   offset  width  field
//    0      1      reserved
//    1      4      period, s
//    5      4      motion period, s
//    9      4      duration, s
//   13      4      reserved word (100)
//   17      4      voltage, hundredths of a volt: in answers only, never stored
//   21      1      tilt mode: 0 off, 1..15 measuring rates, 16 position sensor
//   22     24      reserved
//   46      1      output 1 mode (0 unused, 1 out of range); position sensor: axis X Y Z -X -Y -Z
//   47      2      output 1 upper threshold, degrees;       position sensor: tolerance, degrees
//   49      2      output 1 lower threshold, degrees;       position sensor: trigger time, ms
//                  (4 bytes, over output 2 mode and the low byte of its upper threshold)
//   51      1      output 2 mode
//   52      2      output 2 upper threshold
//   54      2      output 2 lower threshold
//   56      1      radio power step 1..9
//   57      1      flags: bit 0 angle only while moving, bit 1 temperature, bit 2 third mode
//   58      1      accelerometer sensitivity 0..8
// Multi-byte fields are little-endian, thresholds and tolerance signed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vxsim {

inline constexpr size_t kSettingsRecordSize = 59;
using SettingsRecord = std::array<uint8_t, kSettingsRecordSize>;

inline constexpr size_t kPeriodOffset = 1;
inline constexpr size_t kMotionPeriodOffset = 5;
inline constexpr size_t kDurationOffset = 9;
inline constexpr size_t kVoltageOffset = 17;
inline constexpr size_t kTiltModeOffset = 21;
inline constexpr size_t kTiltSensorEnd = 56;  // tilt mode, reserved area and both outputs: 21..55
inline constexpr size_t kOut1ModeOffset = 46;
inline constexpr size_t kOut1UpperOffset = 47;
inline constexpr size_t kOut1LowerOffset = 49;
inline constexpr size_t kOut2ModeOffset = 51;
inline constexpr size_t kOut2UpperOffset = 52;
inline constexpr size_t kOut2LowerOffset = 54;
inline constexpr size_t kAxisOffset = 46;
inline constexpr size_t kToleranceOffset = 47;
inline constexpr size_t kTriggerTimeOffset = 49;
inline constexpr size_t kRadioPowerOffset = 56;
inline constexpr size_t kFlagsOffset = 57;
inline constexpr size_t kSensitivityOffset = 58;

inline constexpr uint8_t kPositionSensorMode = 16;

// Firmware numbers (major × 100 + minor of "ZARO-2.05") from which a tag knows a feature.
inline constexpr uint32_t kChecksFirmware = 200;          // loader version and production checks
inline constexpr uint32_t kTiltSensorFirmware = 201;      // tilt sensor, outputs, live values
inline constexpr uint32_t kRadioPowerFirmware = 204;      // radio power
inline constexpr uint32_t kSensitivityFirmware = 205;     // sensitivity, flag bit 0, modes 8..15
inline constexpr uint32_t kTemperatureFirmware = 206;     // flag bit 1, temperature measured
inline constexpr uint32_t kPositionSensorFirmware = 207;  // flag bit 2, tilt mode 16
// A firmware text that does not read "ZARO-<major>.<minor>" counts as the newest firmware.
inline constexpr uint32_t kNewestFirmware = std::numeric_limits<uint32_t>::max();

// The firmware number of a tag's version text ("ZARO-2.08" gives 208); kNewestFirmware when the
// text cannot be read.
uint32_t TagFirmwareNumber(std::string_view firmware);

// What a new tag holds: period 600 s, motion period 60 s, duration 1 s, the reserved word 100,
// tilt sensor off, radio power 9, sensitivity 6, everything else 0.
SettingsRecord DefaultSettingsRecord();

// The highest tilt mode the firmware knows: 7 from 201, 15 from 205, 16 from 207 (none before).
uint8_t HighestTiltMode(uint32_t firmware);

// The record a tag of `firmware` holds after a write of `written` while it held `held`:
// - the voltage is not stored (0);
// - below 201 the tilt-sensor bytes 21..55 keep their factory value 0;
// - a tilt mode the firmware does not know is refused: the held mode stays;
// - below 204 the radio power stays 9, below 205 the sensitivity stays 6;
// - flag bits the firmware does not know are cleared (bit 0 from 205, bit 1 from 206, bit 2 from
//   207; bits 3..7 never);
// - everything else, the reserved bytes included, is stored as written.
SettingsRecord KeptFromWrite(const SettingsRecord& written, const SettingsRecord& held,
                             uint32_t firmware);

uint32_t RecordU32(const SettingsRecord& record, size_t at);
int16_t RecordI16(const SettingsRecord& record, size_t at);

}  // namespace vxsim
