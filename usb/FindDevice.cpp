#include "FindDevice.h"

#include <QListWidget>
#include <QPushButton>
#include <cstring>
#include <exception>
#include <optional>

#include "Drivers.h"
#include "ReadThread.h"
#include "Structs.h"
#include "WorkerHost.h"
#include "app/MainForm.h"
#include "dfu/DfuSession.h"
#include "app/Text.h"
#include "ui_MainForm.h"

using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;

namespace {

constexpr uint32_t kAnswerRoom = 100;
constexpr uint32_t kShortWaitMs = 500;
constexpr uint32_t kBleWaitMs = 5000;
constexpr uint32_t kPowerCycleWaitMs = 2000;
constexpr uint32_t kMinAnswer = 8;

}  // namespace

TReadVersion::TReadVersion(TMainForm& form) : form_(form) {}

TReadVersion::~TReadVersion() {
  Join();
  std::lock_guard<std::mutex> lock(ResultLock);
  for (TDevEntry* entry : NewList) delete entry;
}

void TReadVersion::Start() {
  thread_ = std::thread([this] {
    Execute();
    finished_ = true;
    QMetaObject::invokeMethod(&form_, "WorkerEnded", Qt::QueuedConnection);
  });
}

void TReadVersion::Join() {
  if (thread_.joinable()) thread_.join();
}

void TReadVersion::ThreadLogText(int level, int number, const QString& text) {
  LogText = text;
  LogLevel = static_cast<uint8_t>(level);
  LogNumber = number;
  form_.Workers().RunOnMain([this] {
    form_.AppendLogLine(QStringLiteral("Прибор %1: ").arg(LogNumber) + LogText, LogLevel);
  });
}

void TReadVersion::ThreadLog(int level, int number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = vx::FormatV(std::strlen(fmt) + 2048, fmt, args);
  va_end(args);
  ThreadLogText(level, number, vx::FromUtf8(text));
}

void TReadVersion::LogException(const char* what) {
  ThreadLogText(LogError, 0,
                QStringLiteral("Исключение \"%1\" при поиске устройств").arg(vx::FromUtf8(what)));
}

void TReadVersion::Wait(uint32_t ms) {
  if (form_.Workers().Inline()) {
    form_.clock().Sleep(ms);
    return;
  }
  // In slices, so that tear-down does not wait for a power cycle to finish.
  for (uint32_t waited = 0; waited < ms && !abort_; waited += 50)
    form_.clock().Sleep(std::min<uint32_t>(50, ms - waited));
}

