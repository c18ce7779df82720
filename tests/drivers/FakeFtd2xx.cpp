// A stand-in for FTDI's D2XX library with the calls the program makes, behaving as FTDI's
// programmer's guide describes them. Devices are set up by the test; all open devices share
// one link (receive queue and written bytes).
#include <list>
#include <type_traits>

#include "FakeCommon.h"
#include "usb/DriverApi.h"

using namespace vx;

namespace fake {
Link gLink;
}  // namespace fake

namespace {

using fake::gLink;

struct Device {
  std::string serial;
  std::string description;
  uint32_t emptyFor;  // FT_GetDeviceInfoList calls that still see an empty description
  bool open = false;
  bool heldElsewhere = false;  // open in another program
};

std::list<Device> devices;  // a list: handles point at the entries

Device* FromHandle(FT_HANDLE handle) {
  for (auto& d : devices)
    if (&d == handle && d.open) return &d;
  return nullptr;
}

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// ---- control ----------------------------------------------------------------------------

FAKE_EXPORT void fake_reset() {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Reset();
  devices.clear();
}

// A device of the driver's list; its description reads empty for the first `emptyFor`
// FT_GetDeviceInfoList calls (a device still arriving).
FAKE_EXPORT void fake_add_ftdi_device(const char* serial, const char* description,
                                      uint32_t emptyFor) {
  std::lock_guard<std::mutex> g(gLink.lock);
  devices.push_back({serial, description, emptyFor});
}

// A device another program has open: listed as open with empty texts, never opened here.
FAKE_EXPORT void fake_add_held_ftdi_device(const char* serial, const char* description) {
  std::lock_guard<std::mutex> g(gLink.lock);
  devices.push_back({serial, description, 0, false, true});
}

// ---- D2XX entry points ------------------------------------------------------------------

FAKE_EXPORT FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_CreateDeviceInfoList");
  if (uint32_t st = gLink.Failure(__func__)) return st;
  *count = static_cast<DWORD>(devices.size());
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_GetDeviceInfoList " + std::to_string(*count));
  if (uint32_t st = gLink.Failure(__func__)) return st;
  DWORD n = 0;
  for (auto& d : devices) {
    if (n == *count) break;
    FT_DEVICE_LIST_INFO_NODE& node = nodes[n++];
    node = FT_DEVICE_LIST_INFO_NODE{};
    node.Flags = d.open || d.heldElsewhere ? 1 : 0;
    node.Type = 5;  // FT232R
    node.ID = 0x04036001;
    node.LocId = n;
    CopyText(node.SerialNumber, sizeof node.SerialNumber, d.heldElsewhere ? "" : d.serial);
    CopyText(node.Description, sizeof node.Description,
             d.emptyFor || d.heldElsewhere ? "" : d.description);
    if (d.emptyFor) --d.emptyFor;
    node.ftHandle = d.open ? &d : nullptr;
  }
  *count = n;
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
  std::lock_guard<std::mutex> g(gLink.lock);
  const std::string serial = static_cast<const char*>(arg);
  gLink.Log("FT_OpenEx " + serial + " " + std::to_string(flags));
  if (uint32_t st = gLink.Failure(__func__)) return st;
  if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
  for (auto& d : devices) {
    if (d.serial != serial || d.open) continue;
    if (d.heldElsewhere) return FT_DEVICE_NOT_OPENED;
    d.open = true;
    *handle = &d;
    return FT_OK;
  }
  return FT_DEVICE_NOT_FOUND;
}

FAKE_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_SetTimeouts " + std::to_string(readMs) + " " + std::to_string(writeMs));
  if (!FromHandle(handle)) return FT_INVALID_HANDLE;
  gLink.readTimeoutMs = readMs;
  return gLink.Failure(__func__);
}

FAKE_EXPORT FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue,
                                   DWORD* events) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_GetStatus");
  if (!FromHandle(handle)) return FT_INVALID_HANDLE;
  if (uint32_t st = gLink.Failure(__func__)) return st;
  gLink.Poll();
  *rxQueue = static_cast<DWORD>(gLink.received.size());
  *txQueue = 0;
  *events = 0;
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* read) {
  fake::SleepFn sleep;
  void* context;
  uint32_t waitMs;
  {
    std::lock_guard<std::mutex> g(gLink.lock);
    gLink.Log("FT_Read " + std::to_string(toRead));
    if (!FromHandle(handle)) return FT_INVALID_HANDLE;
    if (uint32_t st = gLink.Failure(__func__)) return st;
    *read = gLink.Take(static_cast<uint8_t*>(buffer), toRead);
    // Fewer bytes than asked for: D2XX waits out its read time-out first.
    waitMs = *read < toRead ? gLink.readTimeoutMs : 0;
    sleep = gLink.sleep;
    context = gLink.sleepContext;
  }
  fake::Wait(sleep, context, waitMs);
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD toWrite, DWORD* written) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_Write " + std::to_string(toWrite));
  if (!FromHandle(handle)) return FT_INVALID_HANDLE;
  if (uint32_t st = gLink.Failure(__func__)) return st;
  *written = gLink.Accept(static_cast<const uint8_t*>(buffer), toWrite);
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_ResetDevice");
  if (!FromHandle(handle)) return FT_INVALID_HANDLE;
  return gLink.Failure(__func__);
}

FAKE_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
  std::lock_guard<std::mutex> g(gLink.lock);
  gLink.Log("FT_Close");
  Device* d = FromHandle(handle);
  if (!d) return FT_INVALID_HANDLE;
  d->open = false;
  return gLink.Failure(__func__);
}

// The exports must keep the signatures the program resolves them with.
static_assert(std::is_same_v<decltype(&FT_Close), FT_Close_t>);
static_assert(std::is_same_v<decltype(&FT_ResetDevice), FT_ResetDevice_t>);
static_assert(std::is_same_v<decltype(&FT_Read), FT_Read_t>);
static_assert(std::is_same_v<decltype(&FT_Write), FT_Write_t>);
static_assert(std::is_same_v<decltype(&FT_SetTimeouts), FT_SetTimeouts_t>);
static_assert(std::is_same_v<decltype(&FT_GetStatus), FT_GetStatus_t>);
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), FT_CreateDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoList), FT_GetDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_OpenEx), FT_OpenEx_t>);
