// Version numbers of the adapter's and the tag's firmware texts: "VXDN-4.04" gives 404,
// "ZARO-2.10" gives 210, "ZARO-2.100" 300 (major × 100 + minor), read the way the program reads
// them: the name, '-', then two numbers as scanf reads "%d.%d" (blanks before either number and
// a sign are allowed; whatever follows the minor number is ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vxsim {

// A tag's text ("ZARO-2.08", "NRFLDR-1.02"): `name` and '-' at its start, or with an empty
// `name` any non-empty name before the first '-'. Nothing when the text does not read that
// way, when a number is negative, or when major × 100 + minor does not fit 16 bits: the
// program then takes the firmware as unknown.
std::optional<uint32_t> VersionNumber(std::string_view text, std::string_view name = {});

// An adapter's answer, as the program's adapter record reads it: the text up to its first zero
// byte; "Unknown" gives 1; otherwise any non-empty name before the first '-' and major × 100 +
// minor kept to 16 bits (it wraps, "A-700.99" gives 4563); 0 when it does not read that way.
uint16_t AdapterVersionNumber(std::string_view text);

}  // namespace vxsim
