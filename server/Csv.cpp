#include "server/Csv.h"

#include <chrono>
#include <ctime>

namespace vx::server {

const char kCsvHeader[] =
    "id,received_utc,client,serial,executor,fwver,state,imei,flagcheck,flagresult\r\n";

std::string CsvField(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string CsvTextField(std::string_view value) {
  if (!value.empty() &&
      std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    return CsvField("'" + std::string(value));
  }
  return CsvField(value);
}

void AppendCsvRow(std::string& out, const StoredRecord& r) {
  out += std::to_string(r.id);
  for (const std::string* field :
       {&r.received, &r.client, &r.record.serial, &r.record.executor, &r.record.firmware}) {
    out += ',';
    out += CsvTextField(*field);
  }
  out += r.record.state == 0 ? ",0" : ",1";
  for (const auto* field : {&r.record.imei, &r.record.flagCheck, &r.record.flagResult}) {
    out += ',';
    if (*field) out += CsvTextField(**field);
  }
  out += "\r\n";
}

namespace {

// The number in text[at, at + n), digits only; -1 otherwise.
int Digits(const std::string& text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool ExportBound(const std::string& text, bool end, std::string& utc) {
  utc.clear();
  if (text.empty()) return true;
  // YYYY-MM-DD[(T| )HH:MM[:SS]]
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
  std::tm tm{};
  tm.tm_year = Digits(text, 0, 4);
  tm.tm_mon = Digits(text, 5, 2);
  tm.tm_mday = Digits(text, 8, 2);
  if (text[4] != '-' || text[7] != '-') return false;
  const bool dateOnly = text.size() == 10;
  if (!dateOnly) {
    if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':') return false;
    tm.tm_hour = Digits(text, 11, 2);
    tm.tm_min = Digits(text, 14, 2);
    if (text.size() == 19) {
      if (text[16] != ':') return false;
      tm.tm_sec = Digits(text, 17, 2);
    }
  }
  if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 59) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  if (dateOnly && end) ++tm.tm_mday;  // through the end of that day
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  utc = UtcText(std::chrono::system_clock::from_time_t(t));
  return true;
}

}  // namespace vx::server
