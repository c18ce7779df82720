// The page, its charts and periods, and the CSV rows, without a database or HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "server/Chart.h"
#include "server/Csv.h"
#include "server/Page.h"

using namespace vx::server;

namespace {

// Runs the test's body in a time zone (a POSIX rule, so no zone files are needed).
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

std::time_t Utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

// A value for field `k` that carries every HTML special character and control characters.
std::string Hostile(int k) {
  return "<i" + std::to_string(k) + ">\x1b[2J&'\"\t\n";
}

TEST(PageTest, EveryValueIsEscapedAndItsControlCharactersShown) {
  TimeZone zone("UTC0");
  PageData data;
  data.periods = PeriodsAt(Utc(2024, 5, 31, 14, 5));
  int k = 0;
  auto device = [&k] {
    DeviceRow d;
    d.serial = Hostile(k++);
    d.executor = Hostile(k++);
    d.firmware = Hostile(k++);
    d.started = Hostile(k++);  // not a time: shown as it is
    d.finished = Hostile(k++);
    d.client = Hostile(k++);
    return d;
  };
  Overview& o = data.overview;
  o.hours.assign(data.periods.hourLabels.size(), Counts{3, 2});
  o.days.assign(data.periods.dayLabels.size(), Counts{30, 20});
  o.operators.push_back({Hostile(k++), {5, 4}});
  // The list of open checks shows the serial, the start, the executor and the station.
  DeviceRow open;
  open.serial = Hostile(k++);
  open.started = Hostile(k++);
  open.executor = Hostile(k++);
  open.client = Hostile(k++);
  o.open.push_back(open);
  o.latest.push_back(device());
  o.openCount = 1;
  data.search = Hostile(k++);
  data.found.devices.push_back(device());
  StoredRecord r;
  r.received = Hostile(k++);
  r.client = Hostile(k++);
  r.record.executor = Hostile(k++);
  r.record.firmware = Hostile(k++);
  r.record.imei = Hostile(k++);
  r.record.flagCheck = Hostile(k++);
  r.record.flagResult = Hostile(k++);
  data.found.history.push_back(r);

  const std::string page = OverviewPage(data);
  for (int i = 0; i < k; ++i) {
    const std::string tag = "<i" + std::to_string(i) + ">";
    EXPECT_EQ(page.find(tag), std::string::npos) << tag;
    // Escaped, with ESC, tab and line feed as their signs ␛ ␉ ␊.
    EXPECT_NE(page.find("&lt;i" + std::to_string(i) +
                        "&gt;\xe2\x90\x9b[2J&amp;&#39;&quot;\xe2\x90\x89\xe2\x90\x8a"),
              std::string::npos)
        << tag;
  }
  for (char c : page) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << static_cast<int>(c);
  }
  // The serial's link carries it percent-encoded.
  EXPECT_NE(page.find("href=\"/?serial=%3Ci1%3E%1B%5B2J%26%27%22%09%0A#found\""),
            std::string::npos);
}

