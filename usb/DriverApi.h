// Entry points of the two USB driver libraries, as the program resolves them at run time.
//
// FTDI D2XX (libftd2xx.so): only the calls the program makes, declared from FTDI's published
// programmer's guide with the types of the Linux library (DWORD and ULONG are 32 bits wide,
// FT_HANDLE is a pointer). Every call returns FT_OK (0) on success.
//
// The maker's driver (libpbusb.so): its C interface, fixed here. Every call returns 0 on success
// and a non-zero error code otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

extern "C" {

// ---- FTDI D2XX ----------------------------------------------------------------------------

using DWORD = uint32_t;
using UCHAR = unsigned char;
using FT_STATUS = uint32_t;
using FT_HANDLE = void*;

enum : FT_STATUS {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INVALID_PARAMETER = 6,
  FT_OTHER_ERROR = 18,
};

// FT_OpenEx: the argument is the device's serial-number text.
inline constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
// Bit of a device-information node's Flags: the device is open. Opened by another program, it
// comes with empty serial-number and description texts.
inline constexpr DWORD FT_FLAGS_OPENED = 1;

// One entry of the list FT_GetDeviceInfoList fills. The texts are zero-terminated when they
// fit; read them bounded by their array size.
struct FT_DEVICE_LIST_INFO_NODE {
  uint32_t Flags;  // bit 0: opened, bit 1: high speed
  uint32_t Type;
  uint32_t ID;  // vendor ID << 16 | product ID
  DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;
};

// FT_Close(handle)
typedef FT_STATUS (*FT_Close_t)(FT_HANDLE handle);
// FT_ResetDevice(handle)
typedef FT_STATUS (*FT_ResetDevice_t)(FT_HANDLE handle);
// Waits until `toRead` bytes arrived or the read time-out passed; *read = bytes delivered.
typedef FT_STATUS (*FT_Read_t)(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* read);
// *written = bytes accepted.
typedef FT_STATUS (*FT_Write_t)(FT_HANDLE handle, void* buffer, DWORD toWrite, DWORD* written);
// Read and write time-outs in milliseconds.
typedef FT_STATUS (*FT_SetTimeouts_t)(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs);
// Bytes in the receive queue, bytes in the transmit queue, pending events.
typedef FT_STATUS (*FT_GetStatus_t)(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue,
                                    DWORD* events);
// Builds the driver's device list; *count = number of devices.
typedef FT_STATUS (*FT_CreateDeviceInfoList_t)(DWORD* count);
// Copies the list built by FT_CreateDeviceInfoList into `nodes` (room for *count entries).
typedef FT_STATUS (*FT_GetDeviceInfoList_t)(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
// Opens the device named by `arg` (see FT_OPEN_BY_SERIAL_NUMBER); *handle on success.
typedef FT_STATUS (*FT_OpenEx_t)(void* arg, DWORD flags, FT_HANDLE* handle);
// The chip's latency timer, in milliseconds (2 to 255; 16 as the chip comes): how long it holds a
// part-filled USB packet before it sends it to the host. Not every library version has it.
typedef FT_STATUS (*FT_SetLatencyTimer_t)(FT_HANDLE handle, UCHAR latencyMs);

// ---- the maker's driver -------------------------------------------------------------------

inline constexpr uint32_t VX_OK = 0;
// VX_GetListDevices selector: every device of the driver (no other selector is defined).
inline constexpr uint16_t VX_ALL_DEVICES = 0xFFFF;
// Largest piece VX_ReadNotTimeOut delivers; a full piece means more may be pending.
inline constexpr uint32_t VX_MAX_PIECE = 64;

// Device record of VX_GetListDevices, 25 bytes, no padding:
//   offset 0, 2 bytes: reserved (the driver writes 0)
//   offset 2, 16-bit little-endian: device index, to be given back to VX_OpenDevice
//   offset 4, 21 bytes: serial number, zero-terminated 8-bit text
inline constexpr size_t VX_RECORD_SIZE = 25;
inline constexpr size_t VX_RECORD_INDEX_OFFSET = 2;
inline constexpr size_t VX_RECORD_SERIAL_OFFSET = 4;
inline constexpr size_t VX_RECORD_SERIAL_SIZE = 21;

// With records null: *count := number of devices. Otherwise fills at most *count records and
// sets *count to the number filled.
typedef uint32_t (*VX_GetListDevices_t)(uint16_t selector, void* records, uint32_t* count);
// Opens the device with this index whose serial text matches; *handle (non-zero) on success.
typedef uint32_t (*VX_OpenDevice_t)(uint16_t index, const char* serialText, uint32_t* handle);
// Closes the device; takes the address of the caller's handle variable.
typedef uint32_t (*VX_CloseDevice_t)(uint32_t* handle);
// Delivers at most VX_MAX_PIECE bytes (and at most `room`) per call. When nothing is pending
// it waits up to the read time-out set by VX_SetTimeouts and then returns with 0 bytes.
typedef uint32_t (*VX_ReadNotTimeOut_t)(uint32_t handle, uint8_t* buffer, uint32_t room,
                                        uint32_t* received);
// *written = bytes accepted.
typedef uint32_t (*VX_Write_t)(uint32_t handle, const uint8_t* data, uint32_t count,
                               uint32_t* written);
// Drops pending data; mask bit 0 = receive side, bit 1 = transmit side.
typedef uint32_t (*VX_Purge_t)(uint32_t handle, uint32_t mask);
// Read and write time-outs in milliseconds; they stay until set again.
typedef uint32_t (*VX_SetTimeouts_t)(uint32_t handle, uint32_t readMs, uint32_t writeMs);

}  // extern "C"

}  // namespace vx
