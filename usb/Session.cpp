// The adapter session: one handler opens and closes it; the I/O worker's end comes back here.
#include <QListWidget>
#include <QPushButton>

#include "Drivers.h"
#include "ReadThread.h"
#include "Structs.h"
#include "WorkerHost.h"
#include "adapter/AnswerPoller.h"
#include "app/Controls.h"
#include "app/MainForm.h"
#include "dfu/DfuSession.h"
#include "ui_MainForm.h"

namespace {

const QString kOpenIdle = QStringLiteral("Начать поиск");
const QString kOpenSession = QStringLiteral("Отключить Адаптер");
const QString kOpenClosing = QStringLiteral("Закрываем...");

}  // namespace

void TMainForm::btnOpenClick(QObject* sender) {
  // A: the tag-related state always starts afresh.
  CurrentParametersTimer.SetEnabled(false);
  ConnectedTagName.clear();
  ConnectedTagNumber = 0;
  ui->SetZeroBtn_Link->setEnabled(false);
  ConnectInProgress = false;
  ui->TagNamePanel->setCaption(QString());
  TagFirmwareNumber = 0;
  ResetLiveDisplay();
  ui->LoaderVer->setCaption(QString());
  ui->LabelSoftVer->setCaption(QString());
  ui->Voltage->setCaption(QString());
  AnswerPoll().SessionChanged();
  AccModeChange(nullptr);
  UpdateFirmwareTab(true);
  for (QWidget* w : {static_cast<QWidget*>(ui->IsNeedTemperature),
                     static_cast<QWidget*>(ui->SignalPowerTrackBar),
                     static_cast<QWidget*>(ui->AccSensitivity_TrackBar)})
    w->setEnabled(TagAllows(w));

  if (ActiveReadThread) {
    // B: close.
    EnableCntrlIgnoreTag(ui->PageCtrl);
    if (RunMode == RunModeConfig) {
      QueueCommand("DISCONNECT");
      Pause(500);
    }
    QueueCommand("BLE_PWR_OFF");
    if (sender && Dfu().Job() == vx::dfu::BootloaderJob::Update) {
      btnStartBootClick(ui->btnStartBoot);
      ui->btnStartBoot->setEnabled(false);
    }
    if (sender && Dfu().Job() == vx::dfu::BootloaderJob::Recovery) {
      RecoverErasedBtnClick(ui->RecoverErasedBtn);
      ui->RecoverErasedBtn->setEnabled(false);
    }
    ui->btnConnect->setEnabled(false);
    ui->btnOpen->setEnabled(false);
    if (ActiveReadThread) ActiveReadThread->Terminate();
    ui->btnOpen->setText(kOpenClosing);
    ui->lbLabels->clear();
    for (QPushButton* b : {ui->btnSend, ui->btnRead, ui->SetZeroBtn, ui->GettingParamsBtn})
      b->setEnabled(false);
    ui->btnConnect->setText(kConnectCaption);
    ui->RecoverErasedBtn->setEnabled(false);
    FindLabelsTimer.SetEnabled(false);
    FindLabelsTimer.SetInterval(60000);
    ui->AccMode->setEnabled(true);
    if (RunMode >= RunModeCheck && RunMode <= RunModeRecovery && !sender)
      ScanRestartTimer.SetEnabled(true);  // the program closed it: open it again
    else if (RunMode != RunModeCheck)
      RunMode = RunModeConfig;  // a user's close ends a firmware update or recovery
  } else if (SelectedAdapter) {
    // B': open.
    ReopenAfterClose = false;
    if (SelectedAdapter->UsbVersion.Name.find("VXDN") != std::string::npos) {
      StartReader(SelectedAdapter);
      if (ui->lbLabels->currentRow() >= 0) ui->btnConnect->setEnabled(true);
      ui->btnOpen->setText(kOpenSession);
      if (Dfu().Job() != vx::dfu::BootloaderJob::Update) ui->RecoverErasedBtn->setEnabled(true);
      ScanPrepStep = RadioPrepStep::PowerOff;
      RestartBLETimer.SetEnabled(true);
      UpdateFirmwareTab(true);
    } else {
      LogMessage(vx::LogError, ConnectedTagNumber, "Нельзя открыть выбранный прибор");
    }
  }

  // C
  if (RunMode == RunModeFirmwareUpdate || RunMode == RunModeRecovery)
    ui->btnConnect->setEnabled(false);
}

bool TMainForm::SessionClosing() const {
  return ActiveReadThread && ActiveReadThread->Terminated();
}

void TMainForm::StartReader(TDevEntry* device) {
  auto* reader = new TReadThread(*this, device);
  ActiveReadThread = reader;
  {
    // A discovery pass reads Reader while it marks gone adapters.
    std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
    device->Reader = reader;
  }
  if (workers_->Inline()) {
    if (!reader->Begin()) {
      reader->End();
      clock_.Post(this, [this, reader] { FinishReader(reader); });
    }
    return;
  }
  reader->Start();
}

void TMainForm::FinishReader(TReadThread* reader) {
  reader->Join();
  ReaderFinished(reader);
  delete reader;
}

void TMainForm::ReaderFinished(TReadThread* reader) {
  if (reader->Device) {
    std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
    reader->Device->Reader = nullptr;
  }
  ui->btnOpen->setEnabled(true);
  if (ActiveReadThread == reader) ActiveReadThread = nullptr;
  ui->btnOpen->setText(kOpenIdle);
  // An adapter plugged back in while this worker was ending is used once the old record goes.
  if (DropGoneAdapters() && !destroyed_) {
    UseSoleAdapter();
    AskForAdapterChoice();
  }
  if (ReopenAfterClose) {
    // The reopen tick came while this worker still sent the close's last commands.
    ReopenAfterClose = false;
    if (!destroyed_ && RunMode != RunModeConfig) btnOpenClick(ui->btnOpen);
  }
}

void TMainForm::AnswerRead(const std::string& text, std::span<const uint8_t> raw) {
  HandleAdapterAnswer(text, raw);
}

void TMainForm::PumpWorkers() {
  if (!workers_->Inline() || pumping_) return;
  pumping_ = true;
  while (TReadThread* reader = ActiveReadThread) {
    if (reader->Ended()) break;  // its end is already on its way
    if (reader->Finishing()) {
      reader->End();
      clock_.Post(this, [this, reader] { FinishReader(reader); });
      break;
    }
    if (!reader->Cycle()) break;
  }
  pumping_ = false;
}

void TMainForm::Pause(uint32_t ms) {
  // Stepped inline, the worker does now what its thread would do during the pause.
  if (workers_->Inline() && ActiveReadThread && !ActiveReadThread->Ended())
    ActiveReadThread->WriteWaitingBinary();
  clock_.Sleep(ms);
}

void TMainForm::QueueCommand(const std::string& text) {
  if (ActiveReadThread) ActiveReadThread->QueueCommand(text);
}

void TMainForm::QueueBinary(const uint8_t* data, uint32_t length) {
  if (ActiveReadThread) ActiveReadThread->QueueBinary(data, length);
}
