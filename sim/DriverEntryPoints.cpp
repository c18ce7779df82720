#include "sim/DriverEntryPoints.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "sim/VirtualBus.h"

namespace vxsim {

using vx::DWORD;
using vx::FT_HANDLE;
using vx::FT_STATUS;
using Status = VirtualBus::Status;

// The entry points must have exactly the types the program resolves them as.
static_assert(std::is_same_v<decltype(&ftdi::Close), vx::FT_Close_t>);
static_assert(std::is_same_v<decltype(&ftdi::ResetDevice), vx::FT_ResetDevice_t>);
static_assert(std::is_same_v<decltype(&ftdi::Read), vx::FT_Read_t>);
static_assert(std::is_same_v<decltype(&ftdi::Write), vx::FT_Write_t>);
static_assert(std::is_same_v<decltype(&ftdi::SetTimeouts), vx::FT_SetTimeouts_t>);
static_assert(std::is_same_v<decltype(&ftdi::GetStatus), vx::FT_GetStatus_t>);
static_assert(std::is_same_v<decltype(&ftdi::CreateDeviceInfoList), vx::FT_CreateDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&ftdi::GetDeviceInfoList), vx::FT_GetDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&ftdi::OpenEx), vx::FT_OpenEx_t>);
static_assert(std::is_same_v<decltype(&ftdi::SetLatencyTimer), vx::FT_SetLatencyTimer_t>);
static_assert(std::is_same_v<decltype(&vendor::GetListDevices), vx::VX_GetListDevices_t>);
static_assert(std::is_same_v<decltype(&vendor::OpenDevice), vx::VX_OpenDevice_t>);
static_assert(std::is_same_v<decltype(&vendor::CloseDevice), vx::VX_CloseDevice_t>);
static_assert(std::is_same_v<decltype(&vendor::ReadNotTimeOut), vx::VX_ReadNotTimeOut_t>);
static_assert(std::is_same_v<decltype(&vendor::Write), vx::VX_Write_t>);
static_assert(std::is_same_v<decltype(&vendor::Purge), vx::VX_Purge_t>);
static_assert(std::is_same_v<decltype(&vendor::SetTimeouts), vx::VX_SetTimeouts_t>);

namespace {

FT_STATUS FtStatus(Status s) {
  switch (s) {
    case Status::Ok:
      return vx::FT_OK;
    case Status::BadHandle:
      return vx::FT_INVALID_HANDLE;
    case Status::Gone:
      return vx::FT_IO_ERROR;
    case Status::NotFound:
      return vx::FT_DEVICE_NOT_FOUND;
    case Status::Busy:
      return vx::FT_DEVICE_NOT_OPENED;
    case Status::BadParameter:
      return vx::FT_INVALID_PARAMETER;
  }
  return vx::FT_OTHER_ERROR;
}

uint32_t VxStatus(Status s) {
  switch (s) {
    case Status::Ok:
      return vx::VX_OK;
    case Status::BadHandle:
      return kVxBadHandle;
    case Status::Gone:
      return kVxDeviceGone;
    case Status::NotFound:
      return kVxNotFound;
    case Status::Busy:
      return kVxBusy;
    case Status::BadParameter:
      return kVxBadParameter;
  }
  return kVxBadParameter;
}

// D2XX handles are pointers; the bus numbers its handles.
FT_HANDLE ToFt(uint32_t handle) {
  return reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(handle));
}
uint32_t FromFt(FT_HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// Copies text into a fixed field, cut so that the terminating zero always fits.
void CopyField(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

constexpr uint32_t kFtdiType232R = 5;
constexpr uint32_t kFtdiId = 0x04036001;  // FTDI's vendor ID, product ID of its UART bridge
constexpr vx::UCHAR kFtdiMinLatencyMs = 2;  // the shortest latency timer the D2XX call takes

}  // namespace

// ---- FTDI D2XX ------------------------------------------------------------------------------

namespace ftdi {

FT_STATUS Close(FT_HANDLE handle) {
  VirtualBus* bus = VirtualBus::Current();
  return bus ? FtStatus(bus->Close(Backend::Ftdi, FromFt(handle))) : vx::FT_INVALID_HANDLE;
}

FT_STATUS ResetDevice(FT_HANDLE handle) {
  VirtualBus* bus = VirtualBus::Current();
  return bus ? FtStatus(bus->Purge(Backend::Ftdi, FromFt(handle), true, true))
             : vx::FT_INVALID_HANDLE;
}

FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* read) {
  if (!read) return vx::FT_INVALID_PARAMETER;
  *read = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return vx::FT_INVALID_HANDLE;
  uint32_t got = 0;
  const Status s = bus->Read(Backend::Ftdi, FromFt(handle), static_cast<uint8_t*>(buffer), toRead,
                             VirtualBus::ReadMode::FullCount, got);
  *read = got;
  return FtStatus(s);
}

FT_STATUS Write(FT_HANDLE handle, void* buffer, DWORD toWrite, DWORD* written) {
  if (!written) return vx::FT_INVALID_PARAMETER;
  *written = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return vx::FT_INVALID_HANDLE;
  uint32_t done = 0;
  const Status s =
      bus->Write(Backend::Ftdi, FromFt(handle), static_cast<const uint8_t*>(buffer), toWrite, done);
  *written = done;
  return FtStatus(s);
}

FT_STATUS SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  VirtualBus* bus = VirtualBus::Current();
  return bus ? FtStatus(bus->SetTimeouts(Backend::Ftdi, FromFt(handle), readMs, writeMs))
             : vx::FT_INVALID_HANDLE;
}

