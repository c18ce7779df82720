// Stored or received text made safe to show: on the page every control character becomes
// visible, in the log every byte that is not printable ASCII is written as an escape, so one
// request is always one line and nothing reaches a terminal as a command.
#pragma once

#include <string>
#include <string_view>

namespace vx::server {

// UTF-8 text for the page, every character kept but those that would not show: a C0 control
// character becomes its symbol from the Control Pictures block (a tab U+0009 is "␉" U+2409, a
// line feed "␊", ESC "␛"), DEL "␡" U+2421; a C1 control character and the invisible format
// characters (soft hyphen, zero-width and direction marks, line and paragraph separators, the
// byte order mark) become "[U+00AD]", their code point in brackets; a byte that is not UTF-8
// becomes "�" U+FFFD. The result still needs HtmlEscape for a page.
std::string VisibleText(std::string_view utf8);

// Bytes for one log field: printable ASCII from '!' to '~' stays, '\' becomes "\\", every other
// byte (space, control, DEL, anything from 0x80) "\xNN" in lower-case hex. At most `maxBytes`
// bytes are shown, then "..."; nothing at all is "-".
std::string LoggedText(std::string_view bytes, size_t maxBytes = 256);

}  // namespace vx::server
