#include "FindDevice.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "Drivers.h"
#include "ReadThread.h"
#include "Structs.h"
#include "WorkerHost.h"
#include "WorkerOwners.h"
#include "base/Clock.h"
#include "base/LogLevel.h"
#include "base/Text.h"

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

TReadVersion::TReadVersion(DiscoveryOwner& owner)
    : owner_(owner),
      drivers_(owner.Drivers()),
      workers_(owner.Workers()),
      clock_(owner.clock()),
      known_(owner.KnownAdapters()),
      knownLock_(owner.KnownAdaptersLock()),
      threadEnded_(owner.ThreadEndNotice()) {}

TReadVersion::~TReadVersion() {
  Join();
  std::lock_guard<std::mutex> lock(ResultLock);
  for (TDevEntry* entry : NewList) delete entry;
}

void TReadVersion::Start() {
  thread_ = std::thread([this] {
    Execute();
    finished_ = true;
    threadEnded_();
  });
}

void TReadVersion::Join() {
  if (thread_.joinable()) thread_.join();
}

void TReadVersion::ThreadLogText(int level, int number, const QString& text) {
  LogText = text;
  LogLevel = static_cast<uint8_t>(level);
  LogNumber = number;
  workers_.RunOnMain([this] {
    owner_.AppendLogLine(QStringLiteral("Прибор %1: ").arg(LogNumber) + LogText, LogLevel);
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
  if (workers_.Inline()) {
    clock_.Sleep(ms);
    return;
  }
  // In slices, so that tear-down does not wait for a power cycle to finish.
  for (uint32_t waited = 0; waited < ms && !abort_; waited += 50)
    clock_.Sleep(std::min<uint32_t>(50, ms - waited));
}

void TReadVersion::Execute() {
  std::lock_guard<std::mutex> results(ResultLock);
  ErrorCode = ProbeOk;
  LastAnswerCode = 0;
  StartTick = clock_.TickCount();
  std::vector<TDevEntry*>& known = known_;

  const vx::LogFn log = [this](int level, const std::string& text) {
    ThreadLog(level, 0, "%s", text.c_str());
  };
  // Per back-end: whether its listing names every adapter that is there.
  bool ftdiComplete = false, vendorComplete = false;
  try {
    ftdiComplete = drivers_.ListFtdiAdapters(NewList, log);
    vendorComplete = drivers_.ListVendorAdapters(NewList, log);
  } catch (const std::exception& e) {
    LogException(e.what());
  }

  // The log line of an exception waits until the lock is left: it is handed to the main thread,
  // which may itself be waiting for the lock.
  std::optional<std::string> failure;
  {
    std::lock_guard<std::recursive_mutex> lock(knownLock_);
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
          if (entry->Reader) entry->Reader->Abandon();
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
  Elapsed = clock_.TickCount() - StartTick;
}

bool TReadVersion::ProbeAdapter(TDevEntry& entry) {
  if (!drivers_.OpenAdapter(entry)) {
    ErrorCode = ProbeOpenFailed;
    return false;
  }
  ErrorCode = IdentifyAdapter(entry) ? ProbeOk : ProbeNotIdentified;
  drivers_.CloseAdapter(entry);
  return ErrorCode == ProbeOk;
}

uint32_t TReadVersion::Talk(TDevEntry& entry, const char* command, uint32_t timeoutMs,
                            uint8_t* buffer) {
  drivers_.WriteAdapter(entry, reinterpret_cast<const uint8_t*>(command),
                               static_cast<uint32_t>(std::strlen(command)));
  const uint32_t n = drivers_.ReadAdapter(entry, buffer, timeoutMs, kAnswerRoom, vx::AdapterAnswerWhole);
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
  workers_.RunOnMain([&] { owner_.AdapterFirmwareRead(usbNumber); });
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
  workers_.RunOnMain([&] { owner_.AdapterModuleFirmwareRead(bleNumber); });
  return true;
}
