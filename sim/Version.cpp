#include "sim/Version.h"

namespace vxsim {

namespace {

// Blanks, then at most six digits; the rest of `text` is left in it.
std::optional<uint32_t> Digits(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint32_t value = 0;
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    if (n == 6) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(text[n++] - '0');
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<uint32_t> VersionNumber(std::string_view text, std::string_view name) {
  if (name.empty()) {
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    text.remove_prefix(dash + 1);
  } else {
    if (!text.starts_with(name) || text.substr(name.size(), 1) != "-") return std::nullopt;
    text.remove_prefix(name.size() + 1);
  }
  const auto major = Digits(text);
  if (!major || text.empty() || text.front() != '.') return std::nullopt;
  text.remove_prefix(1);
  const auto minor = Digits(text);
  if (!minor) return std::nullopt;
  return *major * 100 + *minor;
}

}  // namespace vxsim
