#include "server/Query.h"

#include <array>
#include <cctype>
#include <utility>

namespace vx::server {

namespace {

// Unicode code points of Windows-1251 bytes 0x80..0xBF (0: no character); 0xC0..0xFF are
// А..я in order.
constexpr std::array<char16_t, 64> kCp1251From80 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

enum Key { kSerial, kExecutor, kFirmware, kState, kImei, kFlagCheck, kFlagResult, kKeyCount };
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "SERIAL", "EXECUTOR", "FWVER", "STATE", "IMEI", "FLAGCHECK", "FLAGRESULT"};
// Longest decoded value per key (one byte per character in Windows-1251).
constexpr std::array<size_t, kKeyCount> kMaxLength = {
    kMaxSerialChars, kMaxExecutorChars, kMaxFirmwareChars, 1,
    kMaxImeiChars,   kMaxFlagDigits,    kMaxFlagDigits};

ParsedQuery Refuse(std::string why) {
  ParsedQuery p;
  p.error = "ОШИБКА: " + std::move(why);
  return p;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= value.size()) return std::nullopt;
      const int hi = HexValue(value[i + 1]);
      const int lo = HexValue(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else if (b > 0x20 && b < 0x7F && c != '&' && c != '=' && c != '#') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b >= 0xC0) {
      AppendUtf8(out, static_cast<char16_t>(0x0410 + (b - 0xC0)));
    } else if (const char16_t cp = kCp1251From80[b - 0x80]; cp != 0) {
      AppendUtf8(out, cp);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

ParsedQuery ParseRegistrationQuery(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    return Refuse("запрос длиннее " + std::to_string(kMaxQueryBytes) + " байт");
  }
  std::array<std::optional<std::string>, kKeyCount> values;  // Windows-1251 bytes
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Refuse("часть запроса без '='");
    const std::string_view name = part.substr(0, eq);
    int key = -1;
    for (int k = 0; k < kKeyCount; ++k) {
      if (SameKey(name, kKeyNames[k])) key = k;
    }
    if (key < 0) {
      const bool showable = !name.empty() && name.size() <= 16 && AllOf(name, std::isalnum);
      // Appended in steps: GCC 12 at -O3 misreads `"..." + std::string&&` as an overlapping copy.
      std::string reason = "неизвестный ключ";
      if (showable) reason.append(" ").append(name);
      return Refuse(std::move(reason));
    }
    const std::string keyName = kKeyNames[key];
    if (values[key]) return Refuse("ключ " + keyName + " повторяется");
    std::optional<std::string> bytes = PercentDecode(part.substr(eq + 1));
    if (!bytes) return Refuse("неверная %-последовательность или символ в значении " + keyName);
    if (bytes->size() > kMaxLength[key]) {
      return Refuse("значение " + keyName + " длиннее " + std::to_string(kMaxLength[key]) +
                    " символов");
    }
    if (bytes->find('\0') != std::string::npos) return Refuse("нулевой байт в значении " + keyName);
    values[key] = std::move(bytes);
  }

  for (int k : {kSerial, kExecutor, kFirmware, kState}) {
    if (!values[k]) return Refuse(std::string("нет ключа ") + kKeyNames[k]);
  }
  // Any text the station sends (the tag's name less its first four characters), but not none:
  // a record must say which device it is for.
  if (values[kSerial]->empty()) return Refuse("SERIAL пуст");
  const std::string& state = *values[kState];
  if (state != "0" && state != "1") return Refuse("STATE должен быть 0 или 1");
  if (state == "1" && (!values[kImei] || !values[kFlagCheck] || !values[kFlagResult])) {
    return Refuse("для STATE=1 нужны IMEI, FLAGCHECK и FLAGRESULT");
  }
  for (int k : {kFlagCheck, kFlagResult}) {
    if (values[k] && (values[k]->empty() || !AllOf(*values[k], std::isxdigit))) {
      return Refuse(std::string(kKeyNames[k]) +
                    " должен состоять из шестнадцатеричных цифр (от 1 до " +
                    std::to_string(kMaxFlagDigits) + ")");
    }
  }

  RegistrationRecord record;
  record.state = state == "1" ? 1 : 0;
  auto text = [&values](int k, std::optional<std::string>& to) {
    if (!values[k]) return true;
    to = Cp1251ToUtf8(*values[k]);
    return to.has_value();
  };
  std::optional<std::string> serial, executor, firmware;
  if (!text(kSerial, serial) || !text(kExecutor, executor) || !text(kFirmware, firmware) ||
      !text(kImei, record.imei)) {
    return Refuse("значение не в кодировке Windows-1251");
  }
  record.serial = *serial;
  record.executor = *executor;
  record.firmware = *firmware;
  record.flagCheck = values[kFlagCheck];
  record.flagResult = values[kFlagResult];
  ParsedQuery p;
  p.record = std::move(record);
  return p;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vx::server
