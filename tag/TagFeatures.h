// What a tag offers, by the number of its firmware ("ZARO-2.07" is 207). Each firmware of the
// line added to what the ones before it had, so a feature is there from its first firmware on.
// Firmware 0 means the number is not known (no version read yet, or no number in it): no
// feature counts as there; where the window then shows everything, it says so itself.
#pragma once

#include <cstdint>

namespace vx {

struct TagFeatures {
  bool known = false;              // a firmware number was read
  // 200
  bool bootloaderVersion = false;  // answers the bootloader version request
  bool selfChecks = false;         // takes the production check's requests (NFC, accelerometer)
  bool updateOverTheAir = false;   // can be sent to its bootloader and re-flashed
  // 201
  bool tiltSensor = false;  // its settings carry the tilt sensor's mode and outputs
  bool liveValues = false;  // answers the live-value request
  // 202
  bool updateFromItsPage = false;  // the firmware page starts its update
  // 204
  bool radioPower = false;
  bool motionModes = false;  // the outputs' motion modes, and the sensitivity's scale
  // 205
  bool motion = false;  // sensitivity, "angle only while moving", tilt modes 8 to 15, motion live
  // 206
  bool temperature = false;  // measures its temperature
  bool longPeriods = false;  // periods past the old firmware's longest
  bool hourlyPeriod = false;  // an hourly period passes the production check
  // 207
  bool positionSensor = false;  // the third angle mode and the position-sensor tilt mode
  // 208
  bool presets = false;  // the ready-made settings for typical uses
  // 209
  bool dailyPeriod = false;  // a 23-hour period passes the production check

  bool operator==(const TagFeatures&) const = default;

  // Everything the newest firmware offers: what a settings file may hold.
  static constexpr TagFeatures All();
};

constexpr TagFeatures FeaturesOf(uint16_t firmware) {
  TagFeatures f;
  f.known = firmware != 0;
  f.bootloaderVersion = f.selfChecks = f.updateOverTheAir = firmware >= 200;
  f.tiltSensor = f.liveValues = firmware >= 201;
  f.updateFromItsPage = firmware >= 202;
  f.radioPower = f.motionModes = firmware >= 204;
  f.motion = firmware >= 205;
  f.temperature = f.longPeriods = f.hourlyPeriod = firmware >= 206;
  f.positionSensor = firmware >= 207;
  f.presets = firmware >= 208;
  f.dailyPeriod = firmware >= 209;
  return f;
}

// The newest firmware the program knows of.
inline constexpr uint16_t kNewestTagFirmware = 209;

constexpr TagFeatures TagFeatures::All() { return FeaturesOf(kNewestTagFirmware); }

}  // namespace vx
