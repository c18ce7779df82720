// The registration server against hostile clients on loopback: connections that send a byte
// now and then, a stop while they hang on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "LogLines.h"
#include "RawHttp.h"
#include "check/RegistrationQuery.h"
#include "server/RegServer.h"
#include "server/Store.h"

using namespace vx::server;
using namespace std::chrono_literals;
using vx::test::RawGet;
using vx::test::ServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kStartRecord = "/prog.ashx?SERIAL=42&EXECUTOR=Ivan&FWVER=&STATE=0";

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What comes back on `fd` within `timeout`, up to the server closing the connection.
std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends `bytes` on a new connection and reads the answer up to the server closing it.
std::string Exchange(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    // The answer tells what became of it.
  }
  std::string got = ReadAll(fd, 5s);
  close(fd);
  return got;
}

// A greedy client: `head`, then `filler` again and again up to `total` bytes, as fast as the
// server takes them, until the server answers (or closes).
struct Flooded {
  std::string answer;
  size_t sent = 0;
};
Flooded Flood(int port, const std::string& head, const std::string& filler, size_t total) {
  Flooded f;
  const int fd = Connect(port);
  std::string block;
  while (block.size() < 65536) block += filler;
  if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (f.sent < total) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
      const ssize_t n =
          send(fd, block.data(), std::min(block.size(), total - f.sent), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) f.sent += static_cast<size_t>(n);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  f.answer = ReadAll(fd, 10s);
  close(fd);
  return f;
}

// A field of /proc/PID/status in kB ("VmHWM": the peak resident size so far).
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Connections that send a request head one byte at a time, the first at once and then one
// every `every`, until they are destroyed.
class Tricklers {
 public:
  Tricklers(int port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) fds_.push_back(Connect(port));
    text_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (text_.size() < 8000) text_ += "X-Slow: " + std::to_string(text_.size()) + "\r\n";
    thread_ = std::thread([this, every] {
      std::unique_lock<std::mutex> hold(lock_);
      for (size_t i = 0; !stop_ && i < text_.size(); ++i) {
        for (int fd : fds_) {
          if (send(fd, &text_[i], 1, MSG_NOSIGNAL) < 0) {
            // Cut off by the server: that is what it may do.
          }
        }
        wake_.wait_for(hold, every, [this] { return stop_; });
      }
    });
  }
  ~Tricklers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& Fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::string text_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// GET /export.csv read as a slow client does: through a 64 KiB receive buffer, at most
// `bytesPerSecond`, and no more than `stopAfter` bytes (then the connection stays open, unread,
// until `release` says so). The chunked framing is taken apart as it comes.
struct SlowExport {
  uint64_t bytes = 0;  // of the CSV
  size_t lines = 0;
  bool lastChunk = false;
};
SlowExport ReadExport(int port, double bytesPerSecond, uint64_t stopAfter,
                      const std::function<void()>& release = {}) {
  SlowExport out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 65536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const std::string ask = "GET /export.csv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) return out;
  const auto begin = Clock::now();
  std::string buffer;
  bool head = true, sizeLine = true;
  uint64_t chunkLeft = 0, received = 0;
  while (received < stopAfter && !out.lastChunk) {
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    const ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
    if (n <= 0) break;
    received += static_cast<uint64_t>(n);
    buffer.append(buf, static_cast<size_t>(n));
    if (head) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      buffer.erase(0, end + 4);
      head = false;
    }
    for (;;) {
      if (sizeLine) {
        const size_t eol = buffer.find("\r\n");
        if (eol == std::string::npos) break;
        chunkLeft = std::strtoull(buffer.c_str(), nullptr, 16);
        buffer.erase(0, eol + 2);
        if (chunkLeft == 0) {
          out.lastChunk = true;
          break;
        }
        sizeLine = false;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft, buffer.size()));
      out.bytes += take;
      out.lines += static_cast<size_t>(
          std::count(buffer.begin(), buffer.begin() + static_cast<long>(take), '\n'));
      buffer.erase(0, take);
      chunkLeft -= take;
      if (chunkLeft > 0 || buffer.size() < 2) break;
      buffer.erase(0, 2);
      sizeLine = true;
    }
    // A slow reader: these bytes take their time at its rate.
    std::this_thread::sleep_until(
        begin + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(received) / bytesPerSecond)));
  }
  if (release) release();
  close(fd);
  return out;
}

