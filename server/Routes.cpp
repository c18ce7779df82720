#include "server/Routes.h"

#include <httplib.h>

#include <ctime>

#include "server/Page.h"
#include "server/Store.h"

namespace vx::server {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr size_t kMaxSearch = 64;
constexpr int kSearchRows = 50;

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
}

}  // namespace vx::server
