#include "usb/Structs.h"

#include "Text.h"

void TFirmwareVersion::Reset() {
  Name.clear();
  Suffix.clear();
  Number = 0;
}

bool TFirmwareVersion::Parse(std::string_view text) {
  const std::string_view s = text.substr(0, text.find('\0'));
  if (s == "Unknown") {
    Name = "unk";
    Number = 1;  // not 0: the adapter did answer
    return true;
  }
  const size_t dash = s.find('-');
  Name = dash == std::string_view::npos ? std::string() : std::string(s.substr(0, dash));
  std::string_view rest = dash == std::string_view::npos ? s : s.substr(dash + 1);
  if (Name.empty()) return false;

  int parts[2] = {0, 0};
  if (vx::ScanInts(rest, "%d.%d", parts, 2) != 2) return false;
  // Unsigned arithmetic so that huge numbers wrap instead of overflowing.
  Number = static_cast<uint16_t>(static_cast<uint32_t>(parts[0]) * 100u +
                                 static_cast<uint32_t>(parts[1]));

  size_t skip = 0;
  while (skip < rest.size() && ((rest[skip] >= '0' && rest[skip] <= '9') || rest[skip] == '.'))
    ++skip;
  rest.remove_prefix(skip);
  if (!rest.empty()) Suffix = vx::TrimControl(rest);
  return true;
}

std::string TFirmwareVersion::Text() const {
  if (Name == "unk") return "Empty";
  if (Number == 0) return "?????";
  const int major = Number / 100, minor = Number % 100;
  if (Suffix.empty()) return vx::Format("%s-%d.%d", Name.c_str(), major, minor);
  return vx::Format("%s-%d.%d%s", Name.c_str(), major, minor, Suffix.c_str());
}