void TReadVersion::Execute() {
  std::lock_guard<std::mutex> results(ResultLock);
  ErrorCode = ProbeOk;
  LastAnswerCode = 0;
  StartTick = form_.clock().TickCount();
  std::vector<TDevEntry*>& known = form_.DeviceList;

  const vx::LogFn log = [this](int level, const std::string& text) {
    ThreadLog(level, 0, "%s", text.c_str());
  };
  // Per back-end: whether its listing names every adapter that is there.
  bool ftdiComplete = false, vendorComplete = false;
  try {
    ftdiComplete = form_.Drivers().ListFtdiAdapters(NewList, log);
    vendorComplete = form_.Drivers().ListVendorAdapters(NewList, log);
  } catch (const std::exception& e) {
    LogException(e.what());
  }

  // The log line of an exception waits until the lock is left: it is handed to the main thread,
  // which may itself be waiting for the lock.
  std::optional<std::string> failure;
  {
    std::lock_guard<std::recursive_mutex> lock(form_.DeviceListLock);
    try {
      for (TDevEntry* entry : known) {
        // A gone adapter listed again was plugged back in (its old worker may still be ending):
        // the listing is a new adapter, probed and merged like any other.
        auto same = std::find_if(NewList.begin(), NewList.end(), [&](TDevEntry* n) {
          return n->Serial == entry->Serial && !entry->Gone;
        });
        if (same != NewList.end()) {
          delete *same;  // still present: not probed again
          NewList.erase(same);
        } else if (!(entry->VendorDriver == kFtdiDriver ? ftdiComplete : vendorComplete)) {
          // A listing that failed says nothing about who left: an open session goes on, and a
          // later pass whose listing works drops the adapter if it really went.
          continue;
        } else {
          if (entry->Reader) entry->Reader->Terminate();
          entry->Gone = 1;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) LogException(failure->c_str());

  try {
    for (TDevEntry* entry : NewList) {
      if (abort_) break;
      ProbeAdapter(*entry);
    }
  } catch (const std::exception& e) {
    LogException(e.what());
  }
  Elapsed = form_.clock().TickCount() - StartTick;
}

bool TReadVersion::ProbeAdapter(TDevEntry& entry) {
  if (!form_.Drivers().OpenAdapter(entry)) {
    ErrorCode = ProbeOpenFailed;
    return false;
  }
  ErrorCode = IdentifyAdapter(entry) ? ProbeOk : ProbeNotIdentified;
  form_.Drivers().CloseAdapter(entry);
  return ErrorCode == ProbeOk;
}

uint32_t TReadVersion::Talk(TDevEntry& entry, const char* command, uint32_t timeoutMs,
                            uint8_t* buffer) {
  form_.Drivers().WriteAdapter(entry, reinterpret_cast<const uint8_t*>(command),
                               static_cast<uint32_t>(std::strlen(command)));
  const uint32_t n = form_.Drivers().ReadAdapter(entry, buffer, timeoutMs, kAnswerRoom);
  buffer[std::min(n, kAnswerRoom)] = 0;
  return n;
}

bool TReadVersion::IdentifyAdapter(TDevEntry& entry) {
  uint8_t buffer[kAnswerRoom + 1] = {};
  uint32_t n = 0;
  for (int attempt = 0; attempt < 4 && n < kMinAnswer; ++attempt) {
    if (abort_) return false;
    n = Talk(entry, "FL_READ_VERSION$", kShortWaitMs, buffer);
  }
  if (n < kMinAnswer) return false;
  entry.UsbVersion.Parse(reinterpret_cast<const char*>(buffer));
  if (entry.UsbVersion.Name != "VXDN") return false;
  const int32_t usbNumber = entry.UsbVersion.Number;
  form_.Workers().RunOnMain([&] { form_.AdapterFirmwareNumber = usbNumber; });
  ThreadLog(LogInfo, 0, "поиск VXDN");

  n = Talk(entry, "READ_BLE_VERSION", kBleWaitMs, buffer);
  if (n < kMinAnswer) {
    // The Bluetooth module does not answer: switch it off and on again, then ask once more.
    Talk(entry, "BLE_PWR_OFF", kShortWaitMs, buffer);
    Wait(kPowerCycleWaitMs);
    Talk(entry, "BLE_PWR_ON", kShortWaitMs, buffer);
    Wait(kPowerCycleWaitMs);
    if (abort_) return false;
    n = Talk(entry, "READ_BLE_VERSION", kBleWaitMs, buffer);
    if (n < kMinAnswer) return false;
  }
  if (!std::strstr(reinterpret_cast<const char*>(buffer), "BLE_DN")) return false;
  entry.BleVersion.Parse(reinterpret_cast<const char*>(buffer));
  const uint16_t bleNumber = entry.BleVersion.Number;
  form_.Workers().RunOnMain([&] {
    form_.AdapterBleFirmwareNumber = bleNumber;
    form_.UpdateFirmwareTab(false);
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// The window's side of discovery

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

void TMainForm::WorkerEnded() {
  // Posted by a worker thread as its last act; joining orders everything it did before.
  if (TReadVersion* pass = ActiveDiscovery; pass && pass->Finished()) {
    pass->Join();
    DiscoveryFinished(pass);
    delete pass;
  }
  if (TReadThread* reader = ActiveReadThread; reader && reader->Finished()) FinishReader(reader);
}

void TMainForm::DiscoveryFinished(TReadVersion* pass) {
  std::lock_guard<std::mutex> results(pass->ResultLock);
  if (pass->ErrorCode != TReadVersion::ProbeOk) {
    LogMessage(LogError, ConnectedTagNumber,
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
        if (!SessionClosing()) ui->btnOpen->setEnabled(true);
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
      ui->lbLabels->clear();
      // Its session ended without the close handler: the tag it was connected to is gone too,
      // and the next session's connect must not read as a disconnect.
      ConnectedTagName.clear();
      ConnectedTagNumber = 0;
      ConnectInProgress = false;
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
  ui->Panel12->setCaption(QString());
  ui->LabelSoftVer->setCaption(QString());
  ui->Voltage->setCaption(QString());
}

void TMainForm::lbDevicesClick() {
  // The user picks one of several adapters; not while a session runs on another one.
  const int row = ui->lbDevices->currentRow();
  std::lock_guard<std::recursive_mutex> lock(DeviceListLock);
  if (ActiveReadThread || row < 0 || static_cast<size_t>(row) >= DeviceList.size()) {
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
