// The reference registration server over real HTTP on loopback: records in, errors out, the
// page, the command line, many clients at once and a kill in the middle of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "RawHttp.h"
#include "TestDatabase.h"
#include "server/RegServer.h"
#include "server/Store.h"

using namespace vx::server;
using vx::test::Backend;
using vx::test::RawGet;
using vx::test::ServerProcess;
using vx::test::TestDatabase;

namespace {

const std::string kFlags = "00000000000000000000000020000000";

std::string EndRecord(const std::string& serial) {
  return "/prog.ashx?SERIAL=" + serial +
         "&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=ZARO%2d2%2e09&STATE=1&IMEI=+&FLAGCHECK=" +
         kFlags + "&FLAGRESULT=" + kFlags;
}

// Every test of the server runs against both database back-ends.
struct ServerTest : ::testing::TestWithParam<Backend> {
  TestDatabase db;
  std::filesystem::path dir;
  std::unique_ptr<RegServer> server;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Create(GetParam(), error)) << error;
    dir = db.Dir();
  }
  void TearDown() override { server.reset(); }
  std::string Database() const { return db.Location(); }

  void Start(ServerOptions options = {}) {
    options.port = 0;
    options.database = Database();
    options.logRequests = false;
    server = std::make_unique<RegServer>(options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    ASSERT_GT(server->Port(), 0);
  }
  std::vector<StoredRecord> Rows() {
    std::string error;
    auto rows = server->Database()->Records(error);
    EXPECT_EQ(error, "");
    return rows;
  }
};

