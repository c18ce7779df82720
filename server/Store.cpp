#include "server/Store.h"

#include "server/PostgresStore.h"
#include "server/SqliteStore.h"

namespace vx::server {

bool Store::IsPostgresUri(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::string Store::Printable(const std::string& database) {
  if (!IsPostgresUri(database)) return database;
  std::string out = database;
  // postgresql://user:password@host/...
  const size_t authority = out.find("://") + 3;
  const size_t at = out.find('@', authority);
  const size_t colon = out.find(':', authority);
  const size_t slash = out.find('/', authority);
  if (at != std::string::npos && colon < at && (slash == std::string::npos || at < slash)) {
    out.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?password=secret&...
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p)) {
    p += 9;
    const size_t end = out.find('&', p);
    out.replace(p, (end == std::string::npos ? out.size() : end) - p, "***");
  }
  return out;
}

std::unique_ptr<Store> Store::Open(const StoreOptions& options, std::string& error) {
  if (IsPostgresUri(options.database)) return PostgresStore::Open(options, error);
  return SqliteStore::Open(options, error);
}

std::unique_ptr<Store> Store::Open(const std::string& database, bool fullSync, std::string& error) {
  StoreOptions options;
  options.database = database;
  options.fullSync = fullSync;
  return Open(options, error);
}

Store::Store(const StoreOptions& options) : options_(options) {}

std::chrono::system_clock::time_point Store::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

bool Store::Add(const RegistrationRecord& record, const std::string& client, std::string& error) {
  return Add(record, client, std::chrono::steady_clock::now(), error) != Added::Failed;
}

Added Store::Add(const RegistrationRecord& record, const std::string& client,
                 std::chrono::steady_clock::time_point arrived, std::string& error) {
  const auto now = Now();
  const auto start = std::chrono::steady_clock::now();
  Write write{&record,
              &client,
              UtcText(now),
              UtcText(now - options_.repeatWindow),
              start + options_.writeTimeout,
              start - arrived <= options_.answerInTime};
  int64_t id = 0;
  return Insert(write, id, error);
}

void Store::NoteUnsettled(int64_t id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(unsettledLock_);
  // What is too old to matter is forgotten: the rows of the repeat window are enough.
  while (!unsettledOrder_.empty() &&
         now - unsettledOrder_.front().first > options_.repeatWindow + options_.writeTimeout) {
    unsettled_.erase(unsettledOrder_.front().second);
    unsettledOrder_.pop_front();
  }
  unsettled_.insert(id);
  unsettledOrder_.emplace_back(now, id);
}

bool Store::Unsettled(int64_t id) {
  std::lock_guard<std::mutex> hold(unsettledLock_);
  return unsettled_.count(id) != 0;
}

void Store::Settle(int64_t id) {
  std::lock_guard<std::mutex> hold(unsettledLock_);
  unsettled_.erase(id);
}

bool Store::MayBeUnanswered(int64_t id, std::optional<bool> inTime) {
  return (inTime && !*inTime) || Unsettled(id);
}

}  // namespace vx::server
