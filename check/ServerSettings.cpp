#include "check/ServerSettings.h"

#include <algorithm>
#include <cctype>

#include "IniFile.h"

namespace vx::check {

namespace {

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// 1..65535 written in decimal digits only; 0 when the text is anything else.
uint16_t ReadPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

ServerSettings ReadServerSettings(const std::string& settingsFile) {
  ServerSettings s;
  s.file = settingsFile;
  s.host = ReadIniString(settingsFile, "SERVER", "Host", "");
  const uint16_t port = ReadPort(ReadIniString(settingsFile, "SERVER", "Port", ""));
  s.portGiven = port != 0;
  s.port = port != 0 ? port : 80;
  return s;
}

ServerAddress AddressOf(const ServerSettings& settings) {
  ServerAddress a;
  std::string host = settings.host;
  if (StartsWithNoCase(host, "https://")) {
    a.tls = true;
    host.erase(0, 8);
  } else if (StartsWithNoCase(host, "http://")) {
    host.erase(0, 7);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  a.host = host;
  a.port = a.tls && !settings.portGiven ? 443 : settings.port;
  return a;
}

std::string DisplayAddress(const ServerAddress& address) {
  return (address.tls ? "https://" : "") + address.host + ":" + std::to_string(address.port);
}

}  // namespace vx::check
