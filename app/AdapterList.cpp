// The window's side of adapter discovery: it starts the passes, merges what they found into
// the adapter list, shows the list and keeps the selected adapter.
#include <QListWidget>
#include <QPushButton>

#include "MainForm.h"
#include "Text.h"
#include "dfu/DfuSession.h"
#include "ui_MainForm.h"
#include "usb/Drivers.h"
#include "usb/FindDevice.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;

void TMainForm::StartDiscovery() {
  if (ActiveDiscovery) return;  // one pass at a time; changes meanwhile wait for the next
  ++DiscoveryPassesStarted;
  auto* pass = new TReadVersion(*this);
  ActiveDiscovery = pass;
  if (workers_->Inline()) {
    pass->Execute();
    clock_.Post(this, [this, pass] {
      DiscoveryFinished(pass);
      delete pass;
    });
    return;
  }
  pass->Start();
}

void TMainForm::AdapterFirmwareRead(int32_t usbNumber) { AdapterFirmwareNumber = usbNumber; }

void TMainForm::AdapterModuleFirmwareRead(uint16_t bleNumber) {
  AdapterBleFirmwareNumber = bleNumber;
  UpdateFirmwareTab(false);
}

std::function<void()> TMainForm::ThreadEndNotice() {
  return [this] { QMetaObject::invokeMethod(this, "WorkerEnded", Qt::QueuedConnection); };
}

void TMainForm::WorkerEnded() {
  // Posted by a worker thread as its last act; joining orders everything it did before.
  if (TReadVersion* pass = ActiveDiscovery; pass && pass->Finished()) {
    pass->Join();
    DiscoveryFinished(pass);
    delete pass;
  }
}

void TMainForm::DiscoveryFinished(TReadVersion* pass) {
  std::lock_guard<std::mutex> results(pass->ResultLock);
  if (pass->ErrorCode != TReadVersion::ProbeOk) {
    LogMessage(LogError, link_->TagNumber(),
               "(% 6d)Ошибка %d поиске новых устройств. Последний код ответа прибора %d",
               static_cast<int>(pass->Elapsed), pass->ErrorCode, pass->LastAnswerCode);
    ActiveDiscovery = nullptr;
    return;  // the pass's new adapters go with it
  }
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
    DropGoneAdapters();
    for (TDevEntry* entry : pass->NewList) {
      AppendLogLine(vx::FromUtf8(vx::Format("Прибор %d подключен. Драйвер %s", entry->Serial,
                                            entry->VendorDriver == kVendorDriver ? "VX" : "FTDI")),
                    LogInfo);
      AppendLogLine(QStringLiteral("Версия прошивки ") + vx::FromCp1251(entry->UsbVersion.Text()),
                    LogInfo);
      DeviceList.push_back(entry);
      ++DeviceListChanges;
    }
    pass->NewList.clear();

    if (!DeviceList.empty()) {
      if (DeviceList.size() == 1) SelectedAdapter = DeviceList.front();
      // With several adapters the user's earlier choice stays; the list shows it.
      ShowAdapterList();
      // An adapter that is gone (its worker still ending) is not announced; once it is
      // dropped, an adapter plugged in meanwhile takes its place (UseSoleAdapter).
      if (SelectedAdapter && !SelectedAdapter->Gone) {
        TakeSelectedAdapterNumbers();
        AnnounceSelectedAdapter();
        if (!link_->SessionClosing()) ui->btnOpen->setEnabled(true);
      }
      AskForAdapterChoice();
    } else {
      AdapterBleFirmwareNumber = 0;
      ShowAdapterList();
      AppendLogLine(QStringLiteral("Устройств не найдено"), LogInfo);
      ClearTagPanel();
    }
  }
  ActiveDiscovery = nullptr;
}

bool TMainForm::DropGoneAdapters() {
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  bool dropped = false;
  for (size_t i = 0; i < DeviceList.size();) {
    TDevEntry* entry = DeviceList[i];
    if (!entry->Gone || entry->Reader) {
      ++i;
      continue;
    }
    // The same record, not the same serial: a replugged adapter has a record of its own.
    if (SelectedAdapter == entry) {
      AppendLogLine(QStringLiteral("Используемый прибор отключен"), LogInfo);
      SelectedAdapter = nullptr;
      // Its session ended without the close handler: the tags it found and the one it was
      // connected to are gone too, and the next session's connect must not read as a disconnect.
      link_->AdapterGone();
      ShowTags();
      CurrentParametersTimer.SetEnabled(false);
      FindLabelsTimer.SetEnabled(false);
      ui->btnConnect->setText(kConnectCaption);
      // A firmware update or recovery through it cannot go on: it ends as when the tag's link
      // drops, with the same advice for a tag left erased.
      if (Dfu().Job() != vx::dfu::BootloaderJob::None)
        BootloaderLinkLost();
      AdapterBleFirmwareNumber = 0;
      if (FirmwareTabAllowed) ui->PageCtrl->setTabVisible(5, true);
      ClearTagPanel();
    } else {
      AppendLogLine(QStringLiteral("Прибор отключен"), LogInfo);
    }
    delete entry;
    DeviceList.erase(DeviceList.begin() + static_cast<std::ptrdiff_t>(i));
    ++DeviceListChanges;
    dropped = true;
  }
  // Row i of the list is always DeviceList[i], so that a click picks what it shows.
  if (dropped) ShowAdapterList();
  return dropped;
}

