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
  Write write{&record, &client, UtcText(now), UtcText(now - options_.repeatWindow),
              std::chrono::steady_clock::now() + options_.writeTimeout};
  int64_t id = 0;
  const Added added = Insert(write, id, error);
  if (added != Added::Stored) return added;
  const auto done = std::chrono::steady_clock::now();
  if (done - arrived <= options_.answerInTime) {
    std::lock_guard<std::mutex> hold(answeredLock_);
    // Forget what is too old to matter: the records of the repeat window are enough.
    while (!answeredOrder_.empty() &&
           done - answeredOrder_.front().first > options_.repeatWindow + options_.answerInTime) {
      answered_.erase(answeredOrder_.front().second);
      answeredOrder_.pop_front();
    }
    answered_.insert(id);
    answeredOrder_.emplace_back(done, id);
  }
  return Added::Stored;
}

bool Store::Answered(int64_t id) {
  std::lock_guard<std::mutex> hold(answeredLock_);
  return answered_.count(id) != 0;
}

}  // namespace vx::server
