#include "adapter/AdapterDiscovery.h"

#include <algorithm>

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
  awaited_.reset();  // the user has chosen anew
  if (adapter) TakeNumbers(*adapter);
}

bool AdapterDiscovery::AdapterKey::Is(const TDevEntry& entry) const {
  return entry.Serial == serial && entry.VendorDriver == driver;
}

void AdapterDiscovery::Insert(TDevEntry* entry) {
  // After the records of the same adapter: a replugged one follows its gone record.
  const auto at = std::upper_bound(
      list_.begin(), list_.end(), entry, [](const TDevEntry* a, const TDevEntry* b) {
        return a->Serial != b->Serial ? a->Serial < b->Serial : a->VendorDriver < b->VendorDriver;
      });
  list_.insert(at, entry);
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
      Insert(entry);
      ++changes_;
    }
    pass->NewList.clear();

    if (!list_.empty()) {
      // With several adapters the user's earlier choice stays; the adapter in use that went
      // and came back is taken again.
      SelectSole();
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
  if (selected_) return false;
  TDevEntry* take = nullptr;
  if (awaited_) {
    const auto back = std::find_if(list_.begin(), list_.end(), [this](const TDevEntry* e) {
      return !e->Gone && awaited_->Is(*e);
    });
    if (back != list_.end()) take = *back;
  } else if (list_.size() == 1 && !list_.front()->Gone) {
    take = list_.front();
  }
  if (!take) return false;
  Select(take);
  return true;
}

void AdapterDiscovery::AskForChoice() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // One adapter left while the one in use is away is a choice too: it is not taken by itself.
  const bool choice = list_.size() >= 2 || (awaited_ && !list_.empty());
  if (selected_ || !choice || choiceAskedAt_ == changes_) return;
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
      // Which adapter went, and the tag that went with it.
      const std::string tag = listener_.TagThrough(*entry);
      QString line = FromUtf8(Format("Используемый прибор отключен: %d", entry->Serial));
      if (!tag.empty()) line += QStringLiteral(", вместе с ним отключена метка ") + FromCp1251(tag);
      listener_.DiscoveryLogLine(line, LogInfo);
      selected_ = nullptr;
      awaited_ = AdapterKey{entry->Serial, entry->VendorDriver};
      numbers_.module = 0;
      listener_.SelectedAdapterGone();
    } else {
      listener_.DiscoveryLogLine(FromUtf8(Format("Прибор отключен: %d", entry->Serial)), LogInfo);
    }
    delete entry;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    ++changes_;
    dropped = true;
  }
  // Nothing left to confuse it with: the next adapter plugged in is used, whichever it is.
  if (list_.empty()) awaited_.reset();
  // A list's row i is always List()[i], so that a click picks what it shows.
  if (dropped) listener_.AdapterListChanged();
  return dropped;
}

}  // namespace vx::adapter
