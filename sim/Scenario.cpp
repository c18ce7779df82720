#include "sim/Scenario.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/TagDevice.h"
#include "sim/TagStateFile.h"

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

// The key=value words from `first` on, each parsed by the entry of `keys` with its name.
template <class Config, class Key, size_t N, class Check>
bool ParseKeys(const std::vector<std::string>& words, size_t first, const Key (&keys)[N],
               Config& config, std::string& error, Check applies) {
  std::vector<std::string_view> seen;
  for (size_t i = first; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      error = "'" + std::string(word) + "' is not key=value";
      return false;
    }
    const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    const auto* k =
        std::find_if(std::begin(keys), std::end(keys), [&](const Key& x) { return x.name == key; });
    if (k == std::end(keys)) {
      error = "unknown key '" + std::string(key) + "'";
      return false;
    }
    if (!applies(*k, error)) return false;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      error = std::string(key) + " given twice";
      return false;
    }
    seen.push_back(key);
    if (!k->parse(value, config, error)) {
      error = std::string(key) + ": " + error;
      return false;
    }
  }
  return true;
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

// A delay of the Bluetooth module, in milliseconds.
template <uint32_t ModuleTiming::*Field>
bool ModuleDelay(std::string_view value, AdapterConfig& a, std::string& error) {
  return Number(value, kDelayMax, a.settings.module.*Field, error);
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
    // Timing of the Bluetooth module and of the FTDI chip.
    {"power_off_ms", std::nullopt, ModuleDelay<&ModuleTiming::powerOffMs>},
    {"power_on_ms", std::nullopt, ModuleDelay<&ModuleTiming::powerOnMs>},
    {"scan_ms", std::nullopt, ModuleDelay<&ModuleTiming::scanStartMs>},
    {"connect_ms", std::nullopt, ModuleDelay<&ModuleTiming::connectMs>},
    {"disconnect_ms", std::nullopt, ModuleDelay<&ModuleTiming::disconnectMs>},
    {"power_ack", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Flag(v, a.settings.module.powerAck, e);
     }},
    {"relay_ms", std::nullopt, ModuleDelay<&ModuleTiming::relayMs>},
    {"notifications", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Flag(v, a.settings.module.enablesNotifications, e);
     }},
    {"turnaround_ms", std::nullopt,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       uint32_t ms = 0;
       if (!Number(v, kDelayMax, ms, e)) return false;
       a.settings.usbTurnaroundMs = ms;
       return true;
     }},
    {"latency", Backend::Ftdi,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       // The chip's latency timer takes 1 to 255 ms.
       if (!Number(v, 255, a.settings.latencyMs, e)) return false;
       if (a.settings.latencyMs > 0) return true;
       e = "latency is 1 to 255 ms";
       return false;
     }},
    {"held", Backend::Ftdi,
     [](std::string_view v, AdapterConfig& a, std::string& e) {
       return Flag(v, a.port.heldElsewhere, e);
     }},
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
  auto applies = [&a](const AdapterKey& k, std::string& e) {
    if (!k.only || *k.only == a.port.backend) return true;
    e = std::string(k.name) + " does not apply to a " + BackendWord(a.port.backend) + " adapter";
    return false;
  };
  if (!ParseKeys(words, 2, kAdapterKeys, a, error, applies)) return false;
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

// ---- tag lines -------------------------------------------------------------------------------

constexpr size_t kVersionTextMax = 60;
constexpr uint32_t kImageMax = 1024 * 1024;     // the largest flash of the chip family
constexpr uint32_t kTagNumberMax = 2147483647;  // the program reads the name with "DADI%d"
constexpr uint32_t kVoltageMax = 100000;
constexpr uint32_t kRateMax = 100000;  // degrees per second

using TagKeyParser = bool (*)(std::string_view value, TagConfig& t, std::string& error);

