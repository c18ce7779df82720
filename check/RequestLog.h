// The request log "server-dialog.txt" in the working directory: one line per registration
// request, "<date time> <query>", then a space and the request's outcome in brackets:
//
//   07.05.2024 13:45:10 ?SERIAL=123&EXECUTOR=...&STATE=0 [OK]
//   07.05.2024 13:46:02 ?SERIAL=123&EXECUTOR=...&STATE=1&... [FAILED connect 7]
//
// The date, time and query are written (and flushed to disk) before the request goes out and
// the mark when it is over, so a record is never lost: a line without a mark is a request
// whose outcome nobody saw because the program ended while it waited. The next line then
// starts on a line of its own. Lines end with "\n".
#pragma once

#include <QDateTime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::check {

inline constexpr const char* kRequestLogName = "server-dialog.txt";
inline constexpr const char* kAcceptedMark = "[OK]";

class RequestLog {
 public:
  // now: local date and time of a line (the system's when empty).
  explicit RequestLog(std::string path, std::function<QDateTime()> now = {});

  // Writes "<date time> <query>". False when the file cannot be written; the request goes out
  // all the same.
  bool Begin(const std::string& query);
  // Ends the line Begin wrote with " <mark>\n"; nothing when Begin failed.
  void End(const std::string& mark);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::function<QDateTime()> now_;
  bool begun_ = false;
};

struct RequestLogLine {
  std::string time;   // date and time as written
  std::string query;  // from '?' to the next blank
  std::string mark;   // "[OK]", "[FAILED ...]", or empty for a request without outcome
};
std::vector<RequestLogLine> ParseRequestLog(std::string_view text);

// Records the server never confirmed: the queries whose last line is not marked "[OK]", in the
// order of those last lines. Reads at most the last 16 MB of the file.
std::vector<std::string> UnconfirmedQueries(const std::string& path);

}  // namespace vx::check
