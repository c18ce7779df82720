// The head of one HTTP/1.x request, read as its bytes arrive: where it ends, how many body
// bytes follow it, and whether it is acceptable at all. No sockets here, so tests and the fuzz
// target can feed it anything, a byte at a time or all at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::server {

// `a` equals `lower` (lower case, ASCII) in any case: header and scheme names.
bool SameName(std::string_view a, std::string_view lower);

// What one request may send; the status that refuses more. Only GET and HEAD are taken (405
// for any other method, as soon as the request line is read, before any field or body).
struct HeadLimits {
  size_t requestLine = 8192;  // the request line with its CR LF; longer: 414
  size_t headerBytes = 8192;  // the header fields with their CR LFs; more: 431
  size_t headerFields = 32;   // more: 431
  uint64_t bodyBytes = 1024;  // Content-Length above: 413; a body without one: 411
};

class HeadReader {
 public:
  enum class State { Reading, Complete, Refused };

  explicit HeadReader(HeadLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes of the connection; returns how many belong to the head (it stops at
  // the blank line that ends the head, or at the byte that refused it).
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  // A byte of this request has come (blank lines before a request do not count).
  bool Started() const { return started_; }

  // Complete: the request line and fields up to the blank line, each ending in CR LF. Range and
  // If-Range are left out: every answer goes out whole.
  const std::string& Head() const { return head_; }
  // Complete: body bytes announced by Content-Length.
  uint64_t ContentLength() const { return contentLength_; }
  // Complete: the client waits for "100 Continue" before its body ("Expect: 100-continue", which
  // Head() leaves out: the reader of the head has nothing more to do for it).
  bool ExpectsContinue() const { return expectsContinue_; }

  // Refused: the status to answer and why (UTF-8 text for the answer).
  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }

  // The method and raw target, as far as the request line was read whole (for the log).
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }

 private:
  void Refuse(int status, std::string reason);
  void RequestLine();
  void HeaderLine();

  HeadLimits limits_;
  State state_ = State::Reading;
  bool started_ = false;
  bool inFields_ = false;  // the request line was read
  std::string line_;       // the line being read, without its LF
  size_t headerBytes_ = 0;
  size_t headerFields_ = 0;
  bool http11_ = false;
  bool sawHost_ = false;
  bool expectsContinue_ = false;
  std::string head_;
  uint64_t contentLength_ = 0;
  bool sawContentLength_ = false;
  int status_ = 0;
  std::string reason_;
  std::string method_, target_;
};

}  // namespace vx::server
