#include "server/RequestHead.h"

#include <algorithm>
#include <cstring>

namespace vx::server {

namespace {

bool TokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
         (b != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}


std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool SameName(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void HeadReader::Refuse(int status, std::string reason) {
  // A request line refused before it was split: its beginning, as it came, for the log.
  if (!inFields_ && method_.empty() && target_.empty()) target_ = line_.substr(0, 512);
  state_ = State::Refused;
  status_ = status;
  reason_ = "ОШИБКА: " + std::move(reason);
  line_.clear();
  line_.shrink_to_fit();
}

size_t HeadReader::Feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && state_ == State::Reading) {
    const std::string_view rest = bytes.substr(used);
    const size_t lf = rest.find('\n');
    const size_t piece = lf == std::string_view::npos ? rest.size() : lf;
    const size_t lineBytes = line_.size() + piece + (lf == std::string_view::npos ? 0 : 1);
    if (!started_ && (piece > 1 || (piece == 1 && rest[0] != '\r'))) started_ = true;
    // Limits are checked before the bytes are kept, so a line never grows past them.
    if (!inFields_ && lineBytes > limits_.requestLine) {
      if (line_.size() < 512) line_.append(rest.substr(0, std::min<size_t>(piece, 512)));
      Refuse(414, "строка запроса длиннее " + std::to_string(limits_.requestLine) + " байт");
      return used + piece;
    }
    if (inFields_ && headerBytes_ + lineBytes > limits_.headerBytes) {
      Refuse(431, "заголовки запроса длиннее " + std::to_string(limits_.headerBytes) + " байт");
      return used + piece;
    }
    line_.append(rest.substr(0, piece));
    used += lf == std::string_view::npos ? piece : piece + 1;
    if (lf == std::string_view::npos) break;
    if (inFields_) {
      HeaderLine();
    } else {
      RequestLine();
    }
    line_.clear();
  }
  return used;
}

void HeadReader::RequestLine() {
  // Blank lines before a request are passed over, as HTTP asks of a server.
  if (line_ == "\r" || line_.empty()) return;
  if (line_.back() != '\r') return Refuse(400, "строка запроса без CR LF");
  const std::string_view line(line_.data(), line_.size() - 1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    target_ = line;  // the whole line, for the log
    return Refuse(400, "строка запроса не из трёх частей");
  }
  method_ = line.substr(0, sp1);
  target_ = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!Token(method_)) return Refuse(400, "неверный метод");
  if (target_.empty()) return Refuse(400, "пустой адрес запроса");
  for (char c : target_) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return Refuse(400, "недопустимый байт в адресе запроса");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool http = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                      version[5] <= '9' && version[6] == '.' && version[7] >= '0' &&
                      version[7] <= '9';
    return Refuse(http ? 505 : 400, "поддерживаются HTTP/1.0 и HTTP/1.1");
  }
  // Refused before any field or body is read: nothing else is served here.
  if (method_ != "GET" && method_ != "HEAD") return Refuse(405, "принимаются только GET и HEAD");
  http11_ = version == "HTTP/1.1";
  head_.assign(line);
  head_ += "\r\n";
  inFields_ = true;
}

void HeadReader::HeaderLine() {
  if (line_.empty() || line_.back() != '\r') return Refuse(400, "строка заголовка без CR LF");
  headerBytes_ += line_.size() + 1;
  const std::string_view line(line_.data(), line_.size() - 1);
  if (line.empty()) {
    if (!sawHost_ && http11_) {
      return Refuse(400, "нет поля Host");
    }
    head_ += "\r\n";
    state_ = State::Complete;
    return;
  }
  if (++headerFields_ > limits_.headerFields) {
    return Refuse(431, "больше " + std::to_string(limits_.headerFields) + " полей заголовка");
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !Token(line.substr(0, colon))) {
    return Refuse(400, "неверная строка заголовка");  // also a folded line (it starts blank)
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return Refuse(400, "управляющий байт в заголовке");
  }
  if (SameName(name, "content-length")) {
    uint64_t length = 0;
    if (value.empty() || value.size() > 18) return Refuse(400, "неверный Content-Length");
    for (char c : value) {
      if (c < '0' || c > '9') return Refuse(400, "неверный Content-Length");
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (sawContentLength_ && length != contentLength_) {
      return Refuse(400, "разные Content-Length");
    }
    sawContentLength_ = true;
    contentLength_ = length;
    if (length > limits_.bodyBytes) {
      return Refuse(413, "тело запроса длиннее " + std::to_string(limits_.bodyBytes) + " байт");
    }
  } else if (SameName(name, "transfer-encoding")) {
    // A body of unknown length: not taken, rather than read to its end.
    return Refuse(411, "тело запроса без Content-Length не принимается");
  } else if (SameName(name, "host")) {
    sawHost_ = true;
  } else if (SameName(name, "range") || SameName(name, "if-range")) {
    // Parts of an answer are not served: the HTTP library would build every range asked for
    // (thousands of overlapping ones in one small request) and leaves a streamed answer such
    // as the export without Content-Range. Without the field the whole answer goes out with
    // 200, as HTTP lets a server do.
    return;
  } else if (SameName(name, "expect")) {
    if (!SameName(value, "100-continue")) return Refuse(417, "неизвестное ожидание в Expect");
    expectsContinue_ = true;
    return;  // answered by the reader of the head, not passed on
  }
  head_.append(line);
  head_ += "\r\n";
}

}  // namespace vx::server
