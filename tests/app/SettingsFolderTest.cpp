// Where VXOrialConf.ini lives: beside the program when the user may write there, otherwise in
// the user's configuration folder.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <string>

#include "FormFixture.h"
#include "app/Platform.h"

using namespace vxtest;

namespace {

// Sets (or, for nullptr, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct FolderCase {
  const char* what;
  std::string programFolder;
  const char* xdgConfigHome;  // unset when null
  const char* home;           // unset when null
  std::string expected;
};

TEST(SettingsFolder, BesideTheProgramOrInTheUsersConfigurationFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string root = dir.path().toStdString();
  const std::string program = root + "/program/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(program)));
  const std::string missing = root + "/no-such/bin/";  // not writable, whoever runs the test
  const std::string config = root + "/config";
  const std::string home = root + "/home";
  const FolderCase cases[] = {
      {"a writable program folder", program, config.c_str(), home.c_str(), program},
      {"XDG_CONFIG_HOME", missing, config.c_str(), home.c_str(), config + "/vxorial/"},
      {"no XDG_CONFIG_HOME: ~/.config", missing, nullptr, home.c_str(), home + "/.config/vxorial/"},
      {"an empty XDG_CONFIG_HOME", missing, "", home.c_str(), home + "/.config/vxorial/"},
      {"a relative XDG_CONFIG_HOME is ignored", missing, "config", home.c_str(),
       home + "/.config/vxorial/"},
      // Also when root may write to /usr/bin.
      {"installed in /usr", "/usr/bin/", config.c_str(), home.c_str(), config + "/vxorial/"},
      {"neither variable: nowhere better", missing, nullptr, nullptr, missing},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
    ScopedEnv homeVar("HOME", c.home);
    EXPECT_EQ(vx::SettingsFolderFor(c.programFolder), c.expected);
    if (c.expected == c.programFolder) continue;
    struct stat st {};
    ASSERT_EQ(stat(c.expected.c_str(), &st), 0) << "the folder is created";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "private to the user";
  }
}

TEST_F(FormTest, WithoutAWritableProgramFolderTheSettingsFileIsTheUsers) {
  const QString config = folder.path() + "/config";
  ScopedEnv xdg("XDG_CONFIG_HOME", config.toUtf8().constData());
  const QString userFile = config + "/vxorial/VXOrialConf.ini";
  ASSERT_TRUE(QDir().mkpath(config + "/vxorial"));
  {
    QFile file(userFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[COMMON]\r\nMainForm=10,20,700,500\r\n");
  }
  FormOptions options;
  options.programFolder = folder.path().toStdString() + "/installed/bin/";  // no such folder
  TMainForm& f = MakeForm(options);
  EXPECT_EQ(f.SettingsPath(), userFile.toStdString());
  f.show();
  QApplication::processEvents();
  EXPECT_EQ(f.WindowPlacement, QStringLiteral("10,20,700,500"));  // read from the user's file
  EXPECT_EQ(f.width(), 700);
  form.reset();  // tear-down writes the file back, with the panel's height now
  QFile file(userFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith("[COMMON]\r\nMainForm=10,20,700,500,"));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(options.programFolder) + "VXOrialConf.ini"));
}

}  // namespace
