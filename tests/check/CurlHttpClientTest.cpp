// The libcurl client against the reference server and small socket servers on loopback: what
// it sends, what it reads, and at which step with which libcurl code each fault is reported.
// Then the registration end to end over real HTTP into the real database.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "check/HttpClient.h"
#include "check/Registration.h"
#include "server/RegServer.h"
#include "server/Store.h"

using namespace vx::check;
using vx::server::Fault;
using vx::server::RegServer;
using vx::server::ServerOptions;

namespace {

// Sends one prepared GET through CurlHttpClient and compares the HttpResult with what the peer saw
// or stored. SocketServer is the peer where the raw request bytes or complete silence matter;
// RegServer, started by the fixture on a temporary database, is used where stored rows or a chosen
// Fault matter. Both take a free port from the system, so a test must have its peer running before
// it builds the request. The last test drives Registration over the same client and also checks
// its log file and messages. kEndQuery is already percent-encoded and has to reach the wire
// unchanged.
const std::string kEndQuery =
    "/prog.ashx?SERIAL=123&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=ZARO%2d2%2e09&STATE=1&IMEI=+&"
    "FLAGCHECK=00000000000000000000000020000000&FLAGRESULT=00000000000000000000000020000000";

// A one-shot server on a plain socket: takes one connection, keeps what the client sent, and
// answers with `reply` (or never, when `reply` is empty, until the test ends).
class SocketServer {
 public:
  // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back.
  // Listening starts before the constructor returns, so a client may connect at once, even if the
  // thread has not reached accept4 yet.
  explicit SocketServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept4, as when no client
  // ever connected; without it the join would not return. The descriptor is closed after the join,
  // so the thread never works on a closed listener.
  ~SocketServer() {
    shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  // What the client sent (complete once the client's call returned).
  std::string Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }

