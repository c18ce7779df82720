// Fuzz target: the registration query from both ends. Any text the window can send (the input
// read as Windows-1251 bytes, so every character that code page has) must come back unchanged
// from the reference server's decoder; the server's query reader and the client's display of
// an answer must take any bytes at all.
#include <cstdint>
#include <string>

#include "Text.h"
#include "check/RegistrationQuery.h"
#include "server/Query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  // Round trip: text → query value → bytes → text. 0x98 has no character in Windows-1251.
  std::string bytes;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) != 0x98) bytes.push_back(c);
  }
  const QString text = vx::FromCp1251(bytes);
  const std::string encoded = vx::check::EncodeQueryValue(text);
  for (char c : encoded) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                         (c >= 'a' && c <= 'z') || c == '+' || c == '%';
    if (!allowed) __builtin_trap();
  }
  const auto decoded = vx::server::PercentDecode(encoded);
  if (!decoded || *decoded != bytes) __builtin_trap();
  const auto utf8 = vx::server::Cp1251ToUtf8(*decoded);
  if (!utf8 || *utf8 != vx::ToUtf8(text)) __builtin_trap();

  // Outside bytes at either end.
  const vx::server::ParsedQuery parsed = vx::server::ParseRegistrationQuery(raw);
  if (parsed.record.has_value() == !parsed.error.empty()) __builtin_trap();
  const std::string shown = vx::check::ShownAnswer(raw, false);
  if (shown.size() > 4 * 200 + 3) __builtin_trap();
  return 0;
}
