#include "server/Listener.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::server {

using Clock = std::chrono::steady_clock;

struct Listener::Connection {
  int fd = -1;
  std::string client;
  int clientPort = 0;
  HeadReader head;
  bool headDone = false;
  uint64_t bodyLeft = 0;  // body bytes still to read and drop
  std::string pending;    // bytes past the request: the beginning of the next one
  Clock::time_point deadline;
  Clock::time_point began;  // the first byte of the request, or the request read whole
  size_t served = 0;
  // Answered by the door and closing: what the client still sends is read and dropped for a
  // moment, so the answer is not lost to a reset while it is still sending.
  bool lingering = false;
  size_t dropped = 0;
};

namespace {

thread_local AnswerTrace* tCurrentAnswer = nullptr;

}  // namespace

AnswerTrace* CurrentAnswer() {
  return tCurrentAnswer;
}

void NoteForLog(std::string why) {
  if (tCurrentAnswer) tCurrentAnswer->note = std::move(why);
}

namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto kSummaryEvery = std::chrono::seconds(1);
const char kBusy[] = "ОШИБКА: сервер занят, повторите запрос";
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4u << 20;
// While stopping, an answer being written gets at most this much more time.
constexpr auto kStopGrace = std::chrono::seconds(1);

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string AnswerText(int status, const std::string& body, const std::string& allow = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (status == 503) text += "Retry-After: 1\r\n";
  if (status == 405) text += "Allow: " + allow + "\r\n";
  return text + "\r\n" + body;
}

void Peer(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The head of a request read whole, served to the HTTP library; answers go to the client, each
// write whole or not at all before its deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const std::string& head, const std::string& client, int clientPort,
                   std::chrono::milliseconds idle, const std::atomic<int64_t>& stopAt,
                   AnswerTrace& trace)
      : fd_(fd),
        head_(head),
        client_(client),
        clientPort_(clientPort),
        idle_(idle),
        stopAt_(stopAt),
        trace_(trace) {}

  bool is_readable() const override { return pos_ < head_.size(); }
  bool is_writable() const override { return trace_.cut.empty() && Clock::now() < StopDeadline(); }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, head_.size() - pos_);
    std::memcpy(ptr, head_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!trace_.cut.empty()) return -1;
    // The client's patience is measured while the server waits for it: from this call, or
    // from the last bytes it took.
    Clock::time_point progress = Clock::now();
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        trace_.bytesSent += static_cast<uint64_t>(n);
        progress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Cut("the client closed the connection");
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point stop = StopDeadline();
      const Clock::time_point idle = progress + idle_;
      if (now >= stop) return Cut("the server stopped");
      if (now >= idle) {
        return Cut("the client took nothing for " + std::to_string(idle_.count()) + " ms");
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(stop, idle) - now);
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, 100))) < 0 &&
          errno != EINTR) {
        return Cut("the connection failed");
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = client_;
    port = clientPort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Peer(addr, len, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  ssize_t Cut(std::string why) {
    trace_.cut = std::move(why);
    return -1;
  }
  Clock::time_point StopDeadline() const {
    const int64_t stop = stopAt_.load();
    if (stop == 0) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(stop)) + kStopGrace;
  }

  int fd_;
  const std::string& head_;
  const std::string& client_;
  int clientPort_;
  size_t pos_ = 0;
  std::chrono::milliseconds idle_;
  const std::atomic<int64_t>& stopAt_;
  AnswerTrace& trace_;
};

}  // namespace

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

Listener::Listener(ListenerLimits limits, Serve serve, Log log, Allow allow)
    : limits_(limits), serve_(std::move(serve)), log_(std::move(log)), allow_(std::move(allow)) {}

Listener::~Listener() {
  Stop();
}

bool Listener::Start(const std::string& host, int port, std::string& error) {
  port_ = port;
  listenFd_ = BindSocket(host, port_, error);
  if (listenFd_ < 0) return false;
  // A line of stations connecting at once must not lose SYNs to a short queue (a lost one is
  // sent again only after a second); the kernel caps the figure at its somaxconn.
  if (listen(listenFd_, SOMAXCONN) != 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port);
    return false;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    error = std::string("cannot wait for connections: ") + std::strerror(errno);
    return false;
  }
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &listenFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e);
  e.data.ptr = &wakeFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &e);
  for (size_t i = 0; i < std::max<size_t>(limits_.workers, 1); ++i) {
    workers_.emplace_back([this] { WorkerLoop(); });
  }
  door_ = std::thread([this] { DoorLoop(); });
  return true;
}

