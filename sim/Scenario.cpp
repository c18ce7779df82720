#include "sim/Scenario.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vxsim {

namespace {

// Longest serial texts the two drivers' records can carry with their terminating zero.
constexpr size_t kFtdiSerialMax = 15;
constexpr size_t kVendorSerialMax = 20;
constexpr size_t kDescriptionMax = 63;
constexpr uint32_t kDelayMax = 600000;
constexpr uint32_t kSplitMax = 4096;

// Splits a line into words. Blanks separate words, double quotes keep blanks and '#' inside a
// word (with \" and \\ inside quotes), '#' elsewhere starts a comment.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& error) {
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
        word += line[++i];
      else if (c == '"')
        quoted = false;
      else
        word += c;
    } else if (c == '#') {
      break;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      if (c == '"')
        quoted = true;
      else
        word += c;
    }
  }
  if (quoted) {
    error = "unterminated quote";
    return false;
  }
  if (inWord) words.push_back(std::move(word));
  return true;
}

bool ParseNumber(std::string_view text, uint32_t max, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseFlag(std::string_view text, bool& value) {
  for (std::string_view yes : {"yes", "on", "true", "1"}) {
    if (text == yes) {
      value = true;
      return true;
    }
  }
  for (std::string_view no : {"no", "off", "false", "0"}) {
    if (text == no) {
      value = false;
      return true;
    }
  }
  return false;
}

bool HasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---- adapter lines ---------------------------------------------------------------------------

using KeyParser = bool (*)(std::string_view value, AdapterConfig& a, std::string& error);

struct AdapterKey {
  std::string_view name;
  std::optional<Backend> only;  // the key means something for this back-end only
  KeyParser parse;
};

bool Text(std::string_view value, std::string& out, std::string& error) {
  if (HasControlCharacters(value)) {
    error = "control characters in a text";
    return false;
  }
  out = value;
  return true;
}

bool Number(std::string_view value, uint32_t max, uint32_t& out, std::string& error) {
  if (ParseNumber(value, max, out)) return true;
  error = "'" + std::string(value) + "' is not a number from 0 to " + std::to_string(max);
  return false;
}

bool Flag(std::string_view value, bool& out, std::string& error) {
  if (ParseFlag(value, out)) return true;
  error = "'" + std::string(value) + "' is not yes or no";
  return false;
}

const AdapterKey kAdapterKeys[] = {
    {"serial", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Text(v, a.port.serial, e);
     }},
    {"description", Backend::Ftdi,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       if (v.size() > kDescriptionMax) {
         e = "description longer than 63 characters";
         return false;
       }
       return Text(v, a.port.description, e);
     }},
    {"index", Backend::Vendor,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       uint32_t n = 0;
       if (!Number(v, 0xFFFF, n, e)) return false;
       a.port.index = static_cast<uint16_t>(n);
       return true;
     }},
    {"usb", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Text(v, a.settings.usbVersion, e);
     }},
    {"ble", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Text(v, a.settings.bleVersion, e);
     }},
    {"silent", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Flag(v, a.settings.silent, e);
     }},
    {"ble_silent", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       bool flag = false;
       if (v == "until_power_cycle")
         a.settings.bleSilence = BleSilence::UntilPowerCycle;
       else if (v == "always")
         a.settings.bleSilence = BleSilence::Always;
       else if (ParseFlag(v, flag))
         a.settings.bleSilence = flag ? BleSilence::Always : BleSilence::None;
       else {
         e = "ble_silent is no, until_power_cycle or always";
         return false;
       }
       return true;
     }},
    {"delay", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Number(v, kDelayMax, a.settings.answerDelayMs, e);
     }},
    {"split", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Number(v, kSplitMax, a.settings.splitAfter, e);
     }},
    {"plugged", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) { return Flag(v, a.plugged, e); }},
};

const char* BackendWord(Backend b) {
  return b == Backend::Ftdi ? "ftdi" : "vx";
}

