// The registration database through its interface, the same tests against SQLite and against
// PostgreSQL: values stored literally, the devices, a station's retry, the page's figures, the
// search and the export's batches; then what only one back-end has.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "TcpRelay.h"
#include "TestDatabase.h"
#include "server/SqliteStore.h"
#include "server/Store.h"

using namespace vx::server;
using namespace std::chrono;
using vx::test::Backend;
using vx::test::TestDatabase;

namespace {

RegistrationRecord Record(std::string serial, int state, std::string executor = "Ivan",
                          std::string firmware = "") {
  RegistrationRecord r;
  r.serial = std::move(serial);
  r.state = state;
  r.executor = std::move(executor);
  r.firmware = std::move(firmware);
  if (state == 1) r.imei = r.flagCheck = r.flagResult = std::string("1");
  return r;
}

StoredRecord At(const std::string& received, RegistrationRecord r, std::string client = "st1") {
  StoredRecord s;
  s.received = received;
  s.client = std::move(client);
  s.record = std::move(r);
  return s;
}

struct StoreTest : ::testing::TestWithParam<Backend> {
  TestDatabase db;
  system_clock::time_point now = sys_days{2024y / 5 / 31} + 10h;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Create(GetParam(), error)) << error;
  }
  StoreOptions Options() {
    StoreOptions o;
    o.database = db.Location();
    o.fullSync = false;
    o.now = [this] { return now; };
    return o;
  }
  std::unique_ptr<Store> Open(const StoreOptions& o) {
    std::string error;
    auto store = Store::Open(o, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::unique_ptr<Store> Open() { return Open(Options()); }
  static std::vector<StoredRecord> Rows(Store& store) {
    std::string error;
    auto rows = store.Records(error);
    EXPECT_EQ(error, "");
    return rows;
  }
};

TEST_P(StoreTest, SqlLookingValuesAreStoredLiterallyAndSurviveAReopen) {
  std::string error;
  const std::string nasty = "Robert'); DROP TABLE records;-- \"x\" ?1 $1 %s \\ \t";
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Add(Record("1", 0, nasty, "ZARO-2.09' OR '1'='1"), "127.0.0.1", error))
        << error;
    ASSERT_TRUE(store->Add(Record("1", 1, "Оператор 1"), "::1", error)) << error;
  }
  auto store = Open();
  ASSERT_TRUE(store);
  const std::vector<StoredRecord> rows = Rows(*store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record.executor, nasty);
  EXPECT_EQ(rows[0].record.firmware, "ZARO-2.09' OR '1'='1");
  EXPECT_EQ(rows[0].client, "127.0.0.1");
  EXPECT_FALSE(rows[0].record.imei);
  EXPECT_EQ(rows[0].received, "2024-05-31 10:00:00.000");
  EXPECT_EQ(rows[1].record.executor, "Оператор 1");
  EXPECT_EQ(rows[1].record.imei, "1");
  EXPECT_EQ(rows[1].client, "::1");
  EXPECT_LT(rows[0].id, rows[1].id);
}

TEST_P(StoreTest, DevicesShowTheLatestCheckOfEachSerial) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Record("10", 0, "Anna"), "a", error));
  ASSERT_TRUE(store->Add(Record("10", 1, "Anna", "ZARO-2.08"), "a", error));
  ASSERT_TRUE(store->Add(Record("20", 0, "Boris"), "b", error));
  ASSERT_TRUE(store->Add(Record("30", 1, "Vera", "ZARO-2.09"), "a", error));
  now += 1s;
  ASSERT_TRUE(store->Add(Record("30", 0, "Gleb"), "c", error));  // checked again, not finished
  const std::vector<DeviceRow> devices = store->Devices(10, error);
  ASSERT_EQ(devices.size(), 3u) << error;
  EXPECT_EQ(devices[0].serial, "30");  // newest first
  EXPECT_EQ(devices[0].executor, "Gleb");
  EXPECT_EQ(devices[0].client, "c");
  EXPECT_EQ(devices[0].firmware, "ZARO-2.09");  // the start record's empty firmware keeps it
  EXPECT_FALSE(devices[0].passed);
  EXPECT_EQ(devices[0].started, "2024-05-31 10:00:01.000");
  EXPECT_EQ(devices[0].finished, "2024-05-31 10:00:00.000");
  EXPECT_EQ(devices[1].serial, "20");
  EXPECT_FALSE(devices[1].passed);
  EXPECT_TRUE(devices[1].finished.empty());
  EXPECT_EQ(devices[2].serial, "10");
  EXPECT_TRUE(devices[2].passed);
  EXPECT_EQ(devices[2].firmware, "ZARO-2.08");
  EXPECT_EQ(store->DeviceCount(), 3);
  EXPECT_EQ(store->Devices(2, error).size(), 2u);
}