void Listener::Stop() {
  if (!door_.joinable() && workers_.empty()) {  // never started, or stopped already
    for (int* fd : {&listenFd_, &epollFd_, &wakeFd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return;
  }
  stopAt_ = Clock::now().time_since_epoch().count();
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full, so the door is being woken anyway.
  }
  if (door_.joinable()) door_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    workersStop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  while (!givenBack_.empty()) {
    Close(givenBack_.back()->fd);
    givenBack_.pop_back();
  }
  close(epollFd_);
  close(wakeFd_);
  epollFd_ = wakeFd_ = -1;
}

void Listener::DoorLoop() {
  epoll_event events[64];
  while (!stopping_) {
    const int n = epoll_wait(epollFd_, events, 64, NextTimeoutMs(Clock::now()));
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &listenFd_) {
        accept = true;  // after the others: taking a connection may close one of them
      } else if (events[i].data.ptr == &wakeFd_) {
        TakeBack();
      } else {
        Read(*static_cast<Connection*>(events[i].data.ptr));
      }
    }
    if (accept && !stopping_) Accept();
    Summarise(Clock::now());
    if (acceptPaused_ && Clock::now() >= acceptResume_) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = &listenFd_;
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e);
      acceptPaused_ = false;
    }
    Expire(Clock::now());
  }
  close(listenFd_);
  listenFd_ = -1;
  while (!reading_.empty()) Close(reading_.back()->fd);
  summaryAt_ = Clock::time_point::min();
  Summarise(Clock::now());
}

void Listener::PushedOut() {
  // The first one of a burst waits a second for the rest.
  if (pushedOut_++ == 0) summaryAt_ = Clock::now() + kSummaryEvery;
}

void Listener::Summarise(Clock::time_point now) {
  if (pushedOut_ == 0 || now < summaryAt_) return;
  log_("", 503, "", "", 0,
       std::to_string(pushedOut_) + " connection" + (pushedOut_ == 1 ? "" : "s") +
           " pushed out at the limit of " + std::to_string(limits_.maxConnections) +
           " open connections");
  pushedOut_ = 0;
}

int Listener::NextTimeoutMs(Clock::time_point now) const {
  Clock::time_point next = acceptPaused_ ? acceptResume_ : Clock::time_point::max();
  if (pushedOut_ > 0) next = std::min(next, summaryAt_);
  for (const auto& c : reading_) next = std::min(next, c->deadline);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
}

void Listener::Accept() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd =
        accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: stop taking connections for a moment rather than spin on them.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        acceptPaused_ = true;
        acceptResume_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    if (open_ >= limits_.maxConnections) {
      // Room for the newcomer: a connection closing anyway goes, or else the one that has had
      // the longest for its request.
      auto oldest = std::min_element(reading_.begin(), reading_.end(), [](auto& a, auto& b) {
        return std::make_pair(!a->lingering, a->deadline) <
               std::make_pair(!b->lingering, b->deadline);
      });
      if (oldest == reading_.end()) {
        const std::string busy = AnswerText(503, kBusy);
        if (send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          // The client is gone already.
        }
        close(fd);
        PushedOut();
        continue;
      }
      if ((*oldest)->lingering) {
        Close((*oldest)->fd);
      } else {
        // Counted, not logged one by one: hundreds of reconnecting clients would fill the log.
        PushedOut();
        Answer(**oldest, 503, kBusy, false, false);
      }
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Peer(addr, len, c->client, c->clientPort);
    c->head = HeadReader(limits_.head);
    c->deadline = Clock::now() + limits_.requestDeadline;
    c->began = Clock::now();
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = c.get();
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e);
    ++open_;
    reading_.push_back(std::move(c));
  }
}

void Listener::Read(Connection& c) {
  char buf[kReadChunk];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The client closed (or broke) the connection before its request was whole.
    Close(c.fd);
    return;
  }
  if (c.lingering) {
    c.dropped += static_cast<size_t>(n);
    if (c.dropped > kLingerBytes) Close(c.fd);
    return;
  }
  Take(c, std::string_view(buf, static_cast<size_t>(n)));
}

