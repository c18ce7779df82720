// The PostgreSQL back-end: the plant's own database server, reached through libpq with a
// connection URI ("postgresql://user@host/dbname", "postgresql:///dbname?host=/run/postgresql",
// anything libpq reads). Two pools of connections, one for records and one for the pages, so a
// page never holds up a record; each record waits at most the write time-out for a connection
// and for its statements. The schema is created, or brought up to date, at start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/Store.h"

typedef struct pg_conn PGconn;

namespace vx::server {

class PostgresStore final : public Store {
 public:
  static std::unique_ptr<Store> Open(const StoreOptions& options, std::string& error);
  ~PostgresStore() override;

  bool Load(const std::vector<StoredRecord>& rows, std::string& error) override;
  std::vector<DeviceRow> Devices(int limit, std::string& error) override;
  int64_t DeviceCount() override;
  std::vector<StoredRecord> Records(std::string& error) override;
  bool ReadOverview(const OverviewQuery& query, Overview& out, std::string& error) override;
  bool Search(const std::string& serialPrefix, int limit, SearchResult& out,
              std::string& error) override;
  bool ExportBatch(ExportCursor& cursor, int limit, std::vector<StoredRecord>& out,
                   std::string& error) override;

  struct Connection {
    PGconn* conn = nullptr;
    ~Connection();
  };
  // Connections of one kind, opened as they are needed, up to a number.
  class Pool {
   public:
    Pool(PostgresStore& store, bool writer, int size)
        : store_(store), writer_(writer), size_(size) {}
    ~Pool();
    // A connection that works, or null and the reason by the deadline.
    std::unique_ptr<Connection> Take(std::chrono::steady_clock::time_point deadline,
                                     std::string& error);
    void Return(std::unique_ptr<Connection> c);
    // Closes a connection that cannot be used again.
    void Discard(std::unique_ptr<Connection> c);
    // Closes the idle connections (the database server ended them).
    void DropIdle();

   private:
    PostgresStore& store_;
    const bool writer_;
    const int size_;
    std::mutex lock_;
    std::condition_variable free_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
  };

 private:
  explicit PostgresStore(const StoreOptions& options);
  Added Insert(const Write& write, int64_t& id, std::string& error) override;
  std::unique_ptr<Connection> Connect(bool writer, std::chrono::steady_clock::time_point deadline,
                                      std::string& error);

  class Lease;
  Pool writers_, readers_;
};

}  // namespace vx::server
