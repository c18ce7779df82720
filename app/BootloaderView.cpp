// The window's side of the firmware update and the erased tag's recovery: the two buttons turn
// into the update job's presses, and what the job reports turns into captions and progress.
#include "MainForm.h"
#include "Text.h"
#include "dfu/DfuSession.h"
#include "jobs/FirmwareUpdateJob.h"
#include "ui_MainForm.h"

void TMainForm::btnStartBootClick(QObject*) {
  engine_->Update().PressUpdate(ui->ImageFileBox->currentText());
}

void TMainForm::RecoverErasedBtnClick(QObject*) {
  engine_->Update().PressRecovery(ui->ImageFileBox->currentText());
}

void TMainForm::ConnectToDfuBtnClick(QObject*) {
  engine_->Update().ConnectToBootloader();
}

void TMainForm::ShowBootloaderJob() {
  const vx::dfu::BootloaderJob job = Dfu().Job();
  ui->btnStartBoot->setText(job == vx::dfu::BootloaderJob::Update ? kLeaveBootloader
                                                                  : kStartBootIdle);
  ui->RecoverErasedBtn->setText(job == vx::dfu::BootloaderJob::Recovery ? kLeaveBootloader
                                                                        : kRecoveryIdle);
}

void TMainForm::ImageLoaded(const vx::dfu::FirmwareImage& image) {
  ui->FileSoftwareVersion->setText(vx::FromCp1251(image.version));
  ui->SWTimeStamp->setText(vx::FromCp1251(image.buildDate));
  ShowDfuProgress();
}

void TMainForm::UpdateJobChanged() {
  ShowBootloaderJob();
  // Another file is read only while neither an update nor a recovery runs.
  ui->ReadImageBtn->setEnabled(Dfu().Job() == vx::dfu::BootloaderJob::None);
  ShowDfuProgress();
}

void TMainForm::LeavingApplication() {
  engine_->Live().Halt();
  ResetLiveDisplay();
  AccModeChange(nullptr);
}

void TMainForm::ToggleSession() {
  btnOpenClick(nullptr);
}

void TMainForm::UpdateEnded() {
  ui->btnStartBoot->setEnabled(false);
}