FT_STATUS GetStatus(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue, DWORD* events) {
  if (!rxQueue || !txQueue || !events) return vx::FT_INVALID_PARAMETER;
  *rxQueue = *txQueue = *events = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return vx::FT_INVALID_HANDLE;
  uint32_t count = 0;
  const Status s = bus->Readable(Backend::Ftdi, FromFt(handle), count);
  *rxQueue = count;
  return FtStatus(s);
}

FT_STATUS CreateDeviceInfoList(DWORD* count) {
  if (!count) return vx::FT_INVALID_PARAMETER;
  *count = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return vx::FT_OK;
  const std::optional<size_t> listed = bus->CaptureFtdiList();
  if (!listed) return vx::FT_IO_ERROR;
  *count = static_cast<DWORD>(*listed);
  return vx::FT_OK;
}

FT_STATUS GetDeviceInfoList(vx::FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
  if (!nodes || !count) return vx::FT_INVALID_PARAMETER;
  VirtualBus* bus = VirtualBus::Current();
  const auto list = bus ? bus->CapturedFtdiList() : std::vector<VirtualBus::Listed>{};
  const DWORD filled = std::min<DWORD>(*count, static_cast<DWORD>(list.size()));
  for (DWORD i = 0; i < filled; ++i) {
    const auto& d = list[i];
    vx::FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
    n.Flags = d.handle || d.heldElsewhere ? 1 : 0;
    n.Type = kFtdiType232R;
    n.ID = kFtdiId;
    n.LocId = d.location;
    // A device another program holds is listed as open, with nothing else filled in.
    CopyField(n.SerialNumber, sizeof n.SerialNumber, d.heldElsewhere ? std::string() : d.serial);
    CopyField(n.Description, sizeof n.Description, d.heldElsewhere ? std::string() : d.description);
    n.ftHandle = d.handle ? ToFt(d.handle) : nullptr;
  }
  *count = filled;
  return vx::FT_OK;
}

FT_STATUS OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
  if (!handle) return vx::FT_INVALID_PARAMETER;
  *handle = nullptr;
  if (!arg || flags != vx::FT_OPEN_BY_SERIAL_NUMBER) return vx::FT_INVALID_PARAMETER;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return vx::FT_DEVICE_NOT_FOUND;
  uint32_t opened = 0;
  const Status s = bus->Open(Backend::Ftdi, static_cast<const char*>(arg), std::nullopt, opened);
  if (s == Status::Ok) *handle = ToFt(opened);
  return FtStatus(s);
}

