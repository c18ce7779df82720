#include "check/RegistrationQuery.h"

#include "Text.h"

namespace vx::check {

namespace {

constexpr size_t kShownAnswerBytes = 200;

bool AsciiLetterOrDigit(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Length of the valid UTF-8 sequence at s[i] for a code point from U+00A0 up, or 0.
size_t Utf8LetterAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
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
  return cp >= 0xA0 ? n : 0;
}

}  // namespace

std::string EncodeQueryBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (AsciiLetterOrDigit(b)) {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string EncodeQueryValue(const QString& text) {
  return EncodeQueryBytes(ToCp1251(text));
}

QString SerialOf(const QString& tagName) {
  return tagName.mid(4);
}

std::string BuildQuery(const RecordTexts& texts, bool startOfCheck) {
  std::string q = "?SERIAL=" + EncodeQueryValue(SerialOf(texts.tagName)) +
                  "&EXECUTOR=" + EncodeQueryValue(texts.executor) +
                  "&FWVER=" + EncodeQueryValue(texts.firmware);
  if (startOfCheck) return q + "&STATE=0";
  return q + "&STATE=1&IMEI=" + EncodeQueryValue(QStringLiteral(" ")) +
         "&FLAGCHECK=" + kCheckFlags + "&FLAGRESULT=" + kCheckFlags;
}

std::string ShownAnswer(std::string_view body, bool truncated) {
  std::string out;
  size_t i = 0;
  while (i < body.size() && i < kShownAnswerBytes) {
    const auto b = static_cast<unsigned char>(body[i]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else if (const size_t n = Utf8LetterAt(body, i); n > 0) {
      out.append(body.substr(i, n));
      i += n;
      continue;
    } else {
      out += Format("\\x%02x", b);
    }
    ++i;
  }
  if (i < body.size() || truncated) out += "…";
  return out;
}

}  // namespace vx::check
