// Shared parts of the fake driver libraries: the call log, the link's two byte streams, bytes
// that arrive later, failures on demand and the sleep hook. Each library has its own copy.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake {

using SleepFn = void (*)(void* context, uint32_t ms);

struct Arrival {
  uint64_t due;  // number of the poll at which the bytes show up
  std::vector<uint8_t> bytes;
};

struct Link {
  std::mutex lock;
  std::string calls;  // one line per entry-point call
  struct FailurePlan {
    uint32_t status;
    uint32_t workingCalls;  // calls that still succeed before the failure starts
  };
  std::map<std::string, FailurePlan> failures;  // entry point -> how it fails
  std::deque<uint8_t> received;                 // bytes waiting to be read
  std::vector<Arrival> arrivals;                // bytes still on their way
  uint64_t polls = 0;                           // status queries (FTDI) or reads (maker's)
  std::vector<uint8_t> written;                 // every byte the device accepted
  uint32_t acceptLeft = UINT32_MAX;             // bytes the device still accepts
  uint32_t readTimeoutMs = 0;
  SleepFn sleep = nullptr;
  void* sleepContext = nullptr;

  void Reset() {
    calls.clear();
    failures.clear();
    received.clear();
    arrivals.clear();
    polls = 0;
    written.clear();
    acceptLeft = UINT32_MAX;
    readTimeoutMs = 0;
    sleep = nullptr;
    sleepContext = nullptr;
  }
  void Log(const std::string& line) { calls += line + "\n"; }
  // Status the entry point returns for this call (0: works).
  uint32_t Failure(const char* entry) {
    auto it = failures.find(entry);
    if (it == failures.end()) return 0;
    if (it->second.workingCalls > 0) {
      --it->second.workingCalls;
      return 0;
    }
    return it->second.status;
  }
  // Counts one poll and moves the bytes that are due into the receive queue.
  void Poll() {
    ++polls;
    auto due = [this](const Arrival& a) { return a.due <= polls; };
    for (const auto& a : arrivals)
      if (due(a)) received.insert(received.end(), a.bytes.begin(), a.bytes.end());
    arrivals.erase(std::remove_if(arrivals.begin(), arrivals.end(), due), arrivals.end());
  }
  uint32_t Take(uint8_t* out, uint32_t count) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(count, received.size()));
    std::copy_n(received.begin(), n, out);
    received.erase(received.begin(), received.begin() + n);
    return n;
  }
  uint32_t Accept(const uint8_t* data, uint32_t count) {
    const uint32_t n = std::min(count, acceptLeft);
    acceptLeft -= n;
    written.insert(written.end(), data, data + n);
    return n;
  }
  // Copies a text out the way the control functions hand texts over; returns the full length.
  static uint32_t CopyOut(const std::string& text, char* out, uint32_t room) {
    if (out && room) {
      const size_t n = std::min<size_t>(text.size(), room - 1);
      std::memcpy(out, text.data(), n);
      out[n] = '\0';
    }
    return static_cast<uint32_t>(text.size());
  }
};

// A driver wait: through the hook when one is installed, else a real sleep. Call unlocked.
inline void Wait(SleepFn fn, void* context, uint32_t ms) {
  if (ms == 0) return;
  if (fn)
    fn(context, ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace fake

namespace fake {
// The library's one link to "the device that is open"; defined by each library.
extern Link gLink;
}  // namespace fake
