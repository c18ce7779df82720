// The server program started with its SQLite file on a full disk: a small file system of its
// own (tmpfs in a mount namespace of the test's, so nothing outside sees it), filled up to a
// given free space before the start. The program must refuse to start and say why.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the server on a 64 KiB tmpfs with `freeKiB` left free; its exit status and output.
Outcome StartOnASmallDisk(const std::filesystem::path& mountPoint, int freeKiB) {
  const std::string script =
      "set -e; mount -t tmpfs -o size=64k tmpfs '" + mountPoint.string() + "'; head -c " +
      std::to_string((64 - freeKiB) * 1024) + " /dev/zero > '" + mountPoint.string() +
      "/fill'; exec timeout 20 '" VX_REGSERVER "' --listen 127.0.0.1:0 --database '" +
      mountPoint.string() + "/reg.sqlite'";
  // Run by root, a mount namespace is enough; otherwise a user namespace of its own as well, so
  // the test needs no privilege of the machine's.
  const std::string command = std::string("unshare ") +
                              (geteuid() == 0 ? "" : "--user --map-root-user ") +
                              "--mount --propagation private sh -c \"" + script + "\" 2>&1";
  Outcome out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out.output += buf;
  out.status = pclose(p);
  return out;
}

TEST(DiskFullTest, AStartOnAFullDiskSaysThereIsNoSpace) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vx-regserver-diskfull-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Nothing free at all, and a little (the file is made, its shared-memory index is not).
  for (int freeKiB : {0, 24}) {
    SCOPED_TRACE(std::to_string(freeKiB) + " KiB free");
    const Outcome o = StartOnASmallDisk(dir, freeKiB);
    ASSERT_EQ(o.output.find("unshare:"), std::string::npos)
        << "the test cannot make its own file system: " << o.output;
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << o.status << o.output;
    EXPECT_NE(o.output.find("no space left on the disk of the database"), std::string::npos)
        << o.output;
    EXPECT_EQ(o.output.find("disk I/O error"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("listening on"), std::string::npos) << o.output;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
