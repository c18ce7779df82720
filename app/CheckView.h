// The production check's page ("Запуск"): the four indicators and the result line drawn from the
// engine's check sequence; what the engine's registration needs from the window (its HTTP
// client, the server of the settings file, the request log's folder) and what it publishes (its
// warnings, the line that says what a slow server is waited for); and who runs the check,
// shown above the pages and named in every record.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "FormViews.h"

class QLabel;
class TPanel;
class TPie;

namespace Ui {
class MainForm;
}

namespace vx::check {
class HttpClient;
}

namespace vx::app {

class CheckView : public QObject {
 public:
  // `http`: the production server's client (libcurl when null); the request log goes into
  // `workingFolder` (the working directory when empty), stamped with `localTime`.
  // `settingsPath`: the settings file, which names the server.
  CheckView(ViewContext& context, const Ui::MainForm& ui, check::HttpClient* http,
            const QString& workingFolder, std::function<QDateTime()> localTime,
            std::function<std::string()> settingsPath);
  ~CheckView() override;

  // The executor's line shows only in the production check.
  void ShowExecutorLine(bool shown);
  // The logged-in user's display name: the executor of every record.
  void ShowExecutor(const QString& name);
  // A production line without a registration server is told so at once, not after a tag; one
  // pointed elsewhere for this run by the environment hears where.
  void SayWhichServer();
  // A new tag in the production check (or, at start, none yet): its sequence, the indicators
  // and the tag's texts start afresh.
  void Reset(bool tagConnecting = true);
  // The indicators and the result line from the engine's check sequence.
  void Show();
  // What the record under way waits for (empty: nothing), under the indicators.
  void ShowWait(const std::string& text);
  // A second attempt's warning, in a box with one OK button.
  void Warn(const std::string& text);

 private:
  ViewContext& context_;
  TPie* const bluetooth_;
  TPie* const nfc_;
  TPie* const accelerometer_;
  TPie* const measuringCircuit_;
  QLabel* const result_;
  TPanel* const executorPanel_;
  QLabel* const executorCaption_;
  QLabel* status_ = nullptr;  // under the indicators: the instruction or the result
  QLabel* wait_ = nullptr;    // under the indicators
  std::function<std::string()> settingsPath_;
};

}  // namespace vx::app
