// The virtual bus behind the program's own driver back-ends, in-process, on a virtual clock:
// the entry points are installed with a TableLibraryLoader, so every call goes the way the
// program makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace simtest {

using vxsim::Backend;

inline const char* Name(Backend b) {
  return b == Backend::Ftdi ? "FTDI" : "maker's driver";
}

inline vxsim::UsbPort Port(Backend backend, std::string serial,
                           std::string description = vxsim::kDefaultDescription,
                           std::optional<uint16_t> index = std::nullopt) {
  return vxsim::UsbPort{backend, std::move(serial), std::move(description), index};
}

inline std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class SimTest : public ::testing::Test {
 protected:
  SimTest() {
    unsetenv(vx::kFtdiLibraryVariable);
    unsetenv(vx::kVendorLibraryVariable);
    bus.MakeCurrent();
    vxsim::VirtualBus::InstallInto(*loader);
  }
  void SetUp() override {
    ASSERT_NE(drivers.LoadFtdiDriver(), nullptr);
    ASSERT_NE(drivers.LoadVendorDriver(), nullptr);
  }

  // A plugged adapter with the given serial text (FTDI ones described as the program expects).
  std::shared_ptr<vxsim::VirtualAdapter> Plug(Backend backend, std::string serial,
                                              const vxsim::AdapterSettings& settings = {}) {
    return bus.AddAdapter(Port(backend, std::move(serial)), settings);
  }

  // The program's records for the adapters the back-end lists now.
  std::vector<std::unique_ptr<TDevEntry>> List(Backend backend) {
    std::vector<TDevEntry*> found;
    auto log = [this](int level, const std::string& text) {
      driverLog.push_back(std::to_string(level) + " " + text);
    };
    if (backend == Backend::Ftdi)
      drivers.ListFtdiAdapters(found, log);
    else
      drivers.ListVendorAdapters(found, log);
    std::vector<std::unique_ptr<TDevEntry>> out;
    for (TDevEntry* e : found) out.emplace_back(e);
    return out;
  }

  // The listed record of the adapter with this serial, opened; null (with a failure) otherwise.
  std::unique_ptr<TDevEntry> Open(Backend backend, int32_t serial) {
    for (auto& e : List(backend)) {
      if (e->Serial != serial) continue;
      EXPECT_TRUE(drivers.OpenAdapter(*e)) << Name(backend) << " " << serial;
      return std::move(e);
    }
    ADD_FAILURE() << Name(backend) << " adapter " << serial << " not listed";
    return nullptr;
  }

  bool Send(TDevEntry& dev, std::string_view text) {
    return drivers.WriteAdapter(dev, reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()));
  }

  // One read as the program makes it.
  std::string Receive(TDevEntry& dev, uint32_t timeoutMs = 500, uint32_t maxCount = 100) {
    std::vector<uint8_t> buffer(maxCount);
    const uint32_t n = drivers.ReadAdapter(dev, buffer.data(), timeoutMs, maxCount);
    return std::string(buffer.begin(), buffer.begin() + n);
  }

  // Write a text command and read its answer.
  std::string Ask(TDevEntry& dev, std::string_view text, uint32_t timeoutMs = 500) {
    EXPECT_TRUE(Send(dev, text)) << text;
    return Receive(dev, timeoutMs);
  }

  uint64_t Elapsed() const { return clock.Now() - start; }

  vx::VirtualClock clock;
  const uint64_t start = clock.Now();
  vxsim::VirtualBus bus{clock};
  std::shared_ptr<vx::TableLibraryLoader> loader = std::make_shared<vx::TableLibraryLoader>();
  vx::DriverBackends drivers{clock, loader};
  std::vector<std::string> driverLog;
};

// The same test for adapters of either back-end.
class EachBackend : public SimTest, public ::testing::WithParamInterface<Backend> {};

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Ftdi ? "Ftdi" : "Vendor";
}

}  // namespace simtest
