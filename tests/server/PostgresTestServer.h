// The PostgreSQL server the tests run against, and a database of its own for each test.
// Under ctest a fixture starts the server once (tests/server/postgres-test-server) and
// VX_TEST_POSTGRESQL names the file with its URI; a test program run by hand starts one for
// itself with the same script and stops it when it ends. Either way PostgreSQL must be there:
// a test that needs it fails (never skips) when it cannot be started.
#pragma once

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace vx::test {

class PostgresTestServer {
 public:
  // The URI of the server's maintenance database, or empty and the reason.
  static const std::string& Uri(std::string& error) {
    static PostgresTestServer server;
    error = server.error_;
    return server.uri_;
  }

  // A new empty database for `name` (a test's name): its URI, or empty and the reason.
  static std::string CreateDatabase(const std::string& name, std::string& database,
                                    std::string& error) {
    static std::atomic<int> counter{0};
    const std::string& base = Uri(error);
    if (base.empty()) return "";
    database = "vx_";
    for (char c : name.substr(0, 40)) {
      database += std::isalnum(static_cast<unsigned char>(c))
                      ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                      : '_';
    }
    database += "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    if (!Admin(base, "DROP DATABASE IF EXISTS \"" + database + "\" WITH (FORCE)", error) ||
        !Admin(base, "CREATE DATABASE \"" + database + "\"", error)) {
      return "";
    }
    const size_t slash = base.find("/postgres?");
    return base.substr(0, slash) + "/" + database + base.substr(slash + 9);
  }

  static void DropDatabase(const std::string& database) {
    std::string error;
    const std::string& base = Uri(error);
    if (!base.empty() && !database.empty()) {
      Admin(base, "DROP DATABASE IF EXISTS \"" + database + "\" WITH (FORCE)", error);
    }
  }

  // One statement on the maintenance database.
  static bool Admin(const std::string& uri, const std::string& sql, std::string& error) {
    PGconn* c = PQconnectdb(uri.c_str());
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    if (!ok) error = PQerrorMessage(c);
    PQfinish(c);
    return ok;
  }

 private:
  PostgresTestServer() {
    if (const char* file = std::getenv("VX_TEST_POSTGRESQL")) {
      std::ifstream in(file);
      std::getline(in, uri_);
      if (uri_.empty()) {
        error_ = std::string("no PostgreSQL URI in ") + file +
                 " (the test fixture server_postgresql_start did not run or failed)";
      }
      return;
    }
    StopOrphans();
    state_ = std::filesystem::temp_directory_path() /
             ("vx-postgresql-state-" + std::to_string(getpid()));
    const std::string command =
        std::string(VX_POSTGRES_TEST_SERVER) + " start '" + state_.string() + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (status == 0 && out.rfind("postgresql://", 0) == 0) {
      uri_ = out;
    } else {
      error_ = "cannot start PostgreSQL for the tests: " + out;
    }
  }
  ~PostgresTestServer() {
    if (state_.empty()) return;
    const std::string command =
        std::string(VX_POSTGRES_TEST_SERVER) + " stop '" + state_.string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not stop PostgreSQL\n");
    std::filesystem::remove_all(state_);
  }

  // Servers of test programs that ended without stopping theirs (a crash, an abort).
  static void StopOrphans() {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
      const std::string name = e.path().filename().string();
      const std::string prefix = "vx-postgresql-state-";
      if (name.rfind(prefix, 0) != 0) continue;
      const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
      if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
      const std::string command =
          std::string(VX_POSTGRES_TEST_SERVER) + " stop '" + e.path().string() + "'";
      if (std::system(command.c_str()) == 0) std::filesystem::remove_all(e.path(), ec);
    }
  }

  std::string uri_, error_;
  std::filesystem::path state_;
};

}  // namespace vx::test
