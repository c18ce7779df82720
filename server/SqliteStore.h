// The SQLite back-end: one file in WAL mode. Records are written through one connection, in
// turn, each waiting at most the write time-out for its turn and for the file's lock (another
// process may hold it); pages and exports read through connections of their own, which WAL
// lets read while a record is written.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vx::server {

class SqliteStore final : public Store {
 public:
  static std::unique_ptr<Store> Open(const StoreOptions& options, std::string& error);
  ~SqliteStore() override;

  bool Load(const std::vector<StoredRecord>& rows, std::string& error) override;
  std::vector<DeviceRow> Devices(int limit, std::string& error) override;
  int64_t DeviceCount() override;
  std::vector<StoredRecord> Records(std::string& error) override;
  bool ReadOverview(const OverviewQuery& query, Overview& out, std::string& error) override;
  bool Search(const std::string& serialPrefix, int limit, SearchResult& out,
              std::string& error) override;
  bool ExportBatch(ExportCursor& cursor, int limit, std::vector<StoredRecord>& out,
                   std::string& error) override;

  // The retry check's look-up of a record's identical predecessors (its SQL, for a look at its
  // plan).
  static const char* RetryLookup();

  // One connection and its prepared statements.
  struct Connection {
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> statements;  // by their SQL text's address
    ~Connection();
    // The statement of `sql`, reset and without bindings; null on an error.
    sqlite3_stmt* Prepare(const char* sql);
    bool Exec(const char* sql);
    std::string Error() const;
  };

 private:
  explicit SqliteStore(const StoreOptions& options) : Store(options) {}
  Added Insert(const Write& write, int64_t& id, std::string& error) override;

  // A reading connection for the caller's use, returned on destruction.
  class Reader;
  // The writing connection's turn, taken by one record at a time.
  class Turn;
  std::unique_ptr<Connection> OpenConnection(bool reader, std::string& error);
  std::unique_ptr<Connection> TakeReader(std::string& error);
  void ReturnReader(std::unique_ptr<Connection> c);

  std::mutex turnLock_;
  std::condition_variable turnFree_;
  bool turnTaken_ = false;
  std::unique_ptr<Connection> writer_;

  std::mutex readersLock_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  int openReaders_ = 0;
};

}  // namespace vx::server
