// The built-in eraser: the image flashed first into tags whose bootloader is 2.00 or older. It is
// embedded as the resource ":/FRMW" in the firmware file layout (see FirmwareImage.h). Builds
// embed a generated stand-in unless VX_ERASER_IMAGE names the real eraser from the tag's maker
// (see dfu/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::dfu {

inline constexpr const char* kEraserResource = ":/FRMW";

// The resource's bytes; nothing when it cannot be opened.
std::optional<std::vector<uint8_t>> LoadEraserImage();

// True when this build embeds the generated stand-in rather than a file given at configure time.
bool EraserIsStandIn();

}  // namespace vx::dfu
