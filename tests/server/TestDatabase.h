// The two database back-ends as a test parameter, and a scratch database of either kind for one
// test: an SQLite file in a folder of its own, or a new database on the tests' PostgreSQL server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "PostgresTestServer.h"

namespace vx::test {

enum class Backend { Sqlite, Postgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

inline void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::Sqlite ? "SQLite" : "PostgreSQL");
}

class TestDatabase {
 public:
  // Makes the database (`suffix` tells apart several of one test); false and the reason when
  // it cannot.
  bool Create(Backend backend, std::string& error, const std::string& suffix = "") {
    backend_ = backend;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("vx-regserver-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (backend == Backend::Sqlite) {
      location_ = (dir_ / "reg.sqlite").string();
      return true;
    }
    location_ = PostgresTestServer::CreateDatabase(info->name() + suffix, pgName_, error);
    return !location_.empty();
  }
  ~TestDatabase() {
    if (!pgName_.empty()) PostgresTestServer::DropDatabase(pgName_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Backend backend() const { return backend_; }
  // The path or URI to give --database.
  const std::string& Location() const { return location_; }
  // A folder for the test's other files.
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Backend backend_ = Backend::Sqlite;
  std::filesystem::path dir_;
  std::string location_, pgName_;
};

}  // namespace vx::test
