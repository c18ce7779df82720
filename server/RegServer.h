// The reference registration server: GET /prog.ashx?<query> stores one record and answers
// "OK" once it is committed, or a 4xx status with the reason; GET / shows the registered
// devices. Faults for tests make it slow, refuse connections, hang up half-way, answer garbage
// or answer an error status whose body begins with "OK".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/Listener.h"

namespace vx::server {

class Router;
class Store;

enum class Fault {
  None,
  Refuse,       // the port is taken but never listened on: every connection is refused
  HangUp,       // headers and part of a body beginning "OK", then the connection is closed
  Garbage,      // status 200 with 10 MiB of random bytes; nothing stored
  ErrorStatus,  // status 500 with a body beginning "OK"; nothing stored
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string database = "vxorial-registrations.sqlite";
  bool fullSync = true;
  uint32_t delayMs = 0;     // wait before each record is handled
  bool logRequests = true;  // one line per request on standard error
  Fault fault = Fault::None;
  ListenerLimits limits;  // deadlines, workers and sizes of what a client may send
  // Called on a worker as it begins each request read whole (tests wait on it).
  std::function<void()> requestStarted;
};

struct ParsedOptions {
  ServerOptions options;
  bool help = false;
  std::string error;  // empty when the command line was understood
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);
std::string UsageText();

class RegServer {
 public:
  explicit RegServer(ServerOptions options);
  ~RegServer();
  RegServer(const RegServer&) = delete;
  RegServer& operator=(const RegServer&) = delete;

  // Opens the database, binds the address and serves on a thread of its own. False and the
  // reason when it cannot.
  bool Start(std::string& error);
  // Stops serving: connections still sending are closed at once, requests already read are
  // answered (an answer being written gets at most a second more), then the threads end.
  void Stop();

  int Port() const { return port_; }
  // "127.0.0.1:8080", "[::1]:8080".
  std::string Address() const;
  // The database (null in the Refuse and HangUp faults, which store nothing).
  Store* Database() { return store_.get(); }

 private:
  bool StartHttp(std::string& error);
  bool StartRaw(std::string& error);
  void ServeHangUps();

  ServerOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Router> http_;
  std::unique_ptr<Listener> listener_;
  std::string garbage_;
  int rawSocket_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vx::server
