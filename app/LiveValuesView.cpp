// Live tilt-sensor values and the zero angle. The display's state is the poll's (LiveValuesPoll);
// the button's caption says it: "Не получать параметры" while it runs.
#include "Controls.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "adapter/AnswerPoller.h"
#include "adapter/Commands.h"
#include "tag/LiveValuesPoll.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"

using vx::LogError;
using vx::tag::LiveValuesPoll;

namespace {

const QString kLiveStopped = QStringLiteral("Получать параметры");
const QString kLiveRunning = QStringLiteral("Не получать параметры");

}  // namespace

void TMainForm::GettingParamsBtnClick(QObject*) {
  Link().Poller().Stop();
  if (!engine_->Live().Running()) {
    for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend, ui->btnStartBoot})
      b->setEnabled(false);
    CurrentParametersTimer.SetInterval(LiveValuesPoll::kFastPollMs);
    engine_->Live().RequestSent();
    RequestLiveParams();
    // Without a session the request did not go out and the display does not start.
    if (CurrentParametersTimer.Enabled()) {
      engine_->Live().Start();
      ui->GettingParamsBtn->setText(kLiveRunning);
    }
    Link().SetQuiet(true);
    return;
  }
  ui->MotionShape->setVisible(true);
  ui->MotionShape->setBrushColor(Qt::white);
  // The bootloader button comes back with the next bootloader version answer.
  for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend}) b->setEnabled(true);
  ResetLiveDisplay();
  // Gives the answer already on its way time to arrive before anything else is asked.
  Link().Pause(LiveValuesPoll::kStopPauseMs);
}

void TMainForm::RequestLiveParams() {
  Link().Poller().Stop();
  SendTagRequest(vx::tag::CmdReadLiveParams);
}

void TMainForm::ResetLiveDisplay() {
  Link().SetQuiet(false);
  QPalette pal = ui->LiveValuesGroup->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  ui->LiveValuesGroup->setPalette(pal);
  // The timer is left running: its next tick stops it, because the display no longer runs.
  engine_->Live().Stop();
  CurrentParametersTimer.SetInterval(LiveValuesPoll::kIdlePollMs);
  ui->GettingParamsBtn->setText(kLiveStopped);
  QFont font = ui->GettingParamsBtn->font();
  font.setBold(false);
  ui->GettingParamsBtn->setFont(font);
  for (QLineEdit* e : {ui->Angle, ui->Temperature, ui->Out1, ui->Out2}) e->clear();
}

void TMainForm::CurrentParametersTimerTimer() {
  const bool repeat = engine_->Live().Tick();
  CurrentParametersTimer.SetEnabled(engine_->Live().Running());
  if (!Link().SessionOpen()) {
    LogMessage(LogError, Link().TagNumber(), "Нет открытых устройств");
    CurrentParametersTimer.SetEnabled(false);
    return;
  }
  Link().QueueCommand(vx::adapter::kStringGet);
  // The request or its answer was lost: ask again.
  if (repeat) RequestLiveParams();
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
