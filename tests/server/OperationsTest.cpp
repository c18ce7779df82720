// Running the server at a plant: settings from a file, GET /health for the monitoring, and what
// a database failure tells the client (a short reason) and the log (why, in the database's own
// words).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LogLines.h"
#include "PostgresTestServer.h"
#include "RawHttp.h"
#include "TestDatabase.h"
#include "server/Failure.h"
#include "server/RegServer.h"

using namespace vx::server;
using namespace std::chrono_literals;
using vx::test::RawGet;

namespace {

// Each text goes to the same path and is read back through ParseOptions, whose error stays empty
// when everything was accepted.
TEST(ConfigFileTest, ItsKeysAreTheOptionsAndTheCommandLineCountsOverThem) {
  // The process id in the name keeps test processes running at the same time from writing each
  // other's file.
  const auto file =
      std::filesystem::temp_directory_path() / ("vx-regserver-config-" + std::to_string(getpid()));
  // The unnamed stream is closed at the end of this statement, so the text is on disk before
  // ParseOptions opens it. The comment, the blank line and the uneven spaces are there to be
  // skipped or trimmed.
  std::ofstream(file) << "# plant settings\n"
                         "listen = 0.0.0.0:9000\n"
                         "  database =  postgresql://regserver@db.plant/registrations  \n"
                         "\n"
                         "users = /etc/vxorial-regserver/users\n"
                         "trusted-proxy = 10.0.0.2, 10.0.0.3\n"
                         "workers = 32\n"
                         "sync = normal\n";
  const ParsedOptions p = ParseOptions({"--config", file.string()});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.host, "0.0.0.0");
  EXPECT_EQ(p.options.port, 9000);
  EXPECT_EQ(p.options.database, "postgresql://regserver@db.plant/registrations");
  EXPECT_EQ(p.options.users, "/etc/vxorial-regserver/users");
  // The list is split at the comma and the space after it dropped, so each entry is a bare
  // address.
  EXPECT_EQ(p.options.trustedProxies, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(p.options.limits.workers, 32u);
  EXPECT_FALSE(p.options.fullSync);
  // The command line over the file, wherever --config stands in it.
  const ParsedOptions over = ParseOptions(
      {"--listen", "127.0.0.1:8081", "--config", file.string(), "--trusted-proxy", "10.0.0.9"});
  ASSERT_EQ(over.error, "");
  // --listen stands before --config here, so a parser that simply let the later setting win would
  // give the file's 9000.
  EXPECT_EQ(over.options.port, 8081);
  // The command line's list replaces the file's two proxies; it is not added to them.
  EXPECT_EQ(over.options.trustedProxies, std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(over.options.users, "/etc/vxorial-regserver/users");

  const std::pair<std::string, std::string> bad[] = {
      {"listen 0.0.0.0:1\n", "line 1: listen needs = and a value"},
      {"# fine\nlisen = x\n", "line 2: unknown key lisen"},
      {"garbage = yes\n", "line 1: garbage takes no value"},
      {"workers = 0\n", "--workers needs"},
      {"config = other\n", "line 1: unknown key config"},
  };
  for (const auto& [text, error] : bad) {
    // Opening the stream truncates the file, so each pass sees its own text alone.
    std::ofstream(file) << text;
    const std::string got = ParseOptions({"--config", file.string()}).error;
    EXPECT_NE(got.find(error), std::string::npos) << text << " -> " << got;
  }
  EXPECT_NE(ParseOptions({"--config", "/nonexistent/x.conf"}).error.find("cannot read"),
            std::string::npos);
  std::filesystem::remove(file);
}

TEST(FailureTest, TheDatabasesMessagesAreToldApart) {
  // KindOf has only the message's text to go by, and SQLite and PostgreSQL word the same trouble
  // differently. A statement timeout counts as Busy, while a message about the data itself falls
  // through to Other.
  const std::pair<const char*, FailureKind> cases[] = {
      {"database or disk is full", FailureKind::DiskFull},
      {"could not extend file \"base/16384/16385\": No space left on device",
       FailureKind::DiskFull},
      {"the database is busy", FailureKind::Busy},
      {"database is locked", FailureKind::Busy},
      {"ERROR:  canceling statement due to statement timeout", FailureKind::Busy},
      {"connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: No such file or "
       "directory",
       FailureKind::Down},
      {"server closed the connection unexpectedly", FailureKind::Down},
      {"FATAL:  terminating connection due to administrator command", FailureKind::Down},
      {"unable to open database file", FailureKind::Down},
      {"ERROR:  invalid byte sequence for encoding \"UTF8\": 0xc0 0xaf", FailureKind::Other},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(KindOf(message), kind) << message;
}

// The plant's PostgreSQL stops taking this server's connections: the station, the page and the
// health check are answered 503 with a short reason and no word of libpq's (it names the
// socket's path); the log has why. Once the database is back, so is the server.
TEST(DatabaseDownTest, ClientsGetAShortReasonTheLogGetsWhyAndHealthFollowsTheDatabase) {
  vx::test::TestDatabase db;
  std::string error;
  ASSERT_TRUE(db.Create(vx::test::Backend::Postgres, error)) << error;
  const std::string uri = db.Location();
  const size_t slash = uri.rfind('/', uri.find('?'));
  const std::string name = uri.substr(slash + 1, uri.find('?') - slash - 1);
  // Declared before the server, so it is destroyed after it; the sink keeps a pointer to this
  // object.
  vx::test::LogLines log;
  ServerOptions options;
  // Port 0 lets the system pick a free port, which server.Port() tells after Start.
  options.port = 0;
  options.database = uri;
  options.log = log.Sink();
  RegServer server(options);
  ASSERT_TRUE(server.Start(error)) << error;
  const int port = server.Port();
  const std::string record = "/prog.ashx?SERIAL=42&EXECUTOR=Ivan&FWVER=&STATE=0";
  ASSERT_EQ(RawGet(port, record).body, "OK");
  const auto healthy = RawGet(port, "/health");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "OK\n");

  const std::string& admin = vx::test::PostgresTestServer::Uri(error);
  // New connections are refused first and the open ones ended after that. The other way round the
  // server could connect again in between. The setting alone leaves existing sessions running.
  ASSERT_TRUE(vx::test::PostgresTestServer::Admin(
      admin, "ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS false", error))
      << error;
  ASSERT_TRUE(vx::test::PostgresTestServer::Admin(
      admin,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'",
      error))
      << error;
  struct Case {
    std::string target, body, logged;
  };
  // The record comes first, and its failed write is what /health still reports after the database
  // is back. The spaces round each logged part keep " 503 GET / " from matching the line of
  // another target.
  const Case cases[] = {
      {"/prog.ashx?SERIAL=43&EXECUTOR=Ivan&FWVER=&STATE=0",
       "ОШИБКА: запись не сохранена (база недоступна), повторите запрос", " 503 GET /prog.ashx "},
      {"/", "ОШИБКА: база недоступна, повторите позже", " 503 GET / "},
      {"/export.csv", "ОШИБКА: база недоступна, повторите позже", " 503 GET /export.csv "},
      {"/health", "database down\n", " 503 GET /health "},
  };
  for (const Case& c : cases) {
    const auto answer = RawGet(port, c.target);
    EXPECT_EQ(answer.status, 503) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    // The client may have its answer before the line is logged, hence the wait. On a timeout the
    // line is empty, so the search for the database's name fails and the target is printed. The
    // name stands in the logged reason, while the bodies above are compared whole and do not have
    // it.
    const std::string line = log.WaitFor({c.logged, "ms database down: "}, 2s);
    EXPECT_NE(line.find(name), std::string::npos) << c.target << ": " << line;
  }

  ASSERT_TRUE(vx::test::PostgresTestServer::Admin(
      admin, "ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS true", error))
      << error;
  // Reading works again at once; writing too, and then the health check has nothing to say.
  EXPECT_EQ(RawGet(port, "/").status, 200);
  // Serial 43 was refused and nothing has been written since, so a database that can be read is
  // not enough for a healthy answer.
  const auto stillFailed = RawGet(port, "/health");
  EXPECT_EQ(stillFailed.status, 503);
  EXPECT_EQ(stillFailed.body, "database down: the last record could not be stored\n");
  // This stored record clears the remembered failure, and the next health check gives 200.
  EXPECT_EQ(RawGet(port, "/prog.ashx?SERIAL=44&EXECUTOR=Ivan&FWVER=&STATE=0").body, "OK");
  EXPECT_EQ(RawGet(port, "/health").status, 200);
}

}  // namespace
