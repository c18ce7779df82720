// The three kinds of event-log line: the colour the window gives them is its own business.
#pragma once

namespace vx {

enum LogLevel { LogInfo = 0, LogError = 1, LogSuccess = 2 };

}  // namespace vx
