// Records and pages at once, on both back-ends: pages reading a large table in parallel do not
// hold up records, and a database locked by someone else answers every waiting record within
// the write time-out (not one after another), so the station hears back before its 30 s.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "TestDatabase.h"
#include "server/Store.h"

using namespace vx::server;
using namespace std::chrono;
using vx::test::Backend;
using vx::test::TestDatabase;

namespace {

RegistrationRecord Record(std::string serial, int state) {
  RegistrationRecord r;
  r.serial = std::move(serial);
  r.state = state;
  r.executor = "Оператор " + std::to_string(r.serial.size() % 7);
  r.firmware = state ? "ZARO-2.09" : "";
  if (state == 1)
    r.imei = r.flagCheck = r.flagResult = std::string("00000000000000000000000020000000");
  return r;
}

// What the page asks for: the last 24 hours by hour, the last 30 days by day.
OverviewQuery PageQuery() {
  const auto now = system_clock::now();
  OverviewQuery q;
  for (int h = 24; h >= 0; --h) q.hourBounds.push_back(UtcText(now - hours(h)));
  for (int d = 30; d >= 0; --d) q.dayBounds.push_back(UtcText(now - hours(24 * d)));
  q.since = q.dayBounds.front();
  return q;
}

struct StoreLoadTest : ::testing::TestWithParam<Backend> {
  TestDatabase db;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Create(GetParam(), error)) << error;
  }
  std::unique_ptr<Store> Open(StoreOptions o = {}) {
    o.database = db.Location();
    o.fullSync = false;
    std::string error;
    auto store = Store::Open(o, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
};

// 200 000 records of the last 30 days (100 000 devices started and passed); four pages reading
// all the time; every record of a station is still answered within a bound far below the
// page's own reading time with one connection for everything.
TEST_P(StoreLoadTest, PageReadsOfALargeTableDoNotHoldUpRecords) {
  auto store = Open();
  ASSERT_TRUE(store);
  constexpr int kDevices = 100000;
  const auto now = system_clock::now();
  std::string error;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<StoredRecord> rows;
    for (int i = batch * kDevices / 4; i < (batch + 1) * kDevices / 4; ++i) {
      const auto at = now - hours(24 * 30) * (kDevices - i) / kDevices;
      rows.push_back(
          {0, UtcText(at), "st" + std::to_string(i % 8), Record(std::to_string(1000000 + i), 0)});
      rows.push_back({0, UtcText(at + 40s), "st" + std::to_string(i % 8),
                      Record(std::to_string(1000000 + i), 1)});
    }
    ASSERT_TRUE(store->Load(rows, error)) << error;
  }

  const OverviewQuery overview = PageQuery();
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0}, pageFailures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Overview o;
        std::string why;
        const bool ok =
            store->ReadOverview(overview, o, why) && store->Devices(1000, why).size() == 1000;
        ++(ok ? pages : pageFailures);
      }
    });
  }
  // Records while the pages read (at least a few pages' worth of time).
  milliseconds worst{0};
  int stored = 0;
  const auto begin = steady_clock::now();
  for (int i = 0; i < 400 && (i < 40 || pages < 8); ++i) {
    const auto t0 = steady_clock::now();
    stored += store->Add(Record(std::to_string(9000000 + i), i % 2), "station", error) ? 1 : 0;
    worst = std::max(worst, duration_cast<milliseconds>(steady_clock::now() - t0));
  }
  const auto spent = steady_clock::now() - begin;
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(stored, 40) << error;
  EXPECT_EQ(pageFailures, 0);
  EXPECT_GE(pages, 1);
  EXPECT_LT(worst, 1000ms) << pages << " pages in " << duration_cast<milliseconds>(spent).count()
                           << " ms";
}

// Someone else holds the database's write lock (a backup, a report tool, a migration): eight
// records waiting at once are each refused within the write time-out, all together rather than
// one after another, and the pages go on reading. Once the lock is gone, the stations' second
// attempts store every record once.
TEST_P(StoreLoadTest, AHeldWriteLockAnswersEveryWaitingRecordWithinTheTimeOut) {
  StoreOptions o;
  o.writeTimeout = 500ms;
  auto store = Open(o);
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Record("1", 0), "st", error)) << error;

  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
  if (GetParam() == Backend::Sqlite) {
    ASSERT_EQ(sqlite3_open(db.Location().c_str(), &lite), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  } else {
    pg = PQconnectdb(db.Location().c_str());
    ASSERT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
    PQclear(PQexec(pg, "BEGIN"));
    PGresult* r = PQexec(pg, "LOCK TABLE records IN EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg);
    PQclear(r);
  }

  constexpr int kStations = 8;
  std::vector<std::thread> stations;
  std::vector<milliseconds> waited(kStations);
  std::vector<int> firstTry(kStations, -1);
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([&, s] {
      std::string why;
      const auto t0 = steady_clock::now();
      firstTry[static_cast<size_t>(s)] =
          store->Add(Record(std::to_string(100 + s), 1), "st" + std::to_string(s), why) ? 1 : 0;
      waited[static_cast<size_t>(s)] = duration_cast<milliseconds>(steady_clock::now() - t0);
    });
  }
  const auto t0 = steady_clock::now();
  EXPECT_EQ(store->Devices(10, error).size(), 1u) << error;  // the page reads meanwhile
  EXPECT_LT(steady_clock::now() - t0, 500ms);
  for (auto& t : stations) t.join();
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(firstTry[static_cast<size_t>(s)], 0) << s;
    EXPECT_LT(waited[static_cast<size_t>(s)], 1500ms) << s;
  }

  if (lite) {
    sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lite);
  }
  if (pg) {
    PQclear(PQexec(pg, "ROLLBACK"));
    PQfinish(pg);
  }
  for (int s = 0; s < kStations; ++s) {
    EXPECT_TRUE(store->Add(Record(std::to_string(100 + s), 1), "st" + std::to_string(s), error))
        << error;
  }
  EXPECT_EQ(store->Records(error).size(), 1u + kStations);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreLoadTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         vx::test::BackendName);

}  // namespace
