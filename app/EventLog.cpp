/*
 * Keeps the program's log in memory and shows it in a text box, coloured and filtered by level.
 * Every logging call ends in AppendLogLine, which stores the line, draws it if its level is shown
 * and copies it to the mirror file if one is open. The stored lines are the source for redrawing
 * after a filter change and for saving, so hiding a level loses nothing.
 */
#include "EventLog.h"

#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QPlainTextEdit>
#include <cstring>

#include "Text.h"

namespace vx {

QColor LogLevelColor(int level) {
  switch (level) {
    case LogError:
      return QColor(255, 0, 0);
    case LogSuccess:
      return QColor(0, 128, 0);
    default:
      return QColor(0, 0, 0);
  }
}

// Number 0 stands for no device and gives seven dashes, the width of %7d, so the texts after the
// tab line up: 1001 is padded with three spaces.
std::string LogPrefix(int number) {
  if (number == 0) return "Прибор -------\t";
  return Format("Прибор %7d\t", number);
}

EventLog::EventLog(QPlainTextEdit* box, std::function<QTime()> timeOfDay)
    : box_(box),
      timeOfDay_(timeOfDay ? std::move(timeOfDay) : [] { return QTime::currentTime(); }) {
  // The log is never edited, so an undo history would only grow with every line.
  box_->document()->setUndoRedoEnabled(false);
}

// One bit per level, to be tested against the mask of shown levels. A level that is neither error
// nor success counts as information, matching the default colour.
unsigned EventLog::LevelBit(int level) {
  return level == LogError ? 2u : level == LogSuccess ? 4u : 1u;
}

void EventLog::AppendLogLine(const QString& text, int level) {
  // Stored before the filter is asked, with the time of arrival, which only a saved log prints.
  lines_.push_back({level, text, timeOfDay_()});
  if (shown_ & LevelBit(level)) Show(text, level);
  if (mirror_) {
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), mirror_.get());
    // Flushed line by line, so lines already logged are not lost in the program's buffer if it
    // crashes.
    std::fflush(mirror_.get());
  }
}

void EventLog::Show(const QString& text, int level) {
  // A cursor of our own writes the line, so the user's cursor and selection stay where they
  // are; only the new characters get the level's colour.
  QTextDocument* doc = box_->document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(LogLevelColor(level));
  const bool first = doc->isEmpty();
  QScrollBar* bar = box_->verticalScrollBar();
  // Must be read before the insertion, which raises the maximum: a bar at 40 of 40 would
  // afterwards stand at 40 of 41 and seem scrolled up by the user.
  const bool atEnd = bar->value() >= bar->maximum();
  cursor.beginEditBlock();
  // An empty document already has one block, so a new one before the first line would leave a
  // blank line on top.
  if (!first) cursor.insertBlock(QTextBlockFormat(), format);
  cursor.insertText(text, format);
  cursor.endEditBlock();
  // The scroll bar counts the lines drawn, so one step would leave a wrapped line's rest behind.
  if (atEnd) bar->setValue(bar->maximum());
}

void EventLog::ShowLevels(unsigned levels) {
  // Unknown bits are dropped before the comparison, so they cannot cause a needless rebuild.
  levels &= kAllLevels;
  if (levels == shown_) return;
  shown_ = levels;
  box_->clear();
  for (const Line& line : lines_)
    if (shown_ & LevelBit(line.level)) Show(line.text, line.level);
  box_->verticalScrollBar()->setValue(box_->verticalScrollBar()->maximum());
}

bool EventLog::SaveShown(const QString& path, bool html, QString* why) const {
  QByteArray out;
  if (html) {
    out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vxorial</title></head>"
          "<body><pre style=\"font-family: monospace\">\n";
  }
  for (const Line& line : lines_) {
    if (!(shown_ & LevelBit(line.level))) continue;
    const QByteArray time = line.time.toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + '\t';
    if (html) {
      // The text is escaped so that a "<" in a message is not read as markup. A success line gets
      // the colour #008000.
      out += time + "<span style=\"color:" + LogLevelColor(line.level).name().toLatin1() + "\">" +
             line.text.toHtmlEscaped().toUtf8() + "</span>\n";
    } else {
      out += time + line.text.toUtf8() + '\n';
    }
  }
  if (html) out += "</pre></body></html>\n";
  QSaveFile file(path);
  // QSaveFile replaces the target only on commit, so a failed or short write leaves an existing
  // file as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
    if (why) *why = file.errorString();
    return false;
  }
  return true;
}

// Searches the box, so lines of hidden levels are not found. A match becomes the selection, from
// which the next call goes on.
bool EventLog::Find(const QString& text, bool backwards) {
  if (text.isEmpty()) return false;
  const QTextDocument::FindFlags flags =
      backwards ? QTextDocument::FindBackward : QTextDocument::FindFlags();
  if (box_->find(text, flags)) return true;
  // Round the end: from the other end once more.
  const QTextCursor kept = box_->textCursor();
  QTextCursor from(box_->document());
  from.movePosition(backwards ? QTextCursor::End : QTextCursor::Start);
  box_->setTextCursor(from);
  if (box_->find(text, flags)) return true;
  // Neither pass found the text, so the user's cursor and selection are put back.
  box_->setTextCursor(kept);
  return false;
}

bool EventLog::MirrorTo(const std::string& path) {
  // Append mode keeps what the file already holds; lines logged before this call are not copied.
  // If opening fails, mirroring is off.
  mirror_.reset(std::fopen(path.c_str(), "a"));
  return mirror_ != nullptr;
}

void EventLog::LogLine(int level, int number, const QString& text) {
  AppendLogLine(FromUtf8(LogPrefix(number)) + text, level);
}

void EventLog::LogMessageV(int level, int number, const char* fmt, va_list args) {
  const std::string message = FormatV(std::strlen(fmt) + 2048, fmt, args);
  // The result is decoded as UTF-8 together with the prefix, so the format and its string
  // arguments must be UTF-8.
  AppendLogLine(FromUtf8(LogPrefix(number) + message), level);
}

void EventLog::LogMessage(int level, int number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogMessageV(level, number, fmt, args);
  va_end(args);
}

}  // namespace vx
