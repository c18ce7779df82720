// The HTTP seam for tests: answers with the results a test queued, in order, and keeps every
// request it was given. With nothing queued it answers `otherwise`, or fails to connect
// (CURLE_COULDNT_CONNECT). It answers on the thread that calls it (the registration's worker):
// read what it kept once that worker has been joined.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "check/HttpClient.h"

namespace vx::check {

class ScriptedHttpClient : public HttpClient {
 public:
  std::deque<HttpResult> results;
  std::vector<HttpRequest> requests;
  // Stages reported to the request's wait callback before each result (as a real client would).
  std::vector<HttpStage> waitStages{HttpStage::Connect, HttpStage::Send, HttpStage::Receive};
  std::optional<HttpResult> otherwise;

  HttpResult Get(const HttpRequest& request) override {
    requests.push_back(request);
    if (request.onWait) {
      uint32_t elapsed = 0;
      for (HttpStage stage : waitStages) request.onWait(stage, elapsed += 1000);
    }
    if (results.empty())
      return otherwise ? *otherwise : HttpResult::Failure(HttpStage::Connect, 7, "nothing queued");
    HttpResult r = results.front();
    results.pop_front();
    return r;
  }
};

}  // namespace vx::check
