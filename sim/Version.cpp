#include "sim/Version.h"

#include <utility>

namespace vxsim {

namespace {

bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// One number as scanf's %d reads it: blanks, an optional sign, at least one digit. `held` is
// its value, held at a bound far above any version so that a long run of digits never becomes
// a small number; `low` its low 32 bits, as an int the scanf of the program's reader keeps.
struct Whole {
  int64_t held;
  uint32_t low;
};

std::optional<Whole> ScanWhole(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && Blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !Digit(text[i])) return std::nullopt;
  constexpr int64_t kHeld = int64_t{1} << 40;
  int64_t held = 0;
  uint32_t low = 0;
  for (; i < text.size() && Digit(text[i]); ++i) {
    const int digit = text[i] - '0';
    held = held >= kHeld ? kHeld : held * 10 + digit;
    low = low * 10u + static_cast<uint32_t>(digit);
  }
  text.remove_prefix(i);
  if (negative) return Whole{-held, 0u - low};
  return Whole{held, low};
}

// "%d.%d" from the start of `text`.
std::optional<std::pair<Whole, Whole>> ScanPair(std::string_view text) {
  const auto major = ScanWhole(text);
  if (!major || text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  const auto minor = ScanWhole(text);
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// What follows "<name>-": `name` at the start, or any non-empty name before the first '-'.
std::optional<std::string_view> AfterName(std::string_view text, std::string_view name) {
  if (name.empty()) {
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    return text.substr(dash + 1);
  }
  if (!text.starts_with(name) || text.substr(name.size(), 1) != "-") return std::nullopt;
  return text.substr(name.size() + 1);
}

}  // namespace

std::optional<uint32_t> VersionNumber(std::string_view text, std::string_view name) {
  const auto rest = AfterName(text, name);
  if (!rest) return std::nullopt;
  const auto parts = ScanPair(*rest);
  if (!parts || parts->first.held < 0 || parts->second.held < 0) return std::nullopt;
  const int64_t number = parts->first.held * 100 + parts->second.held;
  if (number > 0xFFFF) return std::nullopt;
  return static_cast<uint32_t>(number);
}

uint16_t AdapterVersionNumber(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text == "Unknown") return 1;
  const auto rest = AfterName(text, {});
  if (!rest) return 0;
  const auto parts = ScanPair(*rest);
  if (!parts) return 0;
  return static_cast<uint16_t>(parts->first.low * 100u + parts->second.low);
}

}  // namespace vxsim
