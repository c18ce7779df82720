// The event log at the bottom of the window: one coloured line per event, no time stamps,
// nothing removed. Appending stays cheap however long the log grows.
#pragma once

#include <QColor>
#include <QString>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "LogLevel.h"

class QPlainTextEdit;

namespace vx {

// Colour of a level: red for errors, green for successes, black for everything else.
QColor LogLevelColor(int level);

// "Прибор %7d\t" for a tag number, "Прибор -------\t" when there is none (0).
std::string LogPrefix(int number);

class EventLog {
 public:
  explicit EventLog(QPlainTextEdit* box);

  // Appends text as a new last line in the colour of `level`, leaving the user's selection
  // alone, and scrolls the box one line down.
  void AppendLogLine(const QString& text, int level);
  // Prefix for `number`, then the ready text.
  void LogLine(int level, int number, const QString& text);
  // printf-style message (UTF-8 format and %s arguments), cut at the format's length + 2048.
  void LogMessageV(int level, int number, const char* fmt, va_list args);
  void LogMessage(int level, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  QPlainTextEdit* Box() const { return box_; }

  // Every line from now on is also appended to this file (UTF-8, one line each, written out at
  // once), so that a script or a support engineer can follow the log. False when it cannot be
  // opened for appending; the window's log goes on regardless.
  bool MirrorTo(const std::string& path);

 private:
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  QPlainTextEdit* box_;
  std::unique_ptr<std::FILE, CloseFile> mirror_;
};

}  // namespace vx
