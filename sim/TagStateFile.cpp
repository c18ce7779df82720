#include "sim/TagStateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vxsim {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kHeading =
    "# vxsim tag state: back-end, adapter serial, tag number, settings record, zero angle, "
    "power cycles[, erased, installed firmware]";

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '%' && c != '#') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

const char* BackendWord(Backend backend) {
  return backend == Backend::Ftdi ? "ftdi" : "vx";
}

std::string Line(const StoredTagKey& key, const TagState& state) {
  std::string line = std::string(BackendWord(key.backend)) + " " + Escape(key.serial) + " " +
                     std::to_string(key.number) + " ";
  for (uint8_t b : state.record) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about " " + a string.
  line += ' ';
  line += std::to_string(state.zeroAngle);
  line += ' ';
  line += std::to_string(state.powerCycles);
  // Only a tag that went through its bootloader has more to keep.
  if (state.erased || !state.installed.empty()) line += state.erased ? " 1" : " 0";
  if (!state.installed.empty()) {
    line += ' ';
    line += Escape(state.installed);
  }
  return line;
}

// Whole-word decimal; `min`..`max`.
template <class T>
bool Decimal(const std::string& word, int64_t min, int64_t max, T& out) {
  if (word.empty() || word.size() > 11) return false;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// The key and state of a line; nothing for any other line.
std::optional<std::pair<StoredTagKey, TagState>> Read(const std::string& line) {
  std::istringstream in(line);
  std::string backend, serial, number, record, zero, cycles, erased, installed, extra;
  if (!(in >> backend >> serial >> number >> record >> zero >> cycles)) return std::nullopt;
  if ((in >> erased) && (in >> installed) && (in >> extra)) return std::nullopt;
  StoredTagKey key;
  TagState state;
  if (backend == "vx")
    key.backend = Backend::Vendor;
  else if (backend == "ftdi")
    key.backend = Backend::Ftdi;
  else
    return std::nullopt;
  const auto unescaped = Unescape(serial);
  if (!unescaped || !Decimal(number, 0, UINT32_MAX, key.number) ||
      record.size() != 2 * kSettingsRecordSize ||
      !Decimal(zero, INT16_MIN, INT16_MAX, state.zeroAngle) ||
      !Decimal(cycles, 0, UINT32_MAX, state.powerCycles))
    return std::nullopt;
  key.serial = *unescaped;
  if (!erased.empty()) {
    if (erased != "0" && erased != "1") return std::nullopt;
    state.erased = erased == "1";
  }
  if (!installed.empty()) {
    const auto text = Unescape(installed);
    if (!text || text->empty()) return std::nullopt;
    state.installed = *text;
  }
  for (size_t i = 0; i < kSettingsRecordSize; ++i) {
    const int hi = HexDigit(record[2 * i]), lo = HexDigit(record[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    state.record[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return std::make_pair(std::move(key), state);
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An advisory lock on "<path>.lock" for as long as it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<TagState> TagStateFile::Load(const StoredTagKey& key) const {
  FileLock lock(path_);
  for (const std::string& line : Lines(path_)) {
    auto read = Read(line);
    if (read && read->first == key) return read->second;
  }
  return std::nullopt;
}

bool TagStateFile::Save(const StoredTagKey& key, const TagState& state) const {
  FileLock lock(path_);
  std::vector<std::string> lines = Lines(path_);
  if (lines.empty()) lines.push_back(kHeading);
  bool replaced = false;
  for (std::string& line : lines) {
    auto read = Read(line);
    if (!read || read->first != key) continue;
    line = Line(key, state);
    replaced = true;
    break;
  }
  if (!replaced) lines.push_back(Line(key, state));

  std::string temp = path_ + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  bool ok = fd >= 0;
  if (ok) {
    fchmod(fd, 0644);  // as a file the user made, not mkstemp's 0600
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
  }
  if (!ok) std::fprintf(stderr, "vxsim: cannot write the tag state to %s\n", path_.c_str());
  return ok;
}

}  // namespace vxsim
