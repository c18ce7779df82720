// The engine with no window on the virtual clock: the virtual bus with adapter "1001" and its
// radio, the driver libraries taken from the bus, and one driver object that is all of the
// engine's listeners, as a command-line tool would be.
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "LinkFixture.h"
#include "jobs/Engine.h"
#include "sim/Radio.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/WorkerHost.h"

namespace vxtest {

class EngineFixture : public ::testing::Test {
 protected:
  // The adapter, its radio on; tags are added to it before the engine is made.
  std::shared_ptr<vxsim::VirtualAdapter> AddRadioAdapter() {
    bus->MakeCurrent();
    vxsim::UsbPort port;
    port.serial = "1001";
    auto adapter = bus->AddAdapter(port);
    vxsim::InstallRadio(*adapter);
    return adapter;
  }
  // The engine, heard by `driver` (each listener of EngineListeners); the settings archive in a
  // scratch folder.
  template <class Driver>
  void MakeEngine(Driver& driver) {
    ASSERT_TRUE(folder.isValid());
    auto libraries = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*libraries);
    drivers = std::make_unique<vx::DriverBackends>(clock, libraries);
    ASSERT_TRUE(drivers->LoadVendorDriver());
    engine = std::make_unique<vx::jobs::Engine>(
        clock, *drivers, *workers,
        vx::jobs::EngineListeners{driver, driver, driver, driver, driver, driver},
        [this] { return folder.filePath("CONF"); }, [] { return QDateTime::currentDateTime(); });
    driver.engine = engine.get();
    clock.SetIdleHook([this] { engine->Link().Pump(); });
  }
  void TearDown() override {
    if (!engine) return;
    engine->Link().StopNow();
    engine.reset();
  }
  void Run(uint64_t ms) { RunLink(clock, engine->Link(), ms); }
  bool RunUntil(const std::function<bool()>& done, uint64_t maxMs, uint64_t stepMs = 5) {
    for (uint64_t waited = 0; waited < maxMs; waited += stepMs) {
      if (done()) return true;
      Run(stepMs);
    }
    return done();
  }

  QTemporaryDir folder;
  vx::VirtualClock clock;
  std::unique_ptr<vxsim::VirtualBus> bus = std::make_unique<vxsim::VirtualBus>(clock);
  std::unique_ptr<vx::DriverBackends> drivers;
  std::unique_ptr<vx::WorkerHost> workers = vx::MakeInlineHost();
  std::unique_ptr<vx::jobs::Engine> engine;
};

}  // namespace vxtest
