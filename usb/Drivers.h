// The two USB driver back-ends: FTDI's D2XX library and the maker's own driver library, both
// loaded at run time. Every adapter record names the back-end that found it; the operations
// below pick the back-end per record. Nothing else in the program calls a driver entry point.
//
// Threads: load both back-ends once, from one thread, before any other thread uses the object.
// After that the object only reads its entry-point tables, so any thread may call the
// operations; one adapter record must not be used by two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "usb/AnswerWhole.h"
#include "usb/Capture.h"
#include "usb/DriverApi.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"

namespace vx {

// Receives the error lines of enumeration (level 1 = error).
using LogFn = std::function<void(int level, const std::string& text)>;

inline constexpr const char* kDriverErrorText = "Ошибка в драйвере";

// Library file names, and the environment variables that replace them (e.g. a full path).
inline constexpr const char* kFtdiLibraryName = "libftd2xx.so";
inline constexpr const char* kVendorLibraryName = "libpbusb.so";
inline constexpr const char* kFtdiLibraryVariable = "VX_FTDI_LIBRARY";
inline constexpr const char* kVendorLibraryVariable = "VX_VENDOR_LIBRARY";

// USB serial-number text as an adapter serial: the whole text must be a decimal number (an
// optional sign, then digits) that fits 32 bits; anything else gives 0.
int32_t SerialFromText(std::string_view text);

class DriverBackends {
 public:
  // A null loader means the operating system's loader.
  explicit DriverBackends(Clock& clock, std::shared_ptr<LibraryLoader> loader = nullptr);
  // Loaded libraries stay loaded until the process ends.
  ~DriverBackends() = default;
  DriverBackends(const DriverBackends&) = delete;
  DriverBackends& operator=(const DriverBackends&) = delete;

  // Load the library and resolve all its entry points; the library handle, or null when the
  // library or any entry point is missing (the library is then unloaded again). Once loaded,
  // further calls return the same handle. FT_SetLatencyTimer is resolved too, if the FTDI library
  // has it; without it the library still loads.
  void* LoadFtdiDriver();
  void* LoadVendorDriver();
  bool FtdiLoaded() const { return ftdiLibrary_.load(std::memory_order_acquire) != nullptr; }
  bool VendorLoaded() const { return vendorLibrary_.load(std::memory_order_acquire) != nullptr; }

  // Append one new record per adapter of the back-end (the caller owns them). A failing
  // driver call logs kDriverErrorText once. Nothing happens while the back-end is not loaded.
  // True when the listing is complete: false when a driver call failed or a device's
  // description never filled in, so an adapter missing from it may still be there.
  bool ListFtdiAdapters(std::vector<TDevEntry*>& out, const LogFn& log);
  bool ListVendorAdapters(std::vector<TDevEntry*>& out, const LogFn& log);

  // True when the adapter is open (also when it already was). Discovery's brief opening stops
  // here; a session sets the latency timer next.
  bool OpenAdapter(TDevEntry& dev);

  // What setting a session's latency timer came to.
  enum class SessionLatency {
    Set,        // the chip's timer is kFtdiLatencyMs now; dev.FtLatencyMs says so
    NotFtdi,    // the maker's driver: it has no such timer
    Failed,     // the call failed (the adapter is likely gone): the chip keeps its timer
    NoFtdiCall  // the FTDI library lacks FT_SetLatencyTimer: the chip keeps its timer
  };
  // Sets the latency timer of an open FTDI adapter to kFtdiLatencyMs for a session, so that a
  // short answer leaves the chip after that time instead of its 16 ms. The chip keeps the timer
  // until it loses power, past the close too.
  SessionLatency SetSessionLatency(TDevEntry& dev);
  // True once, the first time it is asked: a missing FT_SetLatencyTimer is told once in the
  // program's run (one object serves the whole run), not at every session.
  bool FirstTellOfMissingLatencyCall() { return !missingLatencyTold_.exchange(true); }
  // Closes the adapter if open; the handle is 0 afterwards.
  void CloseAdapter(TDevEntry& dev);
  // Sends the block in pieces of at most 64 bytes; true when every byte was accepted.
  bool WriteAdapter(TDevEntry& dev, const uint8_t* data, uint32_t count);
  // Bytes placed in buf (at most maxCount); 0 on time-out or driver failure. The time-out is
  // the wait for the first bytes; the rest of the answer is then collected: from an FTDI chip
  // until `whole` says the bytes so far are whole answers, or else until the queue stays empty
  // for longer than FtdiAnswerGapMs; from the maker's driver until a piece shorter than 64
  // bytes.
  uint32_t ReadAdapter(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs, uint32_t maxCount,
                       AnswerWholeFn whole = nullptr);

  // Every call above, recorded while a capture runs (started and stopped at any time).
  CaptureWriter& Capture() { return capture_; }

