#include "check/ServerSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "IniFile.h"
#include "check/HttpClient.h"

namespace vx::check {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// 1..65535 written in decimal digits only; 0 when the text is anything else.
uint16_t ReadPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The server of the variable's text, or why there is none ("" and the reason).
std::string ParseVariable(std::string_view text, ServerSettings& s) {
  std::string_view rest = TrimBlanks(text);
  std::string scheme;
  if (StartsWithNoCase(rest, "https://")) {
    scheme = "https://";
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return "известны только http:// и https://";
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return "после адреса не может быть пути";

  std::string_view host, port;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "нет закрывающей скобки адреса IPv6";
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "после адреса IPv6 может стоять только :порт";
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
      return "адрес IPv6 пишется в квадратных скобках, например [::1]:8080";
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      hasPort = true;
    }
  }
  if (host.empty()) return "не указан сервер";
  if (!ValidUrlHost(std::string(host))) return "недопустимое имя сервера";
  if (hasPort) {
    s.port = ReadPort(port);
    if (s.port == 0) return "порт должен быть числом от 1 до 65535";
    s.portGiven = true;
  }
  s.host = scheme + std::string(host);
  return {};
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

ServerSettings ServerFromVariable(std::string_view text, const std::string& settingsFile) {
  ServerSettings s;
  s.file = settingsFile;
  s.variable = std::string(text);
  s.problem = ParseVariable(text, s);
  if (!s.problem.empty()) {
    s.host.clear();
    s.port = 80;
    s.portGiven = false;
  }
  return s;
}

ServerSettings RegistrationServer(const std::string& settingsFile) {
  const char* value = std::getenv(kServerVariable);
  if (value && *value) return ServerFromVariable(value, settingsFile);
  return ReadServerSettings(settingsFile);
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

std::string DisplayServer(const ServerSettings& settings) {
  std::string shown = DisplayAddress(AddressOf(settings));
  if (settings.FromVariable()) shown += std::string(" (") + kServerVariable + ")";
  return shown;
}

}  // namespace vx::check
