// Live tilt-sensor values and the zero angle. The display's state is the poll's (LiveValuesPoll);
// the button's caption says it: "Не получать параметры" while it runs.
#include "Controls.h"
#include "FirmwareView.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "jobs/LiveValuesJob.h"
#include "ui_MainForm.h"

using vx::LogError;

namespace {

const QString kLiveStopped = QStringLiteral("Получать параметры");
const QString kLiveRunning = QStringLiteral("Не получать параметры");

}  // namespace

void TMainForm::GettingParamsBtnClick(QObject*) {
  if (!engine_->Live().Running()) {
    for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend}) b->setEnabled(false);
    firmware_->EnableUpdate(false);
    if (engine_->Live().Start()) ui->GettingParamsBtn->setText(kLiveRunning);
    return;
  }
  ui->MotionShape->setVisible(true);
  ui->MotionShape->setBrushColor(Qt::white);
  // The bootloader button comes back with the next bootloader version answer.
  for (QPushButton* b : {ui->SetZeroBtn, ui->btnRead, ui->btnSend}) b->setEnabled(true);
  engine_->Live().Stop();
  ResetLiveDisplay();
}

void TMainForm::ResetLiveDisplay() {
  engine_->Live().StopDisplay();
  QPalette pal = ui->LiveValuesGroup->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  ui->LiveValuesGroup->setPalette(pal);
  ui->GettingParamsBtn->setText(kLiveStopped);
  QFont font = ui->GettingParamsBtn->font();
  font.setBold(false);
  ui->GettingParamsBtn->setFont(font);
  for (QLineEdit* e : {ui->Angle, ui->Temperature, ui->Out1, ui->Out2}) e->clear();
}

void TMainForm::SetZeroBtnClick(QObject*) {
  ResetLiveDisplay();
  engine_->Live().SetZeroAngle();
}

void TMainForm::SetZeroBtn_LinkClick(QObject*) {
  if (vx::OwnEnabled(ui->SetZeroBtn))
    SetZeroBtnClick(nullptr);
  else
    LogMessage(LogError, Link().TagNumber(), "Подключите устройство и выберите конфигурацию");
}
