// The simulator as a driver library that the unchanged program loads by file name. Built twice:
// libftd2xx.so (VXSIM_SERVE_FTDI, the nine FT_* entry points) and libpbusb.so
// (VXSIM_SERVE_VENDOR, the seven VX_* entry points); each also exports VXSIM_DeviceChangeFd.
//
// On first use the library builds its bus from the file named by VX_SIM_CONFIG (or the default
// scenario), with the adapters of its own back-end only, on real time. It then watches that
// file: when it is rewritten, adapters are plugged and unplugged by their flags, and the
// device-change descriptor becomes readable whenever the set of plugged adapters in the file
// changed (of either back-end, like a system-wide device-change message). Tags of a scenario
// file keep their state in "<file>.state" (sim/TagStateFile.h), so they still hold their
// settings when the program starts again.
//
// With VX_SIM_REPLAY naming a capture file, the library plays its last capture back instead
// (sim/CaptureReplay.h): the adapters of its back-end that the capture listed, answering as they
// did then; where the program and the capture part is said on standard error (and in the
// message log).
//
// With VX_SIM_LOG naming a file, every message an adapter of the library receives is appended to
// it as one line: the serial, "text" or "binary", and the message (binary ones in hex).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "sim/CaptureReplay.h"
#include "sim/DriverEntryPoints.h"
#include "sim/Scenario.h"
#include "sim/VirtualBus.h"

#if defined(VXSIM_SERVE_FTDI) == defined(VXSIM_SERVE_VENDOR)
#error "build with exactly one of VXSIM_SERVE_FTDI and VXSIM_SERVE_VENDOR"
#endif

#define VXSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vxsim::Backend;

#ifdef VXSIM_SERVE_FTDI
constexpr Backend kServed = Backend::Ftdi;
#else
constexpr Backend kServed = Backend::Vendor;
#endif