// A connection interval in milliseconds, a whole number of BLE's 1.25 ms units from 7.5 to
// 4000 ms ("22.5"), or 0 for none; the units are stored.
bool ConnInterval(std::string_view value, uint16_t& units, std::string& error) {
  const size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "" : value.substr(dot + 1);
  uint32_t ms = 0, fraction = 0;
  const bool read = ParseNumber(whole, 4000, ms) && part.size() <= 2 &&
                    (part.empty() || ParseNumber(part, 99, fraction)) &&
                    (dot == std::string_view::npos || !part.empty());
  const uint32_t us = ms * 1000 + fraction * (part.size() == 1 ? 100 : 10);
  if (read && (us == 0 || (us >= 7500 && us <= 4000000 && us % kConnIntervalUnitUs == 0))) {
    units = static_cast<uint16_t>(us / kConnIntervalUnitUs);
    return true;
  }
  error = "'" + std::string(value) + "' is not 0 or 7.5 to 4000 ms in steps of 1.25 ms";
  return false;
}

struct TagKey {
  std::string_view name;
  TagKeyParser parse;
};

bool VersionText(std::string_view value, std::string& out, std::string& error) {
  if (value.size() > kVersionTextMax) {
    error = "longer than " + std::to_string(kVersionTextMax) + " characters";
    return false;
  }
  return Text(value, out, error);
}

bool Byte(std::string_view value, uint8_t& out, std::string& error) {
  uint32_t n = 0;
  if (!Number(value, 255, n, error)) return false;
  out = static_cast<uint8_t>(n);
  return true;
}

bool Angle(std::string_view value, int16_t& out, std::string& error) {
  const bool negative = !value.empty() && value[0] == '-';
  uint32_t n = 0;
  if (!ParseNumber(value.substr(negative ? 1 : 0), negative ? 32768 : 32767, n)) {
    error = "'" + std::string(value) + "' is not a number from -32768 to 32767";
    return false;
  }
  out = static_cast<int16_t>(negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n));
  return true;
}

// A decimal number, or hexadecimal after "0x".
bool Code(std::string_view value, uint32_t max, uint32_t& out, std::string& error) {
  if (value.starts_with("0x") || value.starts_with("0X")) {
    const std::string_view digits = value.substr(2);
    uint64_t v = 0;
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char c : digits) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      ok = ok && d >= 0;
      v = v * 16 + static_cast<uint64_t>(d < 0 ? 0 : d);
    }
    if (ok && v <= max) {
      out = static_cast<uint32_t>(v);
      return true;
    }
  } else if (ParseNumber(value, max, out)) {
    return true;
  }
  error = "'" + std::string(value) + "' is not a number from 0 to " + std::to_string(max);
  return false;
}

// The bootloader's faults: "name:number" items separated by commas, each name once.
bool DfuFaults(std::string_view value, BootloaderFaults& faults, std::string& error) {
  struct Fault {
    std::string_view name;
    uint32_t max;
    void (*set)(BootloaderFaults&, uint32_t);
  };
  static const Fault kFaults[] = {
      {"silent", 255,
       [](BootloaderFaults& f, uint32_t n) { f.silentOpcode = static_cast<uint8_t>(n); }},
      {"drop", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.dropNotifications = n; }},
      {"lose_receipt", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.loseReceiptAfter = n; }},
      {"validate", 255,
       [](BootloaderFaults& f, uint32_t n) { f.validateStatus = static_cast<uint8_t>(n); }},
      {"corrupt", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.corruptPacket = n; }},
      {"leave_after", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.leaveAfterPackets = n; }},
      {"late", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.lateMs = n; }},
      {"twice", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.packetTwice = n; }},
      {"lost", kDelayMax, [](BootloaderFaults& f, uint32_t n) { f.packetLost = n; }},
  };
  std::vector<std::string_view> seen;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const auto* f = std::find_if(std::begin(kFaults), std::end(kFaults),
                                 [&](const Fault& x) { return x.name == name; });
    if (f == std::end(kFaults) || colon == std::string_view::npos) {
      error = "'" + std::string(item) +
              "' is not one of silent:, drop:, lose_receipt:, validate:, corrupt:, "
              "leave_after:, late:, twice:, lost: with a number";
      return false;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      error = std::string(name) + " given twice";
      return false;
    }
    seen.push_back(name);
    uint32_t n = 0;
    if (!Code(item.substr(colon + 1), f->max, n, error)) {
      error = std::string(name) + ": " + error;
      return false;
    }
    f->set(faults, n);
  }
  if (seen.empty()) {
    error = "no fault named";
    return false;
  }
  return true;
}

