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
#include "server/Users.h"
#include "server/Visible.h"

namespace vx::server {

namespace {

constexpr size_t kGarbageBytes = 10u << 20;
constexpr const char* kText = "text/plain; charset=utf-8";
// A record that could not be stored makes /health answer 503 until one is stored, or for this
// long.
constexpr auto kWriteTroubleFor = std::chrono::seconds(60);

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

// A reason for the log: what the database or the server said, on one line of printable ASCII
// (any other byte as \xNN, so nothing in it reaches a terminal as a command).
std::string LoggedNote(std::string_view note) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : note.substr(0, 512)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '\\') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  if (note.size() > 512) out += "...";
  return out;
}

// The last X-Forwarded-For field: a proxy adds its own after any the client sent.
std::string ForwardedFor(const httplib::Request& req) {
  const size_t n = req.get_header_value_count("X-Forwarded-For");
  return n == 0 ? "" : req.get_header_value("X-Forwarded-For", n - 1);
}

}  // namespace

// One line per request: time, client, status, method and the raw path (never the query: it
// carries people's names), every byte that is not printable ASCII escaped; then how long the
// answer took and, for a refusal, a failure or an answer cut short, why.
void RegServer::Log(const std::string& client, int status, std::string_view method,
                    std::string_view target, int64_t ms, std::string_view note) const {
  if (!options_.logRequests) return;
  std::string line = Now() + " ";
  if (client.empty()) {
    line += "- " + std::to_string(status) + " - - -";  // a summary of its own
  } else {
    line += LoggedText(client) + " " + std::to_string(status) + " " + LoggedText(method, 32) + " " +
            LoggedText(target.substr(0, target.find('?'))) + " " + std::to_string(ms) + "ms";
  }
  if (!note.empty()) line += " " + LoggedNote(note);
  if (options_.log) {
    options_.log(line);
  } else {
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
}

void RegServer::Wrote(bool ok, FailureKind kind) {
  std::lock_guard<std::mutex> hold(writes_);
  lastWriteFailed_ = !ok;
  if (!ok) {
    lastFailure_ = kind;
    lastFailureAt_ = std::chrono::steady_clock::now();
  }
}

std::string RegServer::WriteTrouble() {
  std::lock_guard<std::mutex> hold(writes_);
  if (!lastWriteFailed_ || std::chrono::steady_clock::now() - lastFailureAt_ > kWriteTroubleFor) {
    return "";
  }
  return std::string(LogName(lastFailure_)) + ": the last record could not be stored";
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
  if (!proxies_.Set(options_.trustedProxies, error)) return false;
  // The page and the export carry every operator's name: open only to this machine itself.
  // A proxy in front (on this machine or not) brings in the whole network.
  if (options_.users.empty()) {
    if (!IsLoopbackHost(options_.host) || !proxies_.Empty()) {
      error =
          std::string("the page and the export need a login when ") +
          (proxies_.Empty() ? "other machines reach the server" : "a proxy passes requests on") +
          ": --users FILE (made by: vxorial-regserver passwd FILE USER)";
      return false;
    }
    notice_ = "no login for the page and the export: only this machine reaches " + options_.host +
              " (--users FILE asks for one)";
  } else {
    users_ = std::make_unique<Users>();
    if (!users_->Load(options_.users, error)) return false;
    if (users_->Count() == 0) {
      error = "the users file " + options_.users +
              " names nobody (add one: vxorial-regserver passwd FILE USER)";
      return false;
    }
    if (!IsLoopbackHost(options_.host) && proxies_.Empty()) {
      notice_ = "the login goes over plain HTTP: put a TLS proxy in front (see the README)";
    }
  }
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
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const AnswerTrace* trace = CurrentAnswer();
    if (!trace) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - trace->began)
                        .count();
    std::string note = trace->note;
    if (!trace->cut.empty()) {
      note = "cut short after " + std::to_string(trace->bytesSent) + " bytes: " + trace->cut +
             (note.empty() ? "" : " (" + note + ")");
    }
    Log(proxies_.ClientOf(req.remote_addr, ForwardedFor(req)), res.status, req.method, req.target,
        ms, note);
  });
  if (users_) {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The station's record and the plant's monitoring come without credentials.
      if (req.path == "/prog.ashx" || req.path == "/health") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      switch (users_->Check(req.get_header_value("Authorization"))) {
        case Users::Verdict::Allowed:
          return httplib::Server::HandlerResponse::Unhandled;
        case Users::Verdict::Busy:
          res.status = 503;
          res.set_header("Retry-After", "1");
          res.set_content("ОШИБКА: сервер занят проверкой входа, повторите запрос", kText);
          NoteForLog("login checks busy");
          break;
        case Users::Verdict::Refused:
          res.status = 401;
          res.set_header("WWW-Authenticate",
                         "Basic realm=\"vxorial-regserver\", charset=\"UTF-8\"");
          res.set_content("ОШИБКА: нужен вход (имя и пароль)", kText);
          if (req.has_header("Authorization")) NoteForLog("login refused");
          break;
      }
      return httplib::Server::HandlerResponse::Handled;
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
    const std::string client = proxies_.ClientOf(req.remote_addr, ForwardedFor(req));
    if (store_->Add(*parsed.record, client, arrived, why) == Added::Failed) {
      const FailureKind kind = KindOf(why);
      Wrote(false, kind);
      // The database's own words (paths, hosts) are for the log, not for whoever asks.
      NoteForLog(std::string(LogName(kind)) + ": " + why);
      res.status = 503;
      res.set_content(
          std::string("ОШИБКА: запись не сохранена (") + ClientText(kind) + "), повторите запрос",
          kText);
      return;
    }
    Wrote(true);
    res.set_content("OK", kText);
  });
  http.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    std::string why;
    std::string trouble;
    if (store_->Devices(1, why).empty() && !why.empty()) {
      const FailureKind kind = KindOf(why);
      trouble = LogName(kind);
      NoteForLog(trouble + ": " + why);
    } else {
      trouble = WriteTrouble();
      if (!trouble.empty()) NoteForLog(trouble);
    }
    if (trouble.empty()) {
      res.set_content("OK\n", kText);
      return;
    }
    res.status = 503;
    res.set_header("Retry-After", "5");
    res.set_content(trouble + "\n", kText);
  });
  AddPageRoutes(http, *store_);

  listener_ = std::make_unique<Listener>(
      limits,
      [this](httplib::Stream& stream, bool last) {
        if (options_.requestStarted) options_.requestStarted();
        return http_->Serve(stream, last);
      },
      [this](const std::string& client, int status, std::string_view method,
             std::string_view target, int64_t ms,
             std::string_view note) { Log(client, status, method, target, ms, note); },
      AllowedMethods);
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