// Real time for the library; the simulator uses no form timers.
class SteadyClock : public vx::Clock {
 public:
  uint32_t TickCount() override {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void TimerChanged(vx::FormTimer&) override {}
  void TimerDestroyed(vx::FormTimer&) override {}
  // There is no message loop in a driver library; the simulator posts nothing anyway.
  void Post(QObject*, std::function<void()> fn) override {
    if (fn) fn();
  }
};

constexpr const char* kLogVariable = "VX_SIM_LOG";

void Report(const std::vector<std::string>& problems) {
  for (const auto& p : problems) std::fprintf(stderr, "vxsim: %s\n", p.c_str());
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class Host {
 public:
  Host() {
    changeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const char* log = std::getenv(kLogVariable);
    if (log && *log && !(log_ = std::fopen(log, "a")))
      std::fprintf(stderr, "vxsim: cannot append to %s; no message log\n", log);
    if (const char* capture = std::getenv(vxsim::kReplayVariable); capture && *capture) {
      Replay(capture);
      bus_.MakeCurrent();
      return;
    }
    const char* name = std::getenv(vxsim::kConfigVariable);
    if (name && *name) path_ = name;
    // Watch before reading, so that no rewrite in between goes unnoticed. The folder is
    // watched, not the file: editors and scripts replace the file by renaming a new one.
    if (!path_.empty()) Watch();
    vxsim::Scenario scenario = vxsim::ScenarioFromEnvironment();
    Report(scenario.problems);
    vxsim::ApplyScenario(bus_, scenario, kServed);
    plugged_ = Plugged(scenario);
    bus_.MakeCurrent();
    if (inotifyFd_ >= 0) watcher_ = std::thread([this] { WatchLoop(); });
  }

  ~Host() {
    if (watcher_.joinable()) {
      Signal(stopFd_);
      watcher_.join();
    }
    for (int fd : {inotifyFd_, stopFd_, changeFd_})
      if (fd >= 0) close(fd);
    if (log_) std::fclose(log_);
  }

  int ChangeFd() const { return changeFd_; }

  // Runs a driver write; with the message log on, the messages it completed go to the file.
  // Messages arise only from writes, so taking each adapter's log right after the write, with
  // writes kept apart by the lock, sees every message once.
  template <class Write>
  auto Logged(Write write) {
    if (!log_) return write();
    std::lock_guard<std::mutex> guard(logLock_);
    auto status = write();
    for (const vxsim::UsbPort& port : bus_.Ports(kServed)) {
      auto adapter = bus_.Find(kServed, port.serial);
      if (!adapter) continue;
      const auto messages = adapter->Log();
      if (messages.empty()) continue;
      adapter->ClearLog();
      for (const vxsim::ReceivedMessage& m : messages) LogLine(port.serial, m);
    }
    std::fflush(log_);
    return status;
  }

 private:
  void LogLine(const std::string& serial, const vxsim::ReceivedMessage& m) {
    const bool text = m.kind == vxsim::MessageKind::Text;
    std::string line = serial + (text ? " text " : " binary ");
    for (uint8_t b : m.bytes) {
      char hex[5];
      if (text && b >= 0x20 && b < 0x7F)
        line += static_cast<char>(b);
      else {
        std::snprintf(hex, sizeof hex, text ? "\\x%02X" : "%02X", b);
        line += hex;
      }
    }
    std::fprintf(log_, "%s\n", line.c_str());
  }

  // The capture's adapters of this back-end, answering from it; no scenario, no hot-plug.
  void Replay(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    std::string content;
    if (file) {
      char buffer[65536];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, n);
      std::fclose(file);
    } else {
      std::fprintf(stderr, "vxsim: cannot read the capture %s; no adapter\n", path);
      return;
    }
    std::string why;
    replay_ = vxsim::CaptureReplay::FromCapture(content, &why);
    if (!replay_) {
      std::fprintf(stderr, "vxsim: %s: %s; no adapter\n", path, why.c_str());
      return;
    }
    replay_->OnParted([this](const std::string& where) {
      std::fprintf(stderr, "vxsim: replay: %s\n", where.c_str());
      // Told from inside a write, which Logged() already keeps apart from the others.
      if (log_) std::fprintf(log_, "replay: %s\n", where.c_str());
    });
    vxsim::InstallReplay(bus_, replay_, kServed == Backend::Ftdi ? vx::CaptureDriver::Ftdi
                                                                 : vx::CaptureDriver::Vendor);
  }

  static void Signal(int fd) {
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) != sizeof one) {
      // The counter is saturated: the reader has a change to pick up anyway.
    }
  }

  void Watch() {
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (inotifyFd_ < 0 || stopFd_ < 0 ||
        inotify_add_watch(inotifyFd_, Folder(path_).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      std::fprintf(stderr, "vxsim: cannot watch %s; hot-plug is off\n", path_.c_str());
      if (inotifyFd_ >= 0) close(inotifyFd_);
      inotifyFd_ = -1;
    }
  }

  void WatchLoop() {
    const std::string file = FileName(path_);
    for (;;) {
      pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      alignas(inotify_event) char buffer[4096];
      bool ours = false;
      ssize_t n;
      while ((n = read(inotifyFd_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if (e->len && file == e->name) ours = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (ours) Reload();
    }
  }

  // Adapters of both back-ends count: like the system's device-change message, the descriptor
  // of either library reports every plug, so the program may watch just one of them.
  static std::set<std::pair<Backend, std::string>> Plugged(const vxsim::Scenario& scenario) {
    std::set<std::pair<Backend, std::string>> out;
    for (const auto& a : scenario.adapters)
      if (a.plugged) out.emplace(a.port.backend, a.port.serial);
    return out;
  }

  void Reload() {
    auto scenario = vxsim::ReadScenarioFile(path_);
    if (!scenario) return;  // gone for a moment; the next rewrite counts
    Report(scenario->problems);
    vxsim::ApplyScenario(bus_, *scenario, kServed);
    auto plugged = Plugged(*scenario);
    if (plugged != plugged_) {
      plugged_ = std::move(plugged);
      Signal(changeFd_);
    }
  }

  SteadyClock clock_;
  vxsim::VirtualBus bus_{clock_};
  std::string path_;
  std::set<std::pair<Backend, std::string>> plugged_;  // touched by the watcher only, after start
  std::FILE* log_ = nullptr;
  std::mutex logLock_;
  std::shared_ptr<vxsim::CaptureReplay> replay_;
  int changeFd_ = -1;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::thread watcher_;
};

Host& TheHost() {
  static Host host;
  return host;
}

}  // namespace

// A descriptor that becomes readable whenever the set of plugged adapters changes; the reader
// drains it with read() (an 8-byte counter).
VXSIM_EXPORT int VXSIM_DeviceChangeFd(void) {
  return TheHost().ChangeFd();
}

#ifdef VXSIM_SERVE_FTDI

using vx::DWORD;
using vx::FT_HANDLE;
using vx::FT_STATUS;

VXSIM_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
  TheHost();
  return vxsim::ftdi::Close(handle);
}
VXSIM_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  TheHost();
  return vxsim::ftdi::ResetDevice(handle);
}
VXSIM_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* read) {
  TheHost();
  return vxsim::ftdi::Read(handle, buffer, toRead, read);
}
VXSIM_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD toWrite, DWORD* written) {
  return TheHost().Logged([&] { return vxsim::ftdi::Write(handle, buffer, toWrite, written); });
}
VXSIM_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  TheHost();
  return vxsim::ftdi::SetTimeouts(handle, readMs, writeMs);
}
VXSIM_EXPORT FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue,
                                    DWORD* events) {
  TheHost();
  return vxsim::ftdi::GetStatus(handle, rxQueue, txQueue, events);
}
VXSIM_EXPORT FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
  TheHost();
  return vxsim::ftdi::CreateDeviceInfoList(count);
}
VXSIM_EXPORT FT_STATUS FT_GetDeviceInfoList(vx::FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
  TheHost();
  return vxsim::ftdi::GetDeviceInfoList(nodes, count);
}
VXSIM_EXPORT FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
  TheHost();
  return vxsim::ftdi::OpenEx(arg, flags, handle);
}
VXSIM_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, vx::UCHAR latencyMs) {
  TheHost();
  return vxsim::ftdi::SetLatencyTimer(handle, latencyMs);
}

