// Bootloader entry and erased-tag recovery: switching a running tag into its bootloader, the
// session reopened to find "DfuTarg", which image goes next (the eraser first for bootloaders of
// 2.00 and older, then after 120 s the firmware file), and the end of an update.
#include "MainForm.h"
#include "adapter/AnswerPoller.h"
#include "adapter/Commands.h"
#include "dfu/DfuSession.h"
#include "dfu/FirmwareImage.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"

using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;
using vx::dfu::DfuState;
using vx::dfu::ImageLoad;

namespace {

constexpr int kRestartWaitSeconds = 120;
constexpr uint32_t kOldBootloader = 200;  // at most this: the eraser goes first

// An image loaded for a start or a pass; otherwise the red line says why. A file that cannot be
// opened or read gets "Не выбран файл прошивки"; an image the bootloader would refuse has had its
// own line, which says what to do, and "no file chosen" after it would only mislead.
bool ImageReady(TMainForm& form, ImageLoad load) {
  if (load == ImageLoad::Loaded) return true;
  if (load != ImageLoad::NotWholeWords)
    form.LogMessage(LogError, form.Link().TagNumber(), "Не выбран файл прошивки");
  return false;
}

// An update that ends before its firmware is in (the user's end, or the wait of a two-pass
// update running out) says what it leaves on the tag. A refusal or a lost link has said so.
void SayWhatAnEndLeaves(TMainForm& form) {
  const vx::dfu::DfuProgress p = form.Dfu().Progress();
  const bool flashed = p.stage == vx::dfu::DfuStage::Finished && !p.erasePass;
  if (flashed || form.Dfu().State() == DfuState::Failed) return;
  if (form.Dfu().TagErased())
    form.LogMessage(LogError, form.Link().TagNumber(),
                    "Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки, метка "
                    "осталась в загрузчике: нажмите \"Зашить стертую метку\" с файлом прошивки, "
                    "чтобы вернуть ее к работе");
  else
    form.LogMessage(LogInfo, form.Link().TagNumber(),
                    "Прошивка прервана до стирания метки: ее прошивка не изменена");
}

}  // namespace

void TMainForm::btnStartBootClick(QObject* sender) {
  Dfu().NewUpdate();

  // Start.
  if (Dfu().Job() != vx::dfu::BootloaderJob::Update && sender) {
    Dfu().SetEraseCompleted(false);
    Dfu().SetErasePending(engine_->Versions().loader <= kOldBootloader);
    Dfu().SetApplicationErased(false);
    const ImageLoad load = LoadFirmwareFile();
    RestartWaitOver = false;
    RestartWaitSeconds = 0;
    // Nothing goes to the tag unless its bootloader will take every image of the update: the
    // file, and on an old bootloader the eraser before it.
    if (!ImageReady(*this, load)) return;
    if (Dfu().ErasePending() && CheckEraser() != ImageLoad::Loaded) return;
    if (Dfu().ErasePending()) WDT_HardReloadTimer.SetEnabled(true);
    ui->ReadImageBtn->setEnabled(false);
    LogMessage(LogSuccess, Link().TagNumber(), "Работа с загрузчиком начата");
    Dfu().SetJob(vx::dfu::BootloaderJob::Update);
    ShowBootloaderJob();
    DfuWorkTimer.SetEnabled(true);
    CurrentParametersTimer.SetEnabled(false);
    Link().Poller().Stop();
    ResetLiveDisplay();
    ShowDfuProgress();

    // Without a session the caption stays: the next click ends the update.
    if (!SendTagRequest(vx::tag::CmdStartBootloader)) return;
    AccModeChange(nullptr);
    Link().Pause(1000);
    // The session closes and reopens itself, and its scan looks for bootloaders.
    SetRunMode(RunModeFirmwareUpdate);
    btnOpenClick(nullptr);
    return;
  }

  // End: the user's click, a one-pass update, or an erase pass that did not finish in time.
  if (engine_->Versions().loader > kOldBootloader || !Dfu().EraseCompleted() || sender) {
    SayWhatAnEndLeaves(*this);
    WDT_HardReloadTimer.SetEnabled(false);
    RestartDeviceBtnClick(nullptr);
    SetRunMode(RunModeConfig);
    btnOpenClick(nullptr);
    DfuWorkTimer.SetEnabled(false);
    ui->ReadImageBtn->setEnabled(true);
    // A finished recovery ends here too; its button must not go on saying it runs.
    Dfu().SetJob(vx::dfu::BootloaderJob::None);
    ShowBootloaderJob();
    ui->btnStartBoot->setEnabled(false);
    ShowDfuProgress();
    return;
  }

  // Second pass: the eraser is in and the wait is over.
  if (RestartWaitOver) {
    WDT_HardReloadTimer.SetEnabled(false);
    LogMessage(LogSuccess, Link().TagNumber(), "Подготовка к прошивке закончена");
    Link().Pause(3000);
    ConnectToDfuBtnClick(nullptr);
    return;
  }

  // Waiting for the erased tag's restart.
  LogMessage(LogSuccess, Link().TagNumber(), "Подготовка к прошивке...");
  WDT_HardReloadTimer.SetEnabled(true);
  LogMessage(LogInfo, Link().TagNumber(), "Осталось %d, c.",
             kRestartWaitSeconds - RestartWaitSeconds);
}