// The station sends a record again only after a failure it saw. When the first attempt was
// committed but its answer came too late (or never), the second must not make a second row;
// an identical record after an answer that went out in time is a new check and is stored, and
// so is any record that differs from the first in one value.
TEST_P(StoreTest, AStationsRetryOfARecordAnsweredTooLateStoresOneRow) {
  using Change = void (*)(RegistrationRecord&, std::string & client);
  struct Case {
    const char* name;
    seconds firstWaited;  // from its request to its storing
    Change change;
    seconds after;
    Added expected;
  };
  const Change same = [](RegistrationRecord&, std::string&) {};
  const Case cases[] = {
      {"retry after a late answer", 40s, same, 31s, Added::Repeat},
      {"retry after an answer 11 s late", 11s, same, 31s, Added::Repeat},
      {"retry just inside the window", 40s, same, 119s, Added::Repeat},
      {"same record after an answer in time", 0s, same, 5s, Added::Stored},
      {"same record after an answer 9 s late", 9s, same, 5s, Added::Stored},
      {"after the window", 40s, same, 121s, Added::Stored},
      {"another station", 40s, [](RegistrationRecord&, std::string& c) { c = "st2"; }, 5s,
       Added::Stored},
      {"the other state", 40s, [](RegistrationRecord& r, std::string&) { r.state = 0; }, 5s,
       Added::Stored},
      {"another executor", 40s,
       [](RegistrationRecord& r, std::string&) { r.executor = "Оператор 2"; }, 5s, Added::Stored},
      {"another firmware", 40s,
       [](RegistrationRecord& r, std::string&) { r.firmware = "ZARO-2.10"; }, 5s, Added::Stored},
      {"another IMEI", 40s, [](RegistrationRecord& r, std::string&) { r.imei = "2"; }, 5s,
       Added::Stored},
      {"no IMEI", 40s, [](RegistrationRecord& r, std::string&) { r.imei.reset(); }, 5s,
       Added::Stored},
      {"another FLAGCHECK", 40s, [](RegistrationRecord& r, std::string&) { r.flagCheck = "2"; }, 5s,
       Added::Stored},
      {"another FLAGRESULT", 40s, [](RegistrationRecord& r, std::string&) { r.flagResult = "2"; },
       5s, Added::Stored},
  };
  auto store = Open();
  ASSERT_TRUE(store);
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A serial of its own for each case.
    RegistrationRecord first;
    first.serial = std::to_string(77 + (&c - cases));
    first.state = 1;
    first.executor = "Оператор 1";
    first.firmware = "ZARO-2.09";
    first.imei = " ";
    first.flagCheck = first.flagResult = std::string("00000000000000000000000020000000");
    std::string error;
    ASSERT_EQ(store->Add(first, "st1", steady_clock::now() - c.firstWaited, error), Added::Stored)
        << error;
    RegistrationRecord second = first;
    std::string client = "st1";
    c.change(second, client);
    now += c.after;
    EXPECT_EQ(store->Add(second, client, steady_clock::now(), error), c.expected) << error;
    rows += c.expected == Added::Repeat ? 1 : 2;
    EXPECT_EQ(Rows(*store).size(), rows);
  }
}

// Whether a record was answered in time is kept with it: after a restart (the server stopped,
// or was killed) an identical record is a retry only of one that may have been answered late.
// A station's start records of one device are all alike, so a device checked again within two
// minutes of a restart is the common case.
TEST_P(StoreTest, ARestartForgetsNoRecordsAnswerTime) {
  std::string error;
  const RegistrationRecord start = Record("5", 0, "Anna");
  const RegistrationRecord end = Record("5", 1, "Anna", "ZARO-2.09");
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Stored) << error;
    now += 1s;
    ASSERT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Stored) << error;
    now += 1s;
    ASSERT_EQ(store->Add(end, "st1", steady_clock::now() - 40s, error), Added::Stored) << error;
  }
  now += 20s;
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // Both start records were answered in time: the device is checked again.
    EXPECT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Stored) << error;
    // The end record's answer came too late: this is the station's second attempt.
    EXPECT_EQ(store->Add(end, "st1", steady_clock::now(), error), Added::Repeat) << error;
    EXPECT_EQ(Rows(*store).size(), 4u);
  }
  now += 1s;
  auto store = Open();
  ASSERT_TRUE(store);
  // The second attempt's OK went out in time, so the station has it: a new check now.
  EXPECT_EQ(store->Add(end, "st1", steady_clock::now(), error), Added::Stored) << error;
  EXPECT_EQ(Rows(*store).size(), 5u);
}