 private:
  // Reads up to the blank line that ends the request's headers, which is the whole request for a
  // GET without a body. The headers may arrive in several pieces, so the search runs over
  // everything collected so far, not over the last piece.
  void Serve() {
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    char buf[4096];
    ssize_t n;
    for (;;) {
      {
        // The lock is held for the search and again for the append, but not across recv, so
        // Received() does not block while the thread waits for data.
        std::lock_guard<std::mutex> hold(lock_);
        if (received_.find("\r\n\r\n") != std::string::npos) break;
      }
      if ((n = recv(conn_, buf, sizeof buf, 0)) <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      received_.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) {
      // MSG_NOSIGNAL turns a client that has already gone into an error return; a SIGPIPE would
      // end the whole test program.
      send(conn_, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    } else {
      while (recv(conn_, buf, sizeof buf, 0) > 0) {
      }  // silent until the client or the test gives up
    }
    close(conn_);
  }

  std::string reply_;
  int fd_ = -1;
  // Written by the serving thread and read by the destructor on the test's thread, hence atomic.
  std::atomic<int> conn_{-1};
  uint16_t port_ = 0;
  std::mutex lock_;
  // Guarded by lock_, since the serving thread appends while the test may read.
  std::string received_;
  std::thread thread_;
};

struct CurlHttpClientTest : ::testing::Test {
  QTemporaryDir dir;
  // Declared after dir so that it is destroyed first: the server is gone before the directory with
  // its database is removed.
  std::unique_ptr<RegServer> server;

  // Loopback tests must not go through a proxy of the machine.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }

  // Port 0 lets the system choose, and the port really taken is returned. The database path is the
  // same on every call within a test, so a second server works on the file of the first.
  uint16_t StartServer(Fault fault = Fault::None, uint32_t delayMs = 0) {
    ServerOptions o;
    o.port = 0;
    o.database = QDir(dir.path()).filePath("reg.sqlite").toStdString();
    o.fault = fault;
    o.delayMs = delayMs;
    o.logRequests = false;
    server = std::make_unique<RegServer>(o);
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(server->Start(error)) << error;
    return static_cast<uint16_t>(server->Port());
  }
  // Needs StartServer first, as it reads through the running server's own store.
  size_t StoredRows() {
    std::string error;
    return server->Database()->Records(error).size();
  }

  static HttpRequest Request(uint16_t port, std::string host = "127.0.0.1") {
    HttpRequest r;
    r.host = std::move(host);
    r.port = port;
    r.target = kEndQuery;
    r.userAgent = "VX_ORIAL Check";
    // The cap on the body that the garbage test runs into.
    r.maxBody = 4000;
    return r;
  }
};

TEST_F(CurlHttpClientTest, TheRequestCarriesAgentNoCacheAndTheQueryAsGiven) {
  SocketServer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  CurlHttpClient client;
  const HttpResult r = client.Get(Request(peer.Port()));
  ASSERT_TRUE(r.Answered()) << r.error << " " << r.detail;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_FALSE(r.truncated);
  const std::string sent = peer.Received();
  // rfind with position 0 can match at the very start and nowhere else, so this is a "begins with"
  // test on the request line.
  EXPECT_EQ(sent.rfind("GET " + kEndQuery + " HTTP/1.1\r\n", 0), 0u) << sent;
  // The leading line break in each pattern makes it match a complete header line, not the tail of
  // another one.
  for (const char* header : {"\r\nUser-Agent: VX_ORIAL Check\r\n",
                             "\r\nCache-Control: no-cache\r\n", "\r\nPragma: no-cache\r\n"}) {
    EXPECT_NE(sent.find(header), std::string::npos) << header;
  }
}

TEST_F(CurlHttpClientTest, TheProxyOfTheEnvironmentIsUsed) {
  SocketServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  // Left set at the end of the test; the SetUp of the next fixture test removes it again.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  CurlHttpClient client;
  // A name that resolves nowhere: only the proxy can answer.
  const HttpResult r = client.Get(Request(80, "registration.invalid"));
  ASSERT_TRUE(r.Answered()) << r.error << " " << r.detail;
  EXPECT_EQ(r.body, "OK");
  // A proxy is sent the absolute URL instead of the bare path. Port 80 is the default for http and
  // does not appear in it.
  EXPECT_EQ(
      proxy.Received().rfind("GET http://registration.invalid" + kEndQuery + " HTTP/1.1\r\n", 0),
      0u)
      << proxy.Received();
}

TEST_F(CurlHttpClientTest, AnAcceptedRecordIsInTheDatabase) {
  const uint16_t port = StartServer();
  CurlHttpClient client;
  const HttpResult r = client.Get(Request(port));
  ASSERT_TRUE(r.Answered()) << r.error << " " << r.detail;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(StoredRows(), 1u);
}

TEST_F(CurlHttpClientTest, TenMegabytesOfGarbageAreReadOnceUpTo4000Bytes) {
  const uint16_t port = StartServer(Fault::Garbage);
  CurlHttpClient client;
  const HttpResult r = client.Get(Request(port));
  ASSERT_TRUE(r.Answered()) << r.error << " " << r.detail;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 4000u);
  // Reaching the cap is not a failure: the request counts as answered, and this flag alone tells
  // that the body was cut.
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(StoredRows(), 0u);
}

TEST_F(CurlHttpClientTest, AnErrorStatusIsReportedWithItsOkBody) {
  const uint16_t port = StartServer(Fault::ErrorStatus);
  CurlHttpClient client;
  const HttpResult r = client.Get(Request(port));
  ASSERT_TRUE(r.Answered());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.substr(0, 2), "OK");
  // The body begins with "OK", so the text alone would pass; the status 500 has to be what makes
  // the answer unacceptable.
  EXPECT_FALSE(AnswerAccepted(r));
  EXPECT_EQ(StoredRows(), 0u);
}

// Each fault with the step and the libcurl code the registration's red line carries.
TEST_F(CurlHttpClientTest, FaultsAreReportedAtTheirStepWithLibcurlsCode) {
  struct Case {
    const char* name;
    Fault fault;
    std::string host;
    HttpStage stage;
    int code;
  };
  // In the two rows with Fault::None the server itself works and the host is what fails. The slash
  // and question mark in the last host would turn the rest of the URL into a path and query, so it
  // must be rejected before a connection is tried.
  const Case cases[] = {
      {"refused connection", Fault::Refuse, "127.0.0.1", HttpStage::Connect, CURLE_COULDNT_CONNECT},
      {"name that does not resolve", Fault::None, "registration.invalid", HttpStage::Connect,
       CURLE_COULDNT_RESOLVE_HOST},
      {"connection closed half-way through the answer", Fault::HangUp, "127.0.0.1",
       HttpStage::Receive, CURLE_PARTIAL_FILE},
      {"host that cannot stand in a URL", Fault::None, "reg/evil?x=", HttpStage::OpenRequest,
       CURLE_URL_MALFORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = StartServer(c.fault);
    CurlHttpClient client({5000, 5000, 5000});
    const HttpResult r = client.Get(Request(port, c.host));
    EXPECT_EQ(r.failedAt, c.stage) << StageName(r.failedAt);
    EXPECT_EQ(r.error, c.code) << r.detail;
    EXPECT_FALSE(r.detail.empty());
    // StartServer builds the new server before it lets go of the old one, so the old one is
    // dropped here to keep two servers off the same database path.
    server.reset();
  }
}

TEST_F(CurlHttpClientTest, AServerThatNeverAnswersTimesOutWhileReceiving) {
  SocketServer silent("");
  // Milliseconds; the third value limits the wait for the answer, and 300 is the number the
  // message below quotes.
  CurlHttpClient client({2000, 2000, 300});
  std::vector<HttpStage> stages;
  HttpRequest request = Request(silent.Port());
  // The callback may report the same step repeatedly while waiting, so a step is noted only when
  // it differs from the last one.
  request.onWait = [&stages](HttpStage stage, uint32_t) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  };
  const auto started = std::chrono::steady_clock::now();
  const HttpResult r = client.Get(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.failedAt, HttpStage::Receive);
  EXPECT_EQ(r.error, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.detail, "время ожидания (300 мс) истекло");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // the receive limit, not a later one
  EXPECT_EQ(stages, (std::vector<HttpStage>{HttpStage::Connect, HttpStage::Receive}));
}

// A request broken off from another thread while the server is silent ends at once, at the step
// it had reached, with libcurl's code for an abort, not with the time-out it would have run into.
TEST_F(CurlHttpClientTest, ACancelFromAnotherThreadBreaksTheRequestOff) {
  SocketServer silent("");
  // The receive limit of 20 s is far beyond the moment of the cancel, so a time-out cannot be
  // mistaken for the abort.
  CurlHttpClient client({5000, 5000, 20000});
  HttpRequest request = Request(silent.Port());
  request.cancel = std::make_shared<HttpCancel>();
  std::mutex m;
  std::condition_variable cv;
  bool receiving = false;
  // Runs during Get on the worker thread, so the flag is set under the mutex. Once true it stays
  // true, whatever step is reported later.
  request.onWait = [&](HttpStage stage, uint32_t) {
    std::lock_guard<std::mutex> lock(m);
    receiving |= stage == HttpStage::Receive;
    cv.notify_all();
  };
  HttpResult r;
  std::thread worker([&] { r = client.Get(request); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a notification that came before this wait began.
    cv.wait(lock, [&] { return receiving; });
  }
  request.cancel->Cancel();
  // The worker writes r without a lock; the join is what makes reading it below free of a race.
  worker.join();
  EXPECT_EQ(r.failedAt, HttpStage::Receive);
  EXPECT_EQ(r.error, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(r.detail, "запрос прерван");

  // Broken off before it began: nothing is sent.
  SocketServer untouched("");
  HttpRequest early = Request(untouched.Port());
  early.cancel = std::make_shared<HttpCancel>();
  early.cancel->Cancel();
  const HttpResult e = client.Get(early);
  // No connection was tried, yet the abort is reported at the connect step, the first one a
  // request waits in.
  EXPECT_EQ(e.failedAt, HttpStage::Connect);
  EXPECT_EQ(e.error, CURLE_ABORTED_BY_CALLBACK);
}

TEST_F(CurlHttpClientTest, ASlowServerIsGivenUpWithTheSameLine) {
  // The answer is held for 1000 ms against a receive limit of 200 ms, so the time-out comes first.
  const uint16_t port = StartServer(Fault::None, 1000);
  CurlHttpClient client({2000, 2000, 200});
  const HttpResult r = client.Get(Request(port));
  EXPECT_EQ(r.failedAt, HttpStage::Receive);
  EXPECT_EQ(r.error, CURLE_OPERATION_TIMEDOUT);
}

TEST(CurlStageTest, CodesMapOntoTheStepsByHowFarTheRequestCame) {
  struct Case {
    int code;
    bool connected, sent;
    HttpStage stage;
  };
  // Some codes name their step by themselves, such as a malformed URL. For time-outs, send and
  // receive errors the two flags decide: CURLE_OPERATION_TIMEDOUT gives Connect with neither set,
  // Send once connected, and Receive once the request is sent. A send error before the connection
  // stands therefore counts as Connect.
  const Case cases[] = {
      {CURLE_OK, true, true, HttpStage::None},
      {CURLE_FAILED_INIT, false, false, HttpStage::OpenSession},
      {CURLE_UNSUPPORTED_PROTOCOL, false, false, HttpStage::OpenRequest},
      {CURLE_URL_MALFORMAT, false, false, HttpStage::OpenRequest},
      {CURLE_COULDNT_RESOLVE_PROXY, false, false, HttpStage::Connect},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, HttpStage::Connect},
      {CURLE_COULDNT_CONNECT, false, false, HttpStage::Connect},
      {CURLE_SSL_CONNECT_ERROR, false, false, HttpStage::Connect},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, HttpStage::Connect},
      {CURLE_OPERATION_TIMEDOUT, false, false, HttpStage::Connect},
      {CURLE_OPERATION_TIMEDOUT, true, false, HttpStage::Send},
      {CURLE_OPERATION_TIMEDOUT, true, true, HttpStage::Receive},
      {CURLE_SEND_ERROR, false, false, HttpStage::Connect},
      {CURLE_SEND_ERROR, true, false, HttpStage::Send},
      {CURLE_RECV_ERROR, false, false, HttpStage::Connect},
      {CURLE_RECV_ERROR, true, true, HttpStage::Receive},
      {CURLE_PARTIAL_FILE, true, true, HttpStage::Receive},
      {CURLE_GOT_NOTHING, true, true, HttpStage::Receive},
      {CURLE_WEIRD_SERVER_REPLY, true, true, HttpStage::Receive},
      {CURLE_OUT_OF_MEMORY, true, false, HttpStage::Send},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurlHttpClient::StageOf(c.code, c.connected, c.sent), c.stage)
        << c.code << " connected=" << c.connected << " sent=" << c.sent;
  }
  EXPECT_TRUE(ValidUrlHost("reg.plant-1.local"));
  EXPECT_TRUE(ValidUrlHost("[::1]"));
  // Each of these would change the meaning of the URL or break it: user info, a port, a path, a
  // query, a blank, an unclosed bracket. An IPv6 address needs its brackets, since its colons
  // would otherwise read as a port separator.
  for (const char* bad : {"", "user@reg", "reg:80", "reg/x", "reg x", "[::1", "reg?x", "::1"}) {
    EXPECT_FALSE(ValidUrlHost(bad)) << bad;
  }
}

