// Small text helpers shared by every layer: the single-byte code page of the adapter and the
// tags (Windows-1251), scanf-style number reading and printf-style formatting into std::string.
#pragma once

#include <QString>
#include <cstdarg>
#include <string>
#include <string_view>

namespace vx {

// Windows-1251 bytes to a Unicode string and back. Characters without a Windows-1251 form
// become '?'.
QString FromCp1251(std::string_view bytes);
std::string ToCp1251(const QString& text);

// UTF-8 (the program's own 8-bit text) to a Unicode string and back.
inline QString FromUtf8(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string ToUtf8(const QString& s) {
  return s.toUtf8().toStdString();
}

// Reads integers the way sscanf reads a pattern made of "%d" and literal characters:
// %d skips leading white space, takes an optional sign and at least one digit; a literal must
// match the next character exactly (white space in the pattern matches any amount of white
// space). Stops at the first mismatch and returns how many numbers were stored.
int ScanInts(std::string_view text, std::string_view pattern, int* out, int maxOut);

// printf into a std::string; output past `room` bytes is cut (never inside a UTF-8 sequence).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(size_t room, const char* fmt, va_list args);

// Removes every leading and trailing character whose code is 32 or below.
std::string TrimControl(std::string_view s);
QString TrimControl(const QString& s);

}  // namespace vx
