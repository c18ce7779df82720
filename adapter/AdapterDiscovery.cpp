#include "adapter/AdapterDiscovery.h"

#include "base/LogLevel.h"
#include "base/Text.h"
#include "usb/Drivers.h"
#include "usb/FindDevice.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vx::adapter {

AdapterDiscovery::AdapterDiscovery(Clock& clock, DriverBackends& drivers, WorkerHost& workers,
                                   AdapterDiscoveryListener& listener)
    : clock_(clock), drivers_(drivers), workers_(workers), listener_(listener) {}

AdapterDiscovery::~AdapterDiscovery() {
  StopPass();
  CloseAll();
}

void AdapterDiscovery::Start() {
  if (active_) return;  // one pass at a time; changes meanwhile wait for the next
  ++passesStarted_;
  auto* pass = new TReadVersion(*this);
  active_ = pass;
  if (workers_.Inline()) {
    pass->Execute();
    clock_.Post(&context_, [this, pass] {
      Finish(pass);
      delete pass;
    });
    return;
  }
  pass->Start();
}

void AdapterDiscovery::StopPass() {
  if (TReadVersion* pass = active_) {
    pass->Abort();
    pass->Join();
    delete pass;
    active_ = nullptr;
  }
}

void AdapterDiscovery::CloseAll() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (TDevEntry* entry : list_) {
    drivers_.CloseAdapter(*entry);
    delete entry;
  }
  list_.clear();
  selected_ = nullptr;
}

void AdapterDiscovery::AppendLogLine(const QString& text, int level) {
  listener_.DiscoveryLogLine(text, level);
}

void AdapterDiscovery::AdapterFirmwareRead(int32_t usbNumber) {
  numbers_.usb = usbNumber;
  listener_.AdapterFirmwareRead(usbNumber);
}

void AdapterDiscovery::AdapterModuleFirmwareRead(uint16_t bleNumber) {
  numbers_.module = bleNumber;
  listener_.AdapterModuleFirmwareRead(bleNumber);
}

void AdapterDiscovery::TakeNumbers(const TDevEntry& adapter) {
  numbers_.usb = adapter.UsbVersion.Number;
  numbers_.module = adapter.BleVersion.Number;
}

void AdapterDiscovery::Select(TDevEntry* adapter) {
  selected_ = adapter;
  if (adapter) TakeNumbers(*adapter);
}

std::function<void()> AdapterDiscovery::ThreadEndNotice() {
  return context_.Notice();
}

void AdapterDiscovery::PassEnded() {
  // Posted by the pass's thread as its last act; joining orders everything it did before.
  if (TReadVersion* pass = active_; pass && pass->Finished()) {
    pass->Join();
    Finish(pass);
    delete pass;
  }
}

void AdapterDiscovery::Finish(TReadVersion* pass) {
  std::lock_guard<std::mutex> results(pass->ResultLock);
  if (pass->ErrorCode != TReadVersion::ProbeOk) {
    active_ = nullptr;
    listener_.DiscoveryFailed(
        Format("(% 6d)Ошибка %d поиске новых устройств. Последний код ответа прибора %d",
               static_cast<int>(pass->Elapsed), pass->ErrorCode, pass->LastAnswerCode));
    return;  // the pass's new adapters go with it
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    DropGone();
    for (TDevEntry* entry : pass->NewList) {
      listener_.DiscoveryLogLine(
          FromUtf8(Format("Прибор %d подключен. Драйвер %s", entry->Serial,
                          entry->VendorDriver == kVendorDriver ? "VX" : "FTDI")),
          LogInfo);
      listener_.DiscoveryLogLine(
          QStringLiteral("Версия прошивки ") + FromCp1251(entry->UsbVersion.Text()), LogInfo);
      list_.push_back(entry);
      ++changes_;
    }
    pass->NewList.clear();

    if (!list_.empty()) {
      // With several adapters the user's earlier choice stays.
      if (list_.size() == 1) selected_ = list_.front();
      // A pass that identified another adapter leaves the numbers of the one in use.
      if (selected_ && !selected_->Gone) TakeNumbers(*selected_);
      listener_.AdaptersListed();
      AskForChoice();
    } else {
      numbers_.module = 0;
      listener_.NoAdapters();
    }
  }
  active_ = nullptr;
}

bool AdapterDiscovery::SelectSole() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (selected_ || list_.size() != 1 || list_.front()->Gone) return false;
  Select(list_.front());
  return true;
}

void AdapterDiscovery::AskForChoice() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (selected_ || list_.size() < 2 || choiceAskedAt_ == changes_) return;
  choiceAskedAt_ = changes_;
  listener_.DiscoveryLogLine(FromUtf8(Format("Найдено адаптеров: %d. Выберите адаптер в списке "
                                             "\"Адаптер USB-RI Darez:\" и нажмите \"Начать поиск\"",
                                             static_cast<int>(list_.size()))),
                             LogSuccess);
}

bool AdapterDiscovery::DropGone() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  bool dropped = false;
  for (size_t i = 0; i < list_.size();) {
    TDevEntry* entry = list_[i];
    if (!entry->Gone || entry->Reader) {
      ++i;
      continue;
    }
    // The same record, not the same serial: a replugged adapter has a record of its own.
    if (selected_ == entry) {
      listener_.DiscoveryLogLine(QStringLiteral("Используемый прибор отключен"), LogInfo);
      selected_ = nullptr;
      numbers_.module = 0;
      listener_.SelectedAdapterGone();
    } else {
      listener_.DiscoveryLogLine(QStringLiteral("Прибор отключен"), LogInfo);
    }
    delete entry;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    ++changes_;
    dropped = true;
  }
  // A list's row i is always List()[i], so that a click picks what it shows.
  if (dropped) listener_.AdapterListChanged();
  return dropped;
}

}  // namespace vx::adapter
