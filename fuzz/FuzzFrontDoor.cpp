// Fuzz target: what the registration server reads from any client before a worker answers it.
// The request head (fed whole and a byte at a time, which must agree, and a head taken never
// holds a Range field), the Authorization field's credentials, the X-Forwarded-For a proxy
// passes on, and the CSV field of a text a client sent.
#include <cstdint>
#include <string>

#include "server/Access.h"
#include "server/Csv.h"
#include "server/RequestHead.h"
#include "server/Users.h"

namespace {

bool HasRange(const std::string& head) {
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string name = head.substr(at + 2, 9);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name.rfind("range:", 0) == 0 || name.rfind("if-range:", 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  vx::server::HeadReader whole;
  const size_t used = whole.Feed(raw);
  vx::server::HeadReader trickled;
  size_t usedTrickled = 0;
  for (size_t i = 0; i < raw.size() && trickled.state() == vx::server::HeadReader::State::Reading;
       ++i) {
    usedTrickled += trickled.Feed(std::string_view(raw).substr(i, 1));
  }
  if (whole.state() != trickled.state() || used != usedTrickled) __builtin_trap();
  if (whole.state() == vx::server::HeadReader::State::Complete &&
      (whole.Head() != trickled.Head() || HasRange(whole.Head()))) {
    __builtin_trap();
  }

  // No users: whatever comes is refused, and nothing in it is read past its end.
  static vx::server::Users users;
  if (users.Check(raw) == vx::server::Users::Verdict::Allowed) __builtin_trap();

  static vx::server::TrustedProxies proxies = [] {
    vx::server::TrustedProxies p;
    std::string error;
    p.Set({"127.0.0.1"}, error);
    return p;
  }();
  const std::string client = proxies.ClientOf("127.0.0.1", raw);
  if (client != "127.0.0.1" && vx::server::CanonicalAddress(client) != client) __builtin_trap();

  const std::string field = vx::server::CsvTextField(raw);
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r')) {
    __builtin_trap();
  }
  return 0;
}
