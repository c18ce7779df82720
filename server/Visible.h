// Stored or received text made safe to show: on the page every control character becomes
// visible, in the log every byte that is not printable ASCII is written as an escape, so one
// request is always one line and nothing reaches a terminal as a command.
#pragma once

#include <string>
#include <string_view>

namespace vx::server {

// Bytes for one log field: printable ASCII from '!' to '~' stays, '\' becomes "\\", every other
// byte (space, control, DEL, anything from 0x80) "\xNN" in lower-case hex. At most `maxBytes`
// bytes are shown, then "..."; nothing at all is "-".
std::string LoggedText(std::string_view bytes, size_t maxBytes = 256);

}  // namespace vx::server