// `n` end records of May 2024 for an export of about 130 bytes a row.
std::vector<StoredRecord> ExportRows(int n) {
  std::vector<StoredRecord> rows;
  for (int i = 0; i < n; ++i) {
    StoredRecord r;
    char at[40];
    std::snprintf(at, sizeof at, "2024-05-%02d 10:00:00.%03d", 1 + i / 4000 % 28, i % 1000);
    r.received = at;
    r.client = "10.20.0.11";
    r.record.serial = std::to_string(5000000 + i);
    r.record.executor = "Иванова А.";
    r.record.firmware = "ZARO-2.09";
    r.record.state = 1;
    r.record.imei = " ";
    r.record.flagCheck = r.record.flagResult = "00000000000000000000000020000000";
    rows.push_back(r);
  }
  return rows;
}

struct HardeningTest : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<RegServer> server;
  vx::test::LogLines log;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          (std::string("vx-hardening-") + info->name() + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string Database() const { return (dir / "reg.sqlite").string(); }

  void Start(ServerOptions options = {}) {
    options.port = 0;
    options.database = Database();
    options.log = log.Sink();
    server = std::make_unique<RegServer>(options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
};

TEST(HardeningOptionsTest, TheNumberOfWorkersIsSetOrRefused) {
  EXPECT_EQ(ParseOptions({}).options.limits.workers, 16u);
  const ParsedOptions p = ParseOptions({"--workers", "32"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.options.limits.workers, 32u);
  for (const char* bad : {"0", "257", "x"}) {
    EXPECT_EQ(ParseOptions({"--workers", bad}).error.rfind("--workers", 0), 0u) << bad;
  }
  EXPECT_FALSE(ParseOptions({"--workers"}).error.empty());
}

// Sixteen clients sending their heads a byte every two seconds hold no worker: a station's
// record is answered at once.
TEST_F(HardeningTest, SlowClientsDoNotHoldUpARegistration) {
  Start();
  Tricklers slow(server->Port(), 16, 2s);
  const auto begin = Clock::now();
  const auto answer = RawGet(server->Port(), kStartRecord, 1);
  const auto took = Clock::now() - begin;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// Every byte in time does not stretch the deadline: the whole request must be in within it.
TEST_F(HardeningTest, ARequestNotWholeByItsDeadlineIsAnswered408AndClosed) {
  ServerOptions options;
  options.limits.requestDeadline = 300ms;
  Start(options);
  Tricklers slow(server->Port(), 1, 50ms);
  const auto begin = Clock::now();
  const std::string got = ReadAll(slow.Fds()[0], 3s);
  const auto took = Clock::now() - begin;
  EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got.substr(0, 40);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // An idle connection is closed at its deadline too, with nothing to answer.
  const int idle = Connect(server->Port());
  const auto idleBegin = Clock::now();
  EXPECT_EQ(ReadAll(idle, 3s), "");
  EXPECT_LT(Clock::now() - idleBegin, 2s);
  close(idle);
}

// Requests sent back to back on one connection, the first with a small body, are each
// answered in turn: the front door finds where each one ends.
TEST_F(HardeningTest, RequestsBackToBackOnOneConnectionAreAnsweredInTurn) {
  Start();
  const int fd = Connect(server->Port());
  const std::string two =
      "GET /prog.ashx?SERIAL=1&EXECUTOR=a&FWVER=&STATE=0 HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "GET /prog.ashx?SERIAL=2&EXECUTOR=b&FWVER=&STATE=0 HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  const std::string got = ReadAll(fd, 5s);
  close(fd);
  const size_t second = got.find("HTTP/1.1 200 OK", 1);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close", second), std::string::npos) << got;
  std::string error;
  const auto rows = server->Database()->Records(error);
  ASSERT_EQ(rows.size(), 2u) << error;
  EXPECT_EQ(rows[0].record.serial, "1");
  EXPECT_EQ(rows[1].record.serial, "2");
}

// Only GET and HEAD are taken, and a record only by GET; a refusal names what the target takes.
TEST_F(HardeningTest, MethodsOtherThanGetAreRefusedWithWhatTheTargetAllows) {
  Start();
  const std::string record = "/prog.ashx?SERIAL=9&EXECUTOR=a&FWVER=&STATE=0";
  const std::string end = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string answer;  // beginning of the answer
    std::string field;   // in its head
  };
  const Case cases[] = {
      {"POST " + record + end + "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 405 ", "Allow: GET\r\n"},
      {"HEAD " + record + end + "\r\n", "HTTP/1.1 405 ", "Allow: GET\r\n"},
      {"DELETE /" + end + "\r\n", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"PUT /" + end + "Content-Length: 999999999\r\n\r\n", "HTTP/1.1 405 ", "Allow: GET, HEAD"},
      {"HEAD /" + end + "\r\n", "HTTP/1.1 200 ", "text/html"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413 ", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 411 ",
       ""},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
  };
  for (const Case& c : cases) {
    const std::string got = Exchange(server->Port(), c.request);
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.request.substr(0, 40) << " -> " << got;
    const size_t head = got.find("\r\n\r\n");
    EXPECT_NE(got.substr(0, head + 2).find(c.field), std::string::npos)
        << c.request << " -> " << got;
  }
  // A client that waits for "100 Continue" before its few body bytes gets it.
  const int fd = Connect(server->Port());
  const std::string ask =
      "GET " + record + end + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char buf[64];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(send(fd, "body", 4, MSG_NOSIGNAL), 4);
  const std::string got = ReadAll(fd, 5s);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  std::string error;
  EXPECT_EQ(server->Database()->Records(error).size(), 1u) << error;
}

// A Range field is not served: thousands of overlapping ranges of the page cost no more than
// the page, and a resumed export gets the whole file with 200, never a part that looks whole.
TEST_F(HardeningTest, RangesAreIgnoredAndTheWholeAnswerGoesOutWith200) {
  Start();
  ASSERT_EQ(RawGet(server->Port(), kStartRecord).body, "OK");
  const auto plain = RawGet(server->Port(), "/");
  ASSERT_EQ(plain.status, 200);
  std::string many = "bytes=0-";
  for (int i = 0; i < 2600; ++i) many += ",0-";
  struct Case {
    std::string target, fields;
    std::string begins;  // the body's beginning, past the chunk size of a streamed answer
  };
  const Case cases[] = {
      {"/", "Range: " + many + "\r\n", "<!DOCTYPE html>"},
      {"/export.csv", "Range: bytes=1000-\r\n", "id,received_utc,"},
      {"/export.csv", "Range: bytes=5-9\r\nIf-Range: \"x\"\r\n", "id,received_utc,"},
  };
  for (const Case& c : cases) {
    const std::string got = Exchange(server->Port(), "GET " + c.target +
                                                         " HTTP/1.1\r\nHost: x\r\nConnection: "
                                                         "close\r\n" +
                                                         c.fields + "\r\n");
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << c.target << " -> " << got.substr(0, 80);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << c.target << " -> " << got.substr(0, 80);
    EXPECT_EQ(got.substr(0, head).find("Content-Range"), std::string::npos) << got.substr(0, head);
    EXPECT_NE(got.find(c.begins, head), std::string::npos) << c.target;
    EXPECT_LT(got.size(), head + 4 + plain.body.size() * 2) << c.target;
  }
}

// An export takes as long as its reader does: only a client that takes nothing for the write
// time-out is cut off, and its log line says so, with the bytes that went out.
TEST_F(HardeningTest, ASlowReaderGetsTheWholeExportAndOneThatStopsIsCutAndLoggedSo) {
  ServerOptions options;
  options.limits.writeDeadline = 400ms;
  Start(options);
  const std::vector<StoredRecord> rows = ExportRows(110000);
  std::string error;
  ASSERT_TRUE(server->Database()->Load(rows, error)) << error;
  // About 14 MB at 8 MB/s: far longer than the time-out, never a pause as long as it.
  const SlowExport whole = ReadExport(server->Port(), 8e6, UINT64_MAX);
  EXPECT_TRUE(whole.lastChunk);
  EXPECT_EQ(whole.lines, rows.size() + 1);
  EXPECT_GT(whole.bytes, 12'000'000u);
  const std::string done = log.WaitFor({" 200 GET /export.csv "}, 5s);
  EXPECT_EQ(done.find("cut"), std::string::npos) << done;

  // A reader that stops after 300 kB: the server waits for it for the time-out, then cuts.
  std::string cut;
  const SlowExport stopped = ReadExport(server->Port(), 8e6, 300000, [&] {
    cut = log.WaitFor({"GET /export.csv ", "cut short after "}, 10s);
  });
  EXPECT_FALSE(stopped.lastChunk);
  ASSERT_NE(cut, "") << "no line of a cut export";
  EXPECT_NE(cut.find("the client took nothing for 400 ms"), std::string::npos) << cut;
  const uint64_t sent = std::strtoull(cut.c_str() + cut.find("cut short after ") + 16, nullptr, 10);
  EXPECT_GE(sent, 300000u) << cut;
  EXPECT_LT(sent, whole.bytes) << cut;
  // The cut stopped the answer: a station is still answered at once.
  EXPECT_EQ(RawGet(server->Port(), kStartRecord, 2).body, "OK");
}

// An export holds a worker while its reader reads: a fifth at once is refused at once, and the
// stations' records still go through.
TEST_F(HardeningTest, AtMostFourExportsStreamAtOnce) {
  Start();
  std::string error;
  ASSERT_TRUE(server->Database()->Load(ExportRows(110000), error)) << error;
  std::vector<int> readers;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string ask = "GET /export.csv HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    // Its first bytes have come, so it streams (and reads no more).
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    readers.push_back(fd);
  }
  const auto fifth = RawGet(server->Port(), "/export.csv", 2);
  EXPECT_EQ(fifth.status, 503);
  EXPECT_NE(fifth.headers.find("Retry-After: 5"), std::string::npos) << fifth.headers;
  EXPECT_NE(log.WaitFor({" 503 GET /export.csv ", "exports busy"}, 1s), "");
  EXPECT_EQ(RawGet(server->Port(), kStartRecord, 2).body, "OK");
  for (int fd : readers) close(fd);
  // Once the readers are gone their exports end, and a new one streams.
  EXPECT_NE(log.WaitFor({" 200 GET /export.csv ", "cut short"}, 10s), "");
}

// Every request waiting for a worker at the limit: a 503 whose line says so.
TEST_F(HardeningTest, ARequestRefusedForWantOfWorkersIsLoggedSo) {
  ServerOptions options;
  options.limits.maxWaiting = 0;
  Start(options);
  const auto answer = RawGet(server->Port(), kStartRecord, 2);
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(log.WaitFor({" 503 GET /prog.ashx ", "ms workers busy: 0 requests wait for one"}, 1s),
            "");
}

// Hundreds of clients pushed out at the connection limit make one line a second, not one each.
TEST_F(HardeningTest, ConnectionsPushedOutAtTheLimitAreCountedInOneLine) {
  ServerOptions options;
  options.limits.maxConnections = 4;
  Start(options);
  std::vector<int> fds;
  for (int i = 0; i < 24; ++i) fds.push_back(Connect(server->Port()));
  // Each newcomer pushes out the oldest: 20 are answered 503 and closed.
  // The first 20 are answered and closed (as soon as the door has taken the 24), the last 4
  // stay open, waiting for their requests.
  int answered = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string got = ReadAll(fds[i], i < 20 ? 5000ms : 100ms);
    answered += got.rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0;
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(answered, 20);
  const std::string line = log.WaitFor({"pushed out at the limit of 4 open connections"}, 5s);
  EXPECT_NE(line.find(" - 503 - - - 20 connections pushed out"), std::string::npos) << line;
  size_t lines503 = 0;
  for (const std::string& l : log.Lines()) lines503 += l.find(" 503 ") != std::string::npos;
  EXPECT_EQ(lines503, 1u);
}

// Greedy clients are answered as soon as what they send is too much, long before they are
// done, and the server's resident size stays where it was.
TEST_F(HardeningTest, GreedyClientsAreCutShortAndTheServersMemoryStaysFlat) {
  ServerProcess process({"--listen", "127.0.0.1:0", "--database", Database()},
                        (dir / "server.log").string());
  const int port = process.Port();
  ASSERT_GT(port, 0) << process.FirstLine();
  ASSERT_EQ(RawGet(port, kStartRecord).body, "OK");
  ASSERT_EQ(RawGet(port, "/").status, 200);
  const long before = StatusKb(process.Pid(), "VmHWM");
  ASSERT_GT(before, 0);
  constexpr size_t kMiB = 1u << 20;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string head, filler;
    size_t total;
    int status;
  };
  const Case cases[] = {
      {"a 200 MB body to POST",
       "POST /prog.ashx HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n", "a", 200 * kMiB,
       405},
      {"a 200 MB body to GET", "GET / HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n",
       "b", 200 * kMiB, 413},
      {"a 200 MB chunked body", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(65536, 'c') + "\r\n", 200 * kMiB, 411},
      {"50 MB of header lines", "GET / HTTP/1.1\r\n" + host,
       "X-Pad: " + std::string(91, 'd') + "\r\n", 50 * kMiB, 431},
      {"one 50 MB header line", "GET / HTTP/1.1\r\n" + host + "X-Long: ", "e", 50 * kMiB, 431},
      {"a 50 MB request line", "GET /", "f", 50 * kMiB, 414},
  };
  for (const Case& c : cases) {
    const Flooded f = Flood(port, c.head, c.filler, c.total);
    EXPECT_EQ(f.answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.what << " -> " << f.answer.substr(0, 60);
    // The kernel takes a few megabytes into its socket buffers before the answer is seen.
    EXPECT_LT(f.sent, 16 * kMiB) << c.what;
    const long peak = StatusKb(process.Pid(), "VmHWM");
    EXPECT_LT(peak - before, 8 * 1024) << c.what << ": " << before << " kB -> " << peak << " kB";
  }
  EXPECT_EQ(RawGet(port, kStartRecord).body, "OK");
}

// A request is one line of the log, whatever its path holds: the raw path, escapes left as
// they came, any byte that is not printable ASCII escaped, and never the query.
TEST_F(HardeningTest, EveryRequestIsOneLogLineWithItsRawPathEscaped) {
  const std::string log = (dir / "server.log").string();
  ServerProcess process({"--listen", "127.0.0.1:0", "--database", Database()}, log);
  const int port = process.Port();
  ASSERT_GT(port, 0) << process.FirstLine();
  struct Case {
    std::string request;  // the request line
    std::string logged;   // the end of its log line: status, method, path
  };
  const Case cases[] = {
      {"GET /x%0a2024-01-01T00:00:00Z%20127.0.0.1%20200%20GET%20/prog.ashx HTTP/1.1",
       " 404 GET /x%0a2024-01-01T00:00:00Z%20127.0.0.1%20200%20GET%20/prog.ashx"},
      {"GET /%1b[2J%1b]0;owned%07 HTTP/1.1", " 404 GET /%1b[2J%1b]0;owned%07"},
      {"GET /prog.ashx?SERIAL=1&EXECUTOR=Secret+Name&FWVER=&STATE=0 HTTP/1.1",
       " 200 GET /prog.ashx"},
      {"GET /a\x1b[2J\x0b\xff\x7f HTTP/1.1", " 400 GET /a\\x1b[2J\\x0b\\xff\\x7f"},
      {"GET /a\rforged HTTP/1.1", " 400 GET /a\\x0dforged"},
      {"GET /a\\x0a HTTP/1.1", " 404 GET /a\\\\x0a"},
      {"GET /nl\nforged 200", " 400 - GET\\x20/nl"},
  };
  for (const Case& c : cases) {
    Exchange(port, c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  process.Signal(SIGTERM);
  process.Wait();
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;  // of requests: they begin with their time
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (text[at] >= '0' && text[at] <= '9') lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& line = lines[i];
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
    // Then how long it took.
    const size_t at = line.find(cases[i].logged + " ");
    ASSERT_NE(at, std::string::npos) << line << "\n  wanted: " << cases[i].logged;
    const std::string took = line.substr(at + cases[i].logged.size() + 1);
    EXPECT_TRUE(took.size() > 2 && took.find_first_not_of("0123456789") == took.size() - 2 &&
                took.substr(took.size() - 2) == "ms")
        << line;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7F)) << "byte " << int(b) << " in the log";
  }
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

// What a station sends, through its own encoder: tabs and other control characters from a
// tag's firmware text, a tag name whose serial is no number, Cyrillic, quotes, markup. Each is
// stored as it was typed and shown on the page with its control characters made visible and
// its markup escaped.
TEST_F(HardeningTest, TextsAStationSendsAreStoredAsSentAndShownEscaped) {
  Start();
  struct Case {
    const char* tagName;
    const char* executor;
    const char* firmware;
    std::string shown;  // the row's serial (a link to its search) and its next two cells
  };
  const Case cases[] = {
      {"XDADI12", "Оператор 1", "ZARO-2.09", ">I12</a></td><td>Оператор 1</td><td>ZARO-2.09</td>"},
      {"DADI7", "Иван\tПетров", "ZARO\t2.09", ">7</a></td><td>Иван␉Петров</td><td>ZARO␉2.09</td>"},
      {"DADI-8",
       "a\x1b[2J\x07"
       "b",
       "v1\r\nforged\x7f", ">-8</a></td><td>a␛[2J␇b</td><td>v1␍␊forged␡</td>"},
      {"DADI9", "\"O'Brien\" & <script>alert(1)</script>", "<b>2.09</b>",
       ">9</a></td><td>&quot;O&#39;Brien&quot; &amp; &lt;script&gt;alert(1)&lt;/script&gt;</td>"
       "<td>&lt;b&gt;2.09&lt;/b&gt;</td>"},
      {"DADI 10", "Ёлка №5 — «тест»", "2.09\u00a0β",  // β has no Windows-1251 form: '?'
       "> 10</a></td><td>Ёлка №5 — «тест»</td><td>2.09\u00a0?</td>"},
  };
  for (const Case& c : cases) {
    const vx::check::RecordTexts texts{QString::fromUtf8(c.tagName), QString::fromUtf8(c.executor),
                                       QString::fromUtf8(c.firmware)};
    const auto answer = RawGet(server->Port(), "/prog.ashx" + vx::check::BuildQuery(texts, false));
    EXPECT_EQ(answer.body, "OK") << c.tagName << ": " << answer.body;
  }
  std::string error;
  const auto rows = server->Database()->Records(error);
  ASSERT_EQ(rows.size(), std::size(cases)) << error;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].record.serial, vx::check::SerialOf(QString::fromUtf8(cases[i].tagName))
                                         .replace(QChar(0x03B2), QChar('?'))
                                         .toStdString());
    EXPECT_EQ(rows[i].record.executor, cases[i].executor);
    EXPECT_EQ(
        rows[i].record.firmware,
        QString::fromUtf8(cases[i].firmware).replace(QChar(0x03B2), QChar('?')).toStdString());
    EXPECT_EQ(rows[i].record.state, 1);
  }
  const auto page = RawGet(server->Port(), "/");
  ASSERT_EQ(page.status, 200);
  for (const Case& c : cases) {
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.shown << "\n" << page.body;
  }
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  for (char c : page.body) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "byte " << int(c);
  }
}

