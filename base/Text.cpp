#include "Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <vector>

namespace vx {

namespace {

// Unicode code points of Windows-1251 bytes 0x80..0xFF (0 = unassigned, 0x98).
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char16_t HighChar(unsigned char b) {
  if (b < 0xC0) return kCp1251High[b - 0x80];
  return static_cast<char16_t>(0x0410 + (b - 0xC0));  // А..я run in order
}

}  // namespace

QString FromCp1251(std::string_view bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.append(QChar(b));
    } else {
      const char16_t u = HighChar(b);
      out.append(u ? QChar(u) : QChar(0xFFFD));
    }
  }
  return out;
}

std::string ToCp1251(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  for (QChar ch : text) {
    const char16_t u = ch.unicode();
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    char found = '?';
    for (int b = 0x80; b <= 0xFF; ++b) {
      if (HighChar(static_cast<unsigned char>(b)) == u) {
        found = static_cast<char>(b);
        break;
      }
    }
    out.push_back(found);
  }
  return out;
}

int ScanInts(std::string_view text, std::string_view pattern, int* out, int maxOut) {
  size_t t = 0;
  int stored = 0;
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t p = 0; p < pattern.size(); ++p) {
    const char pc = pattern[p];
    if (pc == '%' && p + 1 < pattern.size() && pattern[p + 1] == 'd') {
      ++p;
      while (t < text.size() && isSpace(text[t])) ++t;
      size_t q = t;
      bool neg = false;
      if (q < text.size() && (text[q] == '+' || text[q] == '-')) neg = text[q++] == '-';
      if (q >= text.size() || !std::isdigit(static_cast<unsigned char>(text[q]))) return stored;
      // Like strtol feeding an int: out-of-range values saturate, then keep their low 32 bits.
      long long v = 0;
      while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) {
        if (v < LLONG_MAX / 10) v = v * 10 + (text[q] - '0');
        ++q;
      }
      if (neg) v = -v;
      if (stored < maxOut) out[stored] = static_cast<int>(static_cast<unsigned int>(v));
      ++stored;
      t = q;
    } else if (isSpace(pc)) {
      while (t < text.size() && isSpace(text[t])) ++t;
    } else {
      if (t >= text.size() || text[t] != pc) return stored;
      ++t;
    }
  }
  return stored;
}

std::string FormatV(size_t room, const char* fmt, va_list args) {
  std::vector<char> buf(room + 1);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf.data(), buf.size(), fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  size_t len = std::min(static_cast<size_t>(n), room);
  // Do not leave half a UTF-8 sequence at a cut.
  if (static_cast<size_t>(n) > room) {
    size_t k = len;
    while (k > 0 && (static_cast<unsigned char>(buf[k - 1]) & 0xC0) == 0x80) --k;
    if (k > 0 && static_cast<unsigned char>(buf[k - 1]) >= 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(buf[k - 1]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (len - (k - 1) < need) len = k - 1;
    }
  }
  return std::string(buf.data(), len);
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(std::string_view(fmt).size() + 2048, fmt, args);
  va_end(args);
  return s;
}

std::string TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

QString TrimControl(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && s[b].unicode() <= 32) ++b;
  while (e > b && s[e - 1].unicode() <= 32) --e;
  return s.mid(b, e - b);
}

}  // namespace vx
