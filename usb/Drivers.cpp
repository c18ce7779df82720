#include "usb/Drivers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Text.h"

namespace vx {

namespace {

// Resolution order of the entry points; a library counts only when it has all of them.
constexpr const char* kFtdiEntryNames[] = {"FT_Close",
                                           "FT_ResetDevice",
                                           "FT_Read",
                                           "FT_Write",
                                           "FT_SetTimeouts",
                                           "FT_GetStatus",
                                           "FT_CreateDeviceInfoList",
                                           "FT_GetDeviceInfoList",
                                           "FT_OpenEx"};
constexpr const char* kVendorEntryNames[] = {"VX_GetListDevices", "VX_OpenDevice", "VX_CloseDevice",
                                             "VX_ReadNotTimeOut", "VX_Write",      "VX_Purge",
                                             "VX_SetTimeouts"};
constexpr size_t kFtdiEntries = std::size(kFtdiEntryNames);
constexpr size_t kVendorEntries = std::size(kVendorEntryNames);

// Text of a fixed-size field that may lack its terminating zero.
std::string_view FieldText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

template <class Fn>
Fn As(void* entry) {
  return reinterpret_cast<Fn>(entry);
}

}  // namespace

int32_t SerialFromText(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

DriverBackends::DriverBackends(Clock& clock, std::shared_ptr<LibraryLoader> loader)
    : clock_(clock), loader_(loader ? std::move(loader) : SystemLibraryLoader()) {}

void* DriverBackends::OpenAndResolve(const char* variable, const char* defaultName,
                                     const char* const* names, size_t count, void** entries) {
  const char* over = std::getenv(variable);
  void* library = loader_->Open(over && *over ? over : defaultName);
  if (!library) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    entries[i] = loader_->Symbol(library, names[i]);
    if (!entries[i]) {
      loader_->Close(library);
      return nullptr;
    }
  }
  return library;
}

void* DriverBackends::LoadFtdiDriver() {
  if (void* loaded = ftdiLibrary_.load(std::memory_order_acquire)) return loaded;
  void* e[kFtdiEntries];
  void* library =
      OpenAndResolve(kFtdiLibraryVariable, kFtdiLibraryName, kFtdiEntryNames, kFtdiEntries, e);
  if (!library) return nullptr;
  ftdi_.Close = As<FT_Close_t>(e[0]);
  ftdi_.ResetDevice = As<FT_ResetDevice_t>(e[1]);
  ftdi_.Read = As<FT_Read_t>(e[2]);
  ftdi_.Write = As<FT_Write_t>(e[3]);
  ftdi_.SetTimeouts = As<FT_SetTimeouts_t>(e[4]);
  ftdi_.GetStatus = As<FT_GetStatus_t>(e[5]);
  ftdi_.CreateDeviceInfoList = As<FT_CreateDeviceInfoList_t>(e[6]);
  ftdi_.GetDeviceInfoList = As<FT_GetDeviceInfoList_t>(e[7]);
  ftdi_.OpenEx = As<FT_OpenEx_t>(e[8]);
  // Optional: an older library without it leaves the chip's timer as it is.
  ftdi_.SetLatencyTimer = As<FT_SetLatencyTimer_t>(loader_->Symbol(library, "FT_SetLatencyTimer"));
  ftdiLibrary_.store(library, std::memory_order_release);
  return library;
}

void* DriverBackends::LoadVendorDriver() {
  if (void* loaded = vendorLibrary_.load(std::memory_order_acquire)) return loaded;
  void* e[kVendorEntries];
  void* library = OpenAndResolve(kVendorLibraryVariable, kVendorLibraryName, kVendorEntryNames,
                                 kVendorEntries, e);
  if (!library) return nullptr;
  vendor_.GetListDevices = As<VX_GetListDevices_t>(e[0]);
  vendor_.OpenDevice = As<VX_OpenDevice_t>(e[1]);
  vendor_.CloseDevice = As<VX_CloseDevice_t>(e[2]);
  vendor_.ReadNotTimeOut = As<VX_ReadNotTimeOut_t>(e[3]);
  vendor_.Write = As<VX_Write_t>(e[4]);
  vendor_.Purge = As<VX_Purge_t>(e[5]);
  vendor_.SetTimeouts = As<VX_SetTimeouts_t>(e[6]);
  vendorLibrary_.store(library, std::memory_order_release);
  return library;
}

// ---- enumeration ----------------------------------------------------------------------------

bool DriverBackends::ListFtdi(std::vector<TDevEntry*>& out, const LogFn& log) {
  if (!FtdiLoaded()) return true;
  auto fail = [&log] {
    if (log) log(1, kDriverErrorText);
    return false;
  };
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
  bool ready = false;
  for (int attempt = 0; attempt < kEnumerationAttempts && !ready; ++attempt) {
    if (attempt > 0) clock_.Sleep(kEnumerationRetryMs);
    DWORD count = 0;
    if (ftdi_.CreateDeviceInfoList(&count) != FT_OK) return fail();
    if (count == 0) return true;
    nodes.assign(count, FT_DEVICE_LIST_INFO_NODE{});
    if (ftdi_.GetDeviceInfoList(nodes.data(), &count) != FT_OK) return fail();
    nodes.resize(std::min<size_t>(nodes.size(), count));
    // A device whose description is still empty has not finished arriving, unless another
    // program has it open: the driver then leaves it empty for as long as that lasts.
    ready = std::none_of(nodes.begin(), nodes.end(), [](const FT_DEVICE_LIST_INFO_NODE& n) {
      return n.Description[0] == '\0' && !(n.Flags & FT_FLAGS_OPENED);
    });
  }
  if (!ready) return false;
  for (const auto& node : nodes) {
    if (FieldText(node.Description, sizeof node.Description) != "Polarbeam") continue;
    const int32_t serial = SerialFromText(FieldText(node.SerialNumber, sizeof node.SerialNumber));
    out.push_back(new TDevEntry(serial, kNoDriverIndex, kFtdiDriver));
  }
  return true;
}

bool DriverBackends::ListVendor(std::vector<TDevEntry*>& out, const LogFn& log) {
  if (!VendorLoaded()) return true;
  auto fail = [&log] {
    if (log) log(1, kDriverErrorText);
    return false;
  };
  uint32_t count = 5;
  if (vendor_.GetListDevices(VX_ALL_DEVICES, nullptr, &count) != VX_OK) return fail();
  if (count == 0) return true;
  std::vector<uint8_t> records(size_t{count} * VX_RECORD_SIZE);
  const uint32_t room = count;
  if (vendor_.GetListDevices(VX_ALL_DEVICES, records.data(), &count) != VX_OK) return fail();
  for (uint32_t i = 0; i < std::min(count, room); ++i) {
    const uint8_t* r = records.data() + size_t{i} * VX_RECORD_SIZE;
    const auto index =
        static_cast<uint16_t>(r[VX_RECORD_INDEX_OFFSET] | r[VX_RECORD_INDEX_OFFSET + 1] << 8);
    const auto* text = reinterpret_cast<const char*>(r + VX_RECORD_SERIAL_OFFSET);
    out.push_back(new TDevEntry(SerialFromText(FieldText(text, VX_RECORD_SERIAL_SIZE)), index,
                                kVendorDriver));
  }
  return true;
}

// ---- adapter operations ---------------------------------------------------------------------

bool DriverBackends::Open(TDevEntry& dev) {
  // The serial text is rebuilt from the number: an adapter is reopened under its decimal form.
  std::string serial = Format("%d", dev.Serial);
  if (dev.VendorDriver == kFtdiDriver) {
    if (!FtdiLoaded()) return false;
    if (dev.FtHandle) return true;
    FT_HANDLE handle = nullptr;
    if (ftdi_.OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK || !handle)
      return false;
    dev.FtHandle = handle;
    ftdi_.SetTimeouts(handle, kOpenReadTimeoutMs, kOpenWriteTimeoutMs);
    return true;
  }
  if (!VendorLoaded()) return false;
  if (dev.VxHandle) return true;
  uint32_t handle = 0;
  if (vendor_.OpenDevice(dev.DriverIndex, serial.c_str(), &handle) != VX_OK || !handle)
    return false;
  dev.VxHandle = handle;
  vendor_.SetTimeouts(handle, kOpenReadTimeoutMs, kOpenWriteTimeoutMs);
  return true;
}

DriverBackends::SessionLatency DriverBackends::SetLatency(TDevEntry& dev) {
  if (dev.VendorDriver != kFtdiDriver) return SessionLatency::NotFtdi;
  if (!FtdiLoaded() || !dev.FtHandle) return SessionLatency::Failed;
  if (!ftdi_.SetLatencyTimer) return SessionLatency::NoFtdiCall;
  if (ftdi_.SetLatencyTimer(dev.FtHandle, static_cast<UCHAR>(kFtdiLatencyMs)) != FT_OK)
    return SessionLatency::Failed;
  dev.FtLatencyMs = kFtdiLatencyMs;
  return SessionLatency::Set;
}

void DriverBackends::Close(TDevEntry& dev) {
  if (dev.VendorDriver == kFtdiDriver) {
    if (!FtdiLoaded()) return;
    if (dev.FtHandle) {
      ftdi_.ResetDevice(dev.FtHandle);
      ftdi_.Close(dev.FtHandle);
    }
    dev.FtHandle = nullptr;
    return;
  }
  if (!VendorLoaded()) return;
  if (dev.VxHandle) vendor_.CloseDevice(&dev.VxHandle);
  dev.VxHandle = 0;
}

bool DriverBackends::WritePiece(TDevEntry& dev, const uint8_t* data, uint32_t count) {
  if (dev.VendorDriver == kFtdiDriver) {
    if (!FtdiLoaded() || !dev.FtHandle) return false;
    DWORD written = 0;
    // D2XX takes a non-const buffer but only reads from it.
    if (ftdi_.Write(dev.FtHandle, const_cast<uint8_t*>(data), count, &written) != FT_OK)
      return false;
    return written >= count;
  }
  if (!VendorLoaded() || !dev.VxHandle) return false;
  uint32_t written = 0;
  if (vendor_.Write(dev.VxHandle, data, count, &written) != VX_OK) return false;
  return written >= count;
}

bool DriverBackends::Write(TDevEntry& dev, const uint8_t* data, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t piece = std::min(count - done, kWritePiece);
    if (!WritePiece(dev, data + done, piece)) return false;
    done += piece;
    if (done < count) clock_.Sleep(1);
  }
  return true;
}

