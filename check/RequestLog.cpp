#include "check/RequestLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocale>
#include <algorithm>
#include <unordered_map>

#include "Text.h"

namespace vx::check {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file for appending, with the byte it currently ends with (0 when empty).
int OpenForAppend(const std::string& path, char& lastByte) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  lastByte = 0;
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (::pread(fd, &lastByte, 1, st.st_size - 1) != 1) lastByte = 0;
  }
  return fd;
}

}  // namespace

RequestLog::RequestLog(std::string path, std::function<QDateTime()> now)
    : path_(std::move(path)),
      now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }) {}

bool RequestLog::Begin(const std::string& query) {
  begun_ = false;
  char last = 0;
  const int fd = OpenForAppend(path_, last);
  if (fd < 0) return false;
  const QDateTime now = now_();
  std::string line = last != 0 && last != '\n' ? "\n" : "";
  line += ToUtf8(QLocale::system().toString(now.date(), QLocale::ShortFormat)) + " " +
          ToUtf8(now.time().toString(QStringLiteral("HH:mm:ss"))) + " " + query;
  // On disk before the request goes out: this line is the record if the program dies waiting.
  begun_ = WriteAll(fd, line) && ::fsync(fd) == 0;
  ::close(fd);
  return begun_;
}

void RequestLog::End(const std::string& mark) {
  if (!begun_) return;
  begun_ = false;
  char last = 0;
  const int fd = OpenForAppend(path_, last);
  if (fd < 0) return;
  WriteAll(fd, " " + mark + "\n");
  ::close(fd);
}

std::vector<RequestLogLine> ParseRequestLog(std::string_view text) {
  std::vector<RequestLogLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t q = line.find(" ?");
    if (q == std::string_view::npos) continue;
    RequestLogLine entry;
    entry.time = std::string(line.substr(0, q));
    const size_t blank = line.find(' ', q + 1);
    entry.query = std::string(line.substr(
        q + 1, blank == std::string_view::npos ? std::string_view::npos : blank - q - 1));
    if (blank != std::string_view::npos) entry.mark = std::string(TrimControl(line.substr(blank)));
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<std::string> UnconfirmedQueries(const std::string& path) {
  constexpr off_t kMaxRead = 16 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0) {
    const off_t from = st.st_size > kMaxRead ? st.st_size - kMaxRead : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A cut first line is not a request.
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  ::close(fd);

  const std::vector<RequestLogLine> lines = ParseRequestLog(text);
  std::unordered_map<std::string, size_t> lastLine;
  for (size_t i = 0; i < lines.size(); ++i) lastLine[lines[i].query] = i;
  std::vector<std::string> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lastLine[lines[i].query] == i && lines[i].mark != kAcceptedMark) {
      open.push_back(lines[i].query);
    }
  }
  return open;
}

}  // namespace vx::check
