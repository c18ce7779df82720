#include "server/Routes.h"

#include <httplib.h>

#include <ctime>
#include <memory>

#include "server/Csv.h"
#include "server/Page.h"
#include "server/Store.h"

namespace vx::server {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr size_t kMaxSearch = 64;
constexpr int kSearchRows = 50;
constexpr int kExportBatch = 10000;

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

void Unavailable(httplib::Response& res, const std::string& why) {
  res.status = 503;
  res.set_content("ОШИБКА: база недоступна (" + why + ")", kText);
}

}  // namespace

void AddPageRoutes(httplib::Server& http, Store& store) {
  http.Get("/", [&store](const httplib::Request& req, httplib::Response& res) {
    PageData data;
    data.periods = PeriodsAt(std::time(nullptr));
    if (req.has_param("serial")) {
      std::string serial = req.get_param_value("serial");
      while (!serial.empty() && serial.back() == ' ') serial.pop_back();
      while (!serial.empty() && serial.front() == ' ') serial.erase(0, 1);
      if (serial.size() > kMaxSearch || !ValidUtf8(serial)) {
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

  http.Get("/export.csv", [&store](const httplib::Request& req, httplib::Response& res) {
    auto cursor = std::make_shared<ExportCursor>();
    if (!ExportBound(req.get_param_value("from"), false, cursor->from) ||
        !ExportBound(req.get_param_value("to"), true, cursor->to)) {
      res.status = 400;
      res.set_content(
          "ОШИБКА: from и to — местное время ГГГГ-ММ-ДД, ГГГГ-ММ-ДДTЧЧ:ММ или ГГГГ-ММ-ДД ЧЧ:ММ:СС",
          kText);
      return;
    }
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
        [&store, cursor, rows, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            out = kCsvHeader;
            *first = false;
          } else {
            rows->clear();
            std::string error;
            // A read that fails cuts the transfer short: the client sees an incomplete
            // answer, never a file that looks whole.
            if (!store.ExportBatch(*cursor, kExportBatch, *rows, error)) return false;
          }
          for (const StoredRecord& r : *rows) AppendCsvRow(out, r);
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (rows->size() < static_cast<size_t>(kExportBatch)) sink.done();
          return true;
        });
  });
}

}  // namespace vx::server
