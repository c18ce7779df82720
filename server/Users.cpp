#include "server/Users.h"

#include "server/RequestHead.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Utf8.h"

namespace vx::server {

namespace {

constexpr auto kRemember = std::chrono::minutes(5);
constexpr size_t kRememberMost = 1024;
constexpr size_t kMaxCredentials = 4096;  // base64 of the name and password

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}


bool MakeHash(const std::string& password, std::string& hash, std::string& error) {
  if (!SodiumReady()) {
    error = "libsodium cannot be initialised";
    return false;
  }
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    error = "out of memory for the password hash";
    return false;
  }
  hash = out;
  return true;
}

}  // namespace

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size();) {
    size_t length = 0;
    const uint32_t cp = vx::DecodeUtf8At(name, i, length);
    if (length == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == ':') {
      return false;
    }
    i += length;
  }
  return true;
}

bool SetPassword(const std::string& path, const std::string& user, const std::string& password,
                 std::string& error) {
  if (!ValidUserName(user)) {
    error = "a user name is 1 to 64 characters without ':' or control characters";
    return false;
  }
  if (password.empty() || password.size() > 1024 ||
      password.find_first_of("\r\n") != std::string::npos) {
    error = "a password is 1 to 1024 bytes on one line";
    return false;
  }
  std::string hash;
  if (!MakeHash(password, hash, error)) return false;

  std::vector<std::string> lines;
  bool replaced = false;
  mode_t mode = 0600;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in && errno != ENOENT) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (in && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(user + ":", 0) == 0) {
        if (replaced) continue;  // a name once
        line = user + ":" + hash;
        replaced = true;
      }
      lines.push_back(line);
    }
  }
  if (!replaced) lines.push_back(user + ":" + hash);

  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  fchmod(fd, mode);  // the umask may have taken bits away; never more than the file had
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(ok ? errno : saved);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool Users::Load(const std::string& path, std::string& error) {
  if (!SodiumReady()) {
    error = "libsodium cannot be initialised";
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  path_ = path;
  randombytes_buf(cacheKey_, sizeof cacheKey_);
  if (dummyHash_.empty()) {
    char random[16];
    randombytes_buf(random, sizeof random);
    if (!MakeHash(std::string(random, sizeof random), dummyHash_, error)) return false;
  }
  return Read(error);
}

bool Users::Read(std::string& error) {
  struct stat st {};
  std::ifstream in(path_, std::ios::binary);
  if (!in || stat(path_.c_str(), &st) != 0) {
    error = "cannot read the users file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::map<std::string, std::string, std::less<>> hashes;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (colon == std::string::npos || !ValidUserName(name) ||
        line.compare(colon + 1, 10, "$argon2id$") != 0 ||
        line.size() - colon - 1 >= crypto_pwhash_STRBYTES) {
      error = path_ + " line " + std::to_string(number) +
              ": not NAME:HASH (make the file with: vxorial-regserver passwd FILE USER)";
      return false;
    }
    hashes[name] = line.substr(colon + 1);
  }
  hashes_.swap(hashes);
  remembered_.clear();  // a password changed or a user removed counts at once
  ++generation_;
  mtime_ = st.st_mtim;
  size_ = st.st_size;
  inode_ = st.st_ino;
  checkedFile_ = std::chrono::steady_clock::now();
  return true;
}

void Users::ReloadIfChanged() {
  const auto now = std::chrono::steady_clock::now();
  if (now - checkedFile_ < fileCheckEvery_) return;
  checkedFile_ = now;
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return;  // gone for a moment: keep what was read
  if (st.st_ino == inode_ && st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
      st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    return;
  }
  std::string error;
  Read(error);  // a broken file keeps the users read before; the start told of its format
}

size_t Users::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return hashes_.size();
}

Users::Verdict Users::Check(std::string_view authorization) {
  if (!SodiumReady()) return Verdict::Refused;
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !SameName(authorization.substr(0, space), "basic")) {
    return Verdict::Refused;
  }
  std::string_view encoded = authorization.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() > kMaxCredentials) return Verdict::Refused;
  std::string decoded(encoded.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        encoded.data(), encoded.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return Verdict::Refused;
  }
  decoded.resize(length);
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return Verdict::Refused;
  const std::string name = decoded.substr(0, colon);
  std::string password = decoded.substr(colon + 1);

  unsigned char key[crypto_generichash_BYTES];
  std::string hash;
  bool known = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ReloadIfChanged();
    crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(decoded.data()),
                       decoded.size(), cacheKey_, sizeof cacheKey_);
    const auto now = std::chrono::steady_clock::now();
    const auto found = remembered_.find(std::string(reinterpret_cast<char*>(key), sizeof key));
    if (found != remembered_.end()) {
      sodium_memzero(decoded.data(), decoded.size());
      if (found->second > now) return Verdict::Allowed;
      remembered_.erase(found);
    }
    if (running_ >= checksAtOnce_) return Verdict::Busy;
    ++running_;
    const auto user = hashes_.find(name);
    known = user != hashes_.end();
    hash = known ? user->second : dummyHash_;
    generation = generation_;
  }
  const bool right =
      crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0 && known;
  sodium_memzero(decoded.data(), decoded.size());
  sodium_memzero(password.data(), password.size());
  std::lock_guard<std::mutex> hold(lock_);
  --running_;
  if (!right) return Verdict::Refused;
  if (generation != generation_) return Verdict::Allowed;  // the file changed meanwhile
  const auto now = std::chrono::steady_clock::now();
  if (remembered_.size() >= kRememberMost) {
    for (auto it = remembered_.begin(); it != remembered_.end();) {
      it = it->second <= now ? remembered_.erase(it) : std::next(it);
    }
    if (remembered_.size() >= kRememberMost) remembered_.clear();
  }
  remembered_[std::string(reinterpret_cast<char*>(key), sizeof key)] = now + kRemember;
  return Verdict::Allowed;
}

}  // namespace vx::server
