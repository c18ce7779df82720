// GET /export.csv over HTTP on both back-ends: the file Python's csv module reads back equals the
// database's records of the range, field for field.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "TestDatabase.h"
#include "server/Csv.h"
#include "server/RegServer.h"
#include "server/Store.h"

using namespace vx::server;
using vx::test::Backend;
using vx::test::TestDatabase;

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The rows python3 read from `file`, each field as hex, or the reason it could not.
std::vector<std::vector<std::string>> ReadWithPython(const std::string& file, std::string& error) {
  const std::string command = std::string("python3 ") + VX_CSV_READER + " '" + file + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (!p || pclose(p) != 0) {
    error = "python3 failed: " + out.substr(0, 500);
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == ' ') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    rows.push_back(fields);
  }
  return rows;
}

// A text as the export writes it: one a spreadsheet would take for a formula behind an
// apostrophe.
std::string AsText(const std::string& s) {
  const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' ||
                                      s[0] == '\t' || s[0] == '\r');
  return Hex(formula ? "'" + s : s);
}

std::vector<std::string> Expected(const StoredRecord& r) {
  return {Hex(std::to_string(r.id)),
          Hex(r.received),
          AsText(r.client),
          AsText(r.record.serial),
          AsText(r.record.executor),
          AsText(r.record.firmware),
          Hex(std::to_string(r.record.state)),
          AsText(r.record.imei.value_or("")),
          AsText(r.record.flagCheck.value_or("")),
          AsText(r.record.flagResult.value_or(""))};
}

struct ExportTest : ::testing::TestWithParam<Backend> {
  TestDatabase db;
  std::unique_ptr<RegServer> server;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Create(GetParam(), error)) << error;
    ServerOptions options;
    options.port = 0;
    options.database = db.Location();
    options.logRequests = false;
    server = std::make_unique<RegServer>(options);
    ASSERT_TRUE(server->Start(error)) << error;
  }
  void TearDown() override { server.reset(); }
};

TEST_P(ExportTest, TheCsvReadBackByPythonEqualsTheDatabase) {
  // Values that need quoting, and more rows than one batch, with equal times across batches.
  const std::string texts[] = {"Оператор 1",
                               "comma, inside",
                               "quote \" inside",
                               "line\nbreak",
                               "cr\r\nlf",
                               "  spaces  ",
                               "",
                               "tab\tand ; semicolon",
                               "ёЁ№",
                               "=HYPERLINK(\"http://x\",\"click\")",
                               "=cmd|' /C calc'!A0",
                               "+1",
                               "-8",
                               "@SUM(A1)",
                               "\ttab first",
                               "\rcr first"};
  std::vector<StoredRecord> rows;
  for (int i = 0; i < 4500; ++i) {
    StoredRecord s;
    char at[40];  // room for any int the format could get, as the compiler checks
    // 2024-05-01 … 2024-05-31, a few hundred records at the same millisecond.
    std::snprintf(at, sizeof at, "2024-05-%02d 10:%02d:00.%03d", 1 + i / 150, (i / 300) % 60,
                  i % 7 == 0 ? 0 : i % 1000);
    s.received = at;
    s.client = i % 3 ? "10.0.0." + std::to_string(i % 9) : "::1";
    s.record.serial = i % 11 == 5 ? "-" + std::to_string(i) : std::to_string(100000 + i / 2);
    s.record.executor = texts[i % std::size(texts)];
    s.record.firmware = i % 2 ? texts[(i + 4) % std::size(texts)] : "";
    s.record.state = i % 2;
    if (i % 2) s.record.imei = " ", s.record.flagCheck = s.record.flagResult = "20000000";
    rows.push_back(s);
  }
  std::string error;
  ASSERT_TRUE(server->Database()->Load(rows, error)) << error;

  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    std::string query;
    std::string from, to;  // the range in the database's UTC times
  };
  const Case cases[] = {
      {"", "", ""},
      {"?from=2024-05-03&to=2024-05-20", "2024-05-03 00:00:00.000", "2024-05-21 00:00:00.000"},
      {"?from=2024-05-10T10:05&to=2024-05-10T10:10", "2024-05-10 10:05:00.000",
       "2024-05-10 10:10:00.000"},
  };
  const std::vector<StoredRecord> all = server->Database()->Records(error);
  ASSERT_EQ(all.size(), rows.size()) << error;
  httplib::Client client("127.0.0.1", server->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = client.Get(("/export.csv" + c.query).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8; header=present");
    EXPECT_EQ(res->body.rfind(kCsvHeader, 0), 0u);
    const std::string file = (db.Dir() / "export.csv").string();
    std::ofstream(file, std::ios::binary) << res->body;
    const auto read = ReadWithPython(file, error);
    ASSERT_FALSE(read.empty()) << error;
    EXPECT_EQ(read[0][1], Hex("received_utc"));
    // In received order; Records() comes by id, which breaks the ties.
    std::vector<StoredRecord> inRange;
    for (const StoredRecord& r : all) {
      if ((c.from.empty() || r.received >= c.from) && (c.to.empty() || r.received < c.to)) {
        inRange.push_back(r);
      }
    }
    std::stable_sort(inRange.begin(), inRange.end(),
                     [](const auto& a, const auto& b) { return a.received < b.received; });
    std::vector<std::vector<std::string>> expected;
    for (const StoredRecord& r : inRange) expected.push_back(Expected(r));
    ASSERT_EQ(read.size() - 1, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(read[i + 1], expected[i]) << "row " << i;
    }
  }
  unsetenv("TZ");
  tzset();
  auto bad = client.Get("/export.csv?from=yesterday");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body.rfind("ОШИБКА: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         vx::test::BackendName);

}  // namespace
