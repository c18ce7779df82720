// The window's side of adapter discovery: it shows the adapter list, turns a click into the
// selected adapter and draws what the passes report.
#include <QListWidget>
#include <QPushButton>

#include "FirmwareView.h"
#include "MainForm.h"
#include "LiveValuesView.h"
#include "PageTabs.h"
#include "SettingsView.h"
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

void TMainForm::AdapterModuleFirmwareRead(uint16_t) {
  pages_->ShowFirmwarePage(false);
}

void TMainForm::DiscoveryFailed(const std::string& line) {
  LogMessage(LogError, engine_->Link().TagNumber(), "%s", line.c_str());
}

void TMainForm::AdaptersListed() {
  ShowAdapterList();
  // An adapter that is gone (its worker still ending) is not announced; once it is dropped, an
  // adapter plugged in meanwhile takes its place (UseSoleAdapter).
  if (TDevEntry* adapter = engine_->Adapters().Selected(); adapter && !adapter->Gone) {
    pages_->ShowFirmwarePage(true);
    AnnounceSelectedAdapter();
    if (!engine_->Link().SessionClosing()) ui->btnOpen->setEnabled(true);
  }
}

void TMainForm::NoAdapters() {
  ShowAdapterList();
  AppendLogLine(QStringLiteral("Устройств не найдено"), LogInfo);
  ClearTagPanel();
}

void TMainForm::SelectedAdapterGone() {
  // Its session ended without the close handler: the tags it found and the one it was
  // connected to are gone too, and the next session's connect must not read as a disconnect.
  engine_->Link().AdapterGone();
  ShowTags();
  engine_->Live().Halt();
  engine_->ScanWatchdog().SetEnabled(false);
  ui->btnConnect->setText(kConnectCaption);
  // A firmware update or recovery through it cannot go on: it ends as when the tag's link
  // drops, with the same advice for a tag left erased.
  if (Dfu().Job() != vx::dfu::BootloaderJob::None) engine_->Update().LinkLost();
  pages_->OfferFirmwarePage();
  ClearTagPanel();
}

void TMainForm::ShowAdapterList() {
  std::lock_guard<std::recursive_mutex> lock(engine_->Adapters().Lock());
  const std::vector<TDevEntry*>& adapters = engine_->Adapters().List();
  const QSignalBlocker quiet(ui->lbDevices);
  ui->lbDevices->clear();
  int selectedRow = -1;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const TDevEntry* entry = adapters[i];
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
    if (entry == engine_->Adapters().Selected()) selectedRow = static_cast<int>(i);
  }
  ui->lbDevices->setCurrentRow(selectedRow);
}

void TMainForm::AnnounceSelectedAdapter() {
  const TDevEntry* adapter = engine_->Adapters().Selected();
  AppendLogLine(vx::FromUtf8(vx::Format("Используем прибор  %d", adapter->Serial)), LogSuccess);
  AppendLogLine(QStringLiteral("Версия прошивки ") + vx::FromCp1251(adapter->UsbVersion.Text()),
                LogSuccess);
}

void TMainForm::UseSoleAdapter() {
  std::lock_guard<std::recursive_mutex> lock(engine_->Adapters().Lock());
  if (!engine_->Adapters().SelectSole()) return;
  pages_->ShowFirmwarePage(true);
  ShowAdapterList();
  AnnounceSelectedAdapter();
  ui->btnOpen->setEnabled(true);
}

void TMainForm::ClearTagPanel() {
  ui->btnOpen->setEnabled(false);
  settings_->EnableReadWrite(false);
  ui->btnConnect->setEnabled(false);
  live_->EnableCommands(false);
  firmware_->EnableUpdate(false);
  ui->TagNamePanel->setCaption(QString());
  engine_->Versions().ForgetTexts();
  ShowVersions();
  ui->Voltage->setCaption(QString());
}

void TMainForm::lbDevicesClick() {
  // The user picks one of several adapters; not while a session runs on another one.
  const int row = ui->lbDevices->currentRow();
  std::lock_guard<std::recursive_mutex> lock(engine_->Adapters().Lock());
  const std::vector<TDevEntry*>& adapters = engine_->Adapters().List();
  if (engine_->Link().SessionOpen() || row < 0 || static_cast<size_t>(row) >= adapters.size()) {
    const auto current =
        std::find(adapters.begin(), adapters.end(), engine_->Adapters().Selected());
    const QSignalBlocker quiet(ui->lbDevices);
    ui->lbDevices->setCurrentRow(
        current == adapters.end() ? -1 : static_cast<int>(current - adapters.begin()));
    return;
  }
  TDevEntry* chosen = adapters[static_cast<size_t>(row)];
  ui->btnOpen->setEnabled(true);
  if (chosen == engine_->Adapters().Selected()) return;
  engine_->Adapters().Select(chosen);
  pages_->ShowFirmwarePage(true);
  AnnounceSelectedAdapter();
}
