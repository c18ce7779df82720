// Seams to the desktop and the operating system that tests replace: message boxes and file
// dialogs, the user's display name and the program's folder.
#pragma once

#include <QString>
#include <string>

class QWidget;

namespace vx {

enum class DialogIcon { Error, Warning, Information };
enum class DialogButtons { Ok, YesNo };
enum class DialogResult { Ok, Yes, No, Cancel };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogResult MessageBox(QWidget* parent, const QString& caption, const QString& text,
                                  DialogIcon icon, DialogButtons buttons) = 0;
  // Path of the file the user picked, or an empty string when the dialog was cancelled.
  virtual QString OpenFileName(QWidget* parent) = 0;
  // Path of the file the user chose to save into (`filter` as Qt's file dialogs take it), or an
  // empty string when cancelled.
  virtual QString SaveFileName(QWidget* parent, const QString& title, const QString& filter) = 0;
};

class UserNames {
 public:
  virtual ~UserNames() = default;
  // Display name of the user running the program; false when the system has none.
  virtual bool DisplayName(QString& name) = 0;
};

Dialogs& DesktopDialogs();
UserNames& SystemUserNames();

// Folder of the running executable, ending with '/'.
std::string ExecutableFolder();

// Folder of the settings file, ending with '/': `programFolder` when the user may write there,
// otherwise (and always below /usr/, even for root) the user's configuration folder
// $XDG_CONFIG_HOME/vxorial/ (~/.config/vxorial/ when unset), created when missing.
std::string SettingsFolderFor(const std::string& programFolder);

}  // namespace vx