// A stop closes the connections still sending at once and answers the request already read,
// even one that takes its time.
TEST_F(HardeningTest, AStopAnswersTheRequestsReadAndClosesTheRest) {
  std::mutex lock;
  std::condition_variable started;
  bool handling = false;
  ServerOptions options;
  options.delayMs = 500;
  options.requestStarted = [&] {
    std::lock_guard<std::mutex> hold(lock);
    handling = true;
    started.notify_all();
  };
  Start(options);
  Tricklers slow(server->Port(), 16, 2s);
  vx::test::RawAnswer answer;
  std::thread client([&] { answer = RawGet(server->Port(), kStartRecord, 5); });
  {
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(started.wait_for(hold, 5s, [&] { return handling; }));
  }
  const auto begin = Clock::now();
  server->Stop();
  const auto took = Clock::now() - begin;
  client.join();
  EXPECT_EQ(answer.body, "OK");
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  for (int fd : slow.Fds()) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << "a slow connection is still open";
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
  }
}

// The program itself: SIGTERM ends it within two seconds while slow clients hang on.
TEST_F(HardeningTest, SigtermEndsTheProgramPromptlyWithSlowClientsConnected) {
  ServerProcess process({"--listen", "127.0.0.1:0", "--database", Database()},
                        (dir / "server.log").string());
  ASSERT_GT(process.Port(), 0) << process.FirstLine();
  Tricklers slow(process.Port(), 16, 2s);
  EXPECT_EQ(RawGet(process.Port(), kStartRecord, 1).body, "OK");
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.Pid(), 0));
  ASSERT_GE(pidfd, 0);
  const auto begin = Clock::now();
  process.Signal(SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, 5000) == 1;
  const auto took = Clock::now() - begin;
  close(pidfd);
  if (!ended) process.Signal(SIGKILL);
  const int status = process.Wait();
  EXPECT_TRUE(ended);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
