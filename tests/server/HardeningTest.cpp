// The registration server against hostile clients on loopback: connections that send a byte
// now and then, a stop while they hang on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "RawHttp.h"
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

struct HardeningTest : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<RegServer> server;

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
    options.logRequests = false;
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
