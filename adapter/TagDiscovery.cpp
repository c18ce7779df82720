// Tag discovery: scan preparation, scan list, manual add, session restart.
#include "app/MainForm.h"
#include "ui_MainForm.h"

void TMainForm::ScanRestartTimerTimer() {
  if ((RunMode == RunModeCheck || RunMode == RunModeFirmwareUpdate || RunMode == RunModeRecovery) &&
      !ActiveReadThread)
    btnOpenClick(ui->btnOpen);
  ScanRestartTimer.SetEnabled(false);
}
