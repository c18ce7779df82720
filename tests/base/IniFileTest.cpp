#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <string>

#include "base/IniFile.h"

namespace {

struct IniFileTest : ::testing::Test {
  QTemporaryDir dir;
  std::string path = (dir.path() + "/VXOrialConf.ini").toStdString();

  void Put(const std::string& bytes) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  std::string Get() {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
  }
};

TEST_F(IniFileTest, ANewFileIsWrittenInTheWindowsFormat) {
  ASSERT_TRUE(vx::WriteIniString(path, "COMMON", "MainForm", "120,80,600,680,513"));
  EXPECT_EQ(Get(), "[COMMON]\r\nMainForm=120,80,600,680,513\r\n");
  EXPECT_EQ(vx::ReadIniString(path, "COMMON", "MainForm", ""), "120,80,600,680,513");
}

TEST_F(IniFileTest, RewritingTheSameValueKeepsTheFileByteForByte) {
  const std::string original =
      "; kept\r\n[Other]\r\nMainForm=1\r\n\r\n[COMMON]\r\nFoo=bar\r\nMainForm=1,2,3,4,5\r\n";
  Put(original);
  ASSERT_TRUE(vx::WriteIniString(path, "COMMON", "MainForm", "1,2,3,4,5"));
  EXPECT_EQ(Get(), original);
  ASSERT_TRUE(vx::WriteIniString(path, "COMMON", "MainForm", "9,9,9,9,9"));
  EXPECT_EQ(Get(),
            "; kept\r\n[Other]\r\nMainForm=1\r\n\r\n[COMMON]\r\nFoo=bar\r\nMainForm=9,9,9,9,9\r\n");
}

TEST_F(IniFileTest, AHandWrittenFileIsRead) {
  Put("[common]\n  mainform = 10,20,700,500,300  \n[COMMON2]\nMainForm=x\n");
  EXPECT_EQ(vx::ReadIniString(path, "COMMON", "MainForm", "none"), "10,20,700,500,300");
  Put("[COMMON]\nMainForm=\"1,2,3,4\"");
  EXPECT_EQ(vx::ReadIniString(path, "COMMON", "MainForm", "none"), "1,2,3,4");
}

TEST_F(IniFileTest, MissingFileSectionOrKeyGivesTheFallback) {
  EXPECT_EQ(vx::ReadIniString(path, "COMMON", "MainForm", "fb"), "fb");
  Put("[OTHER]\nMainForm=1\n[COMMON]\nMain=2\n");
  EXPECT_EQ(vx::ReadIniString(path, "COMMON", "MainForm", "fb"), "fb");
}

TEST_F(IniFileTest, AKeyIsAddedToAnExistingSectionAndLineEndsAreKept) {
  Put("[COMMON]\nFoo=1\n\n[Next]\nA=b");
  ASSERT_TRUE(vx::WriteIniString(path, "COMMON", "MainForm", "5"));
  EXPECT_EQ(Get(), "[COMMON]\nFoo=1\nMainForm=5\n\n[Next]\nA=b");
  ASSERT_TRUE(vx::WriteIniString(path, "Third", "K", "v"));
  EXPECT_EQ(Get(), "[COMMON]\nFoo=1\nMainForm=5\n\n[Next]\nA=b\n[Third]\nK=v\n");
}

TEST_F(IniFileTest, AWriteIntoAMissingFolderFailsAndCreatesNothing) {
  const std::string bad = (dir.path() + "/no/such/folder/x.ini").toStdString();
  EXPECT_FALSE(vx::WriteIniString(bad, "COMMON", "MainForm", "1"));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(bad)));
}

// A write that fails half-way (here: the process may write no more than 64 bytes into a file,
// so the new text does not fit) leaves the old file as it was, byte for byte, and no other
// file beside it.
TEST_F(IniFileTest, AWriteThatFailsHalfWayLeavesTheOldFile) {
  const std::string original = "; kept\r\n[COMMON]\r\nMainForm=1,2,3,4,5\r\n";
  Put(original);
  const std::string longer(100, '7');
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 64;
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = vx::WriteIniString(path, "COMMON", "MainForm", longer);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(written);
  EXPECT_EQ(Get(), original);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"VXOrialConf.ini"});
}

}  // namespace
