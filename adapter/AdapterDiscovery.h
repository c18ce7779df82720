// The adapters the program knows: discovery passes (one at a time) list the adapters present,
// mark the known ones that went and identify new ones; each pass's finds are merged here, gone
// adapters are dropped once no session uses them, and one adapter is the selected one (the only
// one, or the one the user chose). Whoever drives it hears what changed through
// AdapterDiscoveryListener, always on the main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/TagLink.h"
#include "base/Clock.h"
#include "usb/WorkerOwners.h"

class TDevEntry;
class TReadVersion;

namespace vx::adapter {

class AdapterDiscoveryListener {
 public:
  // A line of the event log, as it stands (no tag number).
  virtual void DiscoveryLogLine(const QString& text, int level) = 0;
  // The firmware numbers of an adapter being identified: its USB side, then its module.
  virtual void AdapterFirmwareRead(int32_t) {}
  virtual void AdapterModuleFirmwareRead(uint16_t) {}
  // A pass failed; what it found goes with it. `line` says why.
  virtual void DiscoveryFailed(const std::string&) {}
  // A pass merged its finds and at least one adapter is listed (List()).
  virtual void AdaptersListed() {}
  // A pass found no adapter at all.
  virtual void NoAdapters() {}
  // Gone adapters were dropped from the list.
  virtual void AdapterListChanged() {}
  // The selected adapter is gone and about to be freed: its session's tags go with it.
  virtual void SelectedAdapterGone() {}
  // The tag connected (or being connected) through the session of `adapter`, for the notice
  // of its loss; empty for none.
  virtual std::string TagThrough(const TDevEntry&) { return {}; }

 protected:
  ~AdapterDiscoveryListener() = default;
};

// The firmware numbers of the adapter identified or selected last (0 while unknown).
struct AdapterNumbers {
  int32_t usb = 0;
  uint16_t module = 0;
};

class AdapterDiscovery final : public DiscoveryOwner {
 public:
  AdapterDiscovery(Clock& clock, DriverBackends& drivers, WorkerHost& workers,
                   AdapterDiscoveryListener& listener);
  // Awaits a running pass, then closes and frees every adapter record.
  ~AdapterDiscovery();
  AdapterDiscovery(const AdapterDiscovery&) = delete;
  AdapterDiscovery& operator=(const AdapterDiscovery&) = delete;

  // Starts a pass; changes while one runs wait for the next.
  void Start();
  // Tear-down: a running pass stops at its next step and is awaited.
  void StopPass();
  // Closes and frees every adapter record; none is selected.
  void CloseAll();
  TReadVersion* ActivePass() const { return active_; }
  int PassesStarted() const { return passesStarted_; }

  // The adapters in the order of their serial numbers (then their driver), whatever order they
  // were found or plugged in: a list's row i is List()[i], and a row stays where the user knows
  // it. Guarded by Lock() while a pass reads and marks them. A link's session records its
  // worker in its adapter's record.
  std::vector<TDevEntry*>& List() { return list_; }
  std::recursive_mutex& Lock() { return lock_; }
  TDevEntry* Selected() const { return selected_; }
  // The user's choice: selects `adapter` (null: none) and takes its firmware numbers.
  void Select(TDevEntry* adapter);
  // None selected: the adapter that was in use when it went, listed again (plugged back in), is
  // selected again; with no such adapter awaited, the one adapter listed (not gone) is. True
  // when one was selected. While the adapter in use is away and others stay listed, none of
  // them is taken by itself: a user's habitual "Начать поиск" must not open another adapter.
  bool SelectSole();
  // The serial of the adapter in use that went while others stayed listed, until it is back or
  // the user chooses another (0: none awaited).
  int32_t AwaitedSerial() const { return awaited_ ? awaited_->serial : 0; }
  // A pass identifying an adapter sets them, a listed pass and a selection set those of the
  // selected adapter; none listed or the selected one gone clears the module's.
  AdapterNumbers& Numbers() { return numbers_; }
  const AdapterNumbers& Numbers() const { return numbers_; }
  // None selected among several: asks the user to choose ("Найдено адаптеров: n. ..."), once for
  // each state of the list.
  void AskForChoice();
  // Drops the adapters that are gone and no longer used by a session; true if any went.
  bool DropGone();

  // DiscoveryOwner
  Clock& clock() override { return clock_; }
  std::vector<TDevEntry*>& KnownAdapters() override { return list_; }
  std::recursive_mutex& KnownAdaptersLock() override { return lock_; }
  void AppendLogLine(const QString& text, int level) override;
  void AdapterFirmwareRead(int32_t usbNumber) override;
  void AdapterModuleFirmwareRead(uint16_t bleNumber) override;
  DriverBackends& Drivers() override { return drivers_; }
  WorkerHost& Workers() override { return workers_; }
  std::function<void()> ThreadEndNotice() override;

 private:
  void PassEnded();
  void Finish(TReadVersion* pass);
  void TakeNumbers(const TDevEntry& adapter);
  // Puts a new record where its serial number goes.
  void Insert(TDevEntry* entry);

  struct AdapterKey {
    int32_t serial = 0;
    int32_t driver = 0;
    bool Is(const TDevEntry& entry) const;
  };

  Clock& clock_;
  DriverBackends& drivers_;
  WorkerHost& workers_;
  AdapterDiscoveryListener& listener_;
  // Posts from a pass's end notice go through it; they are dropped once the discovery is gone.
  WorkerEndPost context_{[this] { PassEnded(); }};
  std::vector<TDevEntry*> list_;
  std::recursive_mutex lock_;
  TDevEntry* selected_ = nullptr;
  std::optional<AdapterKey> awaited_;
  AdapterNumbers numbers_;
  TReadVersion* active_ = nullptr;
  int passesStarted_ = 0;
  // Counts the changes of the list; choiceAskedAt_ is the count of the last choice asked for.
  uint32_t changes_ = 0;
  uint32_t choiceAskedAt_ = 0;
};

}  // namespace vx::adapter
