// Test helpers: one HTTP/1.1 GET over a plain socket (the target goes out byte for byte, so
// malformed queries reach the server as written), and the server program run as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vx::test {

struct RawAnswer {
  int status = 0;  // 0: no answer (refused, reset, cut)
  std::string headers;
  std::string body;
};

inline RawAnswer RawGet(int port, const std::string& target, int timeoutSeconds = 10) {
  RawAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval wait{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // Until the server closes, or the body of its Content-Length is complete (a server may
      // keep the connection after an error).
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        raw.append(buf, static_cast<size_t>(n));
        const size_t head = raw.find("\r\n\r\n");
        const size_t field = raw.find("Content-Length: ");
        if (head != std::string::npos && field != std::string::npos && field < head &&
            raw.size() >= head + 4 + std::strtoul(raw.c_str() + field + 16, nullptr, 10)) {
          break;
        }
      }
    }
  }
  close(fd);
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.headers = raw.substr(0, head);
  answer.body = raw.substr(head + 4);
  return answer;
}

// The server program as a child process; its standard output read up to the line
// "listening on ADDRESS:PORT".
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args, const std::string& errorLog) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VX_REGSERVER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VX_REGSERVER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    // Everything up to the first line end (or the end of the output).
    char c;
    while (pid_ > 0 && read(out_, &c, 1) == 1 && c != '\n') firstLine_.push_back(c);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }

  const std::string& FirstLine() const { return firstLine_; }
  pid_t Pid() const { return pid_; }
  // The port of "listening on ...:PORT", or 0.
  int Port() const {
    const size_t colon = firstLine_.rfind(':');
    return firstLine_.rfind("listening on ", 0) == 0 && colon != std::string::npos
               ? std::atoi(firstLine_.c_str() + colon + 1)
               : 0;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits for the process; its wait status.
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string firstLine_;
};

}  // namespace vx::test
