// The entry points of both driver APIs (usb/DriverApi.h), implemented on the current virtual
// bus. The shared libraries export them under their C names; in-process they are installed
// into a TableLibraryLoader with VirtualBus::InstallInto.
//
// The maker's driver reports its own error codes below. The FTDI calls report D2XX statuses:
// an unknown handle FT_INVALID_HANDLE, an unplugged adapter FT_IO_ERROR, an adapter that is
// not plugged in FT_DEVICE_NOT_FOUND, an adapter that is open already FT_DEVICE_NOT_OPENED.
#pragma once

#include <cstdint>

#include "usb/DriverApi.h"

namespace vxsim {

// Status codes of the maker's driver.
inline constexpr uint32_t kVxBadHandle = 1;
inline constexpr uint32_t kVxNotFound = 2;
inline constexpr uint32_t kVxBadParameter = 3;
inline constexpr uint32_t kVxDeviceGone = 4;
inline constexpr uint32_t kVxBusy = 5;

namespace ftdi {
vx::FT_STATUS Close(vx::FT_HANDLE handle);
// Drops the incomplete message and the unread answers; the adapter's firmware keeps running.
vx::FT_STATUS ResetDevice(vx::FT_HANDLE handle);
// Waits for the full count up to the handle's read time-out (0: no wait), like D2XX.
vx::FT_STATUS Read(vx::FT_HANDLE handle, void* buffer, vx::DWORD toRead, vx::DWORD* read);
vx::FT_STATUS Write(vx::FT_HANDLE handle, void* buffer, vx::DWORD toWrite, vx::DWORD* written);
vx::FT_STATUS SetTimeouts(vx::FT_HANDLE handle, uint32_t readMs, uint32_t writeMs);
// Receive queue = answer bytes readable now; nothing is ever left to transmit; no events.
vx::FT_STATUS GetStatus(vx::FT_HANDLE handle, vx::DWORD* rxQueue, vx::DWORD* txQueue,
                        vx::DWORD* events);
// FT_IO_ERROR (count 0) while the bus makes listings fail (VirtualBus::FailFtdiListings).
vx::FT_STATUS CreateDeviceInfoList(vx::DWORD* count);
// A device open in another program: flag bit 0 set, serial number and description empty.
vx::FT_STATUS GetDeviceInfoList(vx::FT_DEVICE_LIST_INFO_NODE* nodes, vx::DWORD* count);
// Only FT_OPEN_BY_SERIAL_NUMBER is understood.
vx::FT_STATUS OpenEx(void* arg, vx::DWORD flags, vx::FT_HANDLE* handle);
// 2 to 255 ms (FT_INVALID_PARAMETER otherwise). The chip keeps the timer after FT_Close and
// FT_ResetDevice; only losing power (unplug) gives it back its own.
vx::FT_STATUS SetLatencyTimer(vx::FT_HANDLE handle, vx::UCHAR latencyMs);
}  // namespace ftdi

namespace vendor {
// Only the selector VX_ALL_DEVICES is understood.
uint32_t GetListDevices(uint16_t selector, void* records, uint32_t* count);
uint32_t OpenDevice(uint16_t index, const char* serialText, uint32_t* handle);
// Sets the caller's handle variable to 0.
uint32_t CloseDevice(uint32_t* handle);
// At most VX_MAX_PIECE bytes; with nothing readable it waits until an answer is due, at most
// the read time-out of VX_SetTimeouts, and then returns what there is (maybe nothing). On an
// unplugged adapter it fails after the read time-out, as a request to a vanished device does.
uint32_t ReadNotTimeOut(uint32_t handle, uint8_t* buffer, uint32_t room, uint32_t* received);
uint32_t Write(uint32_t handle, const uint8_t* data, uint32_t count, uint32_t* written);
// Mask bit 0: the unread answers; bit 1: the incomplete message.
uint32_t Purge(uint32_t handle, uint32_t mask);
uint32_t SetTimeouts(uint32_t handle, uint32_t readMs, uint32_t writeMs);
}  // namespace vendor

}  // namespace vxsim
