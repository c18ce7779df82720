// The registration database: one SQLite file in WAL mode, one row per accepted request. A
// record is reported stored only once its transaction is committed (and, with the default
// full synchronisation, on disk). Statements are prepared once and take every value as a
// parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/Query.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vx::server {

// One device on the page: its latest executor and firmware, the times of its latest start and
// end records (local time), and whether the latest check was finished.
struct DeviceRow {
  std::string serial, executor, firmware, started, finished;
  bool passed = false;  // an end record no older than the latest start record
};

// One stored request as it is in the database.
struct StoredRecord {
  int64_t id = 0;
  std::string received;  // UTC, "YYYY-MM-DD HH:MM:SS.SSS"
  std::string client;
  RegistrationRecord record;
};

class Store {
 public:
  // Opens or creates the database. Nothing and the reason when it cannot be used.
  // fullSync: every commit reaches the disk before it is reported (survives a power cut, not
  // only the end of the process).
  static std::unique_ptr<Store> Open(const std::string& path, bool fullSync, std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one record in its own transaction; true once it is committed.
  bool Add(const RegistrationRecord& record, const std::string& client, std::string& error);
  // Devices by their latest record, newest first, at most `limit`.
  std::vector<DeviceRow> Devices(int limit, std::string& error);
  int64_t DeviceCount();
  // Every stored request in the order they came (tests and exports).
  std::vector<StoredRecord> Records(std::string& error);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::string LastError() const;

  std::mutex lock_;  // one connection, one statement at a time
  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace vx::server
