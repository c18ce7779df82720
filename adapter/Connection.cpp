// Tag connection: check indicators.
#include "FormWidgets.h"
#include "app/MainForm.h"
#include "ui_MainForm.h"

void TMainForm::ResetCheckIndicators() {
  if (RunMode != RunModeCheck) return;
  for (TPie* pie : {ui->PieBLE, ui->PieNFC, ui->PieACC, ui->PieADC}) {
    pie->setStartAngle(0);
    pie->setEndAngle(360);
    pie->setBrushColor(Qt::red);
  }
  ui->Label13->setText(QStringLiteral("Проверка НЕ закончена"));
  QPalette pal = ui->Label13->palette();
  pal.setColor(QPalette::WindowText, Qt::red);
  ui->Label13->setPalette(pal);
  ui->LabelSoftVer->setCaption(QString());
  ui->Panel12->setCaption(QString());
  ui->Voltage->setCaption(QString());
  ui->LoaderVer->setCaption(QString());
}