TEST_P(ServerTest, ARecordIsAnsweredOkOnceItIsInTheDatabase) {
  Start();
  const auto answer = RawGet(server->Port(), EndRecord("123"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client, "127.0.0.1");
  EXPECT_EQ(rows[0].record.serial, "123");
  EXPECT_EQ(rows[0].record.executor, "Оператор 1");
  EXPECT_EQ(rows[0].record.firmware, "ZARO-2.09");
  EXPECT_EQ(rows[0].record.flagResult, kFlags);
}

TEST_P(ServerTest, RefusedRequestsGetAClearErrorAndStoreNothing) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string body;  // beginning of the answer, when it matters
  };
  const Case cases[] = {
      {"/prog.ashx", 400, "ОШИБКА: нет ключа SERIAL"},
      {"/prog.ashx?SERIAL=&EXECUTOR=x&FWVER=&STATE=0", 400, "ОШИБКА: SERIAL"},
      {"/prog.ashx?SERIAL=1&EXECUTOR=%zz&FWVER=&STATE=0", 400, "ОШИБКА: неверная"},
      {"/prog.ashx?SERIAL=1&EXECUTOR=x&FWVER=&STATE=7", 400, "ОШИБКА: STATE"},
      {"/prog.ashx?SERIAL=1&EXECUTOR=" + std::string(3000, 'a') + "&FWVER=&STATE=0", 400,
       "ОШИБКА: значение EXECUTOR длиннее"},
      {"/prog.ashx?SERIAL=1&EXECUTOR=x&FWVER=&STATE=0&PAD=" + std::string(5000, 'b'), 400,
       "ОШИБКА: запрос длиннее"},
      {"/prog.ashx?SERIAL=1&EXECUTOR=" + std::string(20000, 'c'), 414, ""},
      {"/prog.ashx?SERIAL=1&EXECUTOR=x&FWVER=&STATE=1", 400, "ОШИБКА: для STATE=1"},
      {"/other", 404, ""},
  };
  for (const Case& c : cases) {
    const auto answer = RawGet(server->Port(), c.target);
    EXPECT_EQ(answer.status, c.status) << c.target.substr(0, 80);
    EXPECT_EQ(answer.body.rfind(c.body, 0), 0u) << c.target.substr(0, 80) << " -> " << answer.body;
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_P(ServerTest, ThePageListsDevicesWithEveryValueEscaped) {
  Start();
  ASSERT_EQ(RawGet(server->Port(),
                   "/prog.ashx?SERIAL=77&EXECUTOR=%3cscript%3ealert(1)%3c%2fscript%3e"
                   "&FWVER=ZARO%2d2%2e09&STATE=0")
                .body,
            "OK");
  const auto page = RawGet(server->Port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find(">77</a></td>"), std::string::npos);
}

// A station that connects the same tag again (after an unplug, say) sends the same start record
// once more; answered in time, the first reached it, so the second is a new check of its own.
TEST_P(ServerTest, AnIdenticalRecordAfterOneAnsweredInTimeIsStoredAgain) {
  Start();
  const std::string start = "/prog.ashx?SERIAL=42&EXECUTOR=x&FWVER=&STATE=0";
  EXPECT_EQ(RawGet(server->Port(), start).body, "OK");
  EXPECT_EQ(RawGet(server->Port(), start).body, "OK");
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_P(ServerTest, TheSearchShowsTheDevicesAndTheRecordsOfASerial) {
  Start();
  ASSERT_EQ(RawGet(server->Port(), "/prog.ashx?SERIAL=4242&EXECUTOR=x&FWVER=&STATE=0").body, "OK");
  ASSERT_EQ(RawGet(server->Port(), EndRecord("4242")).body, "OK");
  ASSERT_EQ(RawGet(server->Port(), EndRecord("42420")).body, "OK");
  const auto page = RawGet(server->Port(), "/?serial=+4242");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Найдено по «4242»"), std::string::npos);
  EXPECT_NE(page.body.find(">42420</a></td>"), std::string::npos);
  EXPECT_NE(page.body.find("Записи прибора 4242"), std::string::npos);
  EXPECT_NE(page.body.find("<td>начало проверки</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td>ZARO-2.09</td><td>127.0.0.1</td><td> </td><td>" + kFlags),
            std::string::npos);
  const auto none = RawGet(server->Port(), "/?serial=999");
  EXPECT_NE(none.body.find("Нет приборов с таким номером."), std::string::npos);
  // What no serial can be is refused as such, never sent to the database (PostgreSQL would
  // fail on it and the answer would claim the database down).
  for (const char* bad : {"%ff", "%c0%af", "%e0%80%af", "%ed%a0%80", "%f4%90%80%80", "4%00"}) {
    const auto answer = RawGet(server->Port(), std::string("/?serial=") + bad);
    EXPECT_EQ(answer.status, 400) << bad << " -> " << answer.body;
    EXPECT_EQ(answer.body.rfind("ОШИБКА: серийный номер", 0), 0u) << bad << " -> " << answer.body;
  }
}

TEST(ServerOptionsTest, TheCommandLineIsReadOrRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // beginning of the error; empty when accepted
    std::string host;
    int port;
  };
  const Case cases[] = {
      {{}, "", "127.0.0.1", 8080},
      {{"--listen", "0.0.0.0:9000"}, "", "0.0.0.0", 9000},
      {{"--listen", "127.0.0.1:0"}, "", "127.0.0.1", 0},
      {{"--listen", "[::1]:8081"}, "", "::1", 8081},
      {{"--listen", "::1:8081"}, "--listen", "", 0},
      {{"--listen", "127.0.0.1:65536"}, "--listen", "", 0},
      {{"--listen", "127.0.0.1"}, "--listen", "", 0},
      {{"--listen"}, "--listen", "", 0},
      {{"--delay-ms", "x"}, "--delay-ms", "", 0},
      {{"--database"}, "--database", "", 0},
      {{"--garbage", "--refuse"}, "only one fault", "", 0},
      {{"--bogus"}, "unknown option --bogus", "", 0},
  };
  for (const Case& c : cases) {
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    EXPECT_EQ(p.error.empty(), c.error.empty()) << p.error;
    if (c.error.empty()) {
      EXPECT_EQ(p.options.host, c.host);
      EXPECT_EQ(p.options.port, c.port);
    }
  }
  const ParsedOptions all = ParseOptions(
      {"--database", "/tmp/x.db", "--delay-ms", "250", "--error-status", "--sync", "normal"});
  ASSERT_EQ(all.error, "");
  EXPECT_EQ(all.options.database, "/tmp/x.db");
  EXPECT_EQ(all.options.delayMs, 250u);
  EXPECT_EQ(all.options.fault, Fault::ErrorStatus);
  EXPECT_FALSE(all.options.fullSync);
  EXPECT_TRUE(ParseOptions({"--help"}).help);
}

// Several clients at once, every one with serials of its own: every record answered "OK" is
// in the database afterwards, and nothing else is.
TEST_P(ServerTest, SoakOfConcurrentClientsLosesNoRecord) {
  Start();
  constexpr int kClients = 6;
  constexpr int kEach = 500;
  std::vector<std::thread> clients;
  std::mutex lock;
  std::set<std::string> accepted;
  int failures = 0;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string serial = std::to_string(c * 100000 + i);
        const auto answer = RawGet(server->Port(), EndRecord(serial));
        std::lock_guard<std::mutex> hold(lock);
        if (answer.status == 200 && answer.body == "OK") {
          accepted.insert(serial);
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> stored;
  for (const StoredRecord& r : Rows()) EXPECT_TRUE(stored.insert(r.record.serial).second);
  EXPECT_EQ(stored, accepted);
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kClients * kEach));
}

