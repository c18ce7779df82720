// One UTF-8 sequence read strictly, for code that holds text as bytes: the station's reading of
// a server's answer and the registration server's page. Plain C++, no Qt, so the server, which
// is built without it, includes it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vx {

// The code point of the UTF-8 sequence at s[i] and its length; length 0 when it is not one
// (a stray byte, a sequence cut short, an overlong form, a surrogate, past U+10FFFF).
inline uint32_t DecodeUtf8At(std::string_view s, size_t i, size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  size_t n = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  length = n;
  return cp;
}

}  // namespace vx