// Records loaded (or stored by a server that did not keep the answer's time) count as answered
// in time: a second row is better than a record lost.
TEST_P(StoreTest, ALoadedRecordIsNoReasonToDropAnIdenticalOne) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  const RegistrationRecord start = Record("6", 0, "Anna");
  ASSERT_TRUE(store->Load({At("2024-05-31 09:59:50.000", start)}, error)) << error;
  EXPECT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Stored) << error;
  EXPECT_EQ(Rows(*store).size(), 2u);
}

TEST_P(StoreTest, TheOverviewCountsEachPeriodAndOperatorAndListsOpenChecks) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Load(
      {
          At("2024-05-29 10:00:00.000", Record("6", 0, "Gleb")),  // never passed, long ago
          At("2024-05-30 23:59:59.999", Record("1", 0, "Anna")),  // the day before
          At("2024-05-31 00:00:00.000", Record("1", 1, "Anna")),  // first hour, first moment
          At("2024-05-31 00:59:59.999", Record("2", 0, "Boris")),
          At("2024-05-31 01:00:00.000", Record("3", 0, "Anna")),  // second hour
          At("2024-05-31 01:30:00.000", Record("3", 1, "Anna")),
          At("2024-05-31 01:40:00.000", Record("4", 0, "<b>Vera</b>")),
          At("2024-05-31 02:00:00.000", Record("5", 0, "Anna")),  // after the last bound
      },
      error))
      << error;
  OverviewQuery q;
  q.hourBounds = {"2024-05-31 00:00:00.000", "2024-05-31 01:00:00.000", "2024-05-31 02:00:00.000"};
  q.dayBounds = {"2024-05-30 00:00:00.000", "2024-05-31 00:00:00.000", "2024-06-01 00:00:00.000"};
  q.since = "2024-05-31 00:00:00.000";
  q.openLimit = 2;
  Overview o;
  ASSERT_TRUE(store->ReadOverview(q, o, error)) << error;
  ASSERT_EQ(o.hours.size(), 2u);
  EXPECT_EQ(o.hours[0].started, 1);
  EXPECT_EQ(o.hours[0].passed, 1);
  EXPECT_EQ(o.hours[1].started, 2);
  EXPECT_EQ(o.hours[1].passed, 1);
  ASSERT_EQ(o.days.size(), 2u);
  EXPECT_EQ(o.days[0].started, 1);  // 1; 6 is before the first day
  EXPECT_EQ(o.days[0].passed, 0);
  EXPECT_EQ(o.days[1].started, 4);
  EXPECT_EQ(o.days[1].passed, 2);
  ASSERT_EQ(o.operators.size(), 3u);
  std::map<std::string, Counts> byName;
  for (const auto& op : o.operators) byName[op.executor] = op.counts;
  EXPECT_EQ(byName["Anna"].started, 2);  // the start at 23:59:59.999 is before the period
  EXPECT_EQ(byName["Anna"].passed, 2);
  EXPECT_EQ(byName["Boris"].started, 1);
  EXPECT_EQ(byName["<b>Vera</b>"].started, 1);
  // Open since the 31st: 2 (00:59), 4 (01:40), 5 (02:00); newest start first, at most the limit.
  EXPECT_EQ(o.openCount, 3);
  ASSERT_EQ(o.open.size(), 2u);
  EXPECT_EQ(o.open[0].serial, "5");
  EXPECT_EQ(o.open[0].started, "2024-05-31 02:00:00.000");
  EXPECT_EQ(o.open[1].serial, "4");
  ASSERT_EQ(o.latest.size(), 6u);
  EXPECT_EQ(o.latest[0].serial, "5");
  EXPECT_TRUE(o.latest[2].passed);  // 3
}