TEST_P(ServerTest, TheProgramPrintsItsPortAndStopsCleanlyOnSigterm) {
  const std::string log = (dir / "server.log").string();
  {
    ServerProcess help({"--help"}, log);
    EXPECT_EQ(help.FirstLine(), "Usage: vxorial-regserver [options]");
    const int status = help.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  {
    ServerProcess bad({"--bogus"}, log);
    const int status = bad.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
  ServerProcess server({"--listen", "127.0.0.1:0", "--database", Database()}, log);
  ASSERT_GT(server.Port(), 0) << server.FirstLine();
  EXPECT_EQ(RawGet(server.Port(), EndRecord("5")).body, "OK");
  server.Signal(SIGTERM);
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The server is killed while clients keep sending: every record it answered "OK" to is in the
// database when it is opened again.
TEST_P(ServerTest, AKilledServerLosesNoRecordItAnsweredOkTo) {
  auto process = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--database", Database()},
      (dir / "server.log").string());
  const int port = process->Port();
  ASSERT_GT(port, 0) << process->FirstLine();

  constexpr int kClients = 4;
  std::mutex lock;
  std::set<std::string> accepted;
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 100000 && !killed; ++i) {
        const std::string serial = std::to_string(c * 1000000 + i);
        const auto answer = RawGet(port, EndRecord(serial), 2);
        if (answer.status == 200 && answer.body == "OK") {
          std::lock_guard<std::mutex> hold(lock);
          accepted.insert(serial);
        }
      }
    });
  }
  // Kill once a few hundred records were answered, while the clients still send; a server
  // that answers none within a minute fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t answered = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(lock);
      answered = accepted.size();
    }
    if (answered >= 300) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  process->Signal(SIGKILL);
  process->Wait();
  killed = true;
  for (auto& t : clients) t.join();
  ASSERT_GE(answered, 300u) << "the server answered only " << answered << " records in 60 s";

  std::string error;
  auto store = Store::Open(Database(), true, error);
  ASSERT_TRUE(store) << error;
  std::set<std::string> stored;
  for (const StoredRecord& r : store->Records(error)) stored.insert(r.record.serial);
  for (const std::string& serial : accepted) EXPECT_TRUE(stored.count(serial)) << serial;
  EXPECT_GE(stored.size(), accepted.size());
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         vx::test::BackendName);

}  // namespace
