// Adapter discovery on its own, with no window: a listener that writes down what it hears, the
// virtual bus on the virtual clock.
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "adapter/AdapterDiscovery.h"
#include "base/Clock.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace {

// Events and log text are kept apart: the callbacks share one vector in call order, so a test can
// compare a whole pass's sequence at once, while log lines are matched by text and their level is
// dropped.
struct HeardAdapters : vx::adapter::AdapterDiscoveryListener {
  void DiscoveryLogLine(const QString& text, int) override { lines.push_back(text.toStdString()); }
  void DiscoveryFailed(const std::string& line) override { events.push_back("failed " + line); }
  void AdaptersListed() override { events.push_back("listed"); }
  void NoAdapters() override { events.push_back("none"); }
  void AdapterListChanged() override { events.push_back("changed"); }
  void SelectedAdapterGone() override { events.push_back("selected gone"); }
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

// Discovery is handed the clock, drivers, workers and listener, so it is declared last: members
// are destroyed in reverse order, and it goes before them.
class DiscoveryAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus->MakeCurrent();
    auto loader = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*loader);
    drivers = std::make_unique<vx::DriverBackends>(clock, loader);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // discovery.
    ASSERT_TRUE(drivers->LoadVendorDriver());
    discovery = std::make_unique<vx::adapter::AdapterDiscovery>(clock, *drivers, *workers, heard);
  }
  void Add(const std::string& serial, const vxsim::AdapterSettings& settings = {}) {
    vxsim::UsbPort port;
    port.serial = serial;
    bus->AddAdapter(port, settings);
  }
  // One pass, to its end.
  void Pass() {
    // The pass moves only as the virtual clock does: up to 100 steps of 100 ms, so one that hangs
    // fails after 10 virtual seconds instead of looping forever. The ASSERT leaves this helper,
    // not the calling test.
    discovery->Start();
    for (int i = 0; i < 100 && discovery->ActivePass(); ++i) clock.Advance(100);
    ASSERT_EQ(discovery->ActivePass(), nullptr);
  }
  // In list order, and with records already marked Gone, which count until they are dropped.
  std::vector<int> Serials() const {
    std::vector<int> serials;
    for (const TDevEntry* entry : discovery->List()) serials.push_back(entry->Serial);
    return serials;
  }

  vx::VirtualClock clock;
  std::unique_ptr<vxsim::VirtualBus> bus = std::make_unique<vxsim::VirtualBus>(clock);
  std::unique_ptr<vx::DriverBackends> drivers;
  std::unique_ptr<vx::WorkerHost> workers = vx::MakeInlineHost();
  HeardAdapters heard;
  std::unique_ptr<vx::adapter::AdapterDiscovery> discovery;
};