void TMainForm::WDT_HardReloadTimerTimer() {
  ++RestartWaitSeconds;
  if (RestartWaitSeconds > kRestartWaitSeconds) {
    RestartWaitOver = true;
    WDT_HardReloadTimer.SetEnabled(false);
    RestartWaitSeconds = 0;
    btnStartBootClick(nullptr);
    return;
  }
  if (engine_->Versions().loader <= kOldBootloader && Dfu().EraseCompleted()) {
    const int left = kRestartWaitSeconds - RestartWaitSeconds;
    if (left % 10 == 0 && left >= 10)
      LogMessage(LogInfo, Link().TagNumber(), "Осталось %d, cекунд", left);
  }
}

void TMainForm::ConnectToDfuBtnClick(QObject*) {
  // Every connection starts from a freshly loaded image, held to the bootloader's rule again.
  const ImageLoad load = Dfu().ErasePass() ? LoadEraser() : LoadFirmwareFile();
  ui->ReadImageBtn->setEnabled(false);
  if (!ImageReady(*this, load)) return;
  ConnectToBootloader();
}

void TMainForm::ConnectToBootloader() {
  ForgetTag();
  Link().ResetNoNotificationCount();
  if (!Link().SessionOpen()) return;
  ResetCheckIndicators();
  Link().Connect("DfuTarg");
}

void TMainForm::ShowBootloaderJob() {
  const vx::dfu::BootloaderJob job = Dfu().Job();
  ui->btnStartBoot->setText(job == vx::dfu::BootloaderJob::Update ? kLeaveBootloader
                                                                  : kStartBootIdle);
  ui->RecoverErasedBtn->setText(job == vx::dfu::BootloaderJob::Recovery ? kLeaveBootloader
                                                                        : kRecoveryIdle);
}

void TMainForm::RecoverErasedBtnClick(QObject*) {
  // The tag sits in its bootloader already: the firmware file goes in at once.
  Dfu().SetErasePending(false);
  Dfu().SetEraseCompleted(true);
  if (Dfu().Job() != vx::dfu::BootloaderJob::Recovery) {
    if (!ImageReady(*this, LoadFirmwareFile())) return;
    SetRunMode(RunModeRecovery);
    Dfu().SetJob(vx::dfu::BootloaderJob::Recovery);
    ShowBootloaderJob();
    ConnectToDfuBtnClick(nullptr);
    return;
  }
  Dfu().SetJob(vx::dfu::BootloaderJob::None);
  ShowBootloaderJob();
  SetRunMode(RunModeConfig);
  btnOpenClick(nullptr);
  // As at the end of an update: an idle 1 ms work tick would only burn time.
  DfuWorkTimer.SetEnabled(false);
  ui->ReadImageBtn->setEnabled(true);
  ShowDfuProgress();
}

void TMainForm::BootloaderLinkLost() {
  // Waiting on would only end in "Нет ответа" and a stalled page: say what happened and end the
  // update as the user's button would. A tag left erased is finished with "Зашить стертую метку".
  Link().Poller().Stop();
  Dfu().Abandon();
  LogMessage(LogError, Link().TagNumber(),
             "Связь с загрузчиком метки потеряна, прошивка прервана. Если метка осталась "
             "стертой, поднесите ее к адаптеру и нажмите \"Зашить стертую метку\"");
  if (RunMode == RunModeRecovery)
    RecoverErasedBtnClick(ui->RecoverErasedBtn);
  else
    btnStartBootClick(ui->btnStartBoot);
}

void TMainForm::BootloaderFailed() {
  // Only an update or a recovery has anything to end.
  if (!BootloaderWorkRuns()) return;
  Link().Poller().Stop();
  if (RunMode == RunModeRecovery) {
    // The bootloader keeps a refused transfer and would answer the next Start DFU with "invalid
    // state" until its time-out; a reset lets "Зашить стертую метку" begin afresh at once. (The
    // end of an update writes it by itself.)
    RestartDeviceBtnClick(nullptr);
    RecoverErasedBtnClick(ui->RecoverErasedBtn);
  } else {
    btnStartBootClick(ui->btnStartBoot);
  }
}
