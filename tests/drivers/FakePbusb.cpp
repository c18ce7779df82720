// A stand-in for the maker's driver library, behaving as usb/DriverApi.h describes its calls.
// Built twice: complete, and without VX_Purge (FAKE_NO_PURGE) like an outdated library.
// Devices are set up by the test; all open devices share one link.
#include <type_traits>

#include "FakeCommon.h"
#include "usb/DriverApi.h"

using namespace vx;

namespace fake {
// The definition behind the extern in FakeCommon.h. Its lock also guards the device list and the
// last close address below.
Link gLink;
}  // namespace fake

namespace {

using fake::gLink;

// Non-zero, because callers of Failure() take zero to mean that the call goes ahead.
constexpr uint32_t kBadHandle = 1, kNotFound = 2, kBadParameter = 3;
// A handle is this base plus the device's index, so index 3 opens as 1003 and a zero handle never
// matches a device.
constexpr uint32_t kHandleBase = 1000;

struct Device {
  uint16_t index;
  std::string serial;
  bool open = false;
};

// A vector is enough here: handles are numbers, so they survive the entries moving when another
// device is added.
std::vector<Device> devices;
const void* lastCloseAddress = nullptr;

// Call with the link locked. Closing a device makes its handle unknown again, and opening it later
// gives the same number back.
Device* FromHandle(uint32_t handle) {
  for (auto& d : devices)
    if (d.open && handle == kHandleBase + d.index) return &d;
  return nullptr;
}

}  // namespace

// ---- control ----------------------------------------------------------------------------

FAKE_EXPORT void fake_reset() {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Reset();
  devices.clear();
  lastCloseAddress = nullptr;
}

// A device of the driver's list with its index and serial-number text.
FAKE_EXPORT void fake_add_vx_device(uint16_t index, const char* serial) {
  std::lock_guard<std::mutex> g(gLink.lock);
  devices.push_back({index, serial});
}

// The address VX_CloseDevice was last given.
FAKE_EXPORT const void* fake_last_close_address() {
  std::lock_guard<std::mutex> g(gLink.lock);
  return lastCloseAddress;
}

// ---- driver entry points ----------------------------------------------------------------

FAKE_EXPORT uint32_t VX_GetListDevices(uint16_t selector, void* records, uint32_t* count) {
  std::lock_guard<std::mutex> g(gLink.lock);
  // Logged before the planned failure is looked up, so failed calls show in the log too. The count
  // is read even when records is null, so the caller must set it first.
  gLink.Log("VX_GetListDevices " + std::to_string(selector) + (records ? " records " : " null ") +
            std::to_string(*count));
  if (uint32_t st = gLink.Failure(__func__)) return st;
  if (selector != VX_ALL_DEVICES) return kBadParameter;
  // A null buffer asks only for the number of devices; a second call with a buffer then fetches
  // the records.
  if (!records) {
    *count = static_cast<uint32_t>(devices.size());
    return VX_OK;
  }
  // On entry the count is the room in records. With three devices and room for two, two are
  // written, the count becomes 2 and the call still succeeds.
  const auto n = static_cast<uint32_t>(std::min<size_t>(*count, devices.size()));
  auto* out = static_cast<uint8_t*>(records);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* r = out + size_t{i} * VX_RECORD_SIZE;
    std::memset(r, 0, VX_RECORD_SIZE);
    // The index is stored low byte first: 258 (0x0102) becomes the bytes 2 and 1.
    r[VX_RECORD_INDEX_OFFSET] = static_cast<uint8_t>(devices[i].index);
    r[VX_RECORD_INDEX_OFFSET + 1] = static_cast<uint8_t>(devices[i].index >> 8);
    // At most one byte less than the field is copied, so the zero left by memset ends even a
    // cut-off text.
    std::memcpy(r + VX_RECORD_SERIAL_OFFSET, devices[i].serial.data(),
                std::min(devices[i].serial.size(), VX_RECORD_SERIAL_SIZE - 1));
  }
  *count = n;
  return VX_OK;
}

FAKE_EXPORT uint32_t VX_OpenDevice(uint16_t index, const char* serialText, uint32_t* handle) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("VX_OpenDevice " + std::to_string(index) + " " + serialText);
  if (uint32_t st = gLink.Failure(__func__)) return st;
  for (auto& d : devices) {
    // Index and serial number must both match. A device that is already open is skipped, so
    // opening it twice returns kNotFound.
    if (d.index != index || d.serial != serialText || d.open) continue;
    d.open = true;
    *handle = kHandleBase + d.index;
    return VX_OK;
  }
  return kNotFound;
}

