// Several adapters: the list's order, the user's choice through unplugs and replugs, and how
// soon and how plainly the loss of the adapter in use is told.
#include "SimFixture.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"

using namespace vxtest;

namespace {

struct AdapterChoiceTest : SimFormTest {
  // Each device change seen, its pass run and merged.
  void Pass() {
    form->DevicesChanged(7);
    Run(200);
  }
};

struct UnplugCase {
  const char* what;
  vxsim::Backend backend;
  bool live;
};

// The adapter in use pulled out while a tag is connected: the notice names both, and comes as
// soon with live values running (the poll keeps the worker busy) as when the session is idle.
TEST_F(AdapterChoiceTest, TheLossOfTheAdapterInUseIsToldAtOnceWithItsTag) {
  const UnplugCase cases[] = {
      {"idle, maker's driver", vxsim::Backend::Vendor, false},
      {"live values, maker's driver", vxsim::Backend::Vendor, true},
      {"idle, FTDI", vxsim::Backend::Ftdi, false},
      {"live values, FTDI", vxsim::Backend::Ftdi, true},
  };
  for (const UnplugCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto adapter = AddAdapter("1001", {}, c.backend);
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 42;
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    RecordingForm& f = StartForm();
    f.LinkView().PressSessionButton(By::User);
    Run(10000);
    f.ui->TagList->setCurrentRow(0);
    f.LinkView().PressConnectButton();
    Run(8000);
    ASSERT_TRUE(f.Link().TagConnected());
    if (c.live) {
      f.LiveValuesView().PressLiveValues();
      Run(3000);
      ASSERT_TRUE(f.Engine().Live().Running());
    }
    bus->Unplug(c.backend, "1001");
    form->DevicesChanged(7);
    const uint64_t unplugged = clock.Now();
    const QString notice =
        QStringLiteral("Используемый прибор отключен: 1001, вместе с ним отключена метка DADI42");
    ASSERT_TRUE(RunUntil([&] { return Count(notice) == 1; }, 10000, 10));
    EXPECT_LE(clock.Now() - unplugged, 400u) << "noticed after " << clock.Now() - unplugged;
    EXPECT_EQ(f.Link().Worker(), nullptr);
    EXPECT_FALSE(f.Engine().Live().Running());
    EXPECT_EQ(f.ui->LiveValuesBtn->text(), QStringLiteral("Получать параметры"));
  }
}

// The rows by serial number however the adapters come and go, and the user's choice kept: the
// chosen adapter pulled out leaves none chosen (the one left is not taken by itself), and
// plugged back in it is chosen again, in its old row.
TEST_F(AdapterChoiceTest, RowsKeepTheirPlaceAndTheChosenAdapterIsChosenAgainOnItsReturn) {
  AddAdapter("2001", {}, vxsim::Backend::Ftdi);  // found first
  AddAdapter("1003");
  AddAdapter("1001");
  RecordingForm& f = StartForm();
  const auto rows = [&f] {
    std::vector<QString> texts;
    for (int i = 0; i < f.ui->AdapterList->count(); ++i)
      texts.push_back(f.ui->AdapterList->item(i)->text());
    return texts;
  };
  const auto serials = [&f] {
    std::vector<int> out;
    for (const TDevEntry* e : f.Adapters().List()) out.push_back(e->Serial);
    return out;
  };
  const std::vector<QString> all = {QStringLiteral("BLE-1.2  (1001)"),
                                    QStringLiteral("BLE-1.2  (1003)"),
                                    QStringLiteral("BLE-1.2  (2001)")};
  ASSERT_EQ(rows(), all);
  EXPECT_EQ(serials(), (std::vector<int>{1001, 1003, 2001}));
  f.ui->AdapterList->setCurrentRow(1);
  ASSERT_EQ(f.Adapters().Selected()->Serial, 1003);

  bus->Unplug(vxsim::Backend::Vendor, "1003");
  const size_t before = LogLines().size();
  Pass();
  EXPECT_EQ(rows(), (std::vector<QString>{all[0], all[2]}));
  EXPECT_EQ(f.Adapters().Selected(), nullptr);
  EXPECT_EQ(f.ui->AdapterList->currentRow(), -1);
  EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
  EXPECT_EQ(LogFrom(before).at(0), QStringLiteral("Используемый прибор отключен: 1003"));

  // Another adapter plugged in meanwhile takes its row by its number, and is not chosen either.
  AddAdapter("1002");
  Pass();
  EXPECT_EQ(serials(), (std::vector<int>{1001, 1002, 2001}));
  EXPECT_EQ(f.Adapters().Selected(), nullptr);

  bus->Replug(vxsim::Backend::Vendor, "1003");
  const size_t announced = Count(QStringLiteral("Используем прибор  1003"));
  Pass();
  EXPECT_EQ(serials(), (std::vector<int>{1001, 1002, 1003, 2001}));
  ASSERT_NE(f.Adapters().Selected(), nullptr);
  EXPECT_EQ(f.Adapters().Selected()->Serial, 1003);
  EXPECT_EQ(f.ui->AdapterList->currentRow(), 2);
  EXPECT_TRUE(f.ui->SessionBtn->isEnabled());
  EXPECT_EQ(Count(QStringLiteral("Используем прибор  1003")), announced + 1);

  // The user's next choice is the one kept: 2001 goes and comes back, and is chosen again.
  f.ui->AdapterList->setCurrentRow(3);
  ASSERT_EQ(f.Adapters().Selected()->Serial, 2001);
  bus->Unplug(vxsim::Backend::Ftdi, "2001");
  Pass();
  EXPECT_EQ(f.Adapters().Selected(), nullptr);
  bus->Replug(vxsim::Backend::Ftdi, "2001");
  Pass();
  ASSERT_NE(f.Adapters().Selected(), nullptr);
  EXPECT_EQ(f.Adapters().Selected()->Serial, 2001);
}

// The adapter in use pulled out during its session, with one other adapter left: that one is
// offered, not taken; the first one plugged back in is chosen again once its old worker ended.
TEST_F(AdapterChoiceTest, TheOneAdapterLeftIsOfferedNotTaken) {
  AddAdapter("1001");
  AddAdapter("1002");
  RecordingForm& f = StartForm();
  f.ui->AdapterList->setCurrentRow(1);
  f.LinkView().PressSessionButton(By::User);
  Settle();
  ASSERT_NE(f.Link().Worker(), nullptr);
  bus->Unplug(vxsim::Backend::Vendor, "1002");
  const size_t before = LogLines().size();
  Pass();
  EXPECT_EQ(f.Link().Worker(), nullptr);
  ASSERT_EQ(f.Adapters().List().size(), 1u);
  EXPECT_EQ(f.Adapters().Selected(), nullptr);
  EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
  EXPECT_EQ(LogFrom(before),
            (std::vector<QString>{
                QStringLiteral("Используемый прибор отключен: 1002"),
                QStringLiteral("Найдено адаптеров: 1. Выберите адаптер в списке \"Адаптер "
                               "USB-RI Darez:\" и нажмите \"Начать поиск\"")}));

  bus->Replug(vxsim::Backend::Vendor, "1002");
  Pass();
  ASSERT_NE(f.Adapters().Selected(), nullptr);
  EXPECT_EQ(f.Adapters().Selected()->Serial, 1002);
  EXPECT_EQ(f.Link().Worker(), nullptr) << "chosen again, not opened by itself";

  // The user picks the other one: that is the choice from now on.
  f.ui->AdapterList->setCurrentRow(0);
  bus->Unplug(vxsim::Backend::Vendor, "1002");
  Pass();
  EXPECT_EQ(f.Adapters().Selected()->Serial, 1001);
}

}  // namespace

namespace {

// A session's stop sends what was queued before it (the close's own commands); an adapter that
// is gone gets nothing more, however much the live poll had queued.
TEST_F(AdapterChoiceTest, AGoneAdaptersWorkerSendsNothingOfItsQueue) {
  struct Case {
    const char* what;
    bool gone;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"closed by the user", false, {"BLE_STR_GET", "BLE_STR_GET"}},
      {"adapter gone", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto adapter = AddAdapter("1001");
    RecordingForm& f = StartForm();
    f.LinkView().PressSessionButton(By::User);
    Settle();
    TReadThread* worker = f.Link().Worker();
    ASSERT_NE(worker, nullptr);
    adapter->ClearLog();
    worker->QueueCommand("BLE_STR_GET");
    worker->QueueCommand("BLE_STR_GET");
    if (c.gone)
      worker->Abandon();
    else
      worker->Terminate();
    Settle();
    EXPECT_EQ(f.Link().Worker(), nullptr);
    EXPECT_EQ(Received(*adapter), c.sent);
  }
}

}  // namespace
