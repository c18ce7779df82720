// Requests without payload to the connected tag: the steps every sender shares.
#pragma once

#include <cstdint>

namespace vx::adapter {
class TagLink;
}

namespace vx::jobs {

// Sends the request `code` through the link and logs that it went out. The poller then awaits
// the tag's answer, except for the live-value poll (its own timer repeats it) and the
// bootloader request (whatever follows is the bootloader entry's business). With no session
// open nothing is sent: "Нет открытых устройств" is logged, the poller stops (the live-value
// poll leaves it as it is) and the answer is false.
bool SendTagRequest(adapter::TagLink& link, uint8_t code);

}  // namespace vx::jobs
