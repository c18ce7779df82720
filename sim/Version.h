// Version numbers of the adapter's and the tag's firmware texts: "VXDN-4.04" gives 404,
// "ZARO-2.10" gives 210 (major × 100 + minor), read the way the program reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vxsim {

// `name`, '-', the major number, '.', the minor number (blanks before either number are
// skipped; whatever follows the minor number is ignored). With an empty `name` any non-empty
// name before the first '-' will do. Nothing when the text does not read that way.
std::optional<uint32_t> VersionNumber(std::string_view text, std::string_view name = {});

}  // namespace vxsim
