// Linux implementations of the platform seams.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QMessageBox>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Platform.h"

namespace vx {

namespace {

class QtDialogs : public Dialogs {
 public:
  DialogResult MessageBox(QWidget* parent, const QString& caption, const QString& text,
                          DialogIcon icon, DialogButtons buttons) override {
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setIcon(icon == DialogIcon::Error     ? QMessageBox::Critical
                : icon == DialogIcon::Warning ? QMessageBox::Warning
                                              : QMessageBox::Information);
    if (buttons == DialogButtons::YesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::No);
    } else {
      box.setStandardButtons(QMessageBox::Ok);
    }
    switch (box.exec()) {
      case QMessageBox::Yes:
        return DialogResult::Yes;
      case QMessageBox::No:
        return DialogResult::No;
      case QMessageBox::Ok:
        return DialogResult::Ok;
      default:
        return DialogResult::Cancel;
    }
  }
  QString OpenFileName(QWidget* parent) override { return QFileDialog::getOpenFileName(parent); }
  QString SaveFileName(QWidget* parent, const QString& title, const QString& filter) override {
    return QFileDialog::getSaveFileName(parent, title, QString(), filter);
  }
};

class PasswdUserNames : public UserNames {
 public:
  // The full-name field of the account database: the part of the GECOS field before the
  // first comma (the rest holds office and telephone numbers).
  bool DisplayName(QString& name) override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (!found->pw_gecos) return false;
    QString full = QString::fromUtf8(found->pw_gecos).section(',', 0, 0).trimmed();
    if (full.isEmpty()) return false;
    name = full;
    return true;
  }
};

}  // namespace

Dialogs& DesktopDialogs() {
  static QtDialogs d;
  return d;
}

UserNames& SystemUserNames() {
  static PasswdUserNames u;
  return u;
}

std::string ExecutableFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

std::string SettingsFolderFor(const std::string& programFolder) {
  // An installed program (in /usr/bin) keeps no file beside itself, not even when run as root.
  const bool installed = programFolder.rfind("/usr/", 0) == 0;
  if (!installed && access(programFolder.c_str(), W_OK) == 0) return programFolder;
  // Only absolute paths count; the XDG rules say to ignore a relative XDG_CONFIG_HOME.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string folder;
  if (xdg && xdg[0] == '/')
    folder = xdg;
  else if (home && home[0] == '/')
    folder = std::string(home) + "/.config";
  else
    return programFolder;  // nowhere better: the file is read, and its write fails as before
  folder += "/vxorial/";
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    if (mkdir(folder.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  return folder;
}

}  // namespace vx
