#include "server/Page.h"

#include "server/Visible.h"

namespace vx::server {

std::string DevicePage(const std::vector<DeviceRow>& devices, int64_t deviceCount) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<title>Зарегистрированные приборы</title>"
      "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "th,td{border:1px solid #999;padding:3px 8px;text-align:left}"
      "th{background:#eee}.passed{color:#070}.open{color:#a00}</style></head><body>\n"
      "<h1>Зарегистрированные приборы</h1>\n";
  html += "<p>Приборов: " + std::to_string(deviceCount < 0 ? 0 : deviceCount);
  if (deviceCount > static_cast<int64_t>(devices.size())) {
    html += ", показаны последние " + std::to_string(devices.size());
  }
  html +=
      "</p>\n<table>\n<tr><th>Серийный номер</th><th>Исполнитель</th><th>Версия ПО</th>"
      "<th>Начало проверки</th><th>Конец проверки</th><th>Результат</th></tr>\n";
  for (const DeviceRow& d : devices) {
    // Control characters a station sent are shown, not swallowed by the browser.
    auto shown = [](const std::string& v) { return HtmlEscape(VisibleText(v)); };
    html += "<tr><td>" + shown(d.serial) + "</td><td>" + shown(d.executor) + "</td><td>" +
            shown(d.firmware) + "</td><td>" + shown(d.started) + "</td><td>" + shown(d.finished) +
            "</td>" +
            (d.passed ? "<td class=\"passed\">проверка пройдена</td>"
                      : "<td class=\"open\">проверка не завершена</td>") +
            "</tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return html;
}

}  // namespace vx::server
