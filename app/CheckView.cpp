/*
 * Draws the progress of a production check and supplies its registration step with what it needs
 * from the program. The constructor hands the engine one setup and adds two text labels under the
 * indicators. The state of the check stays in the engine, so a change there is not seen until Show
 * reads the sequence and repaints; Reset clears the sequence first and then calls Show itself.
 */
#include "CheckView.h"

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <utility>

#include "FormWidgets.h"
#include "LinkView.h"
#include "Text.h"
#include "check/CheckSequence.h"
#include "check/RequestLog.h"
#include "check/ServerSettings.h"
#include "jobs/Engine.h"
#include "ui_MainForm.h"

namespace vx::app {

CheckView::CheckView(ViewContext& context, const Ui::MainForm& ui, check::HttpClient* http,
                     const QString& workingFolder, std::function<QDateTime()> localTime,
                     std::function<std::string()> settingsPath)
    : context_(context),
      bluetooth_(ui.PieBLE),
      nfc_(ui.PieNFC),
      accelerometer_(ui.PieACC),
      measuringCircuit_(ui.PieADC),
      result_(ui.CheckResultLabel),
      executorPanel_(ui.ExecutorPanel),
      executorCaption_(ui.ExecutorCaption),
      settingsPath_(std::move(settingsPath)) {
  // An empty folder is resolved once, here, so a later change of the working directory does not
  // move the request log.
  const QString folder = workingFolder.isEmpty() ? QDir::currentPath() : workingFolder;
  jobs::RegistrationSetup setup;
  setup.http = http;
  // The settings are read anew on each call, so an edited file counts without a restart. The
  // lambda holds its own copy of the path function instead of this view, and takes it from the
  // member because the parameter has already been moved from.
  setup.server = [path = settingsPath_] { return check::RegistrationServer(path()); };
  setup.requestLog =
      ToUtf8(QDir(folder).filePath(QString::fromLatin1(check::kRequestLogName)));
  setup.now = std::move(localTime);
  context_.engine.ProductionCheck().SetRegistration(std::move(setup));

  // Under the indicators: what the operator is to do now, or how the check ended; then what the
  // program waits for while the server is slow.
  if (auto* layout = qobject_cast<QGridLayout*>(ui.CheckIndicatorsPanel->layout())) {
    // Both labels belong to the panel, which deletes them. Without a grid layout they stay null,
    // and the methods that use them must test for that.
    status_ = new QLabel(ui.CheckIndicatorsPanel);
    status_->setObjectName(QStringLiteral("CheckStatusLine"));
    status_->setWordWrap(true);
    QFont bold = status_->font();
    bold.setBold(true);
    status_->setFont(bold);
    // The row index equals the current row count, so the label opens a new bottom row across all
    // columns. That raises the count, which puts the next label below this one.
    layout->addWidget(status_, layout->rowCount(), 0, 1, layout->columnCount());
    wait_ = new QLabel(ui.CheckIndicatorsPanel);
    wait_->setObjectName(QStringLiteral("RegistrationWait"));
    wait_->setWordWrap(true);
    layout->addWidget(wait_, layout->rowCount(), 0, 1, layout->columnCount());
    wait_->hide();
  }
}

CheckView::~CheckView() = default;

void CheckView::ShowExecutorLine(bool shown) {
  executorPanel_->setVisible(shown);
  executorCaption_->setVisible(shown);
}

void CheckView::ShowExecutor(const QString& name) {
  context_.engine.ProductionCheck().SetExecutor(name);
  executorPanel_->setCaption(name);
}

// Reads the settings at the moment of the call. A missing configuration is logged as an error, a
// server taken from the environment as information; one configured in the file logs nothing.
void CheckView::SayWhichServer() {
  const check::ServerSettings server = check::RegistrationServer(settingsPath_());
  const int number = context_.engine.Link().TagNumber();
  if (!server.Configured())
    context_.log.LogLine(LogError, number, FromUtf8(check::NotConfiguredLine(server)));
  else if (server.FromVariable())
    context_.log.LogLine(LogInfo, number,
                         FromUtf8("Сервер регистрации на этот запуск: " +
                                  check::DisplayServer(server) + ", а не из файла " +
                                  server.file));
}

void CheckView::Reset(bool tagConnecting) {
  jobs::Engine& engine = context_.engine;
  // In any other run mode nothing may be touched: the tag's name, voltage and version texts are
  // then in use by the other pages.
  if (engine.RunMode() != RunModeCheck) return;
  engine.Check().Reset(tagConnecting);
  Show();
  engine.Versions().ForgetTexts();
  engine.NoteStateChange();  // the version captions go blank with the state drawn next
  LinkView& link = *context_.views.link;
  link.ClearTagName();
  link.ShowVoltage(QString());
}

void CheckView::Show() {
  using check::Indicator;
  using check::IndicatorState;
  const std::pair<Indicator, TPie*> pies[] = {{Indicator::Bluetooth, bluetooth_},
                                              {Indicator::Nfc, nfc_},
                                              {Indicator::Accelerometer, accelerometer_},
                                              {Indicator::MeasuringCircuit, measuringCircuit_}};
  const check::CheckSequence& sequence = context_.engine.Check();
  for (const auto& [indicator, pie] : pies) {
    const IndicatorState state = sequence.State(indicator);
    // Half gets the angles 0 and 90, the other states 0 and 360. Half is also neither Passed nor
    // Recorded, so it is drawn red like a check not yet done.
    pie->setAngles(0, state == IndicatorState::Half ? 90 : 360);
    pie->setBrushColor(state == IndicatorState::Passed     ? QColor(Qt::green)
                       : state == IndicatorState::Recorded ? QColor(Qt::white)
                                                           : QColor(Qt::red));
  }
  const bool finished = sequence.Finished();
  result_->setText(finished ? QStringLiteral("Проверка Завершена")
                            : QStringLiteral("Проверка НЕ закончена"));
  QPalette pal = result_->palette();
  pal.setColor(QPalette::WindowText, finished ? Qt::darkGreen : Qt::red);
  result_->setPalette(pal);
  if (status_) {
    status_->setText(FromUtf8(check::CheckStatusLine(sequence)));
    QPalette line = status_->palette();
    // Ended is tested before finished, so a sequence for which both hold shows a red instruction
    // line, while the result line above looks at finished alone.
    line.setColor(QPalette::WindowText, sequence.Ended()         ? QColor(Qt::red)
                                        : finished               ? QColor(Qt::darkGreen)
                                                                 : QColor(Qt::black));
    status_->setPalette(line);
  }
}

void CheckView::Warn(const std::string& text) {
  context_.dialogs.MessageBox(&context_.window, QStringLiteral("Регистрация на сервере"),
                              FromUtf8(text), DialogIcon::Warning, DialogButtons::Ok);
}

void CheckView::ShowWait(const std::string& text) {
  // An empty text hides the label as well as clearing it.
  if (!wait_) return;
  wait_->setText(FromUtf8(text));
  wait_->setVisible(!text.empty());
}

}  // namespace vx::app
