// The registration's HTTP client on libcurl.
//
// libcurl performs the whole request as one transfer, so the step that failed is told from the
// result code and from how far the request came (the pre-request callback marks the connection
// as established, the debug callback marks the request as sent):
//
//   libcurl code                                              step
//   ------------------------------------------------------    ---------------------------------
//   curl_easy_init() gives no handle (CURLE_FAILED_INIT 2),   opening the session
//   a refused option (e.g. CURLE_UNKNOWN_OPTION 48)
//   CURLE_UNSUPPORTED_PROTOCOL 1, CURLE_URL_MALFORMAT 3,      creating the request
//   CURLE_NOT_BUILT_IN 4; a host or target that cannot
//   stand in a URL is refused here with CURLE_URL_MALFORMAT
//   CURLE_COULDNT_RESOLVE_PROXY 5, _RESOLVE_HOST 6,           establishing the connection
//   _COULDNT_CONNECT 7, CURLE_PROXY 97, TLS handshake and
//   certificate errors (35, 53, 54, 58, 59, 60, 66, 77, 83,
//   90, 91)
//   CURLE_SEND_ERROR 55                                       sending (establishing the
//                                                             connection when it came before)
//   CURLE_RECV_ERROR 56, CURLE_PARTIAL_FILE 18,               receiving the answer
//   CURLE_GOT_NOTHING 52, CURLE_WEIRD_SERVER_REPLY 8,
//   CURLE_HTTP2 16, CURLE_HTTP2_STREAM 92,
//   CURLE_BAD_CONTENT_ENCODING 61
//   CURLE_OPERATION_TIMEDOUT 28, and every other code        by progress: no connection yet →
//                                                             connection; connected, request not
//                                                             out → sending; else receiving
//
// Time-outs: libcurl has a connect time-out of its own; the send and receive time-outs (the
// longest silence after the request went out) are watched by our own loop around libcurl's
// multi interface, which wakes at least every 50 ms. Either way a time-out is reported as
// CURLE_OPERATION_TIMEDOUT (28). The whole request is also held to the sum of the three.
//
// A request broken off (HttpRequest::cancel) ends at once: the loop around libcurl looks at it on
// every turn, and the cancel wakes the loop's wait (curl_multi_wakeup may be called from any
// thread). It is reported as CURLE_ABORTED_BY_CALLBACK (42) at the step it had reached.
//
// One read of at most maxBody bytes: the write callback keeps the first maxBody bytes and
// stops the transfer when more arrive; such an answer counts as received (truncated).
#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "Text.h"
#include "check/HttpClient.h"