TEST_P(StoreTest, SearchFindsSerialsByTheirBeginningAndTheHistoryOfAnExactOne) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  std::vector<StoredRecord> rows;
  for (const char* serial : {"12", "123", "1234", "13", "2", "1%5", "1_5", "1\\5", "1x5"}) {
    rows.push_back(At("2024-05-31 08:00:00.000", Record(serial, 0)));
  }
  rows.push_back(At("2024-05-31 09:00:00.000", Record("123", 1, "Anna", "ZARO-2.09")));
  ASSERT_TRUE(store->Load(rows, error)) << error;

  auto serials = [](const SearchResult& r) {
    std::vector<std::string> s;
    for (const DeviceRow& d : r.devices) s.push_back(d.serial);
    return s;
  };
  SearchResult found;
  ASSERT_TRUE(store->Search("12", 10, found, error)) << error;
  EXPECT_EQ(serials(found), (std::vector<std::string>{"12", "123", "1234"}));
  EXPECT_FALSE(found.more);
  EXPECT_EQ(found.history.size(), 1u);

  found = {};
  ASSERT_TRUE(store->Search("123", 1, found, error)) << error;
  EXPECT_EQ(serials(found), (std::vector<std::string>{"123"}));
  EXPECT_TRUE(found.more);
  ASSERT_EQ(found.history.size(), 2u);
  EXPECT_EQ(found.history[0].record.state, 1);  // newest first
  EXPECT_EQ(found.history[0].record.firmware, "ZARO-2.09");

  // Characters a pattern would read as wildcards are plain characters of a serial.
  for (const char* literal : {"1%", "1_", "1\\"}) {
    found = {};
    ASSERT_TRUE(store->Search(literal, 10, found, error)) << error;
    ASSERT_EQ(found.devices.size(), 1u) << literal;
    EXPECT_EQ(found.devices[0].serial.substr(0, 2), literal);
  }
  found = {};
  ASSERT_TRUE(store->Search("9", 10, found, error)) << error;
  EXPECT_TRUE(found.devices.empty());
  EXPECT_TRUE(found.history.empty());
}

// Batches walk the range by received time and id, also across rows with the same time.
TEST_P(StoreTest, ExportBatchesGiveEveryRecordOfTheRangeOnce) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  std::vector<StoredRecord> rows;
  for (int i = 0; i < 23; ++i) {
    const std::string second = i < 10 ? "00" : i < 17 ? "01" : "02";  // ties across batches
    rows.push_back(At("2024-05-31 12:00:" + second + ".000", Record(std::to_string(i), i % 2)));
  }
  rows.push_back(At("2024-05-31 11:59:59.999", Record("before", 0)));
  rows.push_back(At("2024-05-31 12:00:03.000", Record("at the end", 0)));
  ASSERT_TRUE(store->Load(rows, error)) << error;

  ExportCursor cursor;
  cursor.from = "2024-05-31 12:00:00.000";
  cursor.to = "2024-05-31 12:00:03.000";
  std::vector<StoredRecord> out;
  for (int batch = 0; batch < 20; ++batch) {
    const size_t before = out.size();
    ASSERT_TRUE(store->ExportBatch(cursor, 4, out, error)) << error;
    if (out.size() - before < 4) break;
  }
  ASSERT_EQ(out.size(), 23u);
  for (int i = 0; i < 23; ++i)
    EXPECT_EQ(out[static_cast<size_t>(i)].record.serial, std::to_string(i));

  ExportCursor all;  // no bounds
  out.clear();
  ASSERT_TRUE(store->ExportBatch(all, 100, out, error)) << error;
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out.front().record.serial, "before");
  EXPECT_EQ(out.back().record.serial, "at the end");
}

TEST_P(StoreTest, AnUnusableDatabaseIsReported) {
  std::string error;
  StoreOptions o = Options();
  o.database = GetParam() == Backend::Sqlite
                   ? (db.Dir() / "missing" / "reg.sqlite").string()
                   : db.Location().substr(0, db.Location().find('?')) + "_missing" +
                         db.Location().substr(db.Location().find('?'));
  EXPECT_FALSE(Store::Open(o, error));
  EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         vx::test::BackendName);

// What only one back-end has.

struct SqliteStoreTest : StoreTest {};

TEST_P(SqliteStoreTest, TheDatabaseRunsInWalMode) {
  auto store = Open();
  ASSERT_TRUE(store);
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.Location().c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(c);
}

