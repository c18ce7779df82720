// Tag discovery: scan preparation, scan list, manual add, session restart, no-tags watchdog.
#include <QListWidget>

#include "Commands.h"
#include "adapter/AnswerPoller.h"
#include "app/MainForm.h"
#include "app/Text.h"
#include "ui_MainForm.h"
#include "usb/ReadThread.h"

using namespace vx::adapter;
using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;

namespace {

bool BootloaderMode(TRunMode runMode) {
  return runMode == RunModeFirmwareUpdate || runMode == RunModeRecovery;
}

}  // namespace

void TMainForm::RestartBLETimerTimer() {
  if (!ActiveReadThread) {
    ScanPrepStep = RadioPrepStep::PowerOff;
    RestartBLETimer.SetEnabled(false);
    return;
  }
  switch (ScanPrepStep) {
    case RadioPrepStep::PowerOff:
      LogMessage(LogInfo, ConnectedTagNumber, "Идет подготовка к поиску меток");
      QueueCommand(kPowerOff);
      ScanPrepStep = RadioPrepStep::PowerOn;
      break;
    case RadioPrepStep::PowerOn:
      QueueCommand(kPowerOn);
      ScanPrepStep = RadioPrepStep::Target;
      break;
    case RadioPrepStep::Target:
      SendTargetUuid();
      ScanPrepStep = RadioPrepStep::Scan;
      break;
    case RadioPrepStep::Scan:
      QueueCommand(BootloaderMode(RunMode) ? kScanBootloaders : kScanTags);
      scanStartTick_ = clock_.TickCount();
      ScanReadTimer.SetInterval(vx::adapter::ScanPollMs(AnswerPoll().Schedule(), 0,
                                                        ui->lbLabels->count() > 0));
      ScanReadTimer.SetEnabled(true);
      // Where the program reopens a session by itself, a scan that finds nothing in a minute
      // starts over with a fresh session.
      if (RunMode != RunModeConfig) FindLabelsTimer.SetEnabled(true);
      ScanPrepStep = RadioPrepStep::PowerOff;
      RestartBLETimer.SetEnabled(false);
      break;
  }
}

void TMainForm::SendTargetUuid() {
  if (!ActiveReadThread) {
    LogMessage(LogError, ConnectedTagNumber, "Нет открытых устройств");
    AnswerPoll().Stop();
    return;
  }
  const std::vector<uint8_t> block = TargetUuidBlock();
  QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  AccModeChange(nullptr);
}

void TMainForm::ScanStarted() {
  LogMessage(LogSuccess, ConnectedTagNumber, "Поиск меток начат");
  if (BootloaderMode(RunMode)) Button2Click(nullptr);
}

void TMainForm::ScanListAnswer(const std::string& text) {
  auto listed = [this](const QString& name) {
    for (int i = 0; i < ui->lbLabels->count(); ++i)
      if (ui->lbLabels->item(i)->text().contains(name)) return true;
    return false;
  };
  if (BootloaderMode(RunMode)) {
    const QString entry = QString::fromLatin1(kBootloaderEntry.data(),
                                              static_cast<qsizetype>(kBootloaderEntry.size()));
    if (text.find(kBootloaderEntry) != std::string::npos && !listed(entry)) {
      ui->lbLabels->addItem(entry);
      ui->btnConnect->setEnabled(true);
    }
    return;
  }
  for (const std::string& name : ScannedTagNames(text)) {
    const QString entry = QString::fromStdString(name);
    if (listed(entry)) continue;
    ui->lbLabels->addItem(entry);
    ui->btnConnect->setEnabled(true);
  }
}

void TMainForm::AddButtonClick() {
  // Handled as if the adapter had listed the typed names.
  HandleAdapterAnswer("BLE_SCAN_READ:" + vx::ToCp1251(ui->AddEdit->text()) + ";");
}

void TMainForm::ScanRestartTimerTimer() {
  ScanRestartTimer.SetEnabled(false);
  if (RunMode != RunModeCheck && !BootloaderMode(RunMode)) return;
  if (ActiveReadThread) {
    // The old worker still sends the close's last commands (a slow module takes its time):
    // the session opens again as soon as it has ended (ReaderFinished).
    ReopenAfterClose = true;
    return;
  }
  btnOpenClick(ui->btnOpen);
}

void TMainForm::FindLabelsTimerTimer() {
  FindLabelsTimer.SetEnabled(false);
  // Nothing to restart while a tag is connected or being connected (a bootloader is connected
  // without ever being listed).
  if (ui->lbLabels->count() > 0 || ConnectInProgress ||
      ui->btnConnect->text() != kConnectCaption)
    return;
  btnOpenClick(nullptr);
  LogMessage(LogError, ConnectedTagNumber, "Поиск меток не дал результата");
  LogMessage(LogError, ConnectedTagNumber, "попробуйте еще раз");
}
