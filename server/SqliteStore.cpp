#include "server/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>

namespace vx::server {

namespace {

// Schema 1 was the records table alone. Schema 2 adds what the page reads without going through
// every record: the devices (one row per serial) and the records of each operator in each hour
// (UTC), both kept with every record, and the indexes of the page and the export. Schema 3 keeps
// with each record whether it was answered in time (the retry rule needs it after a restart),
// and the index the retry rule looks records up by.
constexpr int kSchemaVersion = 3;

constexpr const char* kSchema1 =
    "CREATE TABLE IF NOT EXISTS records ("
    "  id INTEGER PRIMARY KEY,"
    "  received TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),"
    "  client TEXT NOT NULL,"
    "  serial TEXT NOT NULL,"
    "  executor TEXT NOT NULL,"
    "  fwver TEXT NOT NULL,"
    "  state INTEGER NOT NULL CHECK (state IN (0, 1)),"
    "  imei TEXT,"
    "  flagcheck TEXT,"
    "  flagresult TEXT);"
    "CREATE INDEX IF NOT EXISTS records_serial ON records (serial, id);";

constexpr const char* kSchema2 =
    "CREATE INDEX IF NOT EXISTS records_received ON records (received);"
    "CREATE INDEX IF NOT EXISTS records_state_received ON records (state, received);"
    "CREATE TABLE IF NOT EXISTS devices ("
    "  serial TEXT PRIMARY KEY,"
    "  executor TEXT NOT NULL,"
    "  client TEXT NOT NULL,"
    "  firmware TEXT NOT NULL,"
    "  firmware_id INTEGER NOT NULL,"
    "  start_id INTEGER NOT NULL,"
    "  started TEXT,"
    "  end_id INTEGER NOT NULL,"
    "  finished TEXT,"
    "  last_id INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS devices_last ON devices (last_id);"
    "CREATE INDEX IF NOT EXISTS devices_open ON devices (started, start_id, end_id)"
    "  WHERE start_id > end_id;"
    "CREATE TABLE IF NOT EXISTS operator_hours ("
    "  hour TEXT NOT NULL,"  // "YYYY-MM-DD HH", UTC
    "  executor TEXT NOT NULL,"
    "  started INTEGER NOT NULL,"
    "  passed INTEGER NOT NULL,"
    "  PRIMARY KEY (hour, executor)) WITHOUT ROWID;"
    "INSERT INTO operator_hours (hour, executor, started, passed) "
    "SELECT substr(received, 1, 13), executor, SUM(state = 0), SUM(state = 1) FROM records "
    "GROUP BY 1, 2;"
    // The devices of the records already there.
    "INSERT INTO devices (serial, executor, client, firmware, firmware_id, start_id, end_id,"
    "                     last_id) "
    "SELECT serial, '', '', '', COALESCE(MAX(CASE WHEN fwver <> '' THEN id END), 0),"
    "  COALESCE(MAX(CASE WHEN state = 0 THEN id END), 0),"
    "  COALESCE(MAX(CASE WHEN state = 1 THEN id END), 0), MAX(id) "
    "FROM records GROUP BY serial;"
    "UPDATE devices SET"
    "  executor = (SELECT executor FROM records WHERE id = devices.last_id),"
    "  client = (SELECT client FROM records WHERE id = devices.last_id),"
    "  firmware = COALESCE((SELECT fwver FROM records WHERE id = devices.firmware_id), ''),"
    "  started = (SELECT received FROM records WHERE id = devices.start_id),"
    "  finished = (SELECT received FROM records WHERE id = devices.end_id);";

// in_time: 1 answered in time, 0 perhaps too late, NULL for the records of before (loaded, or
// stored by a server without the column), which count as answered in time: a possible second
// row is better than a record lost.
constexpr const char* kSchema3 =
    "ALTER TABLE records ADD COLUMN in_time INTEGER;"
    "CREATE INDEX IF NOT EXISTS records_retry ON records (serial, client, state, received);";

// Through the serial's few records of the window: a file without statistics would otherwise
// have the planner take the (state, received) index and go through every record of the state
// in the last two minutes, which under a long backlog are tens of thousands.
constexpr const char* kPrior =
    "SELECT id, in_time FROM records INDEXED BY records_retry WHERE serial = ?1 AND client = ?2"
    " AND state = ?3 AND received >= ?9 AND executor = ?4 AND fwver = ?5 AND imei IS ?6"
    " AND flagcheck IS ?7 AND flagresult IS ?8 ORDER BY id DESC LIMIT 1";
constexpr const char* kAnsweredNow = "UPDATE records SET in_time = 1 WHERE id = ?1";

constexpr const char* kInsert =
    "INSERT INTO records (received, client, serial, executor, fwver, state, imei, flagcheck,"
    " flagresult, in_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The device of a new record: each part is taken from the newest record that has it.
constexpr const char* kDevice =
    "INSERT INTO devices (serial, executor, client, firmware, firmware_id, start_id, started,"
    " end_id, finished, last_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT (serial) DO UPDATE SET"
    "  executor = iif(excluded.last_id > devices.last_id, excluded.executor, devices.executor),"
    "  client = iif(excluded.last_id > devices.last_id, excluded.client, devices.client),"
    "  last_id = max(excluded.last_id, devices.last_id),"
    "  firmware = iif(excluded.firmware_id > devices.firmware_id, excluded.firmware,"
    "                 devices.firmware),"
    "  firmware_id = max(excluded.firmware_id, devices.firmware_id),"
    "  started = iif(excluded.start_id > devices.start_id, excluded.started, devices.started),"
    "  start_id = max(excluded.start_id, devices.start_id),"
    "  finished = iif(excluded.end_id > devices.end_id, excluded.finished, devices.finished),"
    "  end_id = max(excluded.end_id, devices.end_id)";

constexpr const char* kOperatorHour =
    "INSERT INTO operator_hours (hour, executor, started, passed)"
    " VALUES (substr(?1, 1, 13), ?2, ?3, ?4) "
    "ON CONFLICT (hour, executor) DO UPDATE SET started = started + excluded.started,"
    "  passed = passed + excluded.passed";

constexpr const char* kLatest =
    "SELECT serial, executor, firmware, COALESCE(started, ''), COALESCE(finished, ''), start_id,"
    " end_id, client FROM devices ORDER BY last_id DESC LIMIT ?1";
constexpr const char* kOpen =
    "SELECT serial, executor, firmware, COALESCE(started, ''), COALESCE(finished, ''), start_id,"
    " end_id, client FROM devices WHERE start_id > end_id AND started >= ?2"
    " ORDER BY started DESC LIMIT ?1";
constexpr const char* kSearch =
    "SELECT serial, executor, firmware, COALESCE(started, ''), COALESCE(finished, ''), start_id,"
    " end_id, client FROM devices WHERE serial >= ?1 AND serial < ?2 ORDER BY serial LIMIT ?3";
constexpr const char* kDeviceCount = "SELECT COUNT(*) FROM devices";
constexpr const char* kOpenCount =
    "SELECT COUNT(*) FROM devices WHERE start_id > end_id AND started >= ?1";
constexpr const char* kBucket =
    "SELECT COUNT(*) FROM records WHERE state = ?1 AND received >= ?2 AND received < ?3";
constexpr const char* kOperators =
    "SELECT executor, SUM(started), SUM(passed) FROM operator_hours"
    " WHERE hour >= substr(?1, 1, 13) GROUP BY executor ORDER BY executor LIMIT 500";

constexpr const char* kRecords =
    "SELECT id, received, client, serial, executor, fwver, state, imei, flagcheck, flagresult "
    "FROM records ORDER BY id";
constexpr const char* kHistory =
    "SELECT id, received, client, serial, executor, fwver, state, imei, flagcheck, flagresult "
    "FROM records WHERE serial = ?1 ORDER BY id DESC LIMIT 1000";
// From the later of the range's start and the cursor on; rows at the cursor's own time that
// came before it are skipped.
constexpr const char* kExport =
    "SELECT id, received, client, serial, executor, fwver, state, imei, flagcheck, flagresult "
    "FROM records WHERE received >= ?1 AND received < ?2 AND NOT (received = ?3 AND id <= ?4) "
    "ORDER BY received, id LIMIT ?5";

// Text of a column; NULL as an empty text.
std::string Column(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

std::optional<std::string> OptionalColumn(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return Column(st, i);
}

int BindText(sqlite3_stmt* st, int i, const std::string& s) {
  return sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

int BindOptional(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  return s ? BindText(st, i, *s) : sqlite3_bind_null(st, i);
}

StoredRecord RecordRow(sqlite3_stmt* st) {
  StoredRecord r;
  r.id = sqlite3_column_int64(st, 0);
  r.received = Column(st, 1);
  r.client = Column(st, 2);
  r.record.serial = Column(st, 3);
  r.record.executor = Column(st, 4);
  r.record.firmware = Column(st, 5);
  r.record.state = sqlite3_column_int(st, 6);
  r.record.imei = OptionalColumn(st, 7);
  r.record.flagCheck = OptionalColumn(st, 8);
  r.record.flagResult = OptionalColumn(st, 9);
  return r;
}

DeviceRow Device(sqlite3_stmt* st) {
  DeviceRow d;
  d.serial = Column(st, 0);
  d.executor = Column(st, 1);
  d.firmware = Column(st, 2);
  d.started = Column(st, 3);
  d.finished = Column(st, 4);
  const int64_t startId = sqlite3_column_int64(st, 5), endId = sqlite3_column_int64(st, 6);
  d.passed = endId != 0 && endId >= startId;
  d.client = Column(st, 7);
  return d;
}

// Steps a statement to its end, each row to `row`; false on an error.
template <typename F>
bool Rows(sqlite3_stmt* st, F row) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  return rc == SQLITE_DONE;
}

int64_t Single(sqlite3_stmt* st) {
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
}

// The record's row, its device's and its operator's hour; `id` is the new row's.
// `inTime` empty: a loaded record, without the retry rule.
bool InsertRow(SqliteStore::Connection& w, const RegistrationRecord& r, const std::string& client,
               const std::string& received, std::optional<bool> inTime, int64_t& id) {
  sqlite3_stmt* insert = w.Prepare(kInsert);
  if (!insert || BindText(insert, 1, received) || BindText(insert, 2, client) ||
      BindText(insert, 3, r.serial) || BindText(insert, 4, r.executor) ||
      BindText(insert, 5, r.firmware) || sqlite3_bind_int(insert, 6, r.state) ||
      BindOptional(insert, 7, r.imei) || BindOptional(insert, 8, r.flagCheck) ||
      BindOptional(insert, 9, r.flagResult) ||
      (inTime ? sqlite3_bind_int(insert, 10, *inTime ? 1 : 0) : sqlite3_bind_null(insert, 10)) ||
      sqlite3_step(insert) != SQLITE_DONE) {
    return false;
  }
  id = sqlite3_last_insert_rowid(w.db);
  const bool start = r.state == 0;
  sqlite3_stmt* device = w.Prepare(kDevice);
  sqlite3_stmt* hour = nullptr;
  return device && !BindText(device, 1, r.serial) && !BindText(device, 2, r.executor) &&
         !BindText(device, 3, client) && !BindText(device, 4, r.firmware) &&
         !sqlite3_bind_int64(device, 5, r.firmware.empty() ? 0 : id) &&
         !sqlite3_bind_int64(device, 6, start ? id : 0) &&
         !(start ? BindText(device, 7, received) : sqlite3_bind_null(device, 7)) &&
         !sqlite3_bind_int64(device, 8, start ? 0 : id) &&
         !(start ? sqlite3_bind_null(device, 9) : BindText(device, 9, received)) &&
         !sqlite3_bind_int64(device, 10, id) && sqlite3_step(device) == SQLITE_DONE &&
         (hour = w.Prepare(kOperatorHour)) && !BindText(hour, 1, received) &&
         !BindText(hour, 2, r.executor) && !sqlite3_bind_int(hour, 3, start ? 1 : 0) &&
         !sqlite3_bind_int(hour, 4, start ? 0 : 1) && sqlite3_step(hour) == SQLITE_DONE;
}

}  // namespace

const char* SqliteStore::RetryLookup() {
  return kPrior;
}

SqliteStore::Connection::~Connection() {
  for (auto& [sql, st] : statements) sqlite3_finalize(st);
  sqlite3_close(db);
}

sqlite3_stmt* SqliteStore::Connection::Prepare(const char* sql) {
  sqlite3_stmt*& st = statements[sql];
  if (!st &&
      sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    statements.erase(sql);
    return nullptr;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

bool SqliteStore::Connection::Exec(const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string SqliteStore::Connection::Error() const {
  // A full disk shows as "disk I/O error" when the file or its shared-memory index could not
  // grow (only a write of the file's pages says "database or disk is full"): the operating
  // system's reason tells.
  const int code = sqlite3_errcode(db) & 0xff;
  const int reason = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) &&
                              (reason == ENOSPC || reason == EDQUOT))) {
    return reason == EDQUOT ? "no space left: the disk quota of the database's folder is used up"
                            : "no space left on the disk of the database";
  }
  return sqlite3_errmsg(db);
}

// A reading connection leased from the store; the read is one transaction, so what it shows
// is one moment of the database.
class SqliteStore::Reader {
 public:
  Reader(SqliteStore& store, std::string& error) : store_(store) {
    c_ = store.TakeReader(error);
    if (c_ && !c_->Exec("BEGIN")) {
      error = c_->Error();
      c_.reset();
    }
  }
  ~Reader() {
    if (!c_) return;
    for (auto& [sql, st] : c_->statements) sqlite3_reset(st);
    c_->Exec("COMMIT");
    store_.ReturnReader(std::move(c_));
  }
  Connection* operator->() { return c_.get(); }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  SqliteStore& store_;
  std::unique_ptr<Connection> c_;
};

// The writing connection's turn until destruction, if it came by the deadline.
class SqliteStore::Turn {
 public:
  Turn(SqliteStore& store, std::chrono::steady_clock::time_point deadline) : store_(store) {
    std::unique_lock<std::mutex> hold(store.turnLock_);
    auto free = [&store] { return !store.turnTaken_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      store.turnFree_.wait(hold, free);
      taken_ = true;
    } else {
      taken_ = store.turnFree_.wait_until(hold, deadline, free);
    }
    if (taken_) store.turnTaken_ = true;
  }
  ~Turn() {
    if (!taken_) return;
    {
      std::lock_guard<std::mutex> hold(store_.turnLock_);
      store_.turnTaken_ = false;
    }
    store_.turnFree_.notify_one();
  }
  explicit operator bool() const { return taken_; }

