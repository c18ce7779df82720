// The reference registration server: GET /prog.ashx?<query> stores one record and answers
// "OK" once it is committed, or a 4xx status with the reason; GET / shows the registered
// devices and GET /export.csv gives the records, both behind a login; GET /health tells
// whether the database answers. Faults for tests make it slow, refuse connections, hang up
// half-way, answer garbage or answer an error status whose body begins with "OK".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/Access.h"
#include "server/Failure.h"
#include "server/Listener.h"
#include "server/Options.h"

namespace vx::server {

class Router;
class Store;
class Users;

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
  // What the operator should know of how it runs (no login, a login over plain HTTP); empty
  // when nothing.
  const std::string& Notice() const { return notice_; }
  // The database (null in the Refuse and HangUp faults, which store nothing).
  Store* Database() { return store_.get(); }

 private:
  bool StartHttp(std::string& error);
  bool StartRaw(std::string& error);
  void ServeHangUps();
  // One line of the log: time, client, status, method, raw path, duration and why.
  void Log(const std::string& client, int status, std::string_view method, std::string_view target,
           int64_t ms, std::string_view note) const;
  // The outcome of a record's write, for GET /health.
  void Wrote(bool ok, FailureKind kind = FailureKind::Other);
  // Empty when the database took the last record (or none failed lately); else why not.
  std::string WriteTrouble();

  ServerOptions options_;
  std::string notice_;
  TrustedProxies proxies_;
  std::unique_ptr<Users> users_;
  std::mutex writes_;
  bool lastWriteFailed_ = false;
  FailureKind lastFailure_ = FailureKind::Other;
  std::chrono::steady_clock::time_point lastFailureAt_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Router> http_;
  std::unique_ptr<Listener> listener_;
  std::string garbage_;
  int rawSocket_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vx::server
