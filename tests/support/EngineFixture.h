// The engine with no window on the virtual clock: the virtual bus with adapter "1001" and its
// radio, the driver libraries taken from the bus, and one driver object that is all of the
// engine's listeners, as a command-line tool would be.
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "LinkFixture.h"
#include "check/ScriptedHttpClient.h"
#include "jobs/Engine.h"
#include "sim/Radio.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/WorkerHost.h"

namespace vxtest {

// Plays the part of a front end without a window, as a command-line tool would: it keeps every
// log line, and counts what the engine did by itself: the sessions it closed or opened, the
// ones it opened again, the settings reads it asked for and the tags it let go. Tests derive
// from it for what they watch.
struct WindowlessDriver : vx::adapter::AdapterDiscoveryListener,
                          vx::adapter::TagLinkListener,
                          vx::jobs::TagAnswerListener,
                          vx::jobs::FirmwareUpdateListener,
                          vx::jobs::ProductionCheckListener,
                          vx::jobs::EngineListener {
  void DiscoveryLogLine(const QString& text, int) override { lines.push_back(text.toStdString()); }
  void LinkLogLine(int, int, const QString& text) override { lines.push_back(text.toStdString()); }
  void TagAnswered(const vx::tag::TagAnswer&, std::span<const uint8_t>) override {}
  void RegistrationWarning(const std::string& text) override { warnings.push_back(text); }
  void SessionChanged(const vx::jobs::SessionChange& change) override {
    toggles += change.cause == vx::jobs::SessionCause::Program;
    reopens += change.cause == vx::jobs::SessionCause::Reopen;
  }
  void SettingsReadAsked() override { ++reads; }
  void TagReleasing() override { ++letGo; }

  bool Logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  vx::jobs::Engine* engine = nullptr;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  int toggles = 0;
  int reopens = 0;
  int reads = 0;
  int letGo = 0;
};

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
  // scratch folder. `engineClock`: the engine's own clock (the drivers, which the inline worker
  // runs, keep `clock`), for a test that watches what the engine alone does with time.
  template <class Driver>
  void MakeEngine(Driver& driver, vx::Clock* engineClock = nullptr) {
    ASSERT_TRUE(folder.isValid());
    auto libraries = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*libraries);
    drivers = std::make_unique<vx::DriverBackends>(clock, libraries);
    ASSERT_TRUE(drivers->LoadVendorDriver());
    engine = std::make_unique<vx::jobs::Engine>(
        engineClock ? *engineClock : clock, *drivers, *workers,
        vx::jobs::EngineListeners{driver, driver, driver, driver, driver, driver},
        [this] { return folder.filePath("CONF"); }, [] { return QDateTime::currentDateTime(); });
    driver.engine = engine.get();
    // The production server takes every record unless a test queued other answers.
    http.otherwise = vx::check::HttpResult::Answer(200, "OK");
    engine->ProductionCheck().SetRegistration(
        {&http, [] { return vx::check::ServerSettings{"reg.test", 80, true, "test.ini"}; },
         folder.filePath("server-dialog.txt").toStdString(), {}});
    clock.SetIdleHook([this] { engine->Link().Pump(); });
  }
  // The records the server was sent, in order: "start" or "end".
  std::vector<std::string> RecordsSent() const {
    std::vector<std::string> records;
    for (const vx::check::HttpRequest& r : http.requests)
      records.push_back(r.target.find("&STATE=0") != std::string::npos ? "start" : "end");
    return records;
  }
  void TearDown() override {
    if (!engine) return;
    engine->Link().StopNow();
    engine.reset();
  }
  void Run(uint64_t ms) { RunLink(clock, engine->Link(), ms); }
  // As a user does it: the adapters found, a session opened on the selected one, its scan run
  // for `scanMs`, then `tag` connected. The adapter, or null when discovery selected none.
  TDevEntry* OpenAndConnect(const std::string& tag, uint64_t scanMs = 10000) {
    engine->Adapters().Start();
    Run(1000);
    TDevEntry* adapter = engine->Adapters().Selected();
    if (!adapter) return nullptr;
    engine->Link().Open(adapter);
    Run(scanMs);
    engine->Link().ConnectTag(tag);
    return adapter;
  }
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
  vx::check::ScriptedHttpClient http;
  std::unique_ptr<vx::jobs::Engine> engine;
};

}  // namespace vxtest
