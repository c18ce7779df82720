// Where the production registration server is: the [SERVER] section of the program's settings
// file, keys Host and Port. Host is a name or address, "https://name" for TLS; Port a number.
#pragma once

#include <cstdint>
#include <string>

namespace vx::check {

struct ServerSettings {
  std::string host;        // RegistrationServerHost as written; empty: no server set
  uint16_t port = 80;      // RegistrationServerPort
  bool portGiven = false;  // the file held a readable port
  std::string file;        // the settings file they come from (named in messages)

  bool Configured() const { return !host.empty(); }
};

// Reads Host and Port of [SERVER]. A missing, empty or unreadable port (not a number from 1 to
// 65535) is 80.
ServerSettings ReadServerSettings(const std::string& settingsFile);

// What a request needs from the settings: TLS or not, the bare host and the port. "https://"
// (any case) selects TLS, "http://" or no scheme plain HTTP; a trailing '/' is dropped. With
// TLS and no port in the file the port is 443, as port 80 never speaks TLS.
struct ServerAddress {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
};
ServerAddress AddressOf(const ServerSettings& settings);

// "host:port" as shown to the operator (with "https://" for TLS).
std::string DisplayAddress(const ServerAddress& address);

}  // namespace vx::check