  // An extra entry point of a loaded library (FTDI's first), or null.
  void* OptionalSymbol(const char* name);

  static constexpr uint32_t kWritePiece = 64;
  static constexpr uint32_t kOpenReadTimeoutMs = 500;
  static constexpr uint32_t kOpenWriteTimeoutMs = 200;
  static constexpr uint32_t kVendorReadTimeoutMs = 30;
  // How often a read asks the FTDI driver for its queue: once a USB frame, so an answer is
  // taken the millisecond it is there. The question costs the driver a look at its own buffer,
  // no USB traffic, and polls run only while a read waits for an answer.
  static constexpr uint32_t kFtdiPollMs = 1;
  // The latency timer a session sets, the shortest the D2XX call takes (1 ms would be the USB
  // frame itself). With nothing to send the chip then answers the host's polls with its two
  // status bytes every 2 ms instead of every 16: a few hundred small packets a second at worst,
  // nothing beside the bus's 12 Mbit/s, and only while a session is open.
  static constexpr uint32_t kFtdiLatencyMs = 2;
  // The chip's latency timer as it comes, assumed where the program did not set it.
  static constexpr uint32_t kFtdiDefaultLatencyMs = 16;
  // Quiet that ends an FTDI answer: the chip's latency timer (the adapter's FtLatencyMs, else 16
  // ms) and this margin, so that an answer's last, part-filled packet is still waited for: the
  // chip sends what it holds each time its timer runs out, the host fetches it in the next USB
  // frame (1 ms), and a frame more is spare.
  static constexpr uint32_t kFtdiAnswerGapMarginMs = 2;
  static uint32_t FtdiAnswerGapMs(const TDevEntry& dev) {
    return (dev.FtLatencyMs ? dev.FtLatencyMs : kFtdiDefaultLatencyMs) + kFtdiAnswerGapMarginMs;
  }
  static constexpr int kEnumerationAttempts = 50;
  static constexpr uint32_t kEnumerationRetryMs = 100;

 private:
  struct FtdiApi {
    FT_Close_t Close = nullptr;
    FT_ResetDevice_t ResetDevice = nullptr;
    FT_Read_t Read = nullptr;
    FT_Write_t Write = nullptr;
    FT_SetTimeouts_t SetTimeouts = nullptr;
    FT_GetStatus_t GetStatus = nullptr;
    FT_CreateDeviceInfoList_t CreateDeviceInfoList = nullptr;
    FT_GetDeviceInfoList_t GetDeviceInfoList = nullptr;
    FT_OpenEx_t OpenEx = nullptr;
    FT_SetLatencyTimer_t SetLatencyTimer = nullptr;  // optional: null when the library lacks it
  };
  struct VendorApi {
    VX_GetListDevices_t GetListDevices = nullptr;
    VX_OpenDevice_t OpenDevice = nullptr;
    VX_CloseDevice_t CloseDevice = nullptr;
    VX_ReadNotTimeOut_t ReadNotTimeOut = nullptr;
    VX_Write_t Write = nullptr;
    VX_Purge_t Purge = nullptr;  // required to load, never called
    VX_SetTimeouts_t SetTimeouts = nullptr;
  };
  // Opens the library and resolves every name in order into `entries`; the library handle, or
  // null (library closed again) when anything is missing.
  void* OpenAndResolve(const char* variable, const char* defaultName, const char* const* names,
                       size_t count, void** entries);
  // The calls themselves; the public ones record them while a capture runs.
  bool ListFtdi(std::vector<TDevEntry*>& out, const LogFn& log);
  bool ListVendor(std::vector<TDevEntry*>& out, const LogFn& log);
  void CaptureListing(CaptureDriver driver, const std::vector<TDevEntry*>& out, size_t from,
                      bool complete);
  bool Open(TDevEntry& dev);
  SessionLatency SetLatency(TDevEntry& dev);
  void Close(TDevEntry& dev);
  bool Write(TDevEntry& dev, const uint8_t* data, uint32_t count);
  uint32_t Read(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs, uint32_t maxCount,
                AnswerWholeFn whole);
  bool WritePiece(TDevEntry& dev, const uint8_t* data, uint32_t count);
  uint32_t ReadFtdi(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs, uint32_t maxCount,
                    AnswerWholeFn whole);
  uint32_t ReadVendor(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs, uint32_t maxCount);
  bool Elapsed(uint32_t start, uint32_t timeoutMs);

  Clock& clock_;
  std::shared_ptr<LibraryLoader> loader_;
  // The tables are written only while loading, before the library handle is published.
  FtdiApi ftdi_;
  VendorApi vendor_;
  std::atomic<void*> ftdiLibrary_{nullptr};
  std::atomic<void*> vendorLibrary_{nullptr};
  std::atomic<bool> missingLatencyTold_{false};
  CaptureWriter capture_{clock_};
};

}  // namespace vx