// A database of the first server (its records alone) opens with its records, and its devices
// are worked out from them.
TEST_P(SqliteStoreTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDate) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.Location().c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c,
                         "CREATE TABLE records (id INTEGER PRIMARY KEY, received TEXT NOT NULL "
                         "DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')), client TEXT NOT NULL,"
                         " serial TEXT NOT NULL, executor TEXT NOT NULL, fwver TEXT NOT NULL,"
                         " state INTEGER NOT NULL CHECK (state IN (0, 1)), imei TEXT,"
                         " flagcheck TEXT, flagresult TEXT);"
                         "CREATE INDEX records_serial ON records (serial, id);"
                         "PRAGMA user_version = 1;"
                         "INSERT INTO records (received, client, serial, executor, fwver, state)"
                         " VALUES ('2024-01-01 08:00:00.000', 'a', '7', 'Anna', '', 0),"
                         " ('2024-01-01 08:05:00.000', 'a', '7', 'Anna', 'ZARO-2.09', 1),"
                         " ('2024-01-01 09:00:00.000', 'b', '8', 'Boris', '', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Rows(*store).size(), 3u);
  std::string error;
  const auto devices = store->Devices(10, error);
  ASSERT_EQ(devices.size(), 2u) << error;
  EXPECT_EQ(devices[0].serial, "8");
  EXPECT_FALSE(devices[0].passed);
  EXPECT_EQ(devices[1].serial, "7");
  EXPECT_TRUE(devices[1].passed);
  EXPECT_EQ(devices[1].firmware, "ZARO-2.09");
  EXPECT_EQ(devices[1].started, "2024-01-01 08:00:00.000");
  // New records go on from there.
  ASSERT_TRUE(store->Add(Record("8", 1, "Boris", "ZARO-2.09"), "b", error)) << error;
  EXPECT_TRUE(store->Devices(10, error)[0].passed);
}

// The retry check looks a record's predecessors up by its serial, whatever the file's
// statistics say: through the index on state and time it went through every record of the
// state in the last two minutes, tens of thousands under a long backlog.
TEST_P(SqliteStoreTest, TheRetryCheckLooksRecordsUpByTheirSerial) {
  auto store = Open();
  ASSERT_TRUE(store);
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.Location().c_str(), &c), SQLITE_OK);
  // Statistics that make the state's index look the better one.
  ASSERT_EQ(sqlite3_exec(c,
                         "ANALYZE; DELETE FROM sqlite_stat1 WHERE tbl = 'records';"
                         "INSERT INTO sqlite_stat1 VALUES ('records', 'records_state_received',"
                         " '1000000 1 1');"
                         "INSERT INTO sqlite_stat1 VALUES ('records', 'records_serial',"
                         " '1000000 1000000 1');"
                         "INSERT INTO sqlite_stat1 VALUES ('records', 'records_retry',"
                         " '1000000 1000000 1000000 1000000 1000000');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(c);
  sqlite3_close(c);
  ASSERT_EQ(sqlite3_open(db.Location().c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(
          c, (std::string("EXPLAIN QUERY PLAN ") + vx::server::SqliteStore::RetryLookup()).c_str(),
          -1, &st, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(c);
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) {
    plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    plan += "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  EXPECT_NE(plan.find("SEARCH records USING INDEX records_retry (serial=? AND client=? AND "
                      "state=? AND received>?)"),
            std::string::npos)
      << plan;
}

TEST_P(SqliteStoreTest, ADatabaseOfANewerServerIsRefused) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.Location().c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(c);
  std::string error;
  EXPECT_FALSE(Store::Open(Options(), error));
  EXPECT_NE(error.find("schema 9"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteStoreTest, ::testing::Values(Backend::Sqlite),
                         vx::test::BackendName);

struct PostgresStoreTest : StoreTest {
  // One statement on the test's database, outside the store.
  bool Sql(const std::string& sql) {
    std::string error;
    const bool ok = vx::test::PostgresTestServer::Admin(db.Location(), sql, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
};

// PostgreSQL's text cannot hold NUL: it is kept as the sign for it rather than cut off there.
TEST_P(PostgresStoreTest, ANulInAValueIsStoredAsItsSign) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Record("1", 0, std::string("An\0na", 5)), "a", error)) << error;
  const auto rows = Rows(*store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record.executor, "An\xe2\x90\x80na");
}

// The database server ends every connection (a restart, an administrator): the next record
// and the next page get new ones.
TEST_P(PostgresStoreTest, ConnectionsTheServerEndedAreReplaced) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Record("1", 0), "a", error)) << error;
  ASSERT_EQ(store->DeviceCount(), 1);
  // Only this test's database: the other tests' connections to the same server stay. The
  // store holds at least one connection there, or nothing would be ended.
  const std::string ours =
      "FROM pg_stat_activity WHERE application_name = 'vxorial-regserver' "
      "AND datname = current_database() AND pid <> pg_backend_pid()";
  ASSERT_TRUE(Sql("DO $$ BEGIN IF (SELECT count(*) " + ours +
                  ") = 0 THEN RAISE EXCEPTION 'the store holds no connection'; END IF; END $$"));
  ASSERT_TRUE(Sql("SELECT pg_terminate_backend(pid) " + ours));
  EXPECT_TRUE(store->Add(Record("2", 0), "a", error)) << error;
  EXPECT_EQ(store->DeviceCount(), 2);
}