static_assert(std::is_same_v<decltype(&FT_Close), vx::FT_Close_t>);
static_assert(std::is_same_v<decltype(&FT_ResetDevice), vx::FT_ResetDevice_t>);
static_assert(std::is_same_v<decltype(&FT_Read), vx::FT_Read_t>);
static_assert(std::is_same_v<decltype(&FT_Write), vx::FT_Write_t>);
static_assert(std::is_same_v<decltype(&FT_SetTimeouts), vx::FT_SetTimeouts_t>);
static_assert(std::is_same_v<decltype(&FT_GetStatus), vx::FT_GetStatus_t>);
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), vx::FT_CreateDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoList), vx::FT_GetDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_OpenEx), vx::FT_OpenEx_t>);
static_assert(std::is_same_v<decltype(&FT_SetLatencyTimer), vx::FT_SetLatencyTimer_t>);

#else

VXSIM_EXPORT uint32_t VX_GetListDevices(uint16_t selector, void* records, uint32_t* count) {
  TheHost();
  return vxsim::vendor::GetListDevices(selector, records, count);
}
VXSIM_EXPORT uint32_t VX_OpenDevice(uint16_t index, const char* serialText, uint32_t* handle) {
  TheHost();
  return vxsim::vendor::OpenDevice(index, serialText, handle);
}
VXSIM_EXPORT uint32_t VX_CloseDevice(uint32_t* handle) {
  TheHost();
  return vxsim::vendor::CloseDevice(handle);
}
VXSIM_EXPORT uint32_t VX_ReadNotTimeOut(uint32_t handle, uint8_t* buffer, uint32_t room,
                                        uint32_t* received) {
  TheHost();
  return vxsim::vendor::ReadNotTimeOut(handle, buffer, room, received);
}
VXSIM_EXPORT uint32_t VX_Write(uint32_t handle, const uint8_t* data, uint32_t count,
                               uint32_t* written) {
  return TheHost().Logged([&] { return vxsim::vendor::Write(handle, data, count, written); });
}
VXSIM_EXPORT uint32_t VX_Purge(uint32_t handle, uint32_t mask) {
  TheHost();
  return vxsim::vendor::Purge(handle, mask);
}
VXSIM_EXPORT uint32_t VX_SetTimeouts(uint32_t handle, uint32_t readMs, uint32_t writeMs) {
  TheHost();
  return vxsim::vendor::SetTimeouts(handle, readMs, writeMs);
}

static_assert(std::is_same_v<decltype(&VX_GetListDevices), vx::VX_GetListDevices_t>);
static_assert(std::is_same_v<decltype(&VX_OpenDevice), vx::VX_OpenDevice_t>);
static_assert(std::is_same_v<decltype(&VX_CloseDevice), vx::VX_CloseDevice_t>);
static_assert(std::is_same_v<decltype(&VX_ReadNotTimeOut), vx::VX_ReadNotTimeOut_t>);
static_assert(std::is_same_v<decltype(&VX_Write), vx::VX_Write_t>);
static_assert(std::is_same_v<decltype(&VX_Purge), vx::VX_Purge_t>);
static_assert(std::is_same_v<decltype(&VX_SetTimeouts), vx::VX_SetTimeouts_t>);

#endif