FT_STATUS SetLatencyTimer(FT_HANDLE handle, vx::UCHAR latencyMs) {
  if (latencyMs < kFtdiMinLatencyMs) return vx::FT_INVALID_PARAMETER;
  VirtualBus* bus = VirtualBus::Current();
  return bus ? FtStatus(bus->SetLatencyTimer(Backend::Ftdi, FromFt(handle), latencyMs))
             : vx::FT_INVALID_HANDLE;
}

}  // namespace ftdi

// ---- the maker's driver ----------------------------------------------------------------------

namespace vendor {

uint32_t GetListDevices(uint16_t selector, void* records, uint32_t* count) {
  if (!count || selector != vx::VX_ALL_DEVICES) return kVxBadParameter;
  VirtualBus* bus = VirtualBus::Current();
  const auto list = bus ? bus->List(Backend::Vendor) : std::vector<VirtualBus::Listed>{};
  if (!records) {
    *count = static_cast<uint32_t>(list.size());
    return vx::VX_OK;
  }
  const uint32_t filled = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
  auto* out = static_cast<uint8_t*>(records);
  for (uint32_t i = 0; i < filled; ++i) {
    uint8_t* r = out + size_t{i} * vx::VX_RECORD_SIZE;
    std::memset(r, 0, vx::VX_RECORD_SIZE);
    r[vx::VX_RECORD_INDEX_OFFSET] = static_cast<uint8_t>(list[i].index & 0xFF);
    r[vx::VX_RECORD_INDEX_OFFSET + 1] = static_cast<uint8_t>(list[i].index >> 8);
    CopyField(reinterpret_cast<char*>(r + vx::VX_RECORD_SERIAL_OFFSET), vx::VX_RECORD_SERIAL_SIZE,
              list[i].serial);
  }
  *count = filled;
  return vx::VX_OK;
}

uint32_t OpenDevice(uint16_t index, const char* serialText, uint32_t* handle) {
  if (!handle) return kVxBadParameter;
  *handle = 0;
  if (!serialText) return kVxBadParameter;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxNotFound;
  return VxStatus(bus->Open(Backend::Vendor, serialText, index, *handle));
}

uint32_t CloseDevice(uint32_t* handle) {
  if (!handle) return kVxBadParameter;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxBadHandle;
  const Status s = bus->Close(Backend::Vendor, *handle);
  if (s != Status::BadHandle) *handle = 0;
  return VxStatus(s);
}

uint32_t ReadNotTimeOut(uint32_t handle, uint8_t* buffer, uint32_t room, uint32_t* received) {
  if (!received) return kVxBadParameter;
  *received = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxBadHandle;
  uint32_t got = 0;
  const Status s = bus->Read(Backend::Vendor, handle, buffer, std::min(room, vx::VX_MAX_PIECE),
                             VirtualBus::ReadMode::FirstBytes, got);
  *received = got;
  return VxStatus(s);
}

uint32_t Write(uint32_t handle, const uint8_t* data, uint32_t count, uint32_t* written) {
  if (!written) return kVxBadParameter;
  *written = 0;
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxBadHandle;
  return VxStatus(bus->Write(Backend::Vendor, handle, data, count, *written));
}

uint32_t Purge(uint32_t handle, uint32_t mask) {
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxBadHandle;
  return VxStatus(bus->Purge(Backend::Vendor, handle, mask & 1, mask & 2));
}

uint32_t SetTimeouts(uint32_t handle, uint32_t readMs, uint32_t writeMs) {
  VirtualBus* bus = VirtualBus::Current();
  if (!bus) return kVxBadHandle;
  return VxStatus(bus->SetTimeouts(Backend::Vendor, handle, readMs, writeMs));
}

}  // namespace vendor

}  // namespace vxsim