bool ParseAdapter(const std::vector<std::string>& words, Scenario& scenario, AdapterConfig& a,
                  std::string& error) {
  if (words.size() < 2 || (words[1] != "vx" && words[1] != "ftdi")) {
    error = "adapter needs a back-end: vx or ftdi";
    return false;
  }
  a.port.backend = words[1] == "vx" ? Backend::Vendor : Backend::Ftdi;
  std::vector<std::string_view> seen;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      error = "'" + std::string(word) + "' is not key=value";
      return false;
    }
    const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    const auto* k = std::find_if(std::begin(kAdapterKeys), std::end(kAdapterKeys),
                                 [&](const AdapterKey& x) { return x.name == key; });
    if (k == std::end(kAdapterKeys)) {
      error = "unknown key '" + std::string(key) + "'";
      return false;
    }
    if (k->only && *k->only != a.port.backend) {
      error = std::string(key) + " does not apply to a " + BackendWord(a.port.backend) + " adapter";
      return false;
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      error = std::string(key) + " given twice";
      return false;
    }
    seen.push_back(key);
    if (!k->parse(value, a, error)) {
      error = std::string(key) + ": " + error;
      return false;
    }
  }
  const size_t serialMax = a.port.backend == Backend::Ftdi ? kFtdiSerialMax : kVendorSerialMax;
  if (a.port.serial.empty()) {
    error = "adapter needs serial=";
    return false;
  }
  if (a.port.serial.size() > serialMax) {
    error = "serial longer than " + std::to_string(serialMax) + " characters";
    return false;
  }
  for (const AdapterConfig& other : scenario.adapters) {
    if (other.port.backend != a.port.backend) continue;
    if (other.port.serial == a.port.serial) {
      error =
          "serial " + a.port.serial + " already described on line " + std::to_string(other.line);
      return false;
    }
    if (a.port.index && other.port.index == a.port.index) {
      error = "index " + std::to_string(*a.port.index) + " already used on line " +
              std::to_string(other.line);
      return false;
    }
  }
  return true;
}

// Kinds of lines by their first word. Tags behind an adapter will come as "tag" lines.
using LineParser = bool (*)(const std::vector<std::string>& words, Scenario& scenario, int line,
                            std::string& error);
struct LineKind {
  std::string_view word;
  LineParser parse;
};

const LineKind kLineKinds[] = {
    {"adapter",
     [](const std::vector<std::string>& words, Scenario& scenario, int line, std::string& error) {
       AdapterConfig a;
       a.line = line;
       if (!ParseAdapter(words, scenario, a, error)) return false;
       scenario.adapters.push_back(std::move(a));
       return true;
     }},
};

}  // namespace

Scenario ParseScenario(std::string_view text, std::string_view source) {
  Scenario scenario;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::vector<std::string> words;
    std::string error;
    bool ok = SplitWords(line, words, error);
    if (ok && words.empty()) continue;
    if (ok) {
      const auto* kind = std::find_if(std::begin(kLineKinds), std::end(kLineKinds),
                                      [&](const LineKind& k) { return k.word == words[0]; });
      if (kind == std::end(kLineKinds)) {
        error = "unknown line '" + words[0] + "'";
        ok = false;
      } else {
        ok = kind->parse(words, scenario, number, error);
      }
    }
    if (!ok)
      scenario.problems.push_back(std::string(source) + ":" + std::to_string(number) + ": " +
                                  error);
  }
  return scenario;
}

std::optional<Scenario> ReadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ParseScenario(text.str(), path);
}

Scenario DefaultScenario() {
  Scenario scenario;
  AdapterConfig a;
  a.port.backend = Backend::Vendor;
  a.port.serial = "1001";
  a.port.index = 0;
  scenario.adapters.push_back(a);
  return scenario;
}

Scenario ScenarioFromEnvironment(std::string* path) {
  const char* name = std::getenv(kConfigVariable);
  if (path) *path = name ? name : "";
  if (!name || !*name) return DefaultScenario();
  if (auto scenario = ReadScenarioFile(name)) return *scenario;
  Scenario fallback = DefaultScenario();
  fallback.problems.push_back(std::string(name) + ": cannot be read; using the default scenario");
  return fallback;
}

void ApplyScenario(VirtualBus& bus, const Scenario& scenario, std::optional<Backend> only) {
  for (Backend backend : {Backend::Ftdi, Backend::Vendor}) {
    if (only && *only != backend) continue;
    for (const UsbPort& port : bus.Ports(backend)) {
      const bool named = std::any_of(
          scenario.adapters.begin(), scenario.adapters.end(),
          [&](const auto& a) { return a.port.backend == backend && a.port.serial == port.serial; });
      if (!named) bus.Unplug(backend, port.serial);
    }
  }
  for (const AdapterConfig& a : scenario.adapters) {
    if (only && *only != a.port.backend) continue;
    if (bus.Find(a.port.backend, a.port.serial))
      bus.SetPlugged(a.port.backend, a.port.serial, a.plugged);
    else
      bus.AddAdapter(a.port, a.settings, a.plugged);
  }
}

}  // namespace vxsim