FAKE_EXPORT uint32_t VX_CloseDevice(uint32_t* handle) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("VX_CloseDevice " + std::to_string(*handle));
  // Recorded before the handle is checked, so a refused close leaves its address too.
  lastCloseAddress = handle;
  Device* d = FromHandle(*handle);
  if (!d) return kBadHandle;
  // The device is closed before a planned failure is returned, so after such a failure its handle
  // is no longer valid.
  d->open = false;
  return gLink.Failure(__func__);
}

FAKE_EXPORT uint32_t VX_ReadNotTimeOut(uint32_t handle, uint8_t* buffer, uint32_t room,
                                       uint32_t* received) {
  fake::SleepFn sleep;
  void* context;
  uint32_t waitMs = 0;
  {
    std::lock_guard<std::mutex> g(gLink.lock);
    gLink.Log("VX_ReadNotTimeOut " + std::to_string(room));
    *received = 0;
    if (!FromHandle(handle)) return kBadHandle;
    if (uint32_t st = gLink.Failure(__func__)) return st;
    // Only reads that get past the handle and failure checks count as polls. Bytes set to arrive
    // after 2 polls, counted from zero, are due at poll 3, the third such read.
    gLink.Poll();
    // One waiting byte is enough to return at once: a read with room for 64 and 3 bytes pending
    // gets 3 without waiting.
    if (gLink.received.empty())
      waitMs = gLink.readTimeoutMs;  // nothing pending: wait out the read time-out
    else
      *received = gLink.Take(buffer, std::min(room, VX_MAX_PIECE));
    // The hook is copied under the lock so that the wait can run unlocked and other threads can
    // use the link meanwhile.
    sleep = gLink.sleep;
    context = gLink.sleepContext;
  }
  // A read that times out still returns VX_OK; the caller knows it only by the received count of
  // 0.
  fake::Wait(sleep, context, waitMs);
  return VX_OK;
}

FAKE_EXPORT uint32_t VX_Write(uint32_t handle, const uint8_t* data, uint32_t count,
                              uint32_t* written) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("VX_Write " + std::to_string(count));
  *written = 0;
  if (!FromHandle(handle)) return kBadHandle;
  // A short write is not an error: with 10 bytes still accepted, writing 16 returns VX_OK and
  // reports 10.
  if (uint32_t st = gLink.Failure(__func__)) return st;
  *written = gLink.Accept(data, count);
  return VX_OK;
}

#ifndef FAKE_NO_PURGE
FAKE_EXPORT uint32_t VX_Purge(uint32_t handle, uint32_t mask) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("VX_Purge " + std::to_string(mask));
  if (!FromHandle(handle)) return kBadHandle;
  // Bit 0 drops the bytes waiting to be read, even if a planned failure is returned. Bytes still
  // on their way stay and arrive at their poll.
  if (mask & 1) gLink.received.clear();
  return gLink.Failure(__func__);
}
static_assert(std::is_same_v<decltype(&VX_Purge), VX_Purge_t>);
#endif

FAKE_EXPORT uint32_t VX_SetTimeouts(uint32_t handle, uint32_t readMs, uint32_t writeMs) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("VX_SetTimeouts " + std::to_string(readMs) + " " + std::to_string(writeMs));
  if (!FromHandle(handle)) return kBadHandle;
  // One value for all open devices, the last one set. The write time-out is only logged.
  gLink.readTimeoutMs = readMs;
  return gLink.Failure(__func__);
}

// The exports must keep the signatures the program resolves them with.
static_assert(std::is_same_v<decltype(&VX_GetListDevices), VX_GetListDevices_t>);
static_assert(std::is_same_v<decltype(&VX_OpenDevice), VX_OpenDevice_t>);
static_assert(std::is_same_v<decltype(&VX_CloseDevice), VX_CloseDevice_t>);
static_assert(std::is_same_v<decltype(&VX_ReadNotTimeOut), VX_ReadNotTimeOut_t>);
static_assert(std::is_same_v<decltype(&VX_Write), VX_Write_t>);
static_assert(std::is_same_v<decltype(&VX_SetTimeouts), VX_SetTimeouts_t>);
