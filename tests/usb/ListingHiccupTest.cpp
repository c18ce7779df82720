// A hiccup of the FTDI driver's device listing while a session runs, on the virtual clock: the
// listing fails, or another program holds an FTDI device and its description stays empty.
#include "SimFixture.h"
#include "sim/Radio.h"

using namespace vxtest;

namespace {

struct ListingHiccupTest : SimFormTest {
  RecordingForm* f = nullptr;

  // A device change and the discovery pass it starts 200 ms later.
  void DeviceChange() {
    f->DevicesChanged(7);
    Run(200);
  }
  // FTDI adapter 2001 with its radio, and a session open on it.
  std::shared_ptr<vxsim::VirtualAdapter> OpenFtdiSession() {
    auto adapter = AddAdapter("2001", {}, vxsim::Backend::Ftdi);
    vxsim::InstallRadio(*adapter);
    f = &StartForm();
    f->LinkView().PressSessionButton(By::User);
    Settle();
    return adapter;
  }
  size_t Count(const std::vector<QString>& lines, const QString& text) const {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }
};

// A listing that fails says nothing about which FTDI adapters are there: the open session goes
// on. Another program holding an FTDI device leaves its description empty for as long as it
// holds it; the listing does not wait for it and lists ours.
TEST_F(ListingHiccupTest, AnOpenSessionOutlivesTheHiccup) {
  struct Case {
    const char* name;
    std::function<void(vxsim::VirtualBus&)> hiccup;
    size_t driverErrors;
  };
  const Case cases[] = {
      {"the driver's listing fails", [](vxsim::VirtualBus& b) { b.FailFtdiListings(1); }, 1},
      {"another program holds an FTDI device",
       [](vxsim::VirtualBus& b) {
         vxsim::UsbPort held;
         held.backend = vxsim::Backend::Ftdi;
         held.serial = "A5XK3RJT";
         held.description = "FT232R USB UART";
         held.heldElsewhere = true;
         b.AddAdapter(held);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto adapter = OpenFtdiSession();
    ASSERT_NE(f->Link().Worker(), nullptr);
    const size_t before = LogLines().size();
    c.hiccup(*bus);
    const uint64_t passStart = clock.Now();
    DeviceChange();
    EXPECT_EQ(f->Adapters().PassesStarted(), 2);
    EXPECT_EQ(f->Adapters().ActivePass(), nullptr);
    EXPECT_LT(clock.Now() - passStart, 1000u);  // no five seconds of waiting for a description
    ASSERT_NE(f->Link().Worker(), nullptr);
    ASSERT_EQ(f->Adapters().List().size(), 1u);
    EXPECT_FALSE(f->Adapters().List()[0]->Gone);
    EXPECT_EQ(f->Adapters().Selected(), f->Adapters().List()[0]);
    EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
    const std::vector<QString> lines = LogFrom(before);
    EXPECT_EQ(Count(lines, QStringLiteral("Прибор 0: Ошибка в драйвере")), c.driverErrors);
    EXPECT_EQ(Count(lines, QStringLiteral("Используемый прибор отключен: 2001")), 0u);
    // The session still works: its radio preparation goes on to the scan.
    adapter->ClearLog();
    Run(10000);
    const std::vector<std::string> received = Received(*adapter);
    EXPECT_NE(std::find(received.begin(), received.end(), "BLE_SCAN_F:DADI"), received.end());
  }
}

// The price of keeping adapters through a failed listing: one unplugged meanwhile goes with the
// next pass whose listing works, and an adapter that arrived is found then too.
TEST_F(ListingHiccupTest, TheNextGoodListingSettlesWhatTheFailedOneMissed) {
  OpenFtdiSession();
  bus->FailFtdiListings(1);
  bus->Unplug(vxsim::Backend::Ftdi, "2001");
  AddAdapter("2002", {}, vxsim::Backend::Ftdi);
  DeviceChange();
  ASSERT_EQ(f->Adapters().List().size(), 1u);
  EXPECT_FALSE(f->Adapters().List()[0]->Gone);
  EXPECT_NE(f->Link().Worker(), nullptr);

  DeviceChange();
  Run(2000);  // the worker notices the stop at its next cycle
  EXPECT_EQ(f->Link().Worker(), nullptr);
  ASSERT_EQ(f->Adapters().List().size(), 1u);
  EXPECT_EQ(f->Adapters().List()[0]->Serial, 2002);
  const std::vector<QString> lines = LogLines();
  EXPECT_EQ(Count(lines, QStringLiteral("Используемый прибор отключен: 2001")), 1u);
  EXPECT_EQ(Count(lines, QStringLiteral("Прибор 2002 подключен. Драйвер FTDI")), 1u);
}

}  // namespace
