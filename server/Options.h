// The server's settings: from the command line, and from a file of the same keys
// (--config FILE: "key = value" lines, the key an option's name without its dashes; the command
// line's own options count over the file's).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/Listener.h"

namespace vx::server {

enum class Fault {
  None,
  Refuse,       // the port is taken but never listened on: every connection is refused
  HangUp,       // headers and part of a body beginning "OK", then the connection is closed
  Garbage,      // status 200 with 10 MiB of random bytes; nothing stored
  ErrorStatus,  // status 500 with a body beginning "OK"; nothing stored
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string database = "vxorial-registrations.sqlite";
  bool fullSync = true;
  // The users who may see the page, the search and the export (a file of salted hashes);
  // empty: no login, which only a server reachable from this machine alone may have.
  std::string users;
  // Reverse proxies whose X-Forwarded-For names the client.
  std::vector<std::string> trustedProxies;
  uint32_t delayMs = 0;     // wait before each record is handled
  bool logRequests = true;  // one line per request
  // Where the log's lines go (without their line end); standard error when empty.
  std::function<void(const std::string& line)> log;
  Fault fault = Fault::None;
  ListenerLimits limits;  // deadlines, workers and sizes of what a client may send
  // Called on a worker as it begins each request read whole (tests wait on it).
  std::function<void()> requestStarted;
};

struct ParsedOptions {
  ServerOptions options;
  bool help = false;
  std::string error;  // empty when the command line was understood
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace vx::server
