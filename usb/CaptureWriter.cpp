#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "usb/Capture.h"

namespace vx {

namespace {

std::string UtcNow() {
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string CaptureWriter::Start(const std::string& path, std::string_view program,
                                 std::string_view version) {
  Stop();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::lock_guard<std::mutex> lock(mutex_);
  // A file that a crash left with a cut record: the header starts on a line of its own.
  std::string header = FormatHeader(UtcNow(), program, version);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      if (::pread(reader, &last, 1, size - 1) != 1) last = '\n';
      ::close(reader);
    }
    if (last != '\n') header.insert(header.begin(), '\n');
  }
  if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return why.empty() ? "the file could not be written" : why;
  }
  fd_ = fd;
  path_ = path;
  startTick_ = clock_.TickCount();
  active_.store(true, std::memory_order_release);
  return {};
}

void CaptureWriter::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  active_.store(false, std::memory_order_release);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string CaptureWriter::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0 ? path_ : std::string();
}

void CaptureWriter::Record(uint32_t startTick, CaptureDriver driver, int32_t adapter,
                           CaptureCall call, CaptureResult result, const uint8_t* bytes,
                           size_t count) {
  if (!Active()) return;
  const uint32_t now = clock_.TickCount();
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  CaptureRecord r;
  // A call begun before the capture started counts from the start.
  r.ms = static_cast<int32_t>(startTick - startTick_) < 0 ? 0 : startTick - startTick_;
  r.took = now - startTick;
  r.driver = driver;
  r.adapter = adapter;
  r.call = call;
  r.result = result;
  if (bytes && count) r.bytes.assign(bytes, bytes + count);
  const std::string line = FormatRecord(r);
  // One write a record: a reader, or a crash, sees whole records and at most a cut last one.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    // A full disk: the capture stops rather than leave a hole in the middle of it.
    ::close(fd_);
    fd_ = -1;
    active_.store(false, std::memory_order_release);
  }
}

}  // namespace vx
