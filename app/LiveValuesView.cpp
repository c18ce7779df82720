// Live tilt-sensor values and the zero angle. The caption of "Получать параметры" is the
// display's state: while it reads "Не получать параметры" every answer asks for the next set.
#include "Controls.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "adapter/AnswerPoller.h"
#include "adapter/Commands.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"

using vx::LogError;

namespace {

const QString kLiveStopped = QStringLiteral("Получать параметры");
const QString kLiveRunning = QStringLiteral("Не получать параметры");
constexpr uint32_t kFastPollMs = 50;
constexpr uint32_t kIdlePollMs = 2000;
// Ticks without an answer after which the request is sent again (about 550 ms at 50 ms).
constexpr int kRepeatAfterTicks = 10;
constexpr uint32_t kStopPauseMs = 2100;

}  // namespace

void TMainForm::GettingParamsBtnClick(QObject*) {
  Link().Poller().Stop();
  if (ui->GettingParamsBtn->text() == kLiveStopped) {
    for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend, ui->btnStartBoot})
      b->setEnabled(false);
    CurrentParametersTimer.SetInterval(kFastPollMs);
    LiveParamsPollCount = 0;
    RequestLiveParams();
    if (CurrentParametersTimer.Enabled()) ui->GettingParamsBtn->setText(kLiveRunning);
    Link().SetQuiet(true);
    return;
  }
  ui->MotionShape->setVisible(true);
  ui->MotionShape->setBrushColor(Qt::white);
  // The bootloader button comes back with the next bootloader version answer.
  for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend}) b->setEnabled(true);
  ResetLiveDisplay();
  // Gives the answer already on its way time to arrive before anything else is asked.
  Link().Pause(kStopPauseMs);
}

void TMainForm::RequestLiveParams() {
  Link().Poller().Stop();
  SendTagRequest(vx::tag::CmdReadLiveParams);
}

void TMainForm::ResetLiveDisplay() {
  Link().SetQuiet(false);
  QPalette pal = ui->GroupBox4->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  ui->GroupBox4->setPalette(pal);
  // The timer is left running: its next tick stops it, because the caption no longer says so.
  CurrentParametersTimer.SetInterval(kIdlePollMs);
  ui->GettingParamsBtn->setText(kLiveStopped);
  QFont font = ui->GettingParamsBtn->font();
  font.setBold(false);
  ui->GettingParamsBtn->setFont(font);
  for (QLineEdit* e : {ui->Angle, ui->Temperature, ui->Out1, ui->Out2}) e->clear();
}

void TMainForm::CurrentParametersTimerTimer() {
  ++LiveParamsPollCount;
  const bool running = ui->GettingParamsBtn->text() == kLiveRunning;
  CurrentParametersTimer.SetEnabled(running);
  if (!Link().SessionOpen()) {
    LogMessage(LogError, Link().TagNumber(), "Нет открытых устройств");
    CurrentParametersTimer.SetEnabled(false);
    return;
  }
  Link().QueueCommand(vx::adapter::kStringGet);
  if (LiveParamsPollCount > kRepeatAfterTicks) {
    LiveParamsPollCount = 0;
    // The request or its answer was lost: ask again.
    if (running) RequestLiveParams();
  }
}

void TMainForm::SetZeroBtnClick(QObject*) {
  CurrentParametersTimer.SetEnabled(false);
  Link().Poller().Stop();
  ResetLiveDisplay();
  SendTagRequest(vx::tag::CmdSetZeroAngle);
}

void TMainForm::SetZeroBtn_LinkClick(QObject*) {
  if (vx::OwnEnabled(ui->SetZeroBtn))
    SetZeroBtnClick(nullptr);
  else
    LogMessage(LogError, Link().TagNumber(), "Подключите устройство и выберите конфигурацию");
}
