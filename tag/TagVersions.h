// What the connected tag said of itself: its firmware's and its bootloader's version texts (8-bit,
// as sent) and the numbers read from them. The production check's record and its Bluetooth
// check take the texts; what the tag offers follows the firmware number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tag/SettingsRules.h"
#include "tag/TagFeatures.h"

namespace vx::tag {

struct TagVersions {
  std::string firmwareText;  // "ZARO-2.08"; empty until the tag answered
  uint16_t firmware = 0;     // 208; 0: not known (no answer, or no number in it)
  std::string loaderText;    // "NRFLDR-1.02"
  uint32_t loader = 0;       // 102

  void FirmwareRead(std::string_view text) {
    firmwareText = text;
    firmware = VersionNumber(text, "ZARO").value_or(0);
  }
  void LoaderRead(std::string_view text) {
    loaderText = text;
    loader = VersionNumber(text, "NRFLDR").value_or(0);
  }
  // Another tag, or none: what this one said goes. The bootloader's number stays: a firmware
  // update reconnects to the tag's bootloader and decides on the erase by it.
  void ForgetTag() {
    ForgetTexts();
    firmware = 0;
  }
  // The texts shown and recorded go; the numbers stay for what is under way.
  void ForgetTexts() {
    firmwareText.clear();
    loaderText.clear();
  }
  TagFeatures Features() const { return FeaturesOf(firmware); }
};

}  // namespace vx::tag
