#include "server/Access.h"

#include <arpa/inet.h>

#include <cstring>

namespace vx::server {

std::string CanonicalAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return "";
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = "";
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  const std::string a = CanonicalAddress(host);
  return a == "::1" || a.rfind("127.", 0) == 0;
}

bool TrustedProxies::Set(const std::vector<std::string>& addresses, std::string& error) {
  trusted_.clear();
  for (const std::string& a : addresses) {
    const std::string canonical = CanonicalAddress(a);
    if (canonical.empty()) {
      error = "--trusted-proxy needs a numeric IP address, not " + a;
      return false;
    }
    trusted_.insert(canonical);
  }
  return true;
}

std::string TrustedProxies::ClientOf(const std::string& peer, std::string_view forwardedFor) const {
  if (forwardedFor.empty() || trusted_.count(CanonicalAddress(peer)) == 0) return peer;
  // "client, proxy1, proxy2": the last one is what the trusted proxy itself saw; the ones
  // before it come from the client and may be made up.
  const size_t comma = forwardedFor.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  const std::string client = CanonicalAddress(last);
  return client.empty() ? peer : client;
}

}  // namespace vx::server
