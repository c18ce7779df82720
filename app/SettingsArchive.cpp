// Settings files dropped on the window fill the form; the archive of confirmed writes lives in
// CONF/ below the working folder.
#include "jobs/SettingsArchive.h"

#include <QDir>
#include <QFileInfo>

#include "MainForm.h"
#include "Text.h"

using vx::LogError;
using vx::LogInfo;

// Only composes the path and creates nothing. Without a working folder the process's current
// directory is read afresh at each call; a base of /data gives /data/CONF.
QString TMainForm::ArchiveFolder() const {
  const QString base = workingFolder_.isEmpty() ? QDir::currentPath() : workingFolder_;
  return QDir(base).filePath(QStringLiteral("CONF"));
}

void TMainForm::WMDropFiles(const QStringList& paths) {
  using vx::jobs::SettingsFileProblem;
  for (const QString& path : paths) {
    const vx::jobs::SettingsFile file = vx::jobs::ReadSettingsFile(path);
    const std::string name = vx::ToUtf8(QFileInfo(path).fileName());
    // These two outcomes are passed over without a log line; any other problem is logged below,
    // and the loop goes on with the next path.
    if (file.problem == SettingsFileProblem::NotAFile ||
        file.problem == SettingsFileProblem::Unreadable)
      continue;
    if (file.problem != SettingsFileProblem::None) {
      LogMessage(LogError, Link().TagNumber(), "%s",
                 vx::jobs::SettingsFileMessage(file.problem, name).c_str());
      continue;
    }
    // The count parameter is a uint8_t, so a frame may hold at most 255 bytes here.
    HandleTagAnswer(file.frame.data(), static_cast<uint8_t>(file.frame.size()), true);
    LogMessage(LogInfo, Link().TagNumber(), "Считан файл настроек %s", name.c_str());
  }
}
