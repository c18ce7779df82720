#include "jobs/SettingsArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

#include "base/Text.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

using namespace vx::tag;

bool KeepSettingsAnswer(const QString& confFolder, const std::string& tagName, const QDateTime& now,
                        std::span<const uint8_t> echo) {
  if (echo.size() < 2 || echo.size() > kWorkBufferSize) return false;
  std::vector<uint8_t> frame(echo.begin(), echo.end());
  const uint16_t length = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
  // The checksum byte itself must be among the received bytes.
  if (length < kHeaderSize || length >= frame.size()) return false;
  frame[7] = CmdReadSettings;
  frame[length] = FrameChecksum(frame.data(), length);

  const QDir folder(QDir(confFolder).filePath(FromUtf8(ArchiveFolderName(tagName))));
  if (!QDir().mkpath(folder.path())) return false;
  // The default locale is the system's: the program never sets another (tests do, to choose
  // the date format).
  const QString date = QLocale().toString(now.date(), QLocale::ShortFormat);
  const QTime time = now.time();
  const std::string name =
      ArchiveFileName(tagName, ToUtf8(date), time.hour(), time.minute(), time.second());

  // Unbuffered, so that a write cut short (a full disk) is seen here: a buffered write takes
  // every byte and the short flush at commit goes unnoticed, renaming the cut file over the
  // old one.
  QSaveFile file(folder.filePath(FromUtf8(name)));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  const auto size = static_cast<qint64>(frame.size());
  if (file.write(reinterpret_cast<const char*>(frame.data()), size) != size) return false;
  return file.commit();
}

SettingsFile ReadSettingsFile(const QString& path) {
  SettingsFile result;
  // Only a regular file can be a settings file; opening a named pipe would wait for a writer.
  if (!QFileInfo(path).isFile()) return result;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    result.problem = SettingsFileProblem::Unreadable;
    return result;
  }
  // A settings file is one frame of at most 255 bytes; one byte more is enough to tell that a
  // file is something else, and the rest is never read.
  const QByteArray bytes = file.read(kWorkBufferSize + 1);
  result.frame.assign(bytes.begin(), bytes.end());
  if (bytes.isEmpty()) {
    result.problem = SettingsFileProblem::Empty;
    return result;
  }
  if (bytes.size() > static_cast<qsizetype>(kWorkBufferSize)) {
    result.problem = SettingsFileProblem::TooLarge;
    return result;
  }
  const uint8_t* data = result.frame.data();
  const auto count = static_cast<uint8_t>(result.frame.size());
  // The checksum byte of a frame must be in the file: a cut-off frame would be checked
  // against the zeros after its end, and one in 256 would pass.
  const auto length = static_cast<uint16_t>(data[0] | (count > 1 ? data[1] << 8 : 0));
  if (length >= count && length < kWorkBufferSize) {
    result.problem = SettingsFileProblem::Truncated;
    return result;
  }
  const TagAnswer answer = DecodeAnswer(data, count);
  if (answer.kind == AnswerKind::Invalid) {
    result.problem = SettingsFileProblem::BadChecksum;
    return result;
  }
  if (answer.kind != AnswerKind::Settings) {
    result.problem = SettingsFileProblem::NotSettings;
    return result;
  }
  result.problem = SettingsFileProblem::None;
  result.settings = answer.settings;
  return result;
}

std::string SettingsFileMessage(SettingsFileProblem problem, const std::string& fileName) {
  switch (problem) {
    case SettingsFileProblem::Empty:
      return "Файл настроек " + fileName + " пуст";
    case SettingsFileProblem::TooLarge:
      return "Файл " + fileName + " слишком велик для файла настроек";
    case SettingsFileProblem::Truncated:
      return "Файл настроек " + fileName + " обрезан";
    case SettingsFileProblem::BadChecksum:
      return "Файл настроек " + fileName + " повреждён: неверная контрольная сумма";
    case SettingsFileProblem::NotSettings:
      return "Файл " + fileName + " не является файлом настроек";
    case SettingsFileProblem::None:
    case SettingsFileProblem::NotAFile:
    case SettingsFileProblem::Unreadable:
      break;
  }
  return {};
}

}  // namespace vx::jobs
