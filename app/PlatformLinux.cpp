// Linux implementations of the platform seams.
#include <pwd.h>
#include <unistd.h>

#include <QFileDialog>
#include <QMessageBox>
#include <climits>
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

}  // namespace vx
