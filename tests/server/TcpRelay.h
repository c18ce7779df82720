// A loopback TCP relay to a Unix socket (the tests' PostgreSQL server listens on one only), for
// tests and benchmarks of a database connection that hangs. FreezeOpen() stops forwarding on
// every connection open at that moment, both ways, and keeps them open: what a firewall that
// forgets idle sessions does, or a database host that stops answering on them. The kernel still
// accepts what the client sends, so the client sees nothing but silence; connections made after
// the freeze flow normally.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

class TcpRelay {
 public:
  // Forwards each connection to 127.0.0.1:Port() to the Unix socket `target`.
  explicit TcpRelay(std::string target) : target_(std::move(target)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) {
      close(p->fd[0]);
      close(p->fd[1]);
    }
    if (listen_ >= 0) close(listen_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }  // 0 when the relay could not start

  // Stops forwarding on the connections open now; they stay open.
  void FreezeOpen() {
    std::unique_lock<std::mutex> hold(lock_);
    freezeRequested_ = true;
    Wake();
    // The relay thread freezes them before it forwards another byte.
    frozen_.wait(hold, [this] { return !freezeRequested_; });
  }

  // The next connection to send `clientBytes` (in one piece) gets them through, and then no
  // answer ever again: the database does what it was asked (a COMMIT), the client never
  // learns of it.
  void FreezeAnswersAfter(std::string clientBytes) {
    std::lock_guard<std::mutex> hold(lock_);
    trigger_ = std::move(clientBytes);
    Wake();
  }

  // Connections accepted so far.
  int Accepted() const { return accepted_; }

  // `uri` of the tests' PostgreSQL server ("postgresql://user@/db?host=DIR") with its socket
  // reached through a relay at `port`: "postgresql://user@127.0.0.1:PORT/db".
  static std::string RelayedUri(const std::string& uri, int port) {
    const size_t scheme = uri.find("://") + 3;
    const size_t at = uri.find('@', scheme);
    const size_t slash = uri.find('/', at);
    const size_t query = uri.find('?', slash);
    return uri.substr(0, at + 1) + "127.0.0.1:" + std::to_string(port) +
           uri.substr(slash, query - slash);
  }
  // The Unix socket of that server.
  static std::string SocketOf(const std::string& uri) {
    const size_t host = uri.find("host=");
    const size_t end = uri.find('&', host);
    return uri.substr(host + 5, end == std::string::npos ? std::string::npos : end - host - 5) +
           "/.s.PGSQL.5432";
  }

 private:
  struct Pair {
    int fd[2];               // client, server
    std::string pending[2];  // bytes read from fd[i], not yet written to the other
    bool frozen = false;
    bool answersFrozen = false;  // nothing more from the server to the client
    bool done = false;
  };

  void Wake() {
    const char c = 1;
    if (wake_[1] >= 0 && write(wake_[1], &c, 1) < 0 && errno != EAGAIN) return;
  }

  void Accept() {
    for (;;) {
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
      auto p = std::make_unique<Pair>();
      p->fd[0] = client;
      p->fd[1] = server;
      pairs_.push_back(std::move(p));
      ++accepted_;
    }
  }

  // Moves what can move between the two ends of a pair; false once either end closed.
  bool Pump(Pair& p, const pollfd* fds) {
    char buf[65536];
    for (int from = 0; from < 2; ++from) {
      const int to = 1 - from;
      if ((fds[from].revents & (POLLIN | POLLHUP | POLLERR)) && p.pending[from].empty() &&
          !(from == 1 && p.answersFrozen)) {
        const ssize_t n = read(p.fd[from], buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) p.pending[from].assign(buf, static_cast<size_t>(n));
        if (n > 0 && from == 0) {
          std::lock_guard<std::mutex> hold(lock_);
          if (!trigger_.empty() && p.pending[0].find(trigger_) != std::string::npos) {
            p.answersFrozen = true;
            trigger_.clear();
          }
        }
      }
      if (!p.pending[from].empty()) {
        const ssize_t n =
            send(p.fd[to], p.pending[from].data(), p.pending[from].size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) p.pending[from].erase(0, static_cast<size_t>(n));
      }
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (freezeRequested_) {
          for (auto& p : pairs_) p->frozen = true;
          freezeRequested_ = false;
          frozen_.notify_all();
        }
      }
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      std::vector<Pair*> polled;
      for (auto& p : pairs_) {
        if (p->frozen) continue;
        for (int i = 0; i < 2; ++i) {
          short events = p->pending[i].empty() && !(i == 1 && p->answersFrozen) ? POLLIN : 0;
          if (!p->pending[1 - i].empty()) events |= POLLOUT;
          fds.push_back({p->fd[i], events, 0});
        }
        polled.push_back(p.get());
      }
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 0; i < polled.size(); ++i) {
        if (!Pump(*polled[i], &fds[2 + 2 * i])) polled[i]->done = true;
      }
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        if ((*it)->done) {
          close((*it)->fd[0]);
          close((*it)->fd[1]);
          it = pairs_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  const std::string target_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::condition_variable frozen_;
  bool freezeRequested_ = false;
  std::string trigger_;
  std::vector<std::unique_ptr<Pair>> pairs_;  // the relay thread's alone
  std::thread thread_;
};

}  // namespace vx::test
