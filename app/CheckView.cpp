// The window's side of the production check: the registration on the production server (its
// client, its request log, and where its warnings and waits show), and the indicators and the
// result line drawn from the engine's check sequence.
#include <QDir>
#include <QGridLayout>
#include <QLabel>

#include "FormRegistrationSink.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "Text.h"
#include "check/CheckSequence.h"
#include "check/HttpClient.h"
#include "check/Registration.h"
#include "tag/TagFeatures.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"

using namespace vx::tag;
using vx::LogError;
using vx::LogInfo;

void TMainForm::BuildRegistration(vx::check::HttpClient* http) {
  if (!http) {
    ownHttp_ = std::make_unique<vx::check::CurlHttpClient>();
    http = ownHttp_.get();
  }
  http_ = http;
  registrationSink_ = std::make_unique<FormRegistrationSink>(*this);
  const QString folder = workingFolder_.isEmpty() ? QDir::currentPath() : workingFolder_;
  registration_ = std::make_unique<vx::check::Registration>(
      *http_, *registrationSink_,
      vx::check::RequestLog(vx::ToUtf8(QDir(folder).filePath(QStringLiteral("server-dialog.txt"))),
                            localTime_));

  // Under the indicators: what the program waits for while the server is slow.
  if (auto* layout = qobject_cast<QGridLayout*>(ui->CheckIndicatorsPanel->layout())) {
    registrationWait_ = new QLabel(ui->CheckIndicatorsPanel);
    registrationWait_->setObjectName(QStringLiteral("RegistrationWait"));
    registrationWait_->setWordWrap(true);
    layout->addWidget(registrationWait_, layout->rowCount(), 0, 1, layout->columnCount());
    registrationWait_->hide();
  }
}

void TMainForm::ShowRegistrationWait(const QString& text) {
  if (!registrationWait_) return;
  registrationWait_->setText(text);
  registrationWait_->setVisible(!text.isEmpty());
  // The request blocks the main thread: paint now, the event loop will not run meanwhile.
  registrationWait_->repaint();
}

bool TMainForm::RegisterOnServer(bool secondAttempt, bool startOfCheck) {
  const vx::check::RecordTexts texts{vx::FromCp1251(Link().TagName()), executor_,
                                     vx::FromCp1251(engine_->Versions().firmwareText)};
  return registration_->Register(vx::check::RegistrationServer(SettingsPath()), texts, startOfCheck,
                                 secondAttempt);
}

void TMainForm::ShowCheck() {
  using vx::check::Indicator;
  using vx::check::IndicatorState;
  const std::pair<Indicator, TPie*> pies[] = {{Indicator::Bluetooth, ui->PieBLE},
                                              {Indicator::Nfc, ui->PieNFC},
                                              {Indicator::Accelerometer, ui->PieACC},
                                              {Indicator::MeasuringCircuit, ui->PieADC}};
  for (const auto& [indicator, pie] : pies) {
    const IndicatorState state = engine_->Check().State(indicator);
    pie->setAngles(0, state == IndicatorState::Half ? 90 : 360);
    pie->setBrushColor(state == IndicatorState::Passed     ? QColor(Qt::green)
                       : state == IndicatorState::Recorded ? QColor(Qt::white)
                                                           : QColor(Qt::red));
  }
  const bool finished = engine_->Check().Finished();
  ui->CheckResultLabel->setText(finished ? QStringLiteral("Проверка Завершена")
                                         : QStringLiteral("Проверка НЕ закончена"));
  QPalette pal = ui->CheckResultLabel->palette();
  pal.setColor(QPalette::WindowText, finished ? Qt::darkGreen : Qt::red);
  ui->CheckResultLabel->setPalette(pal);
}
