// The page the shift leader and the quality engineer open: the day and the last 30 days as bar
// charts, the pass rate of each operator, the checks started and not passed, a search by serial,
// the CSV export and the latest devices. Times are the server's local time.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "server/Store.h"

namespace vx::server {

// The periods of the page at a moment: today's hours and the last 30 days (today the last),
// as local labels and UTC bounds for the database.
struct PagePeriods {
  OverviewQuery query;
  std::vector<std::string> hourLabels;  // "00" … "23" (a day that changes the clock has 23 or 25)
  std::vector<std::string> dayLabels;   // "31.05"
  std::string today;                    // "31.05.2024"
  std::string todayIso, firstDay;       // "2024-05-31", the first of the days "2024-05-02"
  std::string now;                      // "31.05.2024 14:05"
  size_t currentHour = 0;               // the bucket of now
};
PagePeriods PeriodsAt(std::time_t now, int days = 30);

struct PageData {
  PagePeriods periods;
  Overview overview;
  std::optional<std::string> search;  // the serial searched for, when there was a search
  SearchResult found;
};

// A whole HTML document (UTF-8); every value from the database or the request is shown with its
// control characters made visible and HTML-escaped.
std::string OverviewPage(const PageData& data);

// A UTC time text from the database as local time, "YYYY-MM-DD HH:MM:SS"; empty stays empty.
std::string LocalTime(const std::string& utc);

// Text of a value for the page.
std::string Shown(std::string_view value);

}  // namespace vx::server
