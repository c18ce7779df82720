// Control functions every fake driver library exports, for tests to set up and inspect the link.
#include "FakeCommon.h"

using fake::gLink;

// Call log: one line per entry-point call, e.g. "FT_SetTimeouts 500 200". Returns its length.
FAKE_EXPORT uint32_t fake_calls(char* out, uint32_t room) {
  std::lock_guard<std::mutex> g(gLink.lock);
  return fake::Link::CopyOut(gLink.calls, out, room);
}

FAKE_EXPORT void fake_clear_calls() {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.calls.clear();
}

// The named entry point works `afterCalls` more times, then returns `status` (0: works again).
FAKE_EXPORT void fake_fail(const char* entry, uint32_t status, uint32_t afterCalls) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.failures[entry] = {status, afterCalls};
}

// Bytes from the device that show up at the poll after the next `afterPolls` polls (status
// queries of D2XX, read calls of the maker's driver).
FAKE_EXPORT void fake_arrive(const uint8_t* data, uint32_t count, uint32_t afterPolls) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.arrivals.push_back(
      {gLink.polls + afterPolls + 1, std::vector<uint8_t>(data, data + count)});
}

// Copies the bytes the device accepted so far; returns their number.
FAKE_EXPORT uint32_t fake_written(uint8_t* out, uint32_t room) {
  std::lock_guard<std::mutex> g(gLink.lock);
  if (out) std::copy_n(gLink.written.begin(), std::min<size_t>(room, gLink.written.size()), out);
  return static_cast<uint32_t>(gLink.written.size());
}

// The device accepts only this many more bytes; writes beyond come back short.
FAKE_EXPORT void fake_accept_limit(uint32_t bytes) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.acceptLeft = bytes;
}

// Every driver wait goes to fn(context, ms) instead of a real sleep (null: real sleeps).
FAKE_EXPORT void fake_set_sleep(fake::SleepFn fn, void* context) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.sleep = fn;
  gLink.sleepContext = context;
}