// The output states follow the thresholds the tag holds; old files learn why their key went.
bool NoLongerAKey(std::string_view, TagConfig&, std::string& error) {
  error = "no longer set here: the outputs follow the thresholds of the tag's settings";
  return false;
}

const TagKey kTagKeys[] = {
    {"adapter",
     [](std::string_view v, TagConfig& t, std::string& e) { return Text(v, t.adapter, e); }},
    {"number", [](std::string_view v, TagConfig& t,
                  std::string& e) { return Number(v, kTagNumberMax, t.tag.number, e); }},
    {"firmware", [](std::string_view v, TagConfig& t,
                    std::string& e) { return VersionText(v, t.tag.firmware, e); }},
    {"loader", [](std::string_view v, TagConfig& t,
                  std::string& e) { return VersionText(v, t.tag.loader, e); }},
    {"found_after", [](std::string_view v, TagConfig& t,
                       std::string& e) { return Number(v, kDelayMax, t.tag.foundAfterMs, e); }},
    {"connect_delay", [](std::string_view v, TagConfig& t,
                         std::string& e) { return Number(v, kDelayMax, t.tag.connectDelayMs, e); }},
    {"answer_delay", [](std::string_view v, TagConfig& t,
                        std::string& e) { return Number(v, kDelayMax, t.tag.answerDelayMs, e); }},
    {"voltage", [](std::string_view v, TagConfig& t,
                   std::string& e) { return Number(v, kVoltageMax, t.tag.voltage, e); }},
    {"range",
     [](std::string_view v, TagConfig& t, std::string& e) {
       if (v != "in" && v != "out") {
         e = "range is in or out";
         return false;
       }
       t.tag.inRange = v == "in";
       return true;
     }},
    {"temperature", [](std::string_view v, TagConfig& t,
                       std::string& e) { return Byte(v, t.tag.live.temperature, e); }},
    {"angle", [](std::string_view v, TagConfig& t,
                 std::string& e) { return Angle(v, t.tag.live.angle, e); }},
    {"out1", NoLongerAKey},
    {"out2", NoLongerAKey},
    {"motion", [](std::string_view v, TagConfig& t,
                  std::string& e) { return Flag(v, t.tag.live.motion, e); }},
    {"angle_min", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Angle(v, t.tag.live.angleMin, e); }},
    {"angle_max", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Angle(v, t.tag.live.angleMax, e); }},
    {"angle_rate", [](std::string_view v, TagConfig& t,
                      std::string& e) { return Number(v, kRateMax, t.tag.live.angleRate, e); }},
    {"position",
     [](std::string_view v, TagConfig& t, std::string& e) {
       constexpr std::string_view kAxes[] = {"X", "Y", "Z", "-X", "-Y", "-Z"};
       for (size_t i = 0; i < std::size(kAxes); ++i) {
         if (v == kAxes[i]) {
           t.tag.live.position = static_cast<Axis>(i);
           return true;
         }
       }
       e = "position is X, Y, Z, -X, -Y or -Z";
       return false;
     }},
    {"keep_settings", [](std::string_view v, TagConfig& t,
                         std::string& e) { return Flag(v, t.tag.keepSettings, e); }},
    {"power_cycles", [](std::string_view v, TagConfig& t,
                        std::string& e) { return Number(v, kEveryAnswer, t.tag.powerCycles, e); }},
    {"drop",
     [](std::string_view v, TagConfig& t, std::string& e) {
       if (v == "all") {
         t.tag.faults.dropAnswers = kEveryAnswer;
         return true;
       }
       if (ParseNumber(v, kEveryAnswer - 1, t.tag.faults.dropAnswers)) return true;
       e = "drop is a number of answers or all";
       return false;
     }},
    {"late", [](std::string_view v, TagConfig& t,
                std::string& e) { return Number(v, kDelayMax, t.tag.faults.lateMs, e); }},
    {"corrupt", [](std::string_view v, TagConfig& t,
                   std::string& e) { return Flag(v, t.tag.faults.corruptChecksum, e); }},
    {"leave_after",
     [](std::string_view v, TagConfig& t, std::string& e) {
       uint32_t n = 0;
       if (!Number(v, kDelayMax, n, e)) return false;
       t.tag.faults.leaveAfterFrames = n;
       return true;
     }},
    {"connect",
     [](std::string_view v, TagConfig& t, std::string& e) {
       constexpr std::pair<std::string_view, ConnectOutcome> kOutcomes[] = {
           {"ok", ConnectOutcome::Connected},
           {"refuse", ConnectOutcome::Refused},
           {"srvc_disc", ConnectOutcome::ServiceDiscovery},
           {"char_disc", ConnectOutcome::CharacteristicDiscovery},
           {"desc_disc", ConnectOutcome::DescriptorDiscovery},
       };
       for (const auto& [word, outcome] : kOutcomes) {
         if (v == word) {
           t.tag.faults.connect = outcome;
           return true;
         }
       }
       e = "connect is ok, refuse, srvc_disc, char_disc or desc_disc";
       return false;
     }},
    {"fail_nfc", [](std::string_view v, TagConfig& t,
                    std::string& e) { return Flag(v, t.tag.faults.failNfc, e); }},
    {"fail_still", [](std::string_view v, TagConfig& t,
                      std::string& e) { return Flag(v, t.tag.faults.failStill, e); }},
    {"fail_moving", [](std::string_view v, TagConfig& t,
                       std::string& e) { return Flag(v, t.tag.faults.failMoving, e); }},
    // The operator at the production bench.
    {"nfc_after", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Number(v, kDelayMax, t.tag.bench.nfcAfterMs, e); }},
    {"still_ms", [](std::string_view v, TagConfig& t,
                    std::string& e) { return Number(v, kDelayMax, t.tag.bench.stillMs, e); }},
    {"moved_after", [](std::string_view v, TagConfig& t,
                       std::string& e) { return Number(v, kDelayMax, t.tag.bench.movedAfterMs, e); }},
    // The bootloader of the same hardware.
    {"erased",
     [](std::string_view v, TagConfig& t, std::string& e) {
       bool erased = false;
       if (!Flag(v, erased, e)) return false;
       t.bootloader.applicationValid = !erased;
       return true;
     }},
    {"erase_ms", [](std::string_view v, TagConfig& t,
                    std::string& e) { return Number(v, kDelayMax, t.bootloader.eraseMs, e); }},
    {"reboot_ms", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Number(v, kDelayMax, t.bootloader.rebootMs, e); }},
    {"max_image", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Number(v, kImageMax, t.bootloader.maxImageSize, e); }},
    {"softdevice",
     [](std::string_view v, TagConfig& t, std::string& e) {
       uint32_t id = 0;
       if (!Code(v, 0xFFFF, id, e)) return false;
       t.bootloader.softdevice = static_cast<uint16_t>(id);
       return true;
     }},
    {"dfu_fault", [](std::string_view v, TagConfig& t,
                     std::string& e) { return DfuFaults(v, t.bootloader.faults, e); }},
    {"conn_interval",
     [](std::string_view v, TagConfig& t, std::string& e) {
       return ConnInterval(v, t.bootloader.connIntervalUnits, e);
     }},
    {"supervision_ms",
     [](std::string_view v, TagConfig& t, std::string& e) {
       if (!Number(v, kDelayMax, t.tag.supervisionMs, e)) return false;
       t.bootloader.supervisionMs = t.tag.supervisionMs;
       return true;
     }},
    {"conn_slip", [](std::string_view v, TagConfig& t,
                     std::string& e) { return Number(v, 100, t.bootloader.slipPercent, e); }},
};

