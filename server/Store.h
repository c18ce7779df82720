// The registration database, behind one interface with two back-ends: an SQLite file (the
// default; WAL mode, one writer and a few reading connections) and a PostgreSQL server (a pool
// of libpq connections) for a plant that keeps its records there. One row per accepted
// request; a record is reported stored only once its transaction is committed. Every value
// goes in as a statement parameter.
//
// Times are UTC texts "YYYY-MM-DD HH:MM:SS.SSS" in both directions; the page turns them into
// local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/Query.h"
#include "server/UtcTime.h"

namespace vx::server {

// One device: its latest executor, station and firmware, the times of its latest start and end
// records, and whether the latest check was finished.
struct DeviceRow {
  std::string serial, executor, firmware, started, finished;
  bool passed = false;  // an end record no older than the latest start record
  std::string client;   // the station of its latest record
};

// One stored request as it is in the database.
struct StoredRecord {
  int64_t id = 0;
  std::string received;  // UTC, "YYYY-MM-DD HH:MM:SS.SSS"
  std::string client;
  RegistrationRecord record;
};

struct Counts {
  int64_t started = 0;  // start records (STATE=0)
  int64_t passed = 0;   // end records (STATE=1)
};

struct OperatorCounts {
  std::string executor;
  Counts counts;
};

// What the overview page asks for. Bucket bounds are UTC times, ascending: n + 1 bounds make n
// buckets [bound i, bound i+1).
struct OverviewQuery {
  std::vector<std::string> hourBounds;
  std::vector<std::string> dayBounds;
  std::string since;      // per-operator counts and open checks from this time on
  int openLimit = 100;    // checks started (since then) and not passed, newest first
  int latestLimit = 100;  // devices by their latest record, newest first
};

struct Overview {
  std::vector<Counts> hours, days;
  std::vector<OperatorCounts> operators;  // by executor
  std::vector<DeviceRow> open;
  int64_t openCount = 0;  // all of them, also beyond the limit
  std::vector<DeviceRow> latest;
};

struct SearchResult {
  std::vector<DeviceRow> devices;     // serials that begin with the text, in order
  bool more = false;                  // more devices than the limit
  std::vector<StoredRecord> history;  // every record of the serial equal to the text, newest first
};

// A range of received times [from, to) (empty: unbounded) read in batches: each batch goes on
// after the (received, id) of the last row of the one before.
struct ExportCursor {
  std::string from, to;
  std::string afterReceived;  // empty before the first batch
  int64_t afterId = 0;
};

enum class Added {
  Stored,  // a new row, committed
  Repeat,  // the station's retry of a record already stored: nothing new, answered OK
  Failed,
};

struct StoreOptions {
  std::string database = "vxorial-registrations.sqlite";  // a path, or a postgresql:// URI
  bool fullSync = true;  // SQLite: every commit on disk before it is reported
  // How long a record may wait for the database (queue, locks, the commit) before it is refused
  // with an error the station can retry, well within the station's 30 s.
  std::chrono::milliseconds writeTimeout{5000};
  // A record stored later than this after its request came may be answered too late for its
  // station (which gives up after 30 s with a failure and sends the record again); the commit
  // that follows takes at most the write time-out, so a record stored sooner is answered well
  // in time.
  std::chrono::milliseconds answerInTime{10000};
  // How long after such a record an identical one from the same station counts as its retry.
  std::chrono::seconds repeatWindow{120};
  int readConnections = 4;   // connections the pages and exports read through
  int writeConnections = 4;  // PostgreSQL: connections records are written through
  // The clock of the received times; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Store {
 public:
  // A PostgreSQL connection URI ("postgresql://..." or "postgres://...") opens PostgreSQL,
  // anything else is an SQLite file. Nothing and the reason when it cannot be used.
  static std::unique_ptr<Store> Open(const StoreOptions& options, std::string& error);
  static std::unique_ptr<Store> Open(const std::string& database, bool fullSync,
                                     std::string& error);
  static bool IsPostgresUri(const std::string& database);
  // The database for messages: a URI without its password.
  static std::string Printable(const std::string& database);

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one record in its own transaction; true once it is committed (or was committed
  // before, for a station's retry).
  bool Add(const RegistrationRecord& record, const std::string& client, std::string& error);
  // The same, with the time its request came. The station sends a record a second time only
  // after a failure it saw, so an identical record (same station, serial, state and values)
  // within the repeat window of one that may have been answered too late is answered as stored
  // without a second row. A record answered in time is certain to have reached its station: an
  // identical one after it is a new check and gets its own row. Whether a row was answered in
  // time is kept with the row, so a restart forgets nothing.
  Added Add(const RegistrationRecord& record, const std::string& client,
            std::chrono::steady_clock::time_point arrived, std::string& error);
  // Many records in one transaction with their own times and clients, without the retry rule
  // (loading, tests and benchmarks). Ids and `client` come from the rows; ids are new.
  virtual bool Load(const std::vector<StoredRecord>& rows, std::string& error) = 0;

  // Devices by their latest record, newest first, at most `limit`.
  virtual std::vector<DeviceRow> Devices(int limit, std::string& error) = 0;
  virtual int64_t DeviceCount() = 0;
  // Every stored request in the order they came (tests).
  virtual std::vector<StoredRecord> Records(std::string& error) = 0;
  virtual bool ReadOverview(const OverviewQuery& query, Overview& out, std::string& error) = 0;
  virtual bool Search(const std::string& serialPrefix, int limit, SearchResult& out,
                      std::string& error) = 0;
  // Up to `limit` records of the cursor's range after its position, by received time and id;
  // the cursor moves to the last one.
  virtual bool ExportBatch(ExportCursor& cursor, int limit, std::vector<StoredRecord>& out,
                           std::string& error) = 0;

 protected:
  explicit Store(const StoreOptions& options);

  struct Write {
    const RegistrationRecord* record;
    const std::string* client;
    std::string received;     // UTC text of now
    std::string repeatSince;  // UTC text: identical records from here on may be retries
    std::chrono::steady_clock::time_point deadline;
    bool inTime;  // stored now, its answer reaches the station in time
  };
  // Stores one record, with `inTime`, unless an identical one (same client, serial, state and
  // values) received since `repeatSince` may have been answered too late (its row says so, or
  // Unsettled()): Repeat then, and when this one is in time that row is marked answered in
  // time (its station has its OK now). Stored sets `id`.
  virtual Added Insert(const Write& write, int64_t& id, std::string& error) = 0;
  // A row whose commit failed in a way that may have committed it all the same (the
  // connection was lost during COMMIT): its station had an error and will send it again.
  void NoteUnsettled(int64_t id);
  bool Unsettled(int64_t id);
  void Settle(int64_t id);  // its station has had an OK since
  // Whether the latest identical row (`id`, its in_time: 1, 0 or NULL, NULL for rows loaded or
  // from before the column) may have been answered too late.
  bool MayBeUnanswered(int64_t id, std::optional<bool> inTime);

  const StoreOptions options_;

 private:
  std::chrono::system_clock::time_point Now() const;

  std::mutex unsettledLock_;
  std::unordered_set<int64_t> unsettled_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> unsettledOrder_;
};

}  // namespace vx::server