// Collects the messages in order of arrival and ignores the int passed to Log. Waiting and
// WaitOver keep the base class's behaviour.
struct NullSink : RegistrationSink {
  std::vector<std::string> lines, warnings;
  void Log(int, const std::string& text) override { lines.push_back(text); }
  void Warning(const std::string& text) override { warnings.push_back(text); }
};

// Start and end of a check through the real client into the real database, then the same with
// the server down: the red line names libcurl's code and the request log keeps both records.
TEST_F(CurlHttpClientTest, RegistrationEndToEndOverLoopback) {
  const uint16_t port = StartServer();
  CurlHttpClient client;
  NullSink sink;
  const std::string logPath = QDir(dir.path()).filePath(kRequestLogName).toStdString();
  Registration registration(client, sink, RequestLog(logPath));
  const ServerSettings settings{"127.0.0.1", port, true, "VXOrialConf.ini"};
  // The third argument marks the start record, stored with state 0, while the end record below
  // gets state 1. The fourth marks a second attempt, which matters when the request fails.
  ASSERT_TRUE(registration.Register(settings, {"DADI123", "Оператор 1", ""}, true, false));
  ASSERT_TRUE(
      registration.Register(settings, {"DADI123", "Оператор 1", "ZARO-2.09"}, false, false));
  std::string error;
  const auto rows = server->Database()->Records(error);
  ASSERT_EQ(rows.size(), 2u) << error;
  // The serial is stored without the "DADI" prefix of the text passed in.
  EXPECT_EQ(rows[0].record.serial, "123");
  EXPECT_EQ(rows[0].record.executor, "Оператор 1");
  EXPECT_EQ(rows[0].record.firmware, "");
  EXPECT_EQ(rows[0].record.state, 0);
  EXPECT_EQ(rows[1].record.firmware, "ZARO-2.09");
  EXPECT_EQ(rows[1].record.state, 1);
  // The query carries "IMEI=+", and a plus sign in a query stands for a blank.
  EXPECT_EQ(rows[1].record.imei, " ");
  EXPECT_TRUE(UnconfirmedQueries(logPath).empty());

  server.reset();
  StartServer(Fault::Refuse);
  const ServerSettings down{"127.0.0.1", static_cast<uint16_t>(server->Port()), true, "x"};
  EXPECT_FALSE(registration.Register(down, {"DADI124", "Оператор 1", "ZARO-2.09"}, false, false));
  // The same record again, now as the second attempt. Both attempts fail and add their lines, but
  // the warning is given once, for this one.
  EXPECT_FALSE(registration.Register(down, {"DADI124", "Оператор 1", "ZARO-2.09"}, false, true));
  EXPECT_EQ(sink.lines.back(),
            "Подробности: " + std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)));
  // The 7 is the value of CURLE_COULDNT_CONNECT; libcurl's own text for it follows in the last
  // line.
  EXPECT_EQ(sink.lines[sink.lines.size() - 2], "Ошибка 7 при установлении соединения.");
  EXPECT_EQ(sink.warnings, std::vector<std::string>{
                               "Ошибка установки соединения с сервером. Обратитесь к системному "
                               "администратору"});
  // Two failed attempts with an identical query yield one unconfirmed entry, and the records
  // accepted earlier are not in the list.
  EXPECT_EQ(UnconfirmedQueries(logPath),
            std::vector<std::string>{BuildQuery({"DADI124", "Оператор 1", "ZARO-2.09"}, false)});
}

}  // namespace
