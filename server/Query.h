// The registration query as the server reads it: percent-decoding with '+' as a space, the
// Windows-1251 bytes of the values as UTF-8, the checks of every key and value, and HTML
// escaping for the device page. No HTTP and no database here, so tests and the fuzz target can
// feed it anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::server {

// Limits of what one record may carry.
inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxSerialDigits = 18;
inline constexpr size_t kMaxExecutorChars = 128;
inline constexpr size_t kMaxFirmwareChars = 64;
inline constexpr size_t kMaxImeiChars = 32;
inline constexpr size_t kMaxFlagDigits = 32;

// Bytes of one query value: '+' is a space, "%hh" (either case) the byte hh. Any other
// printable ASCII character except '&', '=' and '#' stands for itself. Nothing when an escape is
// not '%' and two hex digits, or a byte is a control character, a blank or not ASCII.
std::optional<std::string> PercentDecode(std::string_view value);

// Windows-1251 bytes as UTF-8; nothing when a byte has no character (0x98).
std::optional<std::string> Cp1251ToUtf8(std::string_view bytes);

struct RegistrationRecord {
  std::string serial;    // decimal digits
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
// STATE are needed, and STATE=1 also needs IMEI, FLAGCHECK and FLAGRESULT. SERIAL is 1 to 18
// digits, STATE 0 or 1, the flags 1 to 32 hex digits; texts hold no control characters and
// stay within their lengths.
ParsedQuery ParseRegistrationQuery(std::string_view query);

// Text for HTML: & < > " ' replaced by entities.
std::string HtmlEscape(std::string_view text);

}  // namespace vx::server
