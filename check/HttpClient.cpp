#include "check/HttpClient.h"

#include <cctype>

namespace vx::check {

const char* StageName(HttpStage stage) {
  switch (stage) {
    case HttpStage::None:
      return "none";
    case HttpStage::OpenSession:
      return "session";
    case HttpStage::Connect:
      return "connect";
    case HttpStage::OpenRequest:
      return "request";
    case HttpStage::Send:
      return "send";
    case HttpStage::Receive:
      return "receive";
  }
  return "?";
}

void HttpCancel::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  if (wake_) wake_();
}

void HttpCancel::OnCancel(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
  if (wake_ && Cancelled()) wake_();
}

bool ValidUrlHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (size_t i = 1; i + 1 < host.size(); ++i) {
      const char c = host[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace vx::check
