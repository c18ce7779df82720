// The window's controls that need a feature of the tag's firmware, and the feature each shows.
#pragma once

#include "Controls.h"

namespace Ui {
class MainForm;
}

namespace vx {

FirmwareGates WindowFirmwareGates(const Ui::MainForm& ui);

}  // namespace vx
