// What vxorial-cli prints: results on standard output (text, or one JSON object a line), its
// own messages, the event log's lines and the progress of a text run on standard error. One object serves every link of a
// run; several links may print at once, each line goes out whole.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tag/TagFeatures.h"
#include "tag/TagSettings.h"

class QTextStream;
class TDevEntry;

namespace vx::cli {

class Output {
 public:
  // `terminal`: standard error is a terminal, where progress is one line redrawn, clipped to
  // the `columns` it has (asked at each drawing: the terminal may be resized meanwhile).
  Output(QTextStream& out, QTextStream& err, bool json, bool verbose, bool terminal = false,
         std::function<int()> columns = {});
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Json() const { return json_; }
  bool Verbose() const { return verbose_; }
  bool Terminal() const { return terminal_; }
  // -q: no progress and no notes (Note prints nothing), results and errors alone.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool Quiet() const { return quiet_; }

  // Standard output could not be written (the pipe's reader went, the disk is full): `closed`
  // runs once, on the thread that wrote, and nothing more goes there. It may only post.
  void OnOutputClosed(std::function<void()> closed);
  bool OutputClosed() const;

  // A result line (its '\n' is added) or a JSON object on standard output.
  void Line(const QString& text);
  void Object(const QJsonObject& object);
  // The object with its "type": what it tells ("settings", "progress", "result" ...).
  void Object(const char* type, QJsonObject object);
  // A tag's progress on a terminal: one line that holds every tag's, redrawn with '\r' at each
  // change; a line or a message printed meanwhile goes above it. EndProgress takes a tag's off.
  void Progress(const QString& tag, const QString& text);
  void EndProgress(const QString& tag);
  // Progress where no line is redrawn (standard error is a file or a pipe): a line of its own.
  void ProgressLine(const QString& text);
  // "vxorial-cli: <text>" on standard error; with a tag, "vxorial-cli: DADI42: <text>". With
  // --json an object: {"type": "error", "message": ..., "tag": ...}.
  void Message(const QString& text);
  void Message(const QString& tag, const QString& text);
  // An event-log line on standard error: errors always, the rest with --verbose. `tag` names
  // the link's tag when several links print.
  void Log(int level, const QString& text, const QString& tag = {});
  // What the user may like to know, not a failure: said as a Message is ("note" with --json),
  // unless -q.
  void Note(const QString& tag, const QString& text);
  // With --json, the run's last object on standard output: its exit status and, when it
  // failed, the last error said.
  void Result(int status);
  // A question for the user on standard error, "vxorial-cli: <text>", the answer typed after it.
  void Ask(const QString& text);
  // A line for the operator (a prompt of the production check) on standard error.
  void Prompt(const QString& tag, const QString& text);

 private:
  // A message ("error") or a note on standard error, as text or a JSON object of that type.
  void Say(const char* type, const QString& tag, const QString& text);
  void ClearStatus();
  void DrawStatus();
  // After a write to standard output, under the lock: true the first time it failed.
  bool WriteFailed();
  void TellClosed(bool failedNow);

  QTextStream& out_;
  QTextStream& err_;
  const bool json_;
  const bool verbose_;
  const bool terminal_;
  const std::function<int()> columns_;
  bool quiet_ = false;
  QString lastError_;
  mutable std::mutex lock_;
  std::vector<std::pair<QString, QString>> progress_;  // each tag's, in the order they came
  std::function<void()> closed_;
  bool outputClosed_ = false;
  bool statusShown_ = false;
  int statusWidth_ = 0;  // of the progress line last drawn, which blanks wipe
};

// The columns of the terminal on standard error; 80 when it does not say.
int TerminalColumns();

// An adapter's Bluetooth module as "BLE-1.02"; empty while not read.
QString ModuleText(const TDevEntry& adapter);
// "VX" (the maker's driver) or "FTDI".
QString DriverText(const TDevEntry& adapter);

// The settings' fields by name, as --json and FILE.json carry them.
QJsonObject SettingsJson(const tag::TagSettings& settings);
// The same as lines of name=value, an output's fields on one line.
QStringList SettingsLines(const QJsonObject& fields);
// What a firmware offers, as names ("tilt-sensor", ...).
QStringList FeatureNames(const TagFeatures& features);

}  // namespace vx::cli