namespace vx::check {

namespace {

using SteadyClock = std::chrono::steady_clock;

uint32_t MsSince(SteadyClock::time_point t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

// What one transfer has seen so far; shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpTimeouts timeouts;
  SteadyClock::time_point started = SteadyClock::now();
  SteadyClock::time_point connectedAt{};
  SteadyClock::time_point lastActivity{};
  bool connected = false;
  bool requestSent = false;
  bool full = false;      // more body arrived than we keep
  bool timedOut = false;  // our own send or receive time-out stopped the transfer
  bool brokenOff = false;  // the caller's cancel stopped it
  HttpStage reported = HttpStage::None;
  SteadyClock::time_point lastReport{};
  std::string body;

  HttpStage Stage() const {
    return !connected ? HttpStage::Connect : !requestSent ? HttpStage::Send : HttpStage::Receive;
  }
};

int OnConnected(void* data, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(data);
  t->connected = true;
  t->connectedAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

int OnDebug(CURL*, curl_infotype type, char*, size_t, void* data) {
  auto* t = static_cast<Transfer*>(data);
  if (type == CURLINFO_HEADER_OUT && !t->requestSent) {
    t->requestSent = true;
    t->lastActivity = SteadyClock::now();
  }
  return 0;
}

size_t OnHeader(char*, size_t size, size_t count, void* data) {
  static_cast<Transfer*>(data)->lastActivity = SteadyClock::now();
  return size * count;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t n = size * count;
  t->lastActivity = SteadyClock::now();
  const size_t room = t->request->maxBody - t->body.size();
  if (n > room) {
    t->body.append(bytes, room);
    t->full = true;
    return room;  // less than offered: libcurl stops the transfer (CURLE_WRITE_ERROR)
  }
  t->body.append(bytes, n);
  return n;
}

// Our send and receive time-outs; true when one has run out.
bool StepTimedOut(const Transfer& t) {
  switch (t.Stage()) {
    case HttpStage::Send:
      return MsSince(t.connectedAt) > t.timeouts.sendMs;
    case HttpStage::Receive:
      return MsSince(t.lastActivity) > t.timeouts.receiveMs;
    default:
      return false;  // libcurl's own connect time-out
  }
}

void ReportWait(Transfer& t) {
  const HttpStage stage = t.Stage();
  if (t.request->onWait && (stage != t.reported || MsSince(t.lastReport) >= 1000)) {
    t.reported = stage;
    t.lastReport = SteadyClock::now();
    t.request->onWait(stage, MsSince(t.started));
  }
}

// Runs the transfer to its end, or until a step's time-out runs out (t.timedOut).
CURLcode Perform(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  const std::shared_ptr<HttpCancel> cancel = t.request->cancel;
  if (cancel) cancel->OnCancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (t.request->Cancelled()) {
      t.brokenOff = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (StepTimedOut(t)) {
      t.timedOut = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    ReportWait(t);
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // No wake-up may reach the multi handle once it is gone.
  if (cancel) cancel->OnCancel({});
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return rc;
}

bool ValidTarget(const std::string& target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '#') return false;
  }
  return true;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

}  // namespace

HttpStage CurlHttpClient::StageOf(int curlCode, bool connected, bool requestSent) {
  const HttpStage byProgress = !connected     ? HttpStage::Connect
                               : !requestSent ? HttpStage::Send
                                              : HttpStage::Receive;
  switch (curlCode) {
    case CURLE_OK:
      return HttpStage::None;
    case CURLE_FAILED_INIT:
      return HttpStage::OpenSession;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
      return HttpStage::OpenRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpStage::Connect;
    case CURLE_SEND_ERROR:
      return connected ? HttpStage::Send : HttpStage::Connect;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      // Bytes that come before the connection counts as made belong to a TLS or proxy
      // handshake.
      return connected ? HttpStage::Receive : HttpStage::Connect;
    default:
      return byProgress;
  }
}

CurlHttpClient::CurlHttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {
  InitOnce();
}

HttpResult CurlHttpClient::Get(const HttpRequest& request) {
  if (!ValidUrlHost(request.host)) {
    return HttpResult::Failure(HttpStage::OpenRequest, CURLE_URL_MALFORMAT,
                               "недопустимое имя сервера \"" + request.host + "\"");
  }
  if (!ValidTarget(request.target) || request.maxBody == 0) {
    return HttpResult::Failure(HttpStage::OpenRequest, CURLE_URL_MALFORMAT,
                               "недопустимый адрес запроса");
  }
  EasyHandle easy;
  if (!easy.curl) {
    return HttpResult::Failure(HttpStage::OpenSession, CURLE_FAILED_INIT,
                               curl_easy_strerror(CURLE_FAILED_INIT));
  }
  CURL* c = easy.curl;
  Transfer t;
  t.request = &request;
  t.timeouts = timeouts_;
  const std::string url = std::string(request.tls ? "https://" : "http://") + request.host + ":" +
                          std::to_string(request.port) + request.target;
  easy.headers = curl_slist_append(easy.headers, "Cache-Control: no-cache");
  easy.headers = curl_slist_append(easy.headers, "Pragma: no-cache");
  const long total =
      static_cast<long>(timeouts_.connectMs) + timeouts_.sendMs + timeouts_.receiveMs;

  // Every option is set even after one fails, and the first failure decides.
  CURLcode set = CURLE_OK;
  auto opt = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  opt(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  opt(curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers));
  opt(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  opt(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  opt(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connectMs)));
  opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total));
  opt(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnConnected));
  opt(curl_easy_setopt(c, CURLOPT_PREREQDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug));
  opt(curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L));  // only feeds OnDebug
  opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader));
  opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  if (set != CURLE_OK)
    return HttpResult::Failure(HttpStage::OpenSession, set, curl_easy_strerror(set));
  // Set last: a malformed URL is a failure of the request, not of the session.
  const CURLcode urlSet = curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (urlSet != CURLE_OK) {
    return HttpResult::Failure(HttpStage::OpenRequest, urlSet, curl_easy_strerror(urlSet));
  }

  if (request.onWait) {
    t.reported = HttpStage::Connect;
    t.lastReport = SteadyClock::now();
    request.onWait(HttpStage::Connect, 0);
  }
  CURLcode rc = Perform(c, t);
  if (rc == CURLE_WRITE_ERROR && t.full) rc = CURLE_OK;  // we stopped it: the buffer is full

  if (t.brokenOff) {
    return HttpResult::Failure(t.Stage(), CURLE_ABORTED_BY_CALLBACK, "запрос прерван");
  }
  if (rc != CURLE_OK) {
    const HttpStage stage = t.timedOut ? t.Stage() : StageOf(rc, t.connected, t.requestSent);
    const HttpStage at = stage == HttpStage::None ? HttpStage::Receive : stage;
    if (t.timedOut || rc == CURLE_OPERATION_TIMEDOUT) {
      const uint32_t limit = at == HttpStage::Connect ? timeouts_.connectMs
                             : at == HttpStage::Send  ? timeouts_.sendMs
                                                      : timeouts_.receiveMs;
      return HttpResult::Failure(at, CURLE_OPERATION_TIMEDOUT,
                                 Format("время ожидания (%u мс) истекло", limit));
    }
    return HttpResult::Failure(at, rc, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResult::Answer(status, std::move(t.body), t.full);
}

}  // namespace vx::check