// The firmware numbers follow the adapter identified last, then the one selected; the module's
// go with the selected adapter.
TEST_F(DiscoveryAloneTest, SeveralAdaptersWaitForAChoiceAndTheChosenOneGoingIsReported) {
  // Versions unlike the defaults show whose numbers are reported: "VXDN-4.05" reads as 405 and
  // "BLE_DN-1.03" as 103, against 404 and 102 for an adapter with default settings.
  vxsim::AdapterSettings newer;
  newer.usbVersion = "VXDN-4.05";
  newer.bleVersion = "BLE_DN-1.03";
  Add("1001");
  Add("1002", newer);
  Pass();
  EXPECT_EQ(Serials(), (std::vector<int>{1001, 1002}));
  EXPECT_EQ(discovery->Selected(), nullptr);  // two adapters: the user chooses
  EXPECT_EQ(discovery->Numbers().usb, 405);   // identified last
  EXPECT_EQ(discovery->Numbers().module, 103);
  EXPECT_EQ(heard.events, std::vector<std::string>{"listed"});
  const std::string choice =
      "Найдено адаптеров: 2. Выберите адаптер в списке \"Адаптер USB-RI Darez:\" и нажмите "
      "\"Начать поиск\"";
  EXPECT_EQ(heard.lines.back(), choice);

  // Nothing changed: the choice is not asked for again.
  const size_t lines = heard.lines.size();
  Pass();
  EXPECT_EQ(heard.lines.size(), lines);
  EXPECT_FALSE(discovery->SelectSole());  // two of them

  discovery->Select(discovery->List()[0]);
  EXPECT_EQ(discovery->Numbers().usb, 404);
  EXPECT_EQ(discovery->Numbers().module, 102);
  // Leaves 1002 selected, so that unplugging it next is the loss of the chosen adapter.
  discovery->Select(discovery->List()[1]);
  EXPECT_EQ(discovery->Numbers().usb, 405);
  ASSERT_TRUE(bus->Unplug(vxsim::Backend::Vendor, "1002"));
  // Events are cleared but lines are not, which is why the line below is searched for in the whole
  // log.
  heard.events.clear();
  Pass();
  EXPECT_EQ(Serials(), std::vector<int>{1001});
  EXPECT_EQ(heard.events, (std::vector<std::string>{"selected gone", "changed", "listed"}));
  EXPECT_NE(std::find(heard.lines.begin(), heard.lines.end(), "Используемый прибор отключен: 1002"),
            heard.lines.end());
  // One adapter left: it is offered, not taken, while the chosen one is awaited.
  EXPECT_EQ(discovery->Selected(), nullptr);
  // The chosen serial outlives its record: while it is set, SelectSole refuses even a single
  // remaining adapter. Selecting by hand resets it to 0.
  EXPECT_EQ(discovery->AwaitedSerial(), 1002);
  EXPECT_FALSE(discovery->SelectSole());
  discovery->Select(discovery->List()[0]);  // the user takes it
  EXPECT_EQ(discovery->AwaitedSerial(), 0);
  EXPECT_EQ(discovery->Numbers().usb, 404);
  EXPECT_EQ(discovery->Numbers().module, 102);

  // With the list empty the pass ends in "none" instead of "listed", and the module number falls
  // back to 0.
  ASSERT_TRUE(bus->Unplug(vxsim::Backend::Vendor, "1001"));
  heard.events.clear();
  Pass();
  EXPECT_TRUE(discovery->List().empty());
  EXPECT_EQ(heard.events, (std::vector<std::string>{"selected gone", "changed", "none"}));
  EXPECT_EQ(discovery->Numbers().module, 0);
}

// Drops the log and keeps just the end of the session, which stops the pump loop below.
struct QuietLink : vx::adapter::TagLinkListener {
  void LinkLogLine(int, int, const QString&) override {}
  void SessionEnded() override { ended = true; }
  bool ended = false;
};

// The record's Reader ties it to a session: a pass marks the record Gone but keeps it, and
// DropGone removes it once Reader is null.
TEST_F(DiscoveryAloneTest, AnAdapterUsedByASessionStaysUntilItsWorkerHasEnded) {
  Add("1001");
  Add("1002");
  Pass();
  TDevEntry* used = discovery->List()[0];
  QuietLink heardLink;
  // Declared after its listener, so the link is destroyed first.
  vx::adapter::TagLink link(clock, *drivers, *workers, discovery->Lock(), heardLink);
  link.Open(used);
  ASSERT_EQ(used->Reader, link.Worker());

  ASSERT_TRUE(bus->Unplug(vxsim::Backend::Vendor, "1001"));
  Pass();
  // Marked gone, and its session told to stop, but the record stays while the worker runs.
  EXPECT_TRUE(used->Gone);
  EXPECT_EQ(Serials(), (std::vector<int>{1001, 1002}));
  EXPECT_FALSE(discovery->SelectSole());  // two records yet

  for (int i = 0; i < 100 && !heardLink.ended; ++i) {
    link.Pump();
    clock.Advance(100);
  }
  ASSERT_TRUE(heardLink.ended);
  EXPECT_EQ(used->Reader, nullptr);
  // Cleared so that the exact comparison sees what DropGone logs. The line lacks "Используемый",
  // as 1001 was opened but never selected.
  heard.lines.clear();
  EXPECT_TRUE(discovery->DropGone());
  EXPECT_EQ(Serials(), std::vector<int>{1002});
  EXPECT_EQ(heard.lines, std::vector<std::string>{"Прибор отключен: 1001"});
  // Succeeds here, unlike after the loss of a selected adapter: no choice was made, so no serial
  // is awaited.
  EXPECT_TRUE(discovery->SelectSole());
  EXPECT_EQ(discovery->Selected()->Serial, 1002);
  // Nothing is marked gone any more, so a repeated call reports no change.
  EXPECT_FALSE(discovery->DropGone());
}

}  // namespace
