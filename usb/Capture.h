// A capture: every call the program makes on an adapter's driver, as it made it, in a text file
// of one record a line that support can read back (vxorial-cli decode) and the virtual adapter
// can play back in place of its scenario.
//
// The file (version 1):
//
//   vxorial-capture 1 <start, UTC, ISO 8601> <program> <program version>
//   <ms> <took> <driver> <adapter> <call> <result> <bytes> *<check>
//
// ms: milliseconds from the capture's start to the call; took: how long the call took (ms);
// driver: "ftdi" or "vx"; adapter: its number, "-" for a listing; call: "list", "open",
// "latency", "write", "read", "close"; result: "ok", "fail", "timeout" (a read that got nothing),
// "incomplete" (a listing that may have missed an adapter), "notftdi", "nocall" (a latency call
// that could not be made); bytes: what went out or came in, in hex, "-" for none (a listing
// carries the numbers of the adapters it found as text: "1001,2001"); check: CRC-32 of the line
// before " *", eight hex digits.
//
// Each record is written whole with one write() to a file opened for appending and ends with a
// line feed, so a crash leaves at most the last record cut short, and the check marks a record
// whose bytes were damaged later. A capture started again on the same file adds a new header
// and its records after the old ones. Nothing but these calls goes in: no user, host or path.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"

namespace vx {

inline constexpr int kCaptureFormatVersion = 1;
inline constexpr std::string_view kCaptureMagic = "vxorial-capture";

enum class CaptureCall { List, Open, Latency, Write, Read, Close };
enum class CaptureResult { Ok, Fail, Timeout, Incomplete, NotFtdi, NoCall };
enum class CaptureDriver { Ftdi, Vendor };

const char* CallName(CaptureCall call);
const char* ResultName(CaptureResult result);
const char* DriverName(CaptureDriver driver);

struct CaptureRecord {
  uint32_t ms = 0;    // from the capture's start
  uint32_t took = 0;  // the call's duration
  CaptureDriver driver = CaptureDriver::Vendor;
  int32_t adapter = 0;  // 0 for a listing
  CaptureCall call = CaptureCall::Read;
  CaptureResult result = CaptureResult::Ok;
  std::vector<uint8_t> bytes;

  bool operator==(const CaptureRecord&) const = default;
};

// The record's line, with its check and the line feed.
std::string FormatRecord(const CaptureRecord& record);
std::string FormatHeader(std::string_view startUtc, std::string_view program,
                         std::string_view version);

uint32_t Crc32(std::string_view text);

// One line of a capture file, read back.
struct CaptureLine {
  enum class Kind {
    Header,       // a capture's start: version, start, program
    Record,       // a record whose check is right
    BadCheck,     // a record that reads, but its check does not match: damaged
    Broken,       // not a record: damaged bytes, or a line of a format this program does not know
    Cut,          // the last line, without its line feed: the program ended while writing it
  };
  Kind kind = Kind::Broken;
  size_t lineNumber = 0;  // from 1
  CaptureRecord record;   // Record and BadCheck
  int version = 0;        // Header
  std::string start, program, programVersion;  // Header
  std::string why;        // Broken, Cut, BadCheck, or a header of another version: what is wrong
  std::string text;       // the line as it stands (without its line feed), for a broken one
};

// Reads a whole capture; never fails: what does not read is a line of its kind.
std::vector<CaptureLine> ReadCapture(std::string_view content);
// One line without its line feed (`cut`: it had none).
CaptureLine ReadCaptureLine(std::string_view line, size_t lineNumber, bool cut = false);

// The capture a program writes while it runs: started and stopped from the main thread at any
// time, written from whichever thread calls the driver. Off, a call costs one atomic load.
class CaptureWriter {
 public:
  explicit CaptureWriter(Clock& clock) : clock_(clock) {}
  ~CaptureWriter() { Stop(); }
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Opens (or creates, 0600) the file for appending and writes the header; an empty text, or
  // why it could not (errno's text).
  std::string Start(const std::string& path, std::string_view program, std::string_view version);
  void Stop();
  bool Active() const { return active_.load(std::memory_order_acquire); }
  std::string Path() const;

  // The clock's tick at the call's start, for Record.
  uint32_t Now() { return clock_.TickCount(); }
  // Records a call that started at `startTick`.
  void Record(uint32_t startTick, CaptureDriver driver, int32_t adapter, CaptureCall call,
              CaptureResult result, const uint8_t* bytes, size_t count);

 private:
  Clock& clock_;
  std::atomic<bool> active_{false};
  mutable std::mutex mutex_;
  int fd_ = -1;
  uint32_t startTick_ = 0;
  std::string path_;
};

}  // namespace vx