TEST(PageTest, ThePageShowsTheFiguresAndTheLists) {
  TimeZone zone("UTC0");
  PageData data;
  data.periods = PeriodsAt(Utc(2024, 5, 31, 14, 5));
  Overview& o = data.overview;
  o.hours.assign(24, Counts{});
  o.hours[9] = {12, 10};
  o.days.assign(30, Counts{});
  o.days[29] = {12, 10};
  o.days[0] = {40, 35};
  o.operators = {{"Анна", {8, 8}}, {"Борис", {4, 2}}};
  DeviceRow open;
  open.serial = "1205";
  open.started = "2024-05-31 09:15:00.000";
  open.executor = "Борис";
  open.client = "10.0.0.7";
  o.open = {open};
  o.openCount = 3;
  const std::string page = OverviewPage(data);
  EXPECT_NE(page.find("31.05.2024 14:05"), std::string::npos);
  EXPECT_NE(page.find("<b>12</b><small>начато сегодня"), std::string::npos);
  EXPECT_NE(page.find("<b>10 <small>83 %</small></b>"), std::string::npos);  // 10 of 12
  EXPECT_NE(page.find("<b>45 <small>из 52</small></b>"), std::string::npos);
  EXPECT_NE(page.find("<title>09:00–10:00: начато 12, пройдено 10</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>02.05: начато 40, пройдено 35</title>"), std::string::npos);
  EXPECT_NE(page.find("<td>Борис</td><td class=\"n\">4</td><td class=\"n\">2</td>"),
            std::string::npos);
  EXPECT_NE(page.find("50 %"), std::string::npos);
  EXPECT_NE(page.find(">1205</a></td><td>2024-05-31 09:15:00</td>"), std::string::npos);
  EXPECT_NE(page.find("Приборов: 3, показаны последние 1"), std::string::npos);
  EXPECT_NE(page.find("value=\"2024-05-02\""), std::string::npos);  // the export's default range
  EXPECT_NE(page.find("value=\"2024-05-31\""), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(PageTest, PeriodsAreLocalHoursAndDaysAsUtcBounds) {
  struct Case {
    const char* tz;
    std::time_t now;
    size_t hours;
    const char* firstHour;  // UTC bound of today's first hour
    const char* lastBound;
    size_t current;
  };
  const Case cases[] = {
      {"UTC0", Utc(2024, 5, 31, 14, 5), 24, "2024-05-31 00:00:00.000", "2024-06-01 00:00:00.000",
       14},
      {kBerlin, Utc(2024, 1, 15, 12, 0), 24, "2024-01-14 23:00:00.000", "2024-01-15 23:00:00.000",
       13},
      // The clock goes forward at 02:00 (23 hours) and back at 03:00 (25 hours).
      {kBerlin, Utc(2024, 3, 31, 12, 0), 23, "2024-03-30 23:00:00.000", "2024-03-31 22:00:00.000",
       13},
      {kBerlin, Utc(2024, 10, 27, 12, 0), 25, "2024-10-26 22:00:00.000", "2024-10-27 23:00:00.000",
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
    TimeZone zone(c.tz);
    const PagePeriods p = PeriodsAt(c.now);
    ASSERT_EQ(p.hourLabels.size(), c.hours);
    ASSERT_EQ(p.query.hourBounds.size(), c.hours + 1);
    EXPECT_EQ(p.query.hourBounds.front(), c.firstHour);
    EXPECT_EQ(p.query.hourBounds.back(), c.lastBound);
    EXPECT_EQ(p.hourLabels.front(), "00");
    EXPECT_EQ(p.currentHour, c.current);
    ASSERT_EQ(p.dayLabels.size(), 30u);
    ASSERT_EQ(p.query.dayBounds.size(), 31u);
    EXPECT_EQ(p.query.dayBounds.back(), c.lastBound);
    EXPECT_EQ(p.query.dayBounds[29], c.firstHour);
    EXPECT_EQ(p.query.since, p.query.dayBounds.front());
  }
  TimeZone zone(kBerlin);
  const PagePeriods spring = PeriodsAt(Utc(2024, 3, 31, 12, 0));
  EXPECT_EQ(spring.hourLabels[1], "01");
  EXPECT_EQ(spring.hourLabels[2], "03");  // 02:00 never happened
  EXPECT_EQ(spring.dayLabels.front(), "02.03");
  EXPECT_EQ(spring.dayLabels.back(), "31.03");
}

TEST(ChartTest, TheScaleIsRoundAndBarsAreToIt) {
  struct Case {
    int64_t largest, top, step;
  };
  for (const Case& c :
       {Case{0, 4, 1}, Case{4, 4, 1}, Case{5, 5, 1}, Case{9, 10, 2}, Case{21, 25, 5},
        Case{399, 400, 100}, Case{401, 500, 100}, Case{1234, 1500, 500}, Case{4200, 5000, 1000}}) {
    const Scale s = ScaleFor(c.largest);
    EXPECT_EQ(s.top, c.top) << c.largest;
    EXPECT_EQ(s.step, c.step) << c.largest;
  }
  const std::string svg =
      BarChart({{"00", "00:00–01:00", {20, 10}, false}, {"", "01:00–02:00", {0, 0}, true}}, 300,
               124);  // a plot 90 high, scale 0–20 in steps of 5
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("height=\"90.0\" fill=\"#9fb8d9\""), std::string::npos);  // 20 of 20
  EXPECT_NE(svg.find("height=\"45.0\" fill=\"#2e8b57\""), std::string::npos);  // 10 of 20
  EXPECT_NE(svg.find(">20</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>01:00–02:00: начато 0, пройдено 0</title>"), std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
}

TEST(CsvTest, FieldsAreQuotedAsRfc4180Says) {
  EXPECT_EQ(CsvField("plain text"), "plain text");
  EXPECT_EQ(CsvField(""), "");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(CsvField("cr\r"), "\"cr\r\"");
  StoredRecord r;
  r.id = 7;
  r.received = "2024-05-31 10:00:00.000";
  r.client = "::1";
  r.record.serial = "123";
  r.record.executor = "Оператор, 1";
  r.record.state = 1;
  r.record.imei = " ";
  r.record.flagCheck = "20000000";
  std::string row;
  AppendCsvRow(row, r);
  EXPECT_EQ(row, "7,2024-05-31 10:00:00.000,::1,123,\"Оператор, 1\",,1, ,20000000,\r\n");
  EXPECT_EQ(std::string(kCsvHeader),
            "id,received_utc,client,serial,executor,fwver,state,imei,flagcheck,flagresult\r\n");
}

// What a spreadsheet would run as a formula goes out as text behind an apostrophe; the rest
// as it is, quoted where RFC 4180 asks.
TEST(CsvTest, TextsThatASpreadsheetWouldTakeForAFormulaGoOutAsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-8", "'-8"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"ZARO-2.09", "ZARO-2.09"},
      {"", ""},
  };
  for (const auto& [value, field] : cases) EXPECT_EQ(CsvTextField(value), field) << value;
  StoredRecord r;
  r.id = 3;
  r.received = "2024-05-31 10:00:00.000";
  r.client = "10.0.0.1";
  r.record.serial = "-8";
  r.record.executor = "=1+1";
  r.record.firmware = "@x";
  r.record.state = 1;
  r.record.imei = "+7";
  r.record.flagCheck = r.record.flagResult = "20000000";
  std::string row;
  AppendCsvRow(row, r);
  EXPECT_EQ(row, "3,2024-05-31 10:00:00.000,10.0.0.1,'-8,'=1+1,'@x,1,'+7,20000000,20000000\r\n");
}

TEST(CsvTest, ExportBoundsAreLocalTimes) {
  struct Case {
    const char* text;
    bool end;
    bool ok;
    const char* utc;
  };
  const Case cases[] = {
      {"", false, true, ""},
      {"2024-05-31", false, true, "2024-05-30 22:00:00.000"},
      {"2024-05-31", true, true, "2024-05-31 22:00:00.000"},  // through the end of the day
      {"2024-05-31T08:30", true, true, "2024-05-31 06:30:00.000"},
      {"2024-05-31 08:30:15", false, true, "2024-05-31 06:30:15.000"},
      {"2024-01-31", false, true, "2024-01-30 23:00:00.000"},
      {"2024-5-31", false, false, ""},
      {"2024-05-31x", false, false, ""},
      {"2024-13-01", false, false, ""},
      {"2024-05-31T24:00", false, false, ""},
      {"2024-05-31T08:3", false, false, ""},
      {"'; DROP", false, false, ""},
  };
  TimeZone zone(kBerlin);
  for (const Case& c : cases) {
    std::string utc = "x";
    EXPECT_EQ(ExportBound(c.text, c.end, utc), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(utc, c.utc) << c.text;
    }
  }
}

}  // namespace
