// The simulated world described in a small text file: which adapters exist, how they show up on
// the bus, what they report, which tags are in range of them and which faults both show.
// sim/README.md describes the format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/BootloaderTag.h"
#include "sim/DadiTag.h"
#include "sim/VirtualBus.h"

namespace vxsim {

// Environment variable naming the scenario file.
inline constexpr const char* kConfigVariable = "VX_SIM_CONFIG";

struct AdapterConfig {
  UsbPort port;
  AdapterSettings settings;
  bool plugged = true;
  int line = 0;  // where it was described (0: built in)

  bool operator==(const AdapterConfig&) const = default;
};

// A tag behind every adapter (of either back-end) with the serial `adapter`: its running firmware
// and its bootloader (sim/TagDevice.h). The bootloader shows up on the radio like the firmware
// (foundAfterMs, connectDelayMs and inRange of `tag` apply to it when the tag is made).
struct TagConfig {
  std::string adapter;
  DadiTagConfig tag;
  int line = 0;
  BootloaderConfig bootloader{};  // applicationValid false: the tag starts erased

  bool operator==(const TagConfig&) const = default;
};

struct Scenario {
  std::vector<AdapterConfig> adapters;
  std::vector<TagConfig> tags;
  // One entry per line that was skipped: "<source>:<line>: <what is wrong>".
  std::vector<std::string> problems;
  // Where the tags keep their state across runs (sim/TagStateFile.h): beside the scenario file
  // it was read from; empty (state in memory only) for a text or the default scenario.
  std::string statePath;
};

// Reads a scenario text. Bad lines are reported and skipped; nothing else is affected.
Scenario ParseScenario(std::string_view text, std::string_view source = "config");
// Nothing when the file cannot be read. Its tags keep their state in "<path>.state".
std::optional<Scenario> ReadScenarioFile(const std::string& path);
// One adapter of the maker's driver, serial 1001, index 0, default versions, no faults, with the
// tags DADI42 and DADI7 in range.
Scenario DefaultScenario();
// The file named by VX_SIM_CONFIG; the default scenario when the variable is unset or empty.
// An unreadable file gives the default scenario and a problem. `path` receives the file name.
Scenario ScenarioFromEnvironment(std::string* path = nullptr);

// Brings the bus in line with the scenario for one back-end or both: adapters it does not know
// are added with the radio and their tags, known ones are plugged or unplugged by their flag and
// keep everything else, and known ones the scenario no longer names are unplugged. The tags of a
// known adapter take only keep_settings and power_cycles from their lines (a changed count
// power-cycles the tag). Each tag line makes a TagDevice, both faces behind the adapter. With a
// state path, new tags start from the state kept there and keep every change of it there.
void ApplyScenario(VirtualBus& bus, const Scenario& scenario,
                   std::optional<Backend> only = std::nullopt);

}  // namespace vxsim
