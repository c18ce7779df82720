// The registration query as the server reads it: percent-decoding with '+' as a space, the
// Windows-1251 bytes of the values as UTF-8, the checks of every key and value, and HTML
// escaping for the device page. No HTTP and no database here, so tests and the fuzz target can
// feed it anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::server {

// Limits of what one record may carry, in characters (one byte each in Windows-1251). Each is
// above what a station can send: a serial is the tag's name less its first four characters, the
// executor a user's display name, the firmware text what a tag's answer frame (255 bytes) holds.
inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxSerialChars = 64;
inline constexpr size_t kMaxExecutorChars = 256;
inline constexpr size_t kMaxFirmwareChars = 255;
inline constexpr size_t kMaxImeiChars = 32;
inline constexpr size_t kMaxFlagDigits = 32;

// Bytes of one query value: '+' is a space, "%hh" (either case) the byte hh. Any other
// printable ASCII character except '&', '=' and '#' stands for itself. Nothing when an escape is
// not '%' and two hex digits, or a byte is a control character, a blank or not ASCII.
std::optional<std::string> PercentDecode(std::string_view value);

// Windows-1251 bytes as UTF-8; nothing when a byte has no character (0x98).
std::optional<std::string> Cp1251ToUtf8(std::string_view bytes);

struct RegistrationRecord {
  std::string serial;    // UTF-8, not empty
  std::string executor;  // UTF-8
  std::string firmware;  // UTF-8, may be empty (start of a check)
  int state = 0;         // 0 start of the check, 1 end
  // End records carry these; a start record may.
  std::optional<std::string> imei, flagCheck, flagResult;
};

struct ParsedQuery {
  std::optional<RegistrationRecord> record;
  std::string error;  // why the query was refused (UTF-8, for the answer)
};

// Reads the query (the part after '?'). Keys are SERIAL, EXECUTOR, FWVER, STATE, IMEI,
// FLAGCHECK, FLAGRESULT in any order and case, each at most once; SERIAL, EXECUTOR, FWVER and
// STATE are needed, and STATE=1 also needs IMEI, FLAGCHECK and FLAGRESULT. STATE is 0 or 1, the
// flags 1 to 32 hex digits. The texts (SERIAL, not empty, EXECUTOR, FWVER, IMEI) are taken as
// the station encodes them, control characters included, within their lengths; only a NUL
// byte, which no station sends (its texts end at one), is refused.
ParsedQuery ParseRegistrationQuery(std::string_view query);

// Text for HTML: & < > " ' replaced by entities.
std::string HtmlEscape(std::string_view text);

}  // namespace vx::server
