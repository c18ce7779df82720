#include "server/Page.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "server/Chart.h"
#include "server/Visible.h"

namespace vx::server {

namespace {

std::string Format(const std::tm& tm, const char* format) {
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string Utc(std::time_t t) {
  return UtcText(std::chrono::system_clock::from_time_t(t));
}

std::string Percent(int64_t part, int64_t whole) {
  if (whole <= 0) return "—";
  return std::to_string(std::min<int64_t>(100, (part * 100 + whole / 2) / whole)) + " %";
}

int Rate(int64_t part, int64_t whole) {
  return whole <= 0 ? 0 : static_cast<int>(std::min<int64_t>(100, part * 100 / whole));
}

// A serial as a link to its search (scrolled to the results).
std::string SerialLink(const std::string& serial) {
  std::string query;
  for (unsigned char c : serial) {
    if (std::isalnum(c)) {
      query.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      query += buf;
    }
  }
  return "<a href=\"/?serial=" + query + "#found\">" + Shown(serial) + "</a>";
}

constexpr const char* kStyle =
    "body{margin:0;background:#f3f5f8;color:#1d2733;font:14px/1.4 'DejaVu Sans',Arial,"
    "sans-serif}"
    "header{background:#24384f;color:#fff;padding:14px 28px;display:flex;align-items:baseline;"
    "justify-content:space-between}"
    "header h1{margin:0;font-size:21px;font-weight:600}header span{opacity:.8}"
    "main{max-width:1180px;margin:0 auto;padding:18px 20px 30px}"
    ".kpis{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin-bottom:14px}"
    ".kpi{background:#fff;border-radius:8px;padding:10px 14px;box-shadow:0 1px 3px #0002}"
    ".kpi b{display:block;font-size:25px;font-weight:600}.kpi small{color:#5a6878}"
    ".card{background:#fff;border-radius:8px;padding:12px 16px 14px;margin-bottom:14px;"
    "box-shadow:0 1px 3px #0002}"
    ".card h2{font-size:16px;margin:0 0 8px;font-weight:600}"
    ".two{display:grid;grid-template-columns:1fr 1fr;gap:14px;align-items:start}"
    ".two .card{margin-bottom:0}"
    ".legend{float:right;font-size:13px;color:#5a6878}"
    ".legend i{display:inline-block;width:11px;height:11px;border-radius:2px;margin:0 4px 0 12px;"
    "vertical-align:-1px}"
    ".chart{width:100%;height:auto;display:block}"
    ".chart .grid{stroke:#e3e8ee}.chart .axis{stroke:#9aa6b3}"
    ".chart text{font:11px 'DejaVu Sans',Arial,sans-serif;fill:#5a6878}"
    ".chart .scale{text-anchor:end}.chart .label{text-anchor:middle}"
    ".chart g:hover rect[fill='transparent']{fill:#00000008}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{padding:4px 8px;text-align:left;border-bottom:1px solid #e6eaef;vertical-align:top}"
    "th{font-weight:600;color:#46566a;background:#f7f9fb}td.n,th.n{text-align:right}"
    "tr:hover td{background:#f7fafd}a{color:#1d5fa8;text-decoration:none}a:hover{"
    "text-decoration:underline}"
    ".passed{color:#1f7a45}.open{color:#b23a2e}.muted{color:#6b7885}"
    ".meter{display:inline-block;width:90px;height:8px;background:#e6eaef;border-radius:4px;"
    "margin-right:8px;vertical-align:1px;overflow:hidden}.meter span{display:block;height:100%;"
    "background:#2e8b57}"
    "form{display:flex;gap:8px;align-items:center;flex-wrap:wrap}"
    "input{font:inherit;padding:5px 8px;border:1px solid #b9c3ce;border-radius:5px}"
    "button{font:inherit;padding:5px 14px;border:0;border-radius:5px;background:#24384f;"
    "color:#fff;cursor:pointer}"
    ".scroll{max-height:340px;overflow:auto}";

void Kpi(std::string& html, const std::string& value, const std::string& label) {
  html += "<div class=\"kpi\"><b>" + value + "</b><small>" + label + "</small></div>";
}

std::string Legend() {
  return "<span class=\"legend\"><i style=\"background:#9fb8d9\"></i>начато"
         "<i style=\"background:#2e8b57\"></i>пройдено</span>";
}

void DeviceTable(std::string& html, const std::vector<DeviceRow>& devices) {
  html +=
      "<table><tr><th>Серийный номер</th><th>Исполнитель</th><th>Версия ПО</th>"
      "<th>Начало проверки</th><th>Конец проверки</th><th>Станция</th><th>Результат</th></tr>\n";
  for (const DeviceRow& d : devices) {
    html += "<tr><td>" + SerialLink(d.serial) + "</td><td>" + Shown(d.executor) + "</td><td>" +
            Shown(d.firmware) + "</td><td>" + Shown(LocalTime(d.started)) + "</td><td>" +
            Shown(LocalTime(d.finished)) + "</td><td>" + Shown(d.client) + "</td>" +
            (d.passed ? "<td class=\"passed\">проверка пройдена</td>"
                      : "<td class=\"open\">проверка не завершена</td>") +
            "</tr>\n";
  }
  html += "</table>\n";
}

void OperatorTable(std::string& html, std::vector<OperatorCounts> operators) {
  std::stable_sort(operators.begin(), operators.end(), [](const auto& a, const auto& b) {
    return a.counts.started + a.counts.passed > b.counts.started + b.counts.passed;
  });
  html +=
      "<table><tr><th>Исполнитель</th><th class=\"n\">Начато</th><th class=\"n\">Пройдено</th>"
      "<th>Доля пройденных</th></tr>\n";
  for (const OperatorCounts& o : operators) {
    html += "<tr><td>" + Shown(o.executor) + "</td><td class=\"n\">" +
            std::to_string(o.counts.started) + "</td><td class=\"n\">" +
            std::to_string(o.counts.passed) +
            "</td><td><span class=\"meter\"><span style=\"width:" +
            std::to_string(Rate(o.counts.passed, o.counts.started)) + "%\"></span></span>" +
            Percent(o.counts.passed, o.counts.started) + "</td></tr>\n";
  }
  if (operators.empty()) html += "<tr><td colspan=\"4\" class=\"muted\">нет записей</td></tr>\n";
  html += "</table>\n";
}

void OpenTable(std::string& html, const Overview& o) {
  html +=
      "<table><tr><th>Серийный номер</th><th>Начало проверки</th><th>Исполнитель</th>"
      "<th>Станция</th></tr>\n";
  for (const DeviceRow& d : o.open) {
    html += "<tr><td>" + SerialLink(d.serial) + "</td><td>" + Shown(LocalTime(d.started)) +
            "</td><td>" + Shown(d.executor) + "</td><td>" + Shown(d.client) + "</td></tr>\n";
  }
  if (o.open.empty()) html += "<tr><td colspan=\"4\" class=\"muted\">нет</td></tr>\n";
  html += "</table>\n";
}

void History(std::string& html, const std::vector<StoredRecord>& records) {
  html +=
      "<table><tr><th>Время</th><th>Запись</th><th>Исполнитель</th><th>Версия ПО</th>"
      "<th>Станция</th><th>IMEI</th><th>FLAGCHECK</th><th>FLAGRESULT</th></tr>\n";
  for (const StoredRecord& r : records) {
    html += "<tr><td>" + Shown(LocalTime(r.received)) + "</td><td>" +
            (r.record.state == 0 ? "начало проверки" : "<span class=\"passed\">конец</span>") +
            "</td><td>" + Shown(r.record.executor) + "</td><td>" + Shown(r.record.firmware) +
            "</td><td>" + Shown(r.client) + "</td><td>" + Shown(r.record.imei.value_or("")) +
            "</td><td>" + Shown(r.record.flagCheck.value_or("")) + "</td><td>" +
            Shown(r.record.flagResult.value_or("")) + "</td></tr>\n";
  }
  html += "</table>\n";
}

}  // namespace

std::string Shown(std::string_view value) {
  return HtmlEscape(VisibleText(value));
}

std::string LocalTime(const std::string& utc) {
  std::tm tm{};
  if (utc.size() < 19 ||
      std::sscanf(utc.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return utc;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return Format(local, "%Y-%m-%d %H:%M:%S");
}

PagePeriods PeriodsAt(std::time_t now, int days) {
  PagePeriods p;
  std::tm local{};
  localtime_r(&now, &local);
  auto midnight = [&local](int dayOffset) {
    std::tm t = local;
    t.tm_mday += dayOffset;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return std::mktime(&t);
  };
  const std::time_t today = midnight(0), tomorrow = midnight(1);
  for (std::time_t t = today; t < tomorrow; t += 3600) {
    std::tm h{};
    localtime_r(&t, &h);
    if (now >= t && now < t + 3600) p.currentHour = p.hourLabels.size();
    p.query.hourBounds.push_back(Utc(t));
    p.hourLabels.push_back(Format(h, "%H"));
  }
  p.query.hourBounds.push_back(Utc(tomorrow));
  for (int d = -(days - 1); d <= 1; ++d) {
    const std::time_t t = midnight(d);
    p.query.dayBounds.push_back(Utc(t));
    if (d <= 0) {
      std::tm day{};
      localtime_r(&t, &day);
      p.dayLabels.push_back(Format(day, "%d.%m"));
      if (d == -(days - 1)) p.firstDay = Format(day, "%Y-%m-%d");
    }
  }
  p.query.since = p.query.dayBounds.front();
  p.today = Format(local, "%d.%m.%Y");
  p.todayIso = Format(local, "%Y-%m-%d");
  p.now = Format(local, "%d.%m.%Y %H:%M");
  return p;
}

std::string OverviewPage(const PageData& data) {
  const PagePeriods& p = data.periods;
  const Overview& o = data.overview;
  Counts today, month;
  for (const Counts& c : o.hours) today.started += c.started, today.passed += c.passed;
  for (const Counts& c : o.days) month.started += c.started, month.passed += c.passed;

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Регистрация приборов</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<header><h1>Регистрация приборов</h1><span>" + Shown(p.now) +
          "</span></header>\n<main>\n<div class=\"kpis\">";
  Kpi(html, std::to_string(today.started), "начато сегодня");
  Kpi(html,
      std::to_string(today.passed) + " <small>" + Percent(today.passed, today.started) + "</small>",
      "пройдено сегодня");
  Kpi(html,
      std::to_string(month.passed) + " <small>из " + std::to_string(month.started) + "</small>",
      "пройдено за 30 дней");
  Kpi(html, std::to_string(o.openCount), "начаты и не пройдены за 30 дней");
  html += "</div>\n";

  std::vector<ChartBar> hours;
  for (size_t i = 0; i < o.hours.size() && i < p.hourLabels.size(); ++i) {
    const std::string next = i + 1 < p.hourLabels.size() ? p.hourLabels[i + 1] : "24";
    hours.push_back(
        {p.hourLabels[i], p.hourLabels[i] + ":00–" + next + ":00", o.hours[i], i == p.currentHour});
  }
  html += "<section class=\"card\">" + Legend() + "<h2>Сегодня, " + Shown(p.today) +
          ", по часам</h2>" + BarChart(hours, 1140, 190) + "</section>\n";

  std::vector<ChartBar> days;
  for (size_t i = 0; i < o.days.size() && i < p.dayLabels.size(); ++i) {
    const bool labelled = (o.days.size() - 1 - i) % 2 == 0;
    days.push_back(
        {labelled ? p.dayLabels[i] : "", p.dayLabels[i], o.days[i], i + 1 == o.days.size()});
  }
  html += "<section class=\"card\">" + Legend() + "<h2>За 30 дней, по дням</h2>" +
          BarChart(days, 1140, 190) + "</section>\n";

  html +=
      "<div class=\"two\"><section class=\"card\"><h2>Исполнители за 30 дней</h2>"
      "<div class=\"scroll\">";
  OperatorTable(html, o.operators);
  html +=
      "</div></section>\n<section class=\"card\"><h2>Проверка начата, но не пройдена "
      "(за 30 дней)</h2>";
  html += "<p class=\"muted\">Приборов: " + std::to_string(o.openCount);
  if (o.openCount > static_cast<int64_t>(o.open.size())) {
    html += ", показаны последние " + std::to_string(o.open.size());
  }
  html += "</p><div class=\"scroll\">";
  OpenTable(html, o);
  html += "</div></section></div>\n";

  html +=
      "<div class=\"two\" style=\"margin:14px 0\"><section class=\"card\">"
      "<h2>Поиск по серийному номеру</h2><form method=\"get\" action=\"/#found\">"
      "<input name=\"serial\" size=\"24\" placeholder=\"номер или его начало\" value=\"" +
      Shown(data.search.value_or("")) +
      "\"><button type=\"submit\">Найти</button></form></section>\n"
      "<section class=\"card\"><h2>Выгрузка записей (CSV)</h2>"
      "<form method=\"get\" action=\"/export.csv\">с <input type=\"date\" name=\"from\" "
      "value=\"" +
      Shown(p.firstDay) + "\"> по <input type=\"date\" name=\"to\" value=\"" + Shown(p.todayIso) +
      "\"><button type=\"submit\">Выгрузить</button></form>"
      "</section></div>\n";

  if (data.search) {
    html +=
        "<section class=\"card\" id=\"found\"><h2>Найдено по «" + Shown(*data.search) + "»</h2>";
    if (data.found.devices.empty()) {
      html += "<p class=\"muted\">Нет приборов с таким номером.</p>";
    } else {
      DeviceTable(html, data.found.devices);
      if (data.found.more) {
        html += "<p class=\"muted\">Показаны первые " + std::to_string(data.found.devices.size()) +
                "; уточните номер.</p>";
      }
    }
    if (!data.found.history.empty()) {
      html += "<h2 style=\"margin-top:12px\">Записи прибора " + Shown(*data.search) + "</h2>";
      History(html, data.found.history);
    }
    html += "</section>\n";
  }

  html += "<section class=\"card\"><h2>Последние приборы</h2>";
  DeviceTable(html, o.latest);
  html += "</section>\n</main></body></html>\n";
  return html;
}

}  // namespace vx::server
