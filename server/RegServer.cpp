#include "server/RegServer.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "server/Query.h"
#include "server/Routes.h"
#include "server/Store.h"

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

// A bound (not listening) TCP socket for host:port; its port in `port`.
int BindSocket(const std::string& host, int& port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    error = "cannot bind " + host + ":" + service;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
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
         "  --help                 this text\n"
         "\n"
         "Faults for tests (one at a time, plus --delay-ms):\n"
         "  --delay-ms N           wait N ms before handling each record\n"
         "  --refuse               take the port but refuse every connection\n"
         "  --hang-up              send headers and part of a body beginning \"OK\", then close\n"
         "  --garbage              answer 200 with 10 MiB of random bytes, store nothing\n"
         "  --error-status         answer 500 with a body beginning \"OK\", store nothing\n"
         "\n"
         "SIGINT or SIGTERM stop the server after the requests under way.\n";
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
  http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *http_;
  if (options_.logRequests) {
    // No query in the line: it carries people's names.
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d %s %s\n", Now().c_str(), req.remote_addr.c_str(), res.status,
                   req.method.c_str(), req.path.c_str());
    });
  }
  http.Get(R"(/prog\.ashx)", [this](const httplib::Request& req, httplib::Response& res) {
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

  if (options_.port == 0) {
    port_ = http.bind_to_any_port(options_.host);
  } else {
    port_ = http.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    return false;
  }
  listenEnded_ = false;
  thread_ = std::thread([this, &http] {
    http.listen_after_bind();
    listenEnded_ = true;
  });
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
  if (http_) {
    // stop() does nothing before the serving loop runs; wait for it (or for its end).
    while (thread_.joinable() && !http_->is_running() && !listenEnded_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    http_->stop();
  }
  if (rawSocket_ >= 0) shutdown(rawSocket_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (rawSocket_ >= 0) {
    close(rawSocket_);
    rawSocket_ = -1;
  }
  http_.reset();
}

}  // namespace vx::server
