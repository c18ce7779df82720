// Access from a test to the fake driver libraries of tests/drivers: the test opens the same
// library file the back-end loads, so both see one instance, and drives it through its
// fake_* control functions.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "usb/Drivers.h"

namespace vxtest {

class FakeDriver {
 public:
  explicit FakeDriver(const char* path) : path_(path) {
    // Never closed: the back-ends keep the library loaded for the whole run anyway.
    library_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  }
  const char* Path() const { return path_; }

  template <class Fn>
  Fn Control(const char* name) const {
    void* entry = library_ ? dlsym(library_, name) : nullptr;
    EXPECT_NE(entry, nullptr) << name << " in " << path_;
    return reinterpret_cast<Fn>(entry);
  }

  // Forget devices, queued bytes, failures and the call log; driver waits move `clock` on.
  void Reset(vx::VirtualClock& clock) const {
    Control<void (*)()>("fake_reset")();
    Control<void (*)(void (*)(void*, uint32_t), void*)>("fake_set_sleep")(
        [](void* c, uint32_t ms) { static_cast<vx::VirtualClock*>(c)->Sleep(ms); }, &clock);
  }
  std::vector<std::string> Calls() const {
    auto calls = Control<uint32_t (*)(char*, uint32_t)>("fake_calls");
    std::string text(calls(nullptr, 0) + 1, '\0');
    text.resize(calls(text.data(), static_cast<uint32_t>(text.size())));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearCalls() const { Control<void (*)()>("fake_clear_calls")(); }
  // The calls whose line starts with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : Calls())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  void Fail(const char* entry, uint32_t status, uint32_t afterCalls = 0) const {
    Control<void (*)(const char*, uint32_t, uint32_t)>("fake_fail")(entry, status, afterCalls);
  }
  void Arrive(const std::vector<uint8_t>& bytes, uint32_t afterPolls) const {
    Control<void (*)(const uint8_t*, uint32_t, uint32_t)>("fake_arrive")(
        bytes.data(), static_cast<uint32_t>(bytes.size()), afterPolls);
  }
  std::vector<uint8_t> Written() const {
    auto written = Control<uint32_t (*)(uint8_t*, uint32_t)>("fake_written");
    std::vector<uint8_t> bytes(written(nullptr, 0));
    written(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }
  void AcceptLimit(uint32_t bytes) const {
    Control<void (*)(uint32_t)>("fake_accept_limit")(bytes);
  }
  void AddFtdiDevice(const char* serial, const char* description, uint32_t emptyFor = 0) const {
    Control<void (*)(const char*, const char*, uint32_t)>("fake_add_ftdi_device")(
        serial, description, emptyFor);
  }
  void AddHeldFtdiDevice(const char* serial, const char* description) const {
    Control<void (*)(const char*, const char*)>("fake_add_held_ftdi_device")(serial, description);
  }
  void AddVendorDevice(uint16_t index, const char* serial) const {
    Control<void (*)(uint16_t, const char*)>("fake_add_vx_device")(index, serial);
  }
  const void* LastCloseAddress() const {
    return Control<const void* (*)()>("fake_last_close_address")();
  }

 private:
  const char* path_;
  void* library_ = nullptr;
};

inline const FakeDriver& FakeFtdi() {
  static const FakeDriver lib(VX_TEST_FTD2XX);
  return lib;
}
inline const FakeDriver& FakeVendor() {
  static const FakeDriver lib(VX_TEST_PBUSB);
  return lib;
}
inline const FakeDriver& FakeVendorWithoutPurge() {
  static const FakeDriver lib(VX_TEST_PBUSB_NOPURGE);
  return lib;
}

// Bytes 0, 1, 2, ... of the given length.
inline std::vector<uint8_t> Ramp(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Back-ends loaded from the fake libraries through the environment variables and dlopen, on a
// virtual clock; both fakes reset, with their waits moving the clock on.
class DriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(vx::kFtdiLibraryVariable, FakeFtdi().Path(), 1);
    setenv(vx::kVendorLibraryVariable, FakeVendor().Path(), 1);
    FakeFtdi().Reset(clock);
    FakeVendor().Reset(clock);
  }
  void TearDown() override {
    unsetenv(vx::kFtdiLibraryVariable);
    unsetenv(vx::kVendorLibraryVariable);
  }
  void LoadBoth() {
    ASSERT_NE(drivers.LoadFtdiDriver(), nullptr);
    ASSERT_NE(drivers.LoadVendorDriver(), nullptr);
  }
  // Milliseconds the virtual clock moved since the test began.
  uint64_t Elapsed() const { return clock.Now() - start; }
  vx::LogFn Collect() {
    return [this](int level, const std::string& text) {
      log.push_back(std::to_string(level) + " " + text);
    };
  }

  vx::VirtualClock clock;
  const uint64_t start = clock.Now();
  vx::DriverBackends drivers{clock};
  std::vector<std::string> log;
};

}  // namespace vxtest
