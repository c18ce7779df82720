// The link on its own, with no window: a listener that writes down what it hears, the virtual
// adapter (one tag, DADI42) on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/TagLink.h"
#include "base/Clock.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vxtest {

// Lets `ms` pass on the virtual clock, then lets the link's inline worker hand over what it
// read until nothing is left to do.
inline void RunLink(vx::VirtualClock& clock, vx::adapter::TagLink& link, uint64_t ms) {
  clock.Advance(ms);
  for (int i = 0; i < 100; ++i) {
    link.Pump();
    if (clock.Advance(0) == 0 && !clock.HasPosted()) break;
  }
}

// Writes down what the link tells its driver.
struct Heard : vx::adapter::TagLinkListener {
  void LinkLogLine(int level, int number, const QString& text) override {
    lines.push_back(std::to_string(level) + " " + std::to_string(number) + " " +
                    text.toStdString());
  }
  void RadioStepTaken(vx::adapter::RadioPrepStep step) override {
    events.push_back("step " + std::to_string(int(step)));
  }
  void ScanStarted() override { events.push_back("scan started"); }
  void TagsListed(const std::vector<std::string>& names) override {
    for (const std::string& n : names) events.push_back("listed " + n);
  }
  void ConnectionStarting() override { events.push_back("connecting"); }
  void TagConnected() override { events.push_back("connected"); }
  void TagDisconnected() override { events.push_back("disconnected"); }
  void TagAnswerRead(const uint8_t* data, uint8_t count) override {
    answers.emplace_back(reinterpret_cast<const char*>(data), count);
  }
  void AnswerWaitGaveUp(vx::adapter::Awaited) override { events.push_back("gave up"); }
  void SessionEnded() override { events.push_back("ended"); }

  bool Saw(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<std::string> events;
  std::vector<std::string> lines;
  std::vector<std::string> answers;
};

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bus->MakeCurrent();
    vxsim::UsbPort port;
    port.serial = "1001";
    adapter = bus->AddAdapter(port);
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 42;
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    auto loader = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*loader);
    drivers = std::make_unique<vx::DriverBackends>(clock, loader);
    ASSERT_TRUE(drivers->LoadVendorDriver());
    entry = std::make_unique<TDevEntry>(1001, bus->Ports(vxsim::Backend::Vendor)[0].index.value(),
                                        kVendorDriver);
    entry->UsbVersion.Parse("VXDN-4.04");
    link = std::make_unique<vx::adapter::TagLink>(clock, *drivers, *workers, listLock, heard);
    clock.SetIdleHook([this] { link->Pump(); });
  }
  void TearDown() override {
    link->StopNow();
    link.reset();
  }
  // Opens a session and connects to the tag, the way the window's clicks do.
  void ConnectToTag() {
    link->Open(entry.get());
    Run(10000);
    link->ConnectTag("DADI42");
    Run(2000);
  }
  void Run(uint64_t ms) { RunLink(clock, *link, ms); }

  vx::VirtualClock clock;
  std::unique_ptr<vxsim::VirtualBus> bus = std::make_unique<vxsim::VirtualBus>(clock);
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag;
  std::unique_ptr<vx::DriverBackends> drivers;
  std::unique_ptr<vx::WorkerHost> workers = vx::MakeInlineHost();
  std::recursive_mutex listLock;
  std::unique_ptr<TDevEntry> entry;
  Heard heard;
  std::unique_ptr<vx::adapter::TagLink> link;
};

}  // namespace vxtest
