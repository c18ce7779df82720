// The virtual tag that the firmware update tests flash, through the window or through the engine
// alone: DADI21 running "ZARO-2.09" over the bootloader `loader` (an erase takes 500 ms), and the
// firmware file that takes it to 2.10. The test's target defines VX_SOURCE_DIR.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "sim/TagDevice.h"

namespace vxtest {

inline const QString kUpdateFirmwareFile =
    QStringLiteral(VX_SOURCE_DIR "/firmware/ZARO-2.10-demo.bin");

// The tag made behind `adapter`; `erased`: it sits in its bootloader with no valid firmware;
// `tune` changes the bootloader further.
inline void PlaceUpdateTag(std::optional<vxsim::TagDevice>& tag, vxsim::VirtualAdapter& adapter,
                           const std::string& loader, bool erased = false,
                           const std::function<void(vxsim::BootloaderConfig&)>& tune = {}) {
  vxsim::DadiTagConfig firmware;
  firmware.number = 21;
  firmware.firmware = "ZARO-2.09";
  firmware.loader = loader;
  vxsim::BootloaderConfig bootloader;
  bootloader.eraseMs = 500;
  bootloader.applicationValid = !erased;
  if (tune) tune(bootloader);
  tag.emplace(firmware, bootloader);
  tag->AddTo(adapter);
}

}  // namespace vxtest