// The connections to the database hang: a firewall forgot them overnight, or the database's
// host stopped answering on them, while new connections get through. A record on a hung
// connection gives it up within its deadline; the connections are dropped and new ones take
// the records and the pages at once.
TEST_P(PostgresStoreTest, ConnectionsThatHangAreGivenUpAndReplaced) {
  vx::test::TcpRelay relay(vx::test::TcpRelay::SocketOf(db.Location()));
  ASSERT_GT(relay.Port(), 0);
  StoreOptions o = Options();
  o.database = vx::test::TcpRelay::RelayedUri(db.Location(), relay.Port());
  auto store = Open(o);
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Record("1", 0), "a", error)) << error;
  ASSERT_EQ(store->DeviceCount(), 1);  // a reading connection, too
  const int before = relay.Accepted();
  relay.FreezeOpen();

  const auto t0 = steady_clock::now();
  EXPECT_EQ(store->Add(Record("2", 0), "a", steady_clock::now(), error), Added::Stored) << error;
  EXPECT_EQ(store->DeviceCount(), 2);
  SearchResult found;
  EXPECT_TRUE(store->Search("2", 10, found, error)) << error;
  EXPECT_EQ(found.devices.size(), 1u);
  // On new connections, and well within a station's patience.
  EXPECT_GT(relay.Accepted(), before);
  EXPECT_LT(steady_clock::now() - t0, 20s);
  EXPECT_EQ(Rows(*store).size(), 2u);
}

// The connection is lost while the database commits a record: the station is told of a
// failure and sends the record again. Whether the first attempt was committed cannot be known
// here; it was, and the second attempt must not store it twice.
TEST_P(PostgresStoreTest, ARecordWhoseCommitWentUnansweredIsNotStoredTwice) {
  vx::test::TcpRelay relay(vx::test::TcpRelay::SocketOf(db.Location()));
  ASSERT_GT(relay.Port(), 0);
  StoreOptions o = Options();
  o.database = vx::test::TcpRelay::RelayedUri(db.Location(), relay.Port());
  o.writeTimeout = 1s;
  auto store = Open(o);
  ASSERT_TRUE(store);
  const RegistrationRecord start = Record("3", 0, "Anna");
  std::string error;
  relay.FreezeAnswersAfter("COMMIT");
  EXPECT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Failed);
  ASSERT_EQ(Rows(*store).size(), 1u);  // committed all the same
  now += 31s;
  EXPECT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Repeat) << error;
  EXPECT_EQ(Rows(*store).size(), 1u);
  // Its OK reached the station: the next one is a new check.
  now += 1s;
  EXPECT_EQ(store->Add(start, "st1", steady_clock::now(), error), Added::Stored) << error;
}

// A database of the first schema (no answer times kept) is brought up to date, and its
// records count as answered in time.
TEST_P(PostgresStoreTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDate) {
  std::string error;
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Add(Record("1", 0), "a", error)) << error;
  }
  ASSERT_TRUE(
      Sql("DROP INDEX records_retry; ALTER TABLE records DROP COLUMN in_time;"
          "UPDATE vxorial_schema SET version = 1"));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Add(Record("1", 0), "a", steady_clock::now(), error), Added::Stored) << error;
  EXPECT_EQ(Rows(*store).size(), 2u);
  EXPECT_TRUE(
      Sql("DO $$ BEGIN IF (SELECT max(version) FROM vxorial_schema) <> 2 THEN"
          " RAISE EXCEPTION 'not brought up to date'; END IF; END $$"));
}

TEST_P(PostgresStoreTest, ADatabaseOfANewerServerIsRefused) {
  { ASSERT_TRUE(Open()); }
  ASSERT_TRUE(Sql("UPDATE vxorial_schema SET version = 9"));
  std::string error;
  EXPECT_FALSE(Store::Open(Options(), error));
  EXPECT_NE(error.find("schema 9"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresStoreTest, ::testing::Values(Backend::Postgres),
                         vx::test::BackendName);

}  // namespace
