// Reader and writer of Windows initialisation files ("[SECTION]" lines and "Key=Value" lines),
// byte-compatible with what Windows itself writes. Section and key names match without regard
// to case; blanks around names and values are ignored. Writing keeps every other line of the
// file as it was and replaces the file atomically.
#pragma once

#include <string>

namespace vx {

// Value of key in section, or `fallback` when the file, the section or the key is missing.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& fallback);

// Sets key in section (both created when missing). Returns false when the file could not be
// written; the old file is then left untouched.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

}  // namespace vx
