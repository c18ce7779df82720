// The event log at the bottom of the window: one coloured line per event, no time stamps,
// nothing removed. Appending stays cheap however long the log grows.
#pragma once

#include <QColor>
#include <QString>
#include <QTime>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogLevel.h"

class QPlainTextEdit;

namespace vx {

// Colour of a level: red for errors, green for successes, black for everything else.
QColor LogLevelColor(int level);

// "Прибор %7d\t" for a tag number, "Прибор -------\t" when there is none (0).
std::string LogPrefix(int number);

class EventLog {
 public:
  // `timeOfDay` says when a line came (the local time unless given): the box shows no time, a
  // saved file does.
  explicit EventLog(QPlainTextEdit* box, std::function<QTime()> timeOfDay = {});

  // Appends text as a new last line in the colour of `level`, leaving the user's selection
  // alone. A box that showed its end goes on showing it, however many lines the new one wraps
  // into; one the user has scrolled up in stays where it is.
  void AppendLogLine(const QString& text, int level);
  // Prefix for `number`, then the ready text.
  void LogLine(int level, int number, const QString& text);
  // printf-style message (UTF-8 format and %s arguments), cut at the format's length + 2048.
  void LogMessageV(int level, int number, const char* fmt, va_list args);
  void LogMessage(int level, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  QPlainTextEdit* Box() const { return box_; }

  // Which levels the box shows (bits of LevelBit): every line is kept, and the box is drawn
  // anew from them, in their colours, when the choice changes.
  static unsigned LevelBit(int level);
  static constexpr unsigned kAllLevels = 7;
  void ShowLevels(unsigned levels);
  unsigned ShownLevels() const { return shown_; }
  struct Line {
    int level;
    QString text;
    QTime time;  // when it came
  };
  const std::vector<Line>& Lines() const { return lines_; }

  // The lines shown written to a file, each after the time it came ("14:03:27.512" and a tab):
  // plain UTF-8 text, or (html) a page that keeps their colours; written beside it and renamed,
  // so a failure leaves no half file. False and why.
  bool SaveShown(const QString& path, bool html, QString* why) const;

  // The next place (from the box's cursor; backwards: the one before) where `text` stands,
  // wrapping round at the end; it is selected and scrolled to. False when it is nowhere.
  bool Find(const QString& text, bool backwards);

  // Every line from now on is also appended to this file (UTF-8, one line each, written out at
  // once), so that a script or a support engineer can follow the log. False when it cannot be
  // opened for appending; the window's log goes on regardless.
  bool MirrorTo(const std::string& path);

 private:
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  void Show(const QString& text, int level);

  QPlainTextEdit* box_;
  std::function<QTime()> timeOfDay_;
  std::unique_ptr<std::FILE, CloseFile> mirror_;
  std::vector<Line> lines_;
  unsigned shown_ = kAllLevels;
};

}  // namespace vx
