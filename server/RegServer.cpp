#include "server/RegServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

#include "server/Query.h"
#include "server/Routes.h"
#include "server/Store.h"
#include "server/Visible.h"

namespace vx::server {

namespace {

constexpr size_t kGarbageBytes = 10u << 20;
constexpr const char* kText = "text/plain; charset=utf-8";

bool ReadNumber(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// "ADDRESS:PORT" or "[IPv6]:PORT".
bool ParseListen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  uint64_t value = 0;
  if (!ReadNumber(text.substr(colon + 1), 65535, value)) return false;
  port = static_cast<int>(value);
  return true;
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// The HTTP library's request handling, fed by the front door one request at a time.
class Router : public httplib::Server {
 public:
  // Answers the request whose head `stream` holds; true when the connection may go on.
  bool Serve(httplib::Stream& stream, bool lastOnConnection) {
    bool closed = false;
    const bool written = process_request(stream, lastOnConnection, closed, {});
    return written && !closed && !lastOnConnection;
  }
  // The library ends a streamed answer (the CSV export) at once when it believes its listening
  // socket closed; the front door does the listening, so the router is told whether it runs.
  // Only compared, never used as a socket.
  void SetServing(bool on) { svr_sock_ = on ? kServingMark : INVALID_SOCKET; }

 private:
  static constexpr socket_t kServingMark = std::numeric_limits<socket_t>::max();
};

namespace {

std::string AllowedMethods(std::string_view target) {
  return target.substr(0, target.find('?')) == "/prog.ashx" ? "GET" : "GET, HEAD";
}

// One line per request: time, client, status, method and the raw path (never the query: it
// carries people's names), every byte that is not printable ASCII escaped.
void LogRequest(const std::string& client, int status, std::string_view method,
                std::string_view target) {
  const std::string line = Now() + " " + LoggedText(client) + " " + std::to_string(status) + " " +
                           LoggedText(method, 32) + " " +
                           LoggedText(target.substr(0, target.find('?'))) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  auto fault = [&p](Fault f, const std::string& name) {
    if (p.options.fault != Fault::None) p.error = "only one fault at a time (" + name + ")";
    p.options.fault = f;
  };
  for (size_t i = 0; i < args.size() && p.error.empty(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      p.help = true;
    } else if (a == "--listen") {
      if (!hasValue || !ParseListen(args[++i], p.options.host, p.options.port)) {
        p.error = "--listen needs ADDRESS:PORT";
      }
    } else if (a == "--database") {
      if (!hasValue || args[i + 1].empty()) {
        p.error = "--database needs a path or a postgresql:// URI";
      } else {
        p.options.database = args[++i];
      }
    } else if (a == "--sync") {
      const std::string v = hasValue ? args[++i] : "";
      if (v == "full" || v == "normal") {
        p.options.fullSync = v == "full";
      } else {
        p.error = "--sync needs full or normal";
      }
    } else if (a == "--workers") {
      uint64_t n = 0;
      if (!hasValue || !ReadNumber(args[++i], 256, n) || n == 0) {
        p.error = "--workers needs a number from 1 to 256";
      }
      p.options.limits.workers = static_cast<size_t>(n);
    } else if (a == "--delay-ms") {
      uint64_t ms = 0;
      if (!hasValue || !ReadNumber(args[++i], 3600000, ms)) {
        p.error = "--delay-ms needs a number of milliseconds (at most 3600000)";
      }
      p.options.delayMs = static_cast<uint32_t>(ms);
    } else if (a == "--refuse") {
      fault(Fault::Refuse, a);
    } else if (a == "--hang-up") {
      fault(Fault::HangUp, a);
    } else if (a == "--garbage") {
      fault(Fault::Garbage, a);
    } else if (a == "--error-status") {
      fault(Fault::ErrorStatus, a);
    } else {
      p.error = "unknown option " + a;
    }
  }
  return p;
}

std::string UsageText() {
  return "Usage: vxorial-regserver [options]\n"
         "Reference production registration server: GET /prog.ashx?SERIAL=..&EXECUTOR=..&FWVER=..\n"
         "&STATE=0|1[&IMEI=..&FLAGCHECK=..&FLAGRESULT=..] stores one record in SQLite or\n"
         "PostgreSQL and answers \"OK\" once it is committed; GET / shows the production (the day\n"
         "and the last 30 days, operators, open checks, a search by serial), GET /export.csv the\n"
         "records as CSV.\n"
         "\n"
         "  --listen ADDRESS:PORT  address to serve (default 127.0.0.1:8080; port 0 takes a free\n"
         "                         port; [::1]:PORT for IPv6). Prints \"listening on "
         "ADDRESS:PORT\".\n"
         "  --database PATH        SQLite database (default vxorial-registrations.sqlite)\n"
         "  --database postgresql://USER@HOST/DBNAME\n"
         "                         a PostgreSQL database (any libpq URI, e.g.\n"
         "                         postgresql:///DBNAME?host=/run/postgresql for a local socket)\n"
         "  --sync full|normal     full (default): every record is on disk before \"OK\";\n"
         "                         normal: safe when the server dies, not on a power cut\n"
         "  --workers N            threads answering requests read whole (default 16)\n"
         "  --help                 this text\n"
         "\n"
         "Faults for tests (one at a time, plus --delay-ms):\n"
         "  --delay-ms N           wait N ms before handling each record\n"
         "  --refuse               take the port but refuse every connection\n"
         "  --hang-up              send headers and part of a body beginning \"OK\", then close\n"
         "  --garbage              answer 200 with 10 MiB of random bytes, store nothing\n"
         "  --error-status         answer 500 with a body beginning \"OK\", store nothing\n"
         "\n"
         "SIGINT or SIGTERM stop the server within a second or two: connections still sending\n"
         "are closed, the requests already read are answered.\n";
}

RegServer::RegServer(ServerOptions options) : options_(std::move(options)) {}

RegServer::~RegServer() {
  Stop();
}

std::string RegServer::Address() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

bool RegServer::Start(std::string& error) {
  if (options_.fault == Fault::Refuse || options_.fault == Fault::HangUp) return StartRaw(error);
  return StartHttp(error);
}

bool RegServer::StartHttp(std::string& error) {
  store_ = Store::Open(options_.database, options_.fullSync, error);
  if (!store_) {
    error = "database " + Store::Printable(options_.database) + ": " + error;
    return false;
  }
  if (options_.fault == Fault::Garbage) {
    std::mt19937_64 random(std::random_device{}());
    garbage_.resize(kGarbageBytes);
    for (char& c : garbage_) c = static_cast<char>(random());
  }
  http_ = std::make_unique<Router>();
  Router& http = *http_;
  const auto limits = options_.limits;
  // What the library says of the connection matches what the front door does with it.
  http.set_keep_alive_max_count(limits.maxRequestsPerConnection);
  http.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.requestDeadline).count());
  if (options_.logRequests) {
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      LogRequest(req.remote_addr, res.status, req.method, req.target);
    });
  }
  http.Get(R"(/prog\.ashx)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {  // a record is stored by GET alone
      res.status = 405;
      res.set_header("Allow", "GET");
      return;
    }
    const auto arrived = std::chrono::steady_clock::now();
    if (options_.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    if (options_.fault == Fault::Garbage) {
      res.set_content(garbage_, "application/octet-stream");
      return;
    }
    if (options_.fault == Fault::ErrorStatus) {
      res.status = 500;
      res.set_content("OK? No: the server failed (fault --error-status)", kText);
      return;
    }
    // The raw query: the library's own parameter map would hide malformed escapes and
    // repeated keys.
    const size_t mark = req.target.find('?');
    const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
    const ParsedQuery parsed = ParseRegistrationQuery(query);
    if (!parsed.record) {
      res.status = 400;
      res.set_content(parsed.error, kText);
      return;
    }
    std::string why;
    if (store_->Add(*parsed.record, req.remote_addr, arrived, why) == Added::Failed) {
      res.status = 503;
      res.set_content("ОШИБКА: запись не сохранена (" + why + ")", kText);
      return;
    }
    res.set_content("OK", kText);
  });
  AddPageRoutes(http, *store_);

  Listener::Log log = [](const std::string&, int, std::string_view, std::string_view) {};
  if (options_.logRequests) log = LogRequest;
  listener_ = std::make_unique<Listener>(
      limits,
      [this](httplib::Stream& stream, bool last) {
        if (options_.requestStarted) options_.requestStarted();
        return http_->Serve(stream, last);
      },
      log, AllowedMethods);
  http_->SetServing(true);
  if (!listener_->Start(options_.host, options_.port, error)) {
    http_->SetServing(false);
    listener_.reset();
    return false;
  }
  port_ = listener_->Port();
  return true;
}