 private:
  SqliteStore& store_;
  bool taken_ = false;
};

std::unique_ptr<SqliteStore::Connection> SqliteStore::OpenConnection(bool reader,
                                                                     std::string& error) {
  auto c = std::make_unique<Connection>();
  const int flags = SQLITE_OPEN_READWRITE | (reader ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(options_.database.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    error = c->db ? c->Error() : "out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(c->db, static_cast<int>(options_.writeTimeout.count()));
  if (reader && !c->Exec("PRAGMA query_only = 1")) {
    error = c->Error();
    return nullptr;
  }
  return c;
}

std::unique_ptr<Store> SqliteStore::Open(const StoreOptions& options, std::string& error) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(options));
  store->writer_ = store->OpenConnection(false, error);
  if (!store->writer_) return nullptr;
  Connection& w = *store->writer_;
  const std::string modes =
      std::string("PRAGMA journal_mode = WAL;") +
      (options.fullSync ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = NORMAL;");
  if (!w.Exec(modes.c_str())) {
    error = w.Error();
    return nullptr;
  }
  // WAL must really be on: it lets the pages read while records are written.
  sqlite3_stmt* mode = w.Prepare("PRAGMA journal_mode");
  if (!mode || sqlite3_step(mode) != SQLITE_ROW || Column(mode, 0) != "wal") {
    error = "the database cannot use WAL mode";
    return nullptr;
  }
  sqlite3_reset(mode);
  // The schema, created or brought up to date in one transaction.
  if (!w.Exec("BEGIN IMMEDIATE")) {
    error = w.Error();
    return nullptr;
  }
  sqlite3_stmt* version = w.Prepare("PRAGMA user_version");
  const int64_t found = version ? Single(version) : -1;
  if (version) sqlite3_reset(version);
  bool ok = found >= 0 && found <= kSchemaVersion;
  if (!ok) {
    error = found < 0 ? w.Error()
                      : "the database has schema " + std::to_string(found) +
                            ", newer than this server's " + std::to_string(kSchemaVersion);
  }
  if (ok && found < 1) ok = w.Exec(kSchema1);
  if (ok && found < 2) ok = w.Exec(kSchema2);
  if (ok && found < 3) ok = w.Exec(kSchema3);
  if (ok && found < kSchemaVersion) {
    ok = w.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  }
  if (ok) ok = w.Exec("COMMIT");
  if (!ok) {
    if (error.empty()) error = w.Error();
    w.Exec("ROLLBACK");
    return nullptr;
  }
  return store;
}

SqliteStore::~SqliteStore() = default;

std::unique_ptr<SqliteStore::Connection> SqliteStore::TakeReader(std::string& error) {
  std::unique_lock<std::mutex> hold(readersLock_);
  const auto until = std::chrono::steady_clock::now() + options_.writeTimeout;
  for (;;) {
    if (!idleReaders_.empty()) {
      auto c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return c;
    }
    if (openReaders_ < std::max(1, options_.readConnections)) {
      ++openReaders_;
      hold.unlock();
      auto c = OpenConnection(true, error);
      if (!c) {
        hold.lock();
        --openReaders_;
        readerFree_.notify_one();
      }
      return c;
    }
    if (readerFree_.wait_until(hold, until) == std::cv_status::timeout) {
      error = "every reading connection is busy";
      return nullptr;
    }
  }
}

void SqliteStore::ReturnReader(std::unique_ptr<Connection> c) {
  std::lock_guard<std::mutex> hold(readersLock_);
  idleReaders_.push_back(std::move(c));
  readerFree_.notify_one();
}

Added SqliteStore::Insert(const Write& write, int64_t& id, std::string& error) {
  Turn turn(*this, write.deadline);
  if (!turn) {
    error = "the database is busy";
    return Added::Failed;
  }
  Connection& w = *writer_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      write.deadline - std::chrono::steady_clock::now());
  sqlite3_busy_timeout(w.db, static_cast<int>(std::max<int64_t>(1, left.count())));
  auto fail = [&] {
    error = w.Error();
    w.Exec("ROLLBACK");
    return Added::Failed;
  };
  if (!w.Exec("BEGIN IMMEDIATE")) {
    error = w.Error();
    return Added::Failed;
  }
  const RegistrationRecord& r = *write.record;
  sqlite3_stmt* prior = w.Prepare(kPrior);
  if (!prior || BindText(prior, 1, r.serial) || BindText(prior, 2, *write.client) ||
      sqlite3_bind_int(prior, 3, r.state) || BindText(prior, 4, r.executor) ||
      BindText(prior, 5, r.firmware) || BindOptional(prior, 6, r.imei) ||
      BindOptional(prior, 7, r.flagCheck) || BindOptional(prior, 8, r.flagResult) ||
      BindText(prior, 9, write.repeatSince)) {
    return fail();
  }
  const int step = sqlite3_step(prior);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return fail();
  const int64_t priorId = step == SQLITE_ROW ? sqlite3_column_int64(prior, 0) : 0;
  std::optional<bool> priorInTime;
  if (step == SQLITE_ROW && sqlite3_column_type(prior, 1) != SQLITE_NULL) {
    priorInTime = sqlite3_column_int(prior, 1) != 0;
  }
  sqlite3_reset(prior);
  if (priorId != 0 && MayBeUnanswered(priorId, priorInTime)) {
    if (!write.inTime) {
      w.Exec("ROLLBACK");
      return Added::Repeat;
    }
    // This OK reaches the station: the next identical record is a new check.
    sqlite3_stmt* answered = w.Prepare(kAnsweredNow);
    if (!answered || sqlite3_bind_int64(answered, 1, priorId) ||
        sqlite3_step(answered) != SQLITE_DONE || !w.Exec("COMMIT")) {
      return fail();
    }
    Settle(priorId);
    return Added::Repeat;
  }
  if (!InsertRow(w, r, *write.client, write.received, write.inTime, id) || !w.Exec("COMMIT")) {
    return fail();
  }
  return Added::Stored;
}

bool SqliteStore::Load(const std::vector<StoredRecord>& rows, std::string& error) {
  Turn turn(*this, std::chrono::steady_clock::time_point::max());
  Connection& w = *writer_;
  sqlite3_busy_timeout(w.db, static_cast<int>(options_.writeTimeout.count()));
  bool ok = w.Exec("BEGIN IMMEDIATE");
  int64_t id = 0;
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    ok = InsertRow(w, rows[i].record, rows[i].client, rows[i].received, std::nullopt, id);
  }
  if (ok) ok = w.Exec("COMMIT");
  if (!ok) {
    error = w.Error();
    w.Exec("ROLLBACK");
  }
  return ok;
}

std::vector<DeviceRow> SqliteStore::Devices(int limit, std::string& error) {
  std::vector<DeviceRow> rows;
  Reader c(*this, error);
  if (!c) return rows;
  sqlite3_stmt* st = c->Prepare(kLatest);
  if (!st || sqlite3_bind_int(st, 1, limit) ||
      !Rows(st, [&](sqlite3_stmt* s) { rows.push_back(Device(s)); })) {
    error = c->Error();
  }
  return rows;
}

int64_t SqliteStore::DeviceCount() {
  std::string error;
  Reader c(*this, error);
  sqlite3_stmt* st = c ? c->Prepare(kDeviceCount) : nullptr;
  return st ? Single(st) : -1;
}

std::vector<StoredRecord> SqliteStore::Records(std::string& error) {
  std::vector<StoredRecord> rows;
  Reader c(*this, error);
  if (!c) return rows;
  sqlite3_stmt* st = c->Prepare(kRecords);
  if (!st || !Rows(st, [&](sqlite3_stmt* s) { rows.push_back(RecordRow(s)); })) {
    error = c->Error();
  }
  return rows;
}

bool SqliteStore::ReadOverview(const OverviewQuery& query, Overview& out, std::string& error) {
  Reader c(*this, error);
  if (!c) return false;
  auto counts = [&](const std::vector<std::string>& bounds, std::vector<Counts>& to) {
    to.assign(bounds.empty() ? 0 : bounds.size() - 1, Counts{});
    for (size_t i = 0; i < to.size(); ++i) {
      for (int state : {0, 1}) {
        sqlite3_stmt* st = c->Prepare(kBucket);
        if (!st || sqlite3_bind_int(st, 1, state) || BindText(st, 2, bounds[i]) ||
            BindText(st, 3, bounds[i + 1])) {
          return false;
        }
        const int64_t n = Single(st);
        if (n < 0) return false;
        (state == 0 ? to[i].started : to[i].passed) = n;
      }
    }
    return true;
  };
  auto devices = [&](const char* sql, int limit, std::vector<DeviceRow>& to) {
    sqlite3_stmt* st = c->Prepare(sql);
    return st && !sqlite3_bind_int(st, 1, limit) &&
           (sql != kOpen || !BindText(st, 2, query.since)) &&
           Rows(st, [&](sqlite3_stmt* s) { to.push_back(Device(s)); });
  };
  bool ok = counts(query.hourBounds, out.hours) && counts(query.dayBounds, out.days);
  if (ok) {
    sqlite3_stmt* st = c->Prepare(kOperators);
    ok = st && !BindText(st, 1, query.since) && Rows(st, [&](sqlite3_stmt* s) {
           out.operators.push_back(
               {Column(s, 0), {sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)}});
         });
  }
  if (ok) {
    sqlite3_stmt* st = c->Prepare(kOpenCount);
    ok = st && !BindText(st, 1, query.since) && (out.openCount = Single(st)) >= 0;
  }
  ok = ok && devices(kOpen, query.openLimit, out.open) &&
       devices(kLatest, query.latestLimit, out.latest);
  if (!ok) error = c->Error();
  return ok;
}