bool DriverBackends::Elapsed(uint32_t start, uint32_t timeoutMs) {
  // Unsigned difference: correct across the wrap of the tick counter.
  return static_cast<uint32_t>(clock_.TickCount() - start) > timeoutMs;
}

uint32_t DriverBackends::Read(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs, uint32_t maxCount,
                              AnswerWholeFn whole) {
  return dev.VendorDriver == kFtdiDriver ? ReadFtdi(dev, buf, timeoutMs, maxCount, whole)
                                         : ReadVendor(dev, buf, timeoutMs, maxCount);
}

uint32_t DriverBackends::ReadFtdi(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs,
                                  uint32_t maxCount, AnswerWholeFn whole) {
  const uint32_t start = clock_.TickCount();
  if (!dev.FtHandle || !FtdiLoaded()) return 0;
  if (maxCount) std::memset(buf, 0, maxCount);
  // A status the driver cannot give (the device has gone: FT_IO_ERROR) ends the read with
  // nothing: no answer can come any more, and the worker hears of it without waiting out the
  // time-out; bytes collected before it are no whole answer.
  bool failed = false;
  auto queuedNow = [&] {
    DWORD queued = 0, pending = 0, events = 0;
    if (ftdi_.GetStatus(dev.FtHandle, &queued, &pending, &events) != FT_OK) {
      failed = true;
      return DWORD{0};
    }
    return queued;
  };
  // Appends min(queued, room) bytes; false when the driver fails.
  uint32_t total = 0;
  auto take = [&](DWORD queued) {
    const DWORD want = std::min<DWORD>(queued, maxCount - total);
    DWORD got = 0;
    if (ftdi_.Read(dev.FtHandle, buf + total, want, &got) != FT_OK) return false;
    total += std::min(got, want);
    return true;
  };

  // The time-out covers only the wait for the first bytes.
  for (;;) {
    if (Elapsed(start, timeoutMs)) return 0;
    if (const DWORD queued = queuedNow()) {
      if (!take(queued)) return 0;
      break;
    }
    if (failed) return 0;
    clock_.Sleep(kFtdiPollMs);
  }
  // The chip sends 62 bytes to a USB packet and holds a part-filled packet until its latency
  // timer runs out, so an answer longer than a packet arrives in pieces. Bytes that make whole
  // answers end the read at once; others are whole once the queue stayed empty for longer than
  // that timer.
  const auto answered = [&] { return whole && whole({buf, total}); };
  const uint32_t gapMs = FtdiAnswerGapMs(dev);
  uint32_t quietSince = clock_.TickCount();
  while (total < maxCount && !answered()) {
    if (const DWORD queued = queuedNow()) {
      if (!take(queued)) return 0;  // no half answer
      quietSince = clock_.TickCount();
      continue;
    }
    if (failed) return 0;  // no half answer either
    if (Elapsed(quietSince, gapMs)) break;
    clock_.Sleep(kFtdiPollMs);
  }
  return total;
}

