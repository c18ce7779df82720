// The HTTP seam of the production server registration: one GET with the answer's first bytes,
// or the step that failed with libcurl's error code. The program uses CurlHttpClient; tests use
// ScriptedHttpClient.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vx::check {

// The steps of one request, in the order they happen. A failure is reported at the step where
// it happened; None means an answer arrived (whatever its status).
enum class HttpStage {
  None,
  OpenSession,  // the client itself could not be set up
  Connect,      // name look-up, TCP connection, proxy, TLS handshake
  OpenRequest,  // the request could not be formed (bad host name, unsupported scheme)
  Send,         // the request did not go out
  Receive,      // no complete answer came back
};

const char* StageName(HttpStage stage);  // "connect", "send" ... (for files and test output)

// Breaks a request off from another thread. The client looks at it while it waits and ends the
// request at once (CURLE_ABORTED_BY_CALLBACK); a client that sleeps in a wait of its own is
// woken through OnCancel.
class HttpCancel {
 public:
  // Any thread; once set it stays set.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The client's wake-up while it waits (empty: none). Runs at once when already cancelled.
  void OnCancel(std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // orders Cancel against a wake-up that is being set or cleared
  std::function<void()> wake_;
};

struct HttpRequest {
  bool tls = false;  // https
  std::string host;  // a name or address; "[...]" around IPv6 addresses
  uint16_t port = 80;
  std::string target;  // path and query, beginning with '/'
  std::string userAgent;
  size_t maxBody = 4000;  // the answer is read once, at most this many bytes
  // Called while the request blocks: when it enters a step, then about once a second, with the
  // time spent so far. Lets the window show what it waits for.
  // Runs on the thread that performs the request.
  std::function<void(HttpStage stage, uint32_t elapsedMs)> onWait;
  // Set by whoever may break the request off (none: it runs to its end or its time-out).
  std::shared_ptr<HttpCancel> cancel;
  bool Cancelled() const { return cancel && cancel->Cancelled(); }
};

struct HttpResult {
  HttpStage failedAt = HttpStage::None;
  int error = 0;           // libcurl's code (CURLcode) when failedAt is not None
  std::string detail;      // what went wrong in words (libcurl's text, the time-out that fired)
  long status = 0;         // HTTP status of the answer
  std::string body;        // the first maxBody bytes of the answer's body
  bool truncated = false;  // the body had more bytes than were read

  bool Answered() const { return failedAt == HttpStage::None; }

  static HttpResult Answer(long status, std::string body, bool truncated = false) {
    HttpResult r;
    r.status = status;
    r.body = std::move(body);
    r.truncated = truncated;
    return r;
  }
  static HttpResult Failure(HttpStage stage, int error, std::string detail = {}) {
    HttpResult r;
    r.failedAt = stage;
    r.error = error;
    r.detail = std::move(detail);
    return r;
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs the GET synchronously, on the caller's thread (a worker's: it may take the time-outs
  // of all three steps). Never throws.
  virtual HttpResult Get(const HttpRequest& request) = 0;
};

// Time-outs of each step. Connect covers name look-up, TCP and TLS; send runs from the
// established connection until the request is out; receive is the longest silence of the
// server after that.
struct HttpTimeouts {
  uint32_t connectMs = 30000;
  uint32_t sendMs = 30000;
  uint32_t receiveMs = 30000;
};

// The libcurl client: a new easy handle per request (no connection or answer is reused), the
// proxy settings of the environment (http_proxy, https_proxy, no_proxy), no redirects followed,
// "Cache-Control: no-cache" and "Pragma: no-cache" so no cache on the way answers for the
// server. See CurlHttpClient.cpp for how libcurl's codes map onto the steps.
class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpTimeouts timeouts = {});
  HttpResult Get(const HttpRequest& request) override;

  // The step a libcurl result code belongs to, given how far the request came.
  static HttpStage StageOf(int curlCode, bool connected, bool requestSent);

 private:
  HttpTimeouts timeouts_;
};

// A host name or address that can stand in a URL as it is: letters, digits, '-', '.', '_',
// or an IPv6 address in brackets. Anything else ('/', '@', '?', blanks ...) would change what
// the URL means and is refused.
bool ValidUrlHost(const std::string& host);

}  // namespace vx::check