bool SqliteStore::Search(const std::string& serialPrefix, int limit, SearchResult& out,
                         std::string& error) {
  Reader c(*this, error);
  if (!c) return false;
  // Every text that begins with the prefix sorts below the prefix and a byte no UTF-8 text has.
  const std::string end = serialPrefix + '\xff';
  sqlite3_stmt* st = c->Prepare(kSearch);
  bool ok = st && !BindText(st, 1, serialPrefix) && !BindText(st, 2, end) &&
            !sqlite3_bind_int(st, 3, limit + 1) &&
            Rows(st, [&](sqlite3_stmt* s) { out.devices.push_back(Device(s)); });
  if (ok && out.devices.size() > static_cast<size_t>(limit)) {
    out.devices.resize(static_cast<size_t>(limit));
    out.more = true;
  }
  if (ok) {
    st = c->Prepare(kHistory);
    ok = st && !BindText(st, 1, serialPrefix) &&
         Rows(st, [&](sqlite3_stmt* s) { out.history.push_back(RecordRow(s)); });
  }
  if (!ok) error = c->Error();
  return ok;
}

bool SqliteStore::ExportBatch(ExportCursor& cursor, int limit, std::vector<StoredRecord>& out,
                              std::string& error) {
  Reader c(*this, error);
  if (!c) return false;
  const std::string from = std::max(cursor.from, cursor.afterReceived);
  // '\xff' sorts after every time text: no upper bound.
  const std::string to = cursor.to.empty() ? std::string(1, '\xff') : cursor.to;
  sqlite3_stmt* st = c->Prepare(kExport);
  const size_t before = out.size();
  const bool ok = st && !BindText(st, 1, from) && !BindText(st, 2, to) &&
                  !BindText(st, 3, cursor.afterReceived) &&
                  !sqlite3_bind_int64(st, 4, cursor.afterId) && !sqlite3_bind_int(st, 5, limit) &&
                  Rows(st, [&](sqlite3_stmt* s) { out.push_back(RecordRow(s)); });
  if (!ok) {
    error = c->Error();
    return false;
  }
  if (out.size() > before) {
    cursor.afterReceived = out.back().received;
    cursor.afterId = out.back().id;
  }
  return true;
}

}  // namespace vx::server
