#include "server/Store.h"

#include <sqlite3.h>

namespace vx::server {

namespace {

constexpr const char* kSchema =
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
    "CREATE INDEX IF NOT EXISTS records_serial ON records (serial, id);"
    "PRAGMA user_version = 1;";

constexpr const char* kInsert =
    "INSERT INTO records (client, serial, executor, fwver, state, imei, flagcheck, flagresult) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr const char* kDevices =
    "SELECT serial,"
    "  (SELECT executor FROM records b WHERE b.serial = a.serial ORDER BY id DESC LIMIT 1),"
    "  COALESCE((SELECT fwver FROM records b WHERE b.serial = a.serial AND fwver <> ''"
    "            ORDER BY id DESC LIMIT 1), ''),"
    "  COALESCE(datetime(MAX(CASE WHEN state = 0 THEN received END), 'localtime'), ''),"
    "  COALESCE(datetime(MAX(CASE WHEN state = 1 THEN received END), 'localtime'), ''),"
    "  COALESCE(MAX(CASE WHEN state = 0 THEN id END), 0),"
    "  COALESCE(MAX(CASE WHEN state = 1 THEN id END), 0) "
    "FROM records a GROUP BY serial ORDER BY MAX(id) DESC LIMIT ?1";

constexpr const char* kRecords =
    "SELECT id, received, client, serial, executor, fwver, state, imei, flagcheck, flagresult "
    "FROM records ORDER BY id";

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

struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, bool fullSync, std::string& error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const std::string setup =
      std::string("PRAGMA journal_mode = WAL;") +
      (fullSync ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = NORMAL;") + kSchema;
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : store->LastError();
    sqlite3_free(message);
    return nullptr;
  }
  // WAL must really be on: it lets the page read while requests write.
  Statement mode;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode.st, nullptr) != SQLITE_OK ||
      sqlite3_step(mode.st) != SQLITE_ROW || Column(mode.st, 0) != "wal") {
    error = "the database cannot use WAL mode";
    return nullptr;
  }
  if (sqlite3_prepare_v2(db, kInsert, -1, &store->insert_, nullptr) != SQLITE_OK) {
    error = store->LastError();
    return nullptr;
  }
  return store;
}

Store::~Store() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

std::string Store::LastError() const {
  return sqlite3_errmsg(db_);
}

bool Store::Add(const RegistrationRecord& record, const std::string& client, std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  sqlite3_stmt* st = insert_;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  int rc = BindText(st, 1, client);
  if (rc == SQLITE_OK) rc = BindText(st, 2, record.serial);
  if (rc == SQLITE_OK) rc = BindText(st, 3, record.executor);
  if (rc == SQLITE_OK) rc = BindText(st, 4, record.firmware);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 5, record.state);
  if (rc == SQLITE_OK) rc = BindOptional(st, 6, record.imei);
  if (rc == SQLITE_OK) rc = BindOptional(st, 7, record.flagCheck);
  if (rc == SQLITE_OK) rc = BindOptional(st, 8, record.flagResult);
  // Outside a transaction the insert commits by itself: SQLITE_DONE means committed.
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  const bool stored = rc == SQLITE_DONE;
  if (!stored) error = LastError();
  sqlite3_reset(st);
  return stored;
}

std::vector<DeviceRow> Store::Devices(int limit, std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<DeviceRow> rows;
  Statement q;
  if (sqlite3_prepare_v2(db_, kDevices, -1, &q.st, nullptr) != SQLITE_OK ||
      sqlite3_bind_int(q.st, 1, limit) != SQLITE_OK) {
    error = LastError();
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
    DeviceRow d;
    d.serial = Column(q.st, 0);
    d.executor = Column(q.st, 1);
    d.firmware = Column(q.st, 2);
    d.started = Column(q.st, 3);
    d.finished = Column(q.st, 4);
    d.passed = sqlite3_column_int64(q.st, 6) != 0 &&
               sqlite3_column_int64(q.st, 6) >= sqlite3_column_int64(q.st, 5);
    rows.push_back(std::move(d));
  }
  if (rc != SQLITE_DONE) error = LastError();
  return rows;
}

int64_t Store::DeviceCount() {
  std::lock_guard<std::mutex> hold(lock_);
  Statement q;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(DISTINCT serial) FROM records", -1, &q.st, nullptr) !=
          SQLITE_OK ||
      sqlite3_step(q.st) != SQLITE_ROW) {
    return -1;
  }
  return sqlite3_column_int64(q.st, 0);
}

std::vector<StoredRecord> Store::Records(std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<StoredRecord> rows;
  Statement q;
  if (sqlite3_prepare_v2(db_, kRecords, -1, &q.st, nullptr) != SQLITE_OK) {
    error = LastError();
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
    StoredRecord r;
    r.id = sqlite3_column_int64(q.st, 0);
    r.received = Column(q.st, 1);
    r.client = Column(q.st, 2);
    r.record.serial = Column(q.st, 3);
    r.record.executor = Column(q.st, 4);
    r.record.firmware = Column(q.st, 5);
    r.record.state = sqlite3_column_int(q.st, 6);
    r.record.imei = OptionalColumn(q.st, 7);
    r.record.flagCheck = OptionalColumn(q.st, 8);
    r.record.flagResult = OptionalColumn(q.st, 9);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) error = LastError();
  return rows;
}

}  // namespace vx::server
