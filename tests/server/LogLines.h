// The server's log lines caught in a test, with a wait for one that matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::test {

class LogLines {
 public:
  // The sink to give ServerOptions::log; it must not outlive this object.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(line);
      added_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // The first line that holds every one of `parts`, waiting up to `timeout` for it; empty when
  // none came.
  std::string WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    added_.wait_for(hold, timeout, [&] {
      for (const std::string& line : lines_) {
        bool all = true;
        for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace vx::test
