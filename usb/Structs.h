// The record of one USB adapter and the version strings it reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TReadThread;

// A version string such as "VXDN-4.04": a name, major and minor numbers and an optional suffix.
class TFirmwareVersion {
 public:
  std::string Name;     // text before the first '-'; "unk" for an adapter that said "Unknown"
  std::string Suffix;   // what follows the digits and dots, trimmed; usually empty
  uint16_t Number = 0;  // major * 100 + minor, kept to 16 bits; 0 = no version

  void Reset();
  // Reads the text up to its first zero byte (never past the end of the view). Overwrites only
  // what it gets to read; true when a version number was read.
  bool Parse(std::string_view text);
  bool Parse(const char* text) { return Parse(std::string_view(text ? text : "")); }
  // "Empty" for "unk", "?????" without a number, otherwise e.g. "VXDN-4.4" (no leading zero).
  std::string Text() const;
};

// Back-end that serves an adapter.
enum : int32_t { kFtdiDriver = 0, kVendorDriver = 1 };
// Driver index of adapters that do not come from the maker's driver.
inline constexpr uint16_t kNoDriverIndex = 0xFFFF;

// One adapter found by discovery. Freeing a record does not close the adapter.
class TDevEntry {
 public:
  TDevEntry(int32_t serial, uint16_t driverIndex, int32_t vendorDriver)
      : Serial(serial), DriverIndex(driverIndex), VendorDriver(vendorDriver) {}

  int32_t Serial;        // USB serial number as an integer; identifies the adapter across passes
  uint16_t DriverIndex;  // device index of the maker's driver; kNoDriverIndex for FTDI
  uint8_t Gone = 0;      // 1 once a discovery pass no longer finds the adapter
  TFirmwareVersion UsbVersion;    // the adapter's own firmware
  TFirmwareVersion BleVersion;    // the firmware of its Bluetooth module
  int32_t VendorDriver;           // kFtdiDriver or kVendorDriver
  TReadThread* Reader = nullptr;  // the I/O worker serving the adapter, if any
  void* FtHandle = nullptr;       // D2XX handle, null while closed
  uint32_t VxHandle = 0;          // maker's driver handle, 0 while closed
  // The FTDI latency timer the program set on the chip for a session (the chip keeps it past
  // the close, until it loses power); 0 while not set: the chip's own timer, 16 ms as it comes.
  uint32_t FtLatencyMs = 0;
};
