// Where a request comes from: the connection's address, or, on a connection from a reverse
// proxy the server is told to trust, the address that proxy saw (the last one of its
// X-Forwarded-For). From anyone else the field is a claim and counts for nothing: the station's
// address keys the retry rule and stands in every record.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx::server {

// A numeric IPv4 or IPv6 address in its usual form ("::ffff:10.0.0.1" is "10.0.0.1"); empty
// when the text is none.
std::string CanonicalAddress(std::string_view text);
// Whether `host` (as given to --listen) reaches this machine only: 127.0.0.0/8, ::1, localhost.
bool IsLoopbackHost(const std::string& host);

class TrustedProxies {
 public:
  // False and the address that is not one.
  bool Set(const std::vector<std::string>& addresses, std::string& error);
  bool Empty() const { return trusted_.empty(); }
  // The client of a request from `peer` that carried `forwardedFor` (empty when it had none).
  std::string ClientOf(const std::string& peer, std::string_view forwardedFor) const;

 private:
  std::set<std::string> trusted_;
};

}  // namespace vx::server
