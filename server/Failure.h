// Why the database failed, in a few words for a log line and a client's answer. The database's
// own message (libpq's names socket paths and hosts) goes to the log only.
#pragma once

#include <string>

namespace vx::server {

enum class FailureKind { DiskFull, Busy, Down, Other };

FailureKind KindOf(const std::string& message);
// "disk full", "database busy", "database down", "database error".
const char* LogName(FailureKind kind);
// The same for a client, in the page's language.
const char* ClientText(FailureKind kind);

}  // namespace vx::server
