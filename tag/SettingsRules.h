// The rules of the settings pages, free of widgets: what the form holds, the checks before a
// write with their messages, the record built from the form, the comparison that confirms a
// write, and the small readings the window shows (versions, voltage, live angle, check results).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tag/TagSettings.h"

namespace vx::tag {

// The settings pages as texts, list positions (-1: no selection) and check marks.
struct SettingsForm {
  std::string duration;      // DurationEdit
  std::string period;        // PeriodEdit
  std::string motionPeriod;  // MotionPeriodEdit
  bool useMotionPeriod = false;  // MotionPeriodCheck
  int tiltMode = 0;              // TiltModeBox
  int out1Mode = 0;              // Out1Mode
  std::string out1Upper, out1Lower;
  int out2Mode = 0;  // Out2Mode
  std::string out2Upper, out2Lower;
  int axis = -1;            // AxisBox
  std::string tolerance;    // ToleranceEdit
  std::string triggerTime;  // TriggerTimeEdit
  int radioPower = 9;       // RadioPowerSlider
  int sensitivity = 6;      // SensitivitySlider
  int angleMode = 0;        // AngleModeBox
  bool measureTemperature = false;  // TemperatureCheck
};

// A number in a text, read leniently: leading blanks, an optional sign, digits; whatever follows
// is ignored. Nothing when the text holds no number. Values past 32 bits are held at the limit.
std::optional<int32_t> ReadNumber(std::string_view text);

bool IsMeasuringMode(int tiltMode);  // 1..15: the tilt sensor measures an angle

// The checks before a write, every one in order: the messages of those that fail. A text that
// is not empty but holds no number counts as missing. The tilt list must have a selection only
// where the tilt mode is written: for a tag's firmware number of 201 or more.
std::vector<std::string> CheckSettingsForm(const SettingsForm& form, uint16_t firmware);

// The record of a write from a form that passed the checks, or the message that refuses it.
struct BuiltRecord {
  std::string error;  // empty when the record may be sent
  TagSettings settings;
};
BuiltRecord BuildSettingsRecord(const SettingsForm& form, uint16_t firmware);

// How many times a measuring tilt mode may shorten the battery's life; 0: no warning.
int BatteryFactor(int tiltMode);
// The six lines of the warning before such a mode is written.
std::string BatteryWarningText(std::string_view modeEntry, int factor);

// Whether the record a tag answered to a write matches what the form asked for.
bool WriteConfirmed(const SettingsForm& form, const TagSettings& echoed, uint16_t firmware);

// major * 100 + minor of a version text read as "<name>-%d.%d" ("ZARO", "NRFLDR"): the name and
// '-' at its start, then two numbers by scanf's rules (blanks before either and a sign are
// allowed, whatever follows the minor number is ignored). "ZARO-2.08" gives 208, "ZARO-2.100"
// 300. Nothing when the text does not read so, a number is negative, or the result does not fit
// 16 bits.
std::optional<uint16_t> VersionNumber(std::string_view text, std::string_view name);

// "3.05 В" for 305.
std::string VoltageText(uint32_t hundredths);
// The live angle as shown: values above 40 one higher.
int ShownAngle(int16_t angle);

// The settings answer's part of the production check.
bool MeasuringCircuitPasses(uint32_t voltage);
// What the Bluetooth rule finds wrong, one flag per condition.
struct BluetoothFaults {
  bool firmwareText = false;  // the firmware's version text lacks "ZARO"
  bool tagName = false;       // the tag's name lacks "DADI"
  bool loaderText = false;    // the bootloader's version text lacks "NRFLDR"
  bool periods = false;       // the broadcast periods are none of the pairs the firmware allows
  bool Any() const { return firmwareText || tagName || loaderText || periods; }
};
BluetoothFaults BluetoothRule(std::string_view firmwareText, std::string_view tagName,
                              std::string_view loaderText, int32_t period, int32_t motionPeriod,
                              uint16_t firmware);
bool BluetoothPasses(std::string_view firmwareText, std::string_view tagName,
                     std::string_view loaderText, int32_t period, int32_t motionPeriod,
                     uint16_t firmware);

// "<tag>-<date>-<hhmmss>.atc". A path separator in the tag name or the date never reaches the
// file system: it becomes '.', and a name of only dots becomes '_'.
std::string ArchiveFileName(std::string_view tagName, std::string_view date, int hour,
                            int minute, int second);
// The folder below CONF/ for a tag, made safe the same way.
std::string ArchiveFolderName(std::string_view tagName);

}  // namespace vx::tag
