// Who may see the page and the export: a users file of salted password hashes, checked against
// HTTP Basic credentials. A line is "NAME:HASH", the hash libsodium's crypto_pwhash_str
// (Argon2id, its salt and cost inside); '#' lines and blank lines are passed over. The file is
// read again when it changes, so a user added with "vxorial-regserver passwd" counts at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vx::server {

// A user name fits the file when it is 1 to 64 bytes of printable ASCII or UTF-8 without ':'.
bool ValidUserName(std::string_view name);

// Sets `user`'s password in `path` (a new file is made readable by its owner only), replacing
// the file atomically; the other lines stay as they are. False and the reason when it cannot.
bool SetPassword(const std::string& path, const std::string& user, const std::string& password,
                 std::string& error);

class Users {
 public:
  enum class Verdict {
    Allowed,
    Refused,  // no credentials, an unknown user or a wrong password
    Busy,     // every slot for a password check is taken: try again in a moment
  };

  // At most `checksAtOnce` password checks run at once; one more is answered Busy at once. The
  // file is looked at for a change at most every `fileCheckEvery`.
  explicit Users(int checksAtOnce = 2,
                 std::chrono::milliseconds fileCheckEvery = std::chrono::seconds(1))
      : checksAtOnce_(checksAtOnce), fileCheckEvery_(fileCheckEvery) {}

  // Reads the file; false and the reason when it cannot be read or a line is not NAME:HASH.
  bool Load(const std::string& path, std::string& error);

  // An Authorization field's value ("Basic " and base64 of "NAME:PASSWORD"). A password check
  // costs tens of milliseconds and 64 MiB by design; at most two run at once, and credentials
  // found right are remembered (as a keyed hash) for a few minutes, so a page reloaded every
  // minute costs one check.
  Verdict Check(std::string_view authorization);

  size_t Count();

 private:
  bool Read(std::string& error);  // lock_ held
  void ReloadIfChanged();         // lock_ held

  std::mutex lock_;
  std::string path_;
  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummyHash_;  // checked for unknown names, so they take as long as known ones
  timespec mtime_{};
  off_t size_ = -1;
  ino_t inode_ = 0;
  std::chrono::steady_clock::time_point checkedFile_;
  const int checksAtOnce_;
  const std::chrono::milliseconds fileCheckEvery_;
  int running_ = 0;          // password checks under way
  uint64_t generation_ = 0;  // readings of the file
  unsigned char cacheKey_[32] = {};
  std::map<std::string, std::chrono::steady_clock::time_point> remembered_;  // keyed hash → until
};

}  // namespace vx::server
