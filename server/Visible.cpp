#include "server/Visible.h"

namespace vx::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string LoggedText(std::string_view bytes, size_t maxBytes) {
  if (bytes.empty()) return "-";
  std::string out;
  const size_t shown = bytes.size() < maxBytes ? bytes.size() : maxBytes;
  out.reserve(shown + 8);
  for (size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b > 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  if (shown < bytes.size()) out += "...";
  return out;
}

}  // namespace vx::server
