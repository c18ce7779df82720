// The server's front door. One thread accepts connections and reads every request head (and
// the few body bytes a GET may carry) itself, under one deadline for the whole request; only a
// request read whole goes to a worker. So a client sending a byte now and then holds no worker,
// a worker never waits for a client, and a stop ends the reading at once while the requests
// already read are still answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/RequestHead.h"

namespace httplib {
class Stream;
}

namespace vx::server {

struct ListenerLimits {
  // From the connection (or the end of the last answer on it) to the last byte of the request.
  std::chrono::milliseconds requestDeadline{5000};
  // An answer is cut short when the client takes none of it for this long (however long the
  // whole answer takes while the client reads); while stopping, at most a second more.
  std::chrono::milliseconds writeDeadline{5000};
  size_t workers = 16;
  size_t maxWaiting = 1024;     // requests read whole, waiting for a worker; more: 503
  size_t maxConnections = 512;  // open connections in all; more: the oldest unread one goes
  size_t maxRequestsPerConnection = 100;
  HeadLimits head;
};

// A bound (not listening) TCP socket for host:port; its port in `port`. -1 and the reason when
// it cannot be had.
int BindSocket(const std::string& host, int& port, std::string& error);

// What became of the answer a worker is writing, for its log line.
struct AnswerTrace {
  std::chrono::steady_clock::time_point began;  // the request read whole
  uint64_t bytesSent = 0;                       // of the answer, its head included
  std::string cut;   // why the answer was cut short; empty while it goes out whole
  std::string note;  // the reason of a refusal or failure, for the log only
};
// The answer this thread is writing; null on a thread that writes none.
AnswerTrace* CurrentAnswer();
// Notes `why` for the log line of the answer this thread writes (nothing outside one).
void NoteForLog(std::string why);

class Listener {
 public:
  // Answers one request read whole from `stream` (its head only; writes go to the client).
  // `lastOnConnection`: the answer must close the connection. Returns true when the
  // connection may carry another request.
  using Serve = std::function<bool(httplib::Stream& stream, bool lastOnConnection)>;
  // One line of the log for a request the door answered itself: how long it took from its
  // first byte, and why it was refused. With an empty client, a line of its own (a summary).
  using Log = std::function<void(const std::string& client, int status, std::string_view method,
                                 std::string_view target, int64_t ms, std::string_view note)>;
  // The methods a target takes, for the Allow field of a 405 ("GET, HEAD").
  using Allow = std::function<std::string(std::string_view target)>;

  Listener(ListenerLimits limits, Serve serve, Log log, Allow allow);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, listens and starts the door and the workers. False and the reason when it cannot.
  bool Start(const std::string& host, int port, std::string& error);
  // Stops reading at once (connections still sending are closed), answers the requests already
  // read and returns when every thread is done.
  void Stop();
  int Port() const { return port_; }

  struct Connection;  // one client connection, with what was read of its request

 private:
  using Clock = std::chrono::steady_clock;

  void DoorLoop();
  void Accept();
  void Read(Connection& c);
  void Take(Connection& c, std::string_view bytes);
  void Dispatch(Connection& c);
  // The door's own answer; the connection then lingers (or is closed at once).
  // `logged` false: counted elsewhere, no line of its own; `note`: the log's reason, when it
  // is not the answer's.
  void Answer(Connection& c, int status, const std::string& reason, bool linger = true,
              bool logged = true, const std::string& note = "");
  void Close(int fd);
  void Expire(Clock::time_point now);
  int NextTimeoutMs(Clock::time_point now) const;
  void TakeBack();
  void PushedOut();
  void Summarise(Clock::time_point now);
  void WorkerLoop();
  void Handle(std::unique_ptr<Connection> c);

  ListenerLimits limits_;
  Serve serve_;
  Log log_;
  Allow allow_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> stopAt_{0};  // steady-clock ticks when Stop began
  std::atomic<size_t> open_{0};     // open client connections
  bool acceptPaused_ = false;       // out of descriptors: accepting again at acceptResume_
  Clock::time_point acceptResume_;
  // Connections pushed out (or turned away) at the limit, logged together once a second.
  uint64_t pushedOut_ = 0;
  Clock::time_point summaryAt_;

  // Connections the door reads (door thread only).
  std::vector<std::unique_ptr<Connection>> reading_;

  // Requests read whole, waiting for a worker; connections given back by workers.
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Connection>> waiting_;
  std::vector<std::unique_ptr<Connection>> givenBack_;
  bool workersStop_ = false;

  std::thread door_;
  std::vector<std::thread> workers_;
};

}  // namespace vx::server
