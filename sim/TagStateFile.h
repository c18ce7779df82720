// The tags' stored state (sim/DadiTag.h TagState) in a small text file beside the scenario file,
// so that a tag keeps its settings across restarts of the program as a real one keeps them in its
// flash. One line per tag:
//
//   <back-end> <adapter serial> <tag number> <record: 118 hex digits> <zero angle> <power cycles>
//       [<erased: 0 or 1> [<installed firmware text>]]
//   vx 1001 42 0058020000...06 -12 0
//   vx 1001 21 0058020000...06 0 0 0 ZARO-2.10
//
// The last two words come only for a tag that is erased or had a firmware image installed. The
// serial and the firmware text are written with %XX for blanks, '%', '#' and bytes outside
// printable ASCII. Lines that do not read that way (comments) are kept as they are.
//
// Every save reads the file, replaces or appends the tag's line and puts the new text in place
// by renaming a temporary file, under an advisory lock on "<path>.lock": both driver libraries of
// a program, each with its own tags, write the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/DadiTag.h"
#include "sim/VirtualBus.h"

namespace vxsim {

struct StoredTagKey {
  Backend backend = Backend::Vendor;
  std::string serial;  // of the adapter
  uint32_t number = 0;

  bool operator==(const StoredTagKey&) const = default;
};

class TagStateFile {
 public:
  explicit TagStateFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // The state kept for the tag; nothing when the file or the tag's line is missing.
  std::optional<TagState> Load(const StoredTagKey& key) const;
  // False (with a line on standard error) when the file cannot be written.
  bool Save(const StoredTagKey& key, const TagState& state) const;

 private:
  std::string path_;
};

// The state file that goes with a scenario file.
inline std::string StatePathFor(const std::string& scenarioPath) {
  return scenarioPath + ".state";
}

}  // namespace vxsim
