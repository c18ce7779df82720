// Live tilt-sensor values.
#include "FormWidgets.h"
#include "app/MainForm.h"
#include "ui_MainForm.h"

void TMainForm::ResetLiveDisplay() {
  QuietAnswers = false;
  QPalette pal = ui->GroupBox4->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  ui->GroupBox4->setPalette(pal);
  // The timer is left running: its next tick stops it, because the caption no longer says so.
  CurrentParametersTimer.SetInterval(2000);
  ui->GettingParamsBtn->setText(QStringLiteral("Получать параметры"));
  QFont font = ui->GettingParamsBtn->font();
  font.setBold(false);
  ui->GettingParamsBtn->setFont(font);
  for (QLineEdit* e : {ui->Angle, ui->Temperature, ui->Out1, ui->Out2}) e->clear();
}