bool RegServer::StartRaw(std::string& error) {
  port_ = options_.port;
  rawSocket_ = BindSocket(options_.host, port_, error);
  if (rawSocket_ < 0) return false;
  if (options_.fault == Fault::Refuse) return true;  // bound, never listening
  if (listen(rawSocket_, 16) != 0) {
    error = "cannot listen";
    return false;
  }
  thread_ = std::thread([this] { ServeHangUps(); });
  return true;
}

void RegServer::ServeHangUps() {
  static constexpr char kCut[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
      "Connection: close\r\n\r\nOK";
  for (;;) {
    const int conn = accept4(rawSocket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return;  // the socket was shut down
    }
    // Read the request head (or what comes within a second), answer part of it, hang up.
    timeval wait{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (send(conn, kCut, sizeof kCut - 1, MSG_NOSIGNAL) < 0) {
      // The client left first: nothing to cut.
    }
    close(conn);
  }
}

void RegServer::Stop() {
  if (http_) http_->SetServing(false);  // a streamed answer ends at its next piece
  if (listener_) listener_->Stop();
  if (rawSocket_ >= 0) shutdown(rawSocket_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (rawSocket_ >= 0) {
    close(rawSocket_);
    rawSocket_ = -1;
  }
  listener_.reset();
  http_.reset();
}

}  // namespace vx::server