uint32_t DriverBackends::ReadVendor(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs,
                                    uint32_t maxCount) {
  if (!VendorLoaded() || !dev.VxHandle) return 0;
  // A short driver time-out lets the loop notice the end of an answer quickly.
  vendor_.SetTimeouts(dev.VxHandle, kVendorReadTimeoutMs, kOpenWriteTimeoutMs);
  const uint32_t start = clock_.TickCount();
  uint32_t total = 0;
  while (!Elapsed(start, timeoutMs)) {
    const uint32_t room = maxCount - total;
    uint32_t received = 0;
    vendor_.ReadNotTimeOut(dev.VxHandle, buf + total, room, &received);
    received = std::min(received, room);
    total += received;
    // A full 64-byte piece means more follows; the first shorter piece ends the answer.
    if (total != 0 && received != VX_MAX_PIECE) break;
  }
  return total;
}

// ---- the capture: each call as the program made it --------------------------------------------

namespace {

CaptureDriver DriverOf(const TDevEntry& dev) {
  return dev.VendorDriver == kFtdiDriver ? CaptureDriver::Ftdi : CaptureDriver::Vendor;
}

// A listing's record: the numbers of the adapters it found ("2001,2002"; the maker's driver
// adds each device index: "1001@0").
std::string ListedText(const std::vector<TDevEntry*>& out, size_t from) {
  std::string text;
  for (size_t i = from; i < out.size(); ++i) {
    if (!text.empty()) text += ',';
    text += std::to_string(out[i]->Serial);
    if (out[i]->VendorDriver == kVendorDriver) text += '@' + std::to_string(out[i]->DriverIndex);
  }
  return text;
}

}  // namespace

