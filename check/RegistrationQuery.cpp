#include "check/RegistrationQuery.h"

#include "Text.h"
#include "Utf8.h"

namespace vx::check {

namespace {

constexpr size_t kShownAnswerBytes = 200;

bool AsciiLetterOrDigit(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Length of the valid UTF-8 sequence at s[i] for a code point from U+00A0 up, or 0.
size_t Utf8LetterAt(std::string_view s, size_t i) {
  size_t n = 0;
  const uint32_t cp = DecodeUtf8At(s, i, n);
  return n > 0 && cp >= 0xA0 ? n : 0;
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