void TMainForm::ShowAdapterList() {
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  const QSignalBlocker quiet(ui->lbDevices);
  ui->lbDevices->clear();
  int selectedRow = -1;
  for (size_t i = 0; i < DeviceList.size(); ++i) {
    const TDevEntry* entry = DeviceList[i];
    // The module's version first, then the adapter's number: adapters with the same module
    // still read apart ("BLE-1.2  (1001)", "BLE-1.2  (2001)"). The tip says more.
    ui->lbDevices->addItem(QStringLiteral("BLE-%1.%2  (%3)")
                               .arg(entry->BleVersion.Number / 100)
                               .arg(entry->BleVersion.Number % 100)
                               .arg(entry->Serial));
    ui->lbDevices->item(static_cast<int>(i))
        ->setToolTip(QStringLiteral("Прибор %1. Драйвер %2. %3")
                         .arg(entry->Serial)
                         .arg(entry->VendorDriver == kVendorDriver ? "VX" : "FTDI")
                         .arg(vx::FromCp1251(entry->UsbVersion.Text())));
    if (entry == SelectedAdapter) selectedRow = static_cast<int>(i);
  }
  ui->lbDevices->setCurrentRow(selectedRow);
}

void TMainForm::AnnounceSelectedAdapter() {
  AppendLogLine(vx::FromUtf8(vx::Format("Используем прибор  %d", SelectedAdapter->Serial)),
                LogSuccess);
  AppendLogLine(
      QStringLiteral("Версия прошивки ") + vx::FromCp1251(SelectedAdapter->UsbVersion.Text()),
      LogSuccess);
}

void TMainForm::UseSoleAdapter() {
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  if (SelectedAdapter || DeviceList.size() != 1 || DeviceList.front()->Gone) return;
  SelectedAdapter = DeviceList.front();
  TakeSelectedAdapterNumbers();
  ShowAdapterList();
  AnnounceSelectedAdapter();
  ui->btnOpen->setEnabled(true);
}

void TMainForm::AskForAdapterChoice() {
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  if (SelectedAdapter || DeviceList.size() < 2 || AdapterChoiceAskedAt == DeviceListChanges)
    return;
  AdapterChoiceAskedAt = DeviceListChanges;
  AppendLogLine(vx::FromUtf8(vx::Format("Найдено адаптеров: %d. Выберите адаптер в списке "
                                        "\"Адаптер USB-RI Darez:\" и нажмите \"Начать поиск\"",
                                        static_cast<int>(DeviceList.size()))),
                LogSuccess);
}

void TMainForm::ClearTagPanel() {
  for (QPushButton* b : {ui->btnOpen, ui->btnSend, ui->btnRead, ui->btnConnect, ui->SetZeroBtn,
                         ui->btnStartBoot, ui->GettingParamsBtn})
    b->setEnabled(false);
  ui->TagNamePanel->setCaption(QString());
  versions_.ForgetTexts();
  ShowVersions();
  ui->Voltage->setCaption(QString());
}

void TMainForm::lbDevicesClick() {
  // The user picks one of several adapters; not while a session runs on another one.
  const int row = ui->lbDevices->currentRow();
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  if (link_->SessionOpen() || row < 0 || static_cast<size_t>(row) >= DeviceList.size()) {
    const auto current = std::find(DeviceList.begin(), DeviceList.end(), SelectedAdapter);
    const QSignalBlocker quiet(ui->lbDevices);
    ui->lbDevices->setCurrentRow(
        current == DeviceList.end() ? -1 : static_cast<int>(current - DeviceList.begin()));
    return;
  }
  TDevEntry* chosen = DeviceList[static_cast<size_t>(row)];
  ui->btnOpen->setEnabled(true);
  if (chosen == SelectedAdapter) return;
  SelectedAdapter = chosen;
  TakeSelectedAdapterNumbers();
  AnnounceSelectedAdapter();
}

void TMainForm::TakeSelectedAdapterNumbers() {
  AdapterFirmwareNumber = SelectedAdapter->UsbVersion.Number;
  AdapterBleFirmwareNumber = SelectedAdapter->BleVersion.Number;
  // A connected tag's firmware still counts (its number is 0 while none is connected): a pass
  // that identified another adapter meanwhile must not offer the firmware page for a tag too
  // old to be updated.
  UpdateFirmwareTab(true);
}
