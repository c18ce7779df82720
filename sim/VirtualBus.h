// The USB bus the simulated drivers see: the adapters plugged in, each served by one of the two
// driver libraries, and the handles the drivers hand out for them.
//
// An adapter is named by its back-end and its serial-number text. Unplugging it makes every
// driver call on its handles fail (non-zero status, no bytes) and drops it from enumeration;
// its handles stay dead after a replug. A replugged adapter is listed again and keeps its
// settings and log (it restarts: pending bytes and the Bluetooth module state are gone).
//
// The C entry points of both driver APIs (sim/DriverEntryPoints.h) work on the process-wide
// current bus, chosen with MakeCurrent(). Driver waits go through the bus clock's Sleep(), so on
// a VirtualClock they move virtual time on instead of sleeping.
//
// Threads: one mutex guards the adapter table and the handles; it is taken before an
// adapter's own lock, never after, and never held while sleeping or calling the listener.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "sim/VirtualAdapter.h"

namespace vx {
class TableLibraryLoader;
}

namespace vxsim {

enum class Backend { Ftdi, Vendor };

inline constexpr const char* kDefaultDescription = "Polarbeam";
// Time-outs of a freshly opened handle, until the program sets its own.
inline constexpr uint32_t kDefaultReadTimeoutMs = 500;
inline constexpr uint32_t kDefaultWriteTimeoutMs = 200;

// How an adapter shows up on the bus.
struct UsbPort {
  Backend backend = Backend::Vendor;
  std::string serial;                             // serial-number text as enumerated
  std::string description = kDefaultDescription;  // FTDI device description
  std::optional<uint16_t> index;                  // maker's device index; unset: lowest free
  // FTDI: the device is open in another program. The FTDI driver then lists it as open, with
  // neither serial number nor description, and will not open it.
  bool heldElsewhere = false;

  bool operator==(const UsbPort&) const = default;
};

class VirtualBus {
 public:
  explicit VirtualBus(vx::Clock& clock);
  ~VirtualBus();  // stops being the current bus
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  vx::Clock& BusClock() const { return clock_; }

  // ---- adapters and plugs
  // A new adapter on the bus; null when one with that back-end and serial exists already.
  std::shared_ptr<VirtualAdapter> AddAdapter(const UsbPort& port,
                                             const AdapterSettings& settings = {},
                                             bool plugged = true);
  std::shared_ptr<VirtualAdapter> Find(Backend backend, std::string_view serial) const;
  // False when there is no such adapter. Unplug and replug restart the adapter.
  bool SetPlugged(Backend backend, std::string_view serial, bool plugged);
  bool Unplug(Backend backend, std::string_view serial) {
    return SetPlugged(backend, serial, false);
  }
  bool Replug(Backend backend, std::string_view serial) {
    return SetPlugged(backend, serial, true);
  }
  bool IsPlugged(Backend backend, std::string_view serial) const;
  // Every adapter of the back-end, plugged or not, in the order they were added (indexes
  // filled in).
  std::vector<UsbPort> Ports(Backend backend) const;
  // Called (on the changing thread, no lock held) whenever the set of plugged adapters changes.
  void SetChangeListener(std::function<void()> listener);
  // The next `count` FTDI device listings fail (FT_CreateDeviceInfoList reports an I/O error).
  void FailFtdiListings(uint32_t count);

  // ---- the bus the entry points use
  void MakeCurrent();
  static VirtualBus* Current();
  // Registers the entry points under "libftd2xx.so" and "libpbusb.so", or only one of them.
  static void InstallInto(vx::TableLibraryLoader& loader,
                          std::optional<Backend> only = std::nullopt);

  // ---- driver side, for the entry points
  enum class Status { Ok, BadHandle, Gone, NotFound, Busy, BadParameter };
  enum class ReadMode {
    FirstBytes,  // return as soon as anything was read (waits only while nothing is there)
    FullCount,   // wait until the count is complete or the read time-out passed
  };
  struct Listed {
    std::string serial;
    std::string description;
    uint16_t index = 0;
    uint32_t location = 0;
    uint32_t handle = 0;  // the open handle, 0 while closed
    bool heldElsewhere = false;
  };
  // The plugged adapters of the back-end.
  std::vector<Listed> List(Backend backend) const;
  // Opens the plugged adapter with this serial text (and index, when given).
  Status Open(Backend backend, std::string_view serial, std::optional<uint16_t> index,
              uint32_t& handle);
  // Releases the handle even when its adapter is gone (the status then says so).
  Status Close(Backend backend, uint32_t handle);
  Status Write(Backend backend, uint32_t handle, const uint8_t* data, uint32_t count,
               uint32_t& written);
  Status Read(Backend backend, uint32_t handle, uint8_t* buffer, uint32_t count, ReadMode mode,
              uint32_t& got);
  Status Readable(Backend backend, uint32_t handle, uint32_t& count);
  Status SetTimeouts(Backend backend, uint32_t handle, uint32_t readMs, uint32_t writeMs);
  // The FTDI chip's latency timer; the chip keeps it past the handle's close.
  Status SetLatencyTimer(Backend backend, uint32_t handle, uint32_t ms);
  Status Purge(Backend backend, uint32_t handle, bool answers, bool incomplete);
  size_t OpenHandles() const;

  // The FTDI driver builds its device list in one call and hands it out in another. Nothing
  // when the listing fails (FailFtdiListings).
  std::optional<size_t> CaptureFtdiList();
  std::vector<Listed> CapturedFtdiList() const;

 private:
  struct Slot {
    UsbPort port;  // index always set
    uint32_t location;
    std::shared_ptr<VirtualAdapter> adapter;
    bool plugged = true;
    uint32_t generation = 0;  // bumped by every unplug; older handles are dead
    uint32_t openHandle = 0;
  };
  struct Handle {
    Backend backend;
    Slot* slot;
    uint32_t generation;
    uint32_t readTimeoutMs = kDefaultReadTimeoutMs;
    uint32_t writeTimeoutMs = kDefaultWriteTimeoutMs;
  };

  Slot* FindSlot(Backend backend, std::string_view serial) const;  // lock held
  // The live handle, or null with the reason in `status` (lock held).
  Handle* Live(Backend backend, uint32_t handle, Status& status);
  void NotifyChange();

  vx::Clock& clock_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::map<uint32_t, Handle> handles_;
  uint32_t nextHandle_ = 0x100;
  std::vector<Listed> ftdiCapture_;
  uint32_t failFtdiListings_ = 0;
  std::function<void()> listener_;
};

}  // namespace vxsim