void Listener::Take(Connection& c, std::string_view bytes) {
  if (!c.headDone) {
    const bool started = c.head.Started();
    bytes.remove_prefix(c.head.Feed(bytes));
    if (!started && c.head.Started()) c.began = Clock::now();
    if (c.head.state() == HeadReader::State::Refused) {
      Answer(c, c.head.Status(), c.head.Reason());
      return;
    }
    if (c.head.state() == HeadReader::State::Reading) return;
    c.headDone = true;
    c.bodyLeft = c.head.ContentLength();
    if (c.head.ExpectsContinue() && c.bodyLeft > bytes.size()) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone; its deadline closes the connection.
      }
    }
  }
  // A GET's body means nothing here: it is read and dropped.
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, bytes.size()));
  c.bodyLeft -= drop;
  bytes.remove_prefix(drop);
  c.pending.append(bytes);
  if (c.bodyLeft == 0) Dispatch(c);
}

void Listener::Dispatch(Connection& c) {
  auto it = std::find_if(reading_.begin(), reading_.end(), [&](auto& p) { return p.get() == &c; });
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (waiting_.size() < limits_.maxWaiting) {
      c.began = Clock::now();  // from here the server's own time
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
      waiting_.push_back(std::move(*it));
      reading_.erase(it);
      ready_.notify_one();
      return;
    }
  }
  Answer(c, 503, kBusy, true, true,
         "workers busy: " + std::to_string(limits_.maxWaiting) + " requests wait for one");
}

void Listener::Answer(Connection& c, int status, const std::string& reason, bool linger,
                      bool logged, const std::string& note) {
  if (logged) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.began).count();
    log_(c.client, status, c.head.Method(), c.head.Target(), ms, note);
  }
  const std::string text =
      AnswerText(status, reason, status == 405 ? allow_(c.head.Target()) : std::string());
  if (send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 || !linger) {
    Close(c.fd);
    return;
  }
  shutdown(c.fd, SHUT_WR);
  c.lingering = true;
  c.deadline = Clock::now() + kLinger;
}

void Listener::Close(int fd) {
  auto it = std::find_if(reading_.begin(), reading_.end(), [&](auto& p) { return p->fd == fd; });
  if (it != reading_.end()) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    reading_.erase(it);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  --open_;
}

void Listener::Expire(Clock::time_point now) {
  std::vector<Connection*> late;
  for (const auto& c : reading_) {
    if (c->deadline <= now) late.push_back(c.get());
  }
  for (Connection* c : late) {
    if (c->lingering) {
      Close(c->fd);
    } else if (c->head.Started() || c->headDone) {
      const std::string ms = std::to_string(limits_.requestDeadline.count());
      Answer(*c, 408, "ОШИБКА: запрос не пришёл целиком за " + ms + " мс", true, true,
             "the request was not whole within " + ms + " ms");
    } else {
      Close(c->fd);  // an idle connection: no request to answer
    }
  }
}

void Listener::TakeBack() {
  uint64_t count = 0;
  if (read(wakeFd_, &count, sizeof count) < 0) {
    // Nothing was pending.
  }
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard<std::mutex> hold(lock_);
    back.swap(givenBack_);
  }
  for (auto& owned : back) {
    Connection& c = *owned;
    c.head = HeadReader(limits_.head);
    c.headDone = false;
    c.bodyLeft = 0;
    c.deadline = Clock::now() + limits_.requestDeadline;
    c.began = Clock::now();
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &c;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &e);
    reading_.push_back(std::move(owned));
    // The next request may have come with the last one.
    const std::string early = std::move(c.pending);
    c.pending.clear();
    if (!early.empty()) Take(c, early);
  }
}

void Listener::WorkerLoop() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return workersStop_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, and every request read was answered
      c = std::move(waiting_.front());
      waiting_.pop_front();
    }
    Handle(std::move(c));
  }
}

void Listener::Handle(std::unique_ptr<Connection> c) {
  ++c->served;
  const bool last = stopping_ || c->served >= limits_.maxRequestsPerConnection;
  AnswerTrace trace;
  trace.began = c->began;
  ConnectionStream stream(c->fd, c->head.Head(), c->client, c->clientPort, limits_.writeDeadline,
                          stopAt_, trace);
  bool again = false;
  tCurrentAnswer = &trace;
  try {
    again = serve_(stream, last) && !last;
  } catch (...) {
    again = false;  // the library answers a failing handler itself; nothing more to do here
  }
  tCurrentAnswer = nullptr;
  if (!trace.cut.empty()) again = false;
  if (again && !stopping_) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      givenBack_.push_back(std::move(c));
    }
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The counter is full, so the door is being woken anyway.
    }
    return;
  }
  shutdown(c->fd, SHUT_RDWR);
  close(c->fd);
  --open_;
}

}  // namespace vx::server