bool ParseTag(const std::vector<std::string>& words, const Scenario& scenario, TagConfig& t,
              std::string& error) {
  if (!ParseKeys(words, 1, kTagKeys, t, error, [](const TagKey&, std::string&) { return true; }))
    return false;
  if (t.adapter.empty()) {
    error = "tag needs adapter=";
    return false;
  }
  if (std::none_of(words.begin(), words.end(),
                   [](const std::string& w) { return w.starts_with("number="); })) {
    error = "tag needs number=";
    return false;
  }
  if (std::none_of(scenario.adapters.begin(), scenario.adapters.end(),
                   [&](const AdapterConfig& a) { return a.port.serial == t.adapter; })) {
    error = "no adapter with serial " + t.adapter + " described above";
    return false;
  }
  for (const TagConfig& other : scenario.tags) {
    if (other.adapter == t.adapter && other.tag.number == t.tag.number) {
      error = "DADI" + std::to_string(t.tag.number) + " already behind adapter " + t.adapter +
              " on line " + std::to_string(other.line);
      return false;
    }
  }
  return true;
}

// Kinds of lines by their first word.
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
    {"tag",
     [](const std::vector<std::string>& words, Scenario& scenario, int line, std::string& error) {
       TagConfig t;
       t.line = line;
       if (!ParseTag(words, scenario, t, error)) return false;
       scenario.tags.push_back(std::move(t));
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
  Scenario scenario = ParseScenario(text.str(), path);
  scenario.statePath = StatePathFor(path);
  return scenario;
}

Scenario DefaultScenario() {
  Scenario scenario;
  AdapterConfig a;
  a.port.backend = Backend::Vendor;
  a.port.serial = "1001";
  a.port.index = 0;
  scenario.adapters.push_back(a);
  for (uint32_t number : {42u, 7u}) {
    TagConfig t;
    t.adapter = a.port.serial;
    t.tag.number = number;
    scenario.tags.push_back(t);
  }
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

namespace {

// The two faces of a tag line's tag; the bootloader is on the radio like the firmware.
TagDevice MakeDevice(const TagConfig& t) {
  BootloaderConfig loader = t.bootloader;
  loader.foundAfterMs = t.tag.foundAfterMs;
  loader.connectDelayMs = t.tag.connectDelayMs;
  loader.inRange = t.tag.inRange;
  // Each tag slips its own way, the same every run.
  loader.slipSeed = t.tag.number;
  return TagDevice(t.tag, std::move(loader));
}

// A new tag starts from what the file kept for it and keeps every change there.
void KeepIn(const std::shared_ptr<TagStateFile>& file, StoredTagKey key, DadiTag& tag) {
  const std::optional<TagState> kept = file->Load(key);
  tag.SetStateListener([file, key](const TagState& state) { file->Save(key, state); });
  if (kept) tag.Restore(*kept);
}

// The tags of an adapter already on the bus take the two keys a rewrite may change.
void Refresh(VirtualAdapter& adapter, const std::vector<TagConfig>& lines) {
  for (const auto& any : adapter.Tags()) {
    auto tag = std::dynamic_pointer_cast<DadiTag>(any);
    if (!tag) continue;
    const uint32_t number = tag->Config().number;
    for (const TagConfig& t : lines) {
      if (t.tag.number != number) continue;
      tag->Update([&](DadiTagConfig& c) {
        c.keepSettings = t.tag.keepSettings;
        c.powerCycles = t.tag.powerCycles;
      });
    }
  }
}

}  // namespace

void ApplyScenario(VirtualBus& bus, const Scenario& scenario, std::optional<Backend> only) {
  std::shared_ptr<TagStateFile> file;
  if (!scenario.statePath.empty()) file = std::make_shared<TagStateFile>(scenario.statePath);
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
    std::vector<TagConfig> lines;
    for (const TagConfig& t : scenario.tags)
      if (t.adapter == a.port.serial) lines.push_back(t);
    if (auto known = bus.Find(a.port.backend, a.port.serial)) {
      Refresh(*known, lines);
      bus.SetPlugged(a.port.backend, a.port.serial, a.plugged);
      continue;
    }
    // Radio and tags go in before the adapter is plugged, so the program never sees it without.
    auto adapter = bus.AddAdapter(a.port, a.settings, false);
    InstallRadio(*adapter);
    for (const TagConfig& t : lines) {
      const TagDevice device = MakeDevice(t);
      if (file) KeepIn(file, {a.port.backend, a.port.serial, t.tag.number}, *device.Dadi());
      device.AddTo(*adapter);
    }
    if (a.plugged) bus.SetPlugged(a.port.backend, a.port.serial, true);
  }
}

}  // namespace vxsim
