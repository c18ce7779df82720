// Where the production registration server is: the [SERVER] section of the program's settings
// file, keys Host and Port, unless the environment variable VX_REGISTRATION_SERVER names one for
// this run. Host is a name or address, "https://name" for TLS; Port a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::check {

// Points the program at a registration server for one run, in place of [SERVER] of the settings
// file: "host:port", "https://host:port", "[::1]:8080". Set but empty counts as not set.
inline constexpr const char* kServerVariable = "VX_REGISTRATION_SERVER";

struct ServerSettings {
  std::string host;        // RegistrationServerHost as written; empty: no server set
  uint16_t port = 80;      // RegistrationServerPort
  bool portGiven = false;  // the file (or the variable) held a readable port
  std::string file;        // the settings file (named in messages)
  // The text of VX_REGISTRATION_SERVER when the server comes from it; empty: from the file.
  std::string variable = {};
  // Why the variable's text cannot be used (Russian, for the operator); empty when it can.
  std::string problem = {};

  bool FromVariable() const { return !variable.empty(); }
  bool Configured() const { return !host.empty() && problem.empty(); }
};

// Reads Host and Port of [SERVER]. A missing, empty or unreadable port (not a number from 1 to
// 65535) is 80.
ServerSettings ReadServerSettings(const std::string& settingsFile);

// The server named by the variable's text: an optional "http://" or "https://" (any case), a
// host name or IPv4 address or an IPv6 address in brackets, an optional ":port" (1..65535) and
// an optional trailing '/'; blanks around it are ignored. Anything else leaves `problem` set:
// a text that names no usable server is never taken for one.
ServerSettings ServerFromVariable(std::string_view text, const std::string& settingsFile);

// The server check mode uses for this run: VX_REGISTRATION_SERVER when it is set and not empty
// (usable or not), otherwise [SERVER] of the settings file.
ServerSettings RegistrationServer(const std::string& settingsFile);

// What a request needs from the settings: TLS or not, the bare host and the port. "https://"
// (any case) selects TLS, "http://" or no scheme plain HTTP; a trailing '/' is dropped. With
// TLS and no port given the port is 443, as port 80 never speaks TLS.
struct ServerAddress {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
};
ServerAddress AddressOf(const ServerSettings& settings);

// "host:port" as shown to the operator (with "https://" for TLS).
std::string DisplayAddress(const ServerAddress& address);
// The same, followed by " (VX_REGISTRATION_SERVER)" when the server comes from the variable.
std::string DisplayServer(const ServerSettings& settings);

}  // namespace vx::check