bool DriverBackends::ListFtdiAdapters(std::vector<TDevEntry*>& out, const LogFn& log) {
  if (!capture_.Active() || !FtdiLoaded()) return ListFtdi(out, log);
  const size_t from = out.size();
  const bool complete = ListFtdi(out, log);
  CaptureListing(CaptureDriver::Ftdi, out, from, complete);
  return complete;
}

bool DriverBackends::ListVendorAdapters(std::vector<TDevEntry*>& out, const LogFn& log) {
  if (!capture_.Active() || !VendorLoaded()) return ListVendor(out, log);
  const size_t from = out.size();
  const bool complete = ListVendor(out, log);
  CaptureListing(CaptureDriver::Vendor, out, from, complete);
  return complete;
}

void DriverBackends::CaptureListing(CaptureDriver driver, const std::vector<TDevEntry*>& out,
                                    size_t from, bool complete) {
  // A listing's time is its end: what a replay needs is what it found, not how long it asked.
  const std::string text = ListedText(out, from);
  capture_.Record(capture_.Now(), driver, 0, CaptureCall::List,
                  complete ? CaptureResult::Ok : CaptureResult::Incomplete,
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool DriverBackends::OpenAdapter(TDevEntry& dev) {
  if (!capture_.Active()) return Open(dev);
  const uint32_t start = capture_.Now();
  const bool wasOpen = dev.FtHandle || dev.VxHandle;
  const bool open = Open(dev);
  if (!wasOpen)
    capture_.Record(start, DriverOf(dev), dev.Serial, CaptureCall::Open,
                    open ? CaptureResult::Ok : CaptureResult::Fail, nullptr, 0);
  return open;
}

DriverBackends::SessionLatency DriverBackends::SetSessionLatency(TDevEntry& dev) {
  if (!capture_.Active()) return SetLatency(dev);
  const uint32_t start = capture_.Now();
  const SessionLatency latency = SetLatency(dev);
  static constexpr CaptureResult kResults[] = {CaptureResult::Ok, CaptureResult::NotFtdi,
                                               CaptureResult::Fail, CaptureResult::NoCall};
  const auto ms = static_cast<uint8_t>(kFtdiLatencyMs);
  capture_.Record(start, DriverOf(dev), dev.Serial, CaptureCall::Latency,
                  kResults[static_cast<int>(latency)], &ms, 1);
  return latency;
}

void DriverBackends::CloseAdapter(TDevEntry& dev) {
  const bool open = dev.FtHandle || dev.VxHandle;
  if (!capture_.Active() || !open) return Close(dev);
  const uint32_t start = capture_.Now();
  Close(dev);
  capture_.Record(start, DriverOf(dev), dev.Serial, CaptureCall::Close, CaptureResult::Ok,
                  nullptr, 0);
}

bool DriverBackends::WriteAdapter(TDevEntry& dev, const uint8_t* data, uint32_t count) {
  if (!capture_.Active()) return Write(dev, data, count);
  const uint32_t start = capture_.Now();
  const bool ok = Write(dev, data, count);
  capture_.Record(start, DriverOf(dev), dev.Serial, CaptureCall::Write,
                  ok ? CaptureResult::Ok : CaptureResult::Fail, data, count);
  return ok;
}

uint32_t DriverBackends::ReadAdapter(TDevEntry& dev, uint8_t* buf, uint32_t timeoutMs,
                                     uint32_t maxCount, AnswerWholeFn whole) {
  if (!capture_.Active()) return Read(dev, buf, timeoutMs, maxCount, whole);
  const uint32_t start = capture_.Now();
  const uint32_t got = Read(dev, buf, timeoutMs, maxCount, whole);
  capture_.Record(start, DriverOf(dev), dev.Serial, CaptureCall::Read,
                  got ? CaptureResult::Ok : CaptureResult::Timeout, buf, got);
  return got;
}

void* DriverBackends::OptionalSymbol(const char* name) {
  for (void* library : {ftdiLibrary_.load(std::memory_order_acquire),
                        vendorLibrary_.load(std::memory_order_acquire)})
    if (library)
      if (void* entry = loader_->Symbol(library, name)) return entry;
  return nullptr;
}

}  // namespace vx
