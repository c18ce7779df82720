#include "server/Failure.h"

#include <algorithm>
#include <cctype>

namespace vx::server {

namespace {

bool Has(const std::string& lower, const char* what) {
  return lower.find(what) != std::string::npos;
}

}  // namespace

FailureKind KindOf(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // SQLite: "database or disk is full"; PostgreSQL: "could not extend file ...: No space left
  // on device", "could not write to file ...".
  if (Has(lower, "disk is full") || Has(lower, "no space left") || Has(lower, "disk full") ||
      Has(lower, "could not extend file")) {
    return FailureKind::DiskFull;
  }
  if (Has(lower, "busy") || Has(lower, "locked") || Has(lower, "timeout") ||
      Has(lower, "timed out") || Has(lower, "waited")) {
    return FailureKind::Busy;
  }
  if (Has(lower, "connect") || Has(lower, "connection") || Has(lower, "terminat") ||
      Has(lower, "shutting down") || Has(lower, "starting up") || Has(lower, "unable to open") ||
      Has(lower, "no such file") || Has(lower, "server closed")) {
    return FailureKind::Down;
  }
  return FailureKind::Other;
}

const char* LogName(FailureKind kind) {
  switch (kind) {
    case FailureKind::DiskFull:
      return "disk full";
    case FailureKind::Busy:
      return "database busy";
    case FailureKind::Down:
      return "database down";
    case FailureKind::Other:
      break;
  }
  return "database error";
}

const char* ClientText(FailureKind kind) {
  switch (kind) {
    case FailureKind::DiskFull:
      return "на сервере кончилось место";
    case FailureKind::Busy:
      return "база занята";
    case FailureKind::Down:
      return "база недоступна";
    case FailureKind::Other:
      break;
  }
  return "ошибка базы";
}

}  // namespace vx::server
