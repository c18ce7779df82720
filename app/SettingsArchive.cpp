// Settings archive files: every confirmed write is kept as a settings answer frame in
// CONF/<tag>/<tag>-<date>-<hhmmss>.atc under the working directory; such a file dropped on the
// window fills the form again.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

#include "MainForm.h"
#include "Text.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vx::tag;
using vx::LogError;
using vx::LogInfo;

QString TMainForm::ArchiveFolder() const {
  const QString base = workingFolder_.isEmpty() ? QDir::currentPath() : workingFolder_;
  return QDir(base).filePath(QStringLiteral("CONF"));
}

void TMainForm::ArchiveSettingsAnswer(uint8_t* data, uint8_t count) {
  if (!data || count < 2) return;
  const uint16_t length = static_cast<uint16_t>(data[0] | (data[1] << 8));
  // The checksum byte itself must be among the received bytes.
  if (length < kHeaderSize || length >= count) return;
  data[7] = CmdReadSettings;
  data[length] = FrameChecksum(data, length);

  const std::string tag = vx::ToUtf8(vx::FromCp1251(Link().TagName()));
  const QDir folder(QDir(ArchiveFolder()).filePath(vx::FromUtf8(ArchiveFolderName(tag))));
  if (!QDir().mkpath(folder.path())) return;
  const QDateTime now = localTime_();
  // The default locale is the system's: the program never sets another (tests do, to choose
  // the date format).
  const QString date = QLocale().toString(now.date(), QLocale::ShortFormat);
  const QTime time = now.time();
  const std::string name =
      ArchiveFileName(tag, vx::ToUtf8(date), time.hour(), time.minute(), time.second());

  // Written aside and renamed over the old file, so a crash never leaves half a file. Unbuffered,
  // so that a write cut short (a full disk) is seen here: a buffered write takes every byte and
  // the short flush at commit goes unnoticed, renaming the cut file over the old one.
  QSaveFile file(folder.filePath(vx::FromUtf8(name)));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
  if (file.write(reinterpret_cast<const char*>(data), count) != count) return;  // discarded
  file.commit();
}

void TMainForm::WMDropFiles(const QStringList& paths) {
  for (const QString& path : paths) {
    // Only a regular file can be a settings file; opening a named pipe would wait for a writer.
    if (!QFileInfo(path).isFile()) continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const std::string name = vx::ToUtf8(QFileInfo(path).fileName());
    // A settings file is one frame of at most 255 bytes; one byte more is enough to tell that a
    // file is something else, and the rest is never read.
    QByteArray bytes = file.read(kWorkBufferSize + 1);
    if (bytes.isEmpty()) {
      LogMessage(LogError, Link().TagNumber(), "Файл настроек %s пуст", name.c_str());
      continue;
    }
    if (bytes.size() > static_cast<qsizetype>(kWorkBufferSize)) {
      LogMessage(LogError, Link().TagNumber(), "Файл %s слишком велик для файла настроек",
                 name.c_str());
      continue;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const auto count = static_cast<uint8_t>(bytes.size());
    // The checksum byte of a frame must be in the file: a cut-off frame would be checked
    // against the zeros after its end, and one in 256 would pass.
    const auto length = static_cast<uint16_t>(data[0] | (count > 1 ? data[1] << 8 : 0));
    if (length >= count && length < kWorkBufferSize) {
      LogMessage(LogError, Link().TagNumber(), "Файл настроек %s обрезан", name.c_str());
      continue;
    }
    const AnswerKind kind = DecodeAnswer(data, count).kind;
    if (kind == AnswerKind::Invalid) {
      LogMessage(LogError, Link().TagNumber(),
                 "Файл настроек %s повреждён: неверная контрольная сумма", name.c_str());
      continue;
    }
    if (kind != AnswerKind::Settings) {
      LogMessage(LogError, Link().TagNumber(), "Файл %s не является файлом настроек", name.c_str());
      continue;
    }
    HandleTagAnswer(data, count, true);
    LogMessage(LogInfo, Link().TagNumber(), "Считан файл настроек %s", name.c_str());
  }
}
