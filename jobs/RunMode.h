// What the program runs for. Configuration or the production check is fixed at start; a firmware
// update or an erased tag's recovery takes the adapter session over while it runs and gives it
// back to configuration.
#pragma once

#include <cstdint>

enum TRunMode : int32_t {
  RunModeConfig = 0,
  RunModeCheck = 1,
  RunModeFirmwareUpdate = 2,
  RunModeRecovery = 3,
};
