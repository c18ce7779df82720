#include "server/Routes.h"

#include <httplib.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "base/Utf8.h"
#include "server/Csv.h"
#include "server/Failure.h"
#include "server/Listener.h"
#include "server/Page.h"
#include "server/Store.h"

namespace vx::server {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr size_t kMaxSearch = 64;
constexpr int kSearchRows = 50;
constexpr int kExportBatch = 10000;

// At most so many exports stream at once: each holds a worker for as long as its reader takes.
constexpr int kExportsAtOnce = 4;

// Text a serial can be: strict UTF-8 (no overlong form, no surrogate), no NUL.
bool SearchableText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t length = 0;
    if (vx::DecodeUtf8At(s, i, length) == 0 && length == 1) return false;  // NUL
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void Unavailable(httplib::Response& res, const std::string& why) {
  const FailureKind kind = KindOf(why);
  // The database's own words (libpq's name socket paths and hosts) go to the log only.
  NoteForLog(std::string(LogName(kind)) + ": " + why);
  res.status = 503;
  res.set_header("Retry-After", "5");
  res.set_content(std::string("ОШИБКА: ") + ClientText(kind) + ", повторите позже", kText);
}

// Counts an export while it streams; the count goes down when the last copy of it goes.
struct ExportSlot {
  explicit ExportSlot(std::atomic<int>& count) : count_(count) {}
  ~ExportSlot() { --count_; }
  std::atomic<int>& count_;
};

}  // namespace

void AddPageRoutes(httplib::Server& http, Store& store) {
  http.Get("/", [&store](const httplib::Request& req, httplib::Response& res) {
    PageData data;
    data.periods = PeriodsAt(std::time(nullptr));
    if (req.has_param("serial")) {
      std::string serial = req.get_param_value("serial");
      while (!serial.empty() && serial.back() == ' ') serial.pop_back();
      while (!serial.empty() && serial.front() == ' ') serial.erase(0, 1);
      if (serial.size() > kMaxSearch || !SearchableText(serial)) {
        res.status = 400;
        res.set_content("ОШИБКА: серийный номер для поиска — не больше " +
                            std::to_string(kMaxSearch) + " байт текста UTF-8",
                        kText);
        return;
      }
      if (!serial.empty()) data.search = serial;
    }
    std::string why;
    if (!store.ReadOverview(data.periods.query, data.overview, why) ||
        (data.search && !store.Search(*data.search, kSearchRows, data.found, why))) {
      Unavailable(res, why);
      return;
    }
    res.set_content(OverviewPage(data), "text/html; charset=utf-8");
  });

  auto exports = std::make_shared<std::atomic<int>>(0);
  http.Get("/export.csv", [&store, exports](const httplib::Request& req, httplib::Response& res) {
    auto cursor = std::make_shared<ExportCursor>();
    if (!ExportBound(req.get_param_value("from"), false, cursor->from) ||
        !ExportBound(req.get_param_value("to"), true, cursor->to)) {
      res.status = 400;
      res.set_content(
          "ОШИБКА: from и to — местное время ГГГГ-ММ-ДД, ГГГГ-ММ-ДДTЧЧ:ММ или ГГГГ-ММ-ДД ЧЧ:ММ:СС",
          kText);
      return;
    }
    if (++*exports > kExportsAtOnce) {
      --*exports;
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content(
          "ОШИБКА: уже идут " + std::to_string(kExportsAtOnce) + " выгрузки, повторите позже",
          kText);
      NoteForLog("exports busy");
      return;
    }
    auto slot = std::make_shared<ExportSlot>(*exports);
    // The first batch before the answer, so a database that cannot be read gets its 503.
    auto rows = std::make_shared<std::vector<StoredRecord>>();
    std::string why;
    if (!store.ExportBatch(*cursor, kExportBatch, *rows, why)) {
      Unavailable(res, why);
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"registrations.csv\"");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/csv; charset=utf-8; header=present",
        [&store, cursor, rows, first, slot](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            out = kCsvHeader;
            *first = false;
          } else {
            rows->clear();
            std::string error;
            // A read that fails cuts the transfer short: the client sees an incomplete
            // answer, never a file that looks whole.
            if (!store.ExportBatch(*cursor, kExportBatch, *rows, error)) {
              if (AnswerTrace* trace = CurrentAnswer()) {
                trace->cut = std::string(LogName(KindOf(error))) + ": " + error;
              }
              return false;
            }
          }
          for (const StoredRecord& r : *rows) AppendCsvRow(out, r);
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (rows->size() < static_cast<size_t>(kExportBatch)) sink.done();
          return true;
        });
  });
}

}  // namespace vx::server
