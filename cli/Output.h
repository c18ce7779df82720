// What vxorial-cli prints: results on standard output (text, or one JSON object a line), its
// own messages and the event log's lines on standard error. One object serves every link of a
// run; several links may print at once, each line goes out whole.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <mutex>

#include "tag/TagFeatures.h"
#include "tag/TagSettings.h"

class QTextStream;
class TDevEntry;

namespace vx::cli {

class Output {
 public:
  Output(QTextStream& out, QTextStream& err, bool json, bool verbose);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Json() const { return json_; }
  bool Verbose() const { return verbose_; }

  // A result line (its '\n' is added) or a JSON object on standard output.
  void Line(const QString& text);
  void Object(const QJsonObject& object);
  // Text that stays on its line (a terminal's progress bar, redrawn with '\r'); Line and
  // Message end it first.
  void Status(const QString& text);
  // "vxorial-cli: <text>" on standard error; with a tag, "vxorial-cli: DADI42: <text>".
  void Message(const QString& text);
  void Message(const QString& tag, const QString& text);
  // An event-log line on standard error: errors always, the rest with --verbose. `tag` names
  // the link's tag when several links print.
  void Log(int level, const QString& text, const QString& tag = {});
  // A line for the operator (a prompt of the production check) on standard error.
  void Prompt(const QString& tag, const QString& text);

 private:
  void EndStatus();

  QTextStream& out_;
  QTextStream& err_;
  const bool json_;
  const bool verbose_;
  std::mutex lock_;
  bool statusShown_ = false;
};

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
