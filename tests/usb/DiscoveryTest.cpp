#include "SimFixture.h"
#include "base/Text.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"

using namespace vxtest;
using vxsim::BleSilence;

namespace {

struct DiscoveryTest : SimFormTest {};

TEST_F(DiscoveryTest, OneAdapterIsIdentifiedListedAndSelected) {
  auto adapter = AddAdapter("1001");
  RecordingForm& f = StartForm();
  EXPECT_EQ(LogLines(), (std::vector<QString>{
                            QStringLiteral("Прибор 0: поиск VXDN"),
                            QStringLiteral("Прибор 1001 подключен. Драйвер VX"),
                            QStringLiteral("Версия прошивки VXDN-4.4"),
                            QStringLiteral("Используем прибор  1001"),
                            QStringLiteral("Версия прошивки VXDN-4.4"),
                        }));
  EXPECT_EQ(LogColor(1), QColor(0, 0, 0));
  EXPECT_EQ(LogColor(3), QColor(0, 128, 0));
  EXPECT_EQ(LogColor(4), QColor(0, 128, 0));
  EXPECT_EQ(Received(*adapter), (std::vector<std::string>{"FL_READ_VERSION$", "READ_BLE_VERSION"}));
  ASSERT_EQ(f.ui->AdapterList->count(), 1);
  EXPECT_EQ(f.ui->AdapterList->item(0)->text(), QStringLiteral("BLE-1.2  (1001)"));
  EXPECT_TRUE(f.ui->SessionBtn->isEnabled());
  ASSERT_EQ(f.Adapters().List().size(), 1u);
  EXPECT_EQ(f.Adapters().Selected(), f.Adapters().List()[0]);
  EXPECT_EQ(f.Adapters().Numbers().usb, 404);
  EXPECT_EQ(f.Adapters().Numbers().module, 102);
  EXPECT_EQ(f.Adapters().List()[0]->VxHandle, 0u);  // the probe closed it again
  EXPECT_EQ(f.Adapters().ActivePass(), nullptr);
}

TEST_F(DiscoveryTest, AnFtdiAdapterIsNamedByItsDriver) {
  AddAdapter("2002", {}, vxsim::Backend::Ftdi);
  StartForm();
  EXPECT_EQ(LogLines().at(1), QStringLiteral("Прибор 2002 подключен. Драйвер FTDI"));
}

// An adapter that fails identification: what it was asked, in order, and the pass's failure
// line (its duration, code 8); it is neither listed nor selected, and "Начать поиск" stays off.
TEST_F(DiscoveryTest, AnAdapterThatFailsIdentificationIsNeitherListedNorUsable) {
  struct Case {
    const char* what;
    std::function<void(vxsim::AdapterSettings&)> set;
    std::vector<std::string> asked;
    std::vector<QString> log;
  };
  const std::string version = "FL_READ_VERSION$", ble = "READ_BLE_VERSION";
  // The pass's duration: every answered question takes one USB round trip (2 ms), an unanswered
  // read ends with the first 30 ms slice of the driver's read past its time-out (510 ms for 500,
  // 5010 ms for 5000); the power cycle waits 2 x 2000.
  const QString found = QStringLiteral("Прибор 0: поиск VXDN");
  const Case cases[] = {
      {"another device", [](auto& s) { s.usbVersion = "ABCD-1.00"; }, {version},
       {QStringLiteral("Прибор -------\t(     2)Ошибка 8 поиске новых устройств. "
                       "Последний код ответа прибора 0")}},
      {"a silent device, asked four times", [](auto& s) { s.silent = true; },
       {version, version, version, version},
       {QStringLiteral("Прибор -------\t(  2040)Ошибка 8 поиске новых устройств. "
                       "Последний код ответа прибора 0")}},
      {"a module silent after its power cycle",
       [](auto& s) { s.bleSilence = BleSilence::Always; },
       {version, ble, "BLE_PWR_OFF", "BLE_PWR_ON", ble},
       {found, QStringLiteral("Прибор -------\t( 15042)Ошибка 8 поиске новых устройств. "
                              "Последний код ответа прибора 0")}},
      {"a module answer without BLE_DN, no power cycle",
       [](auto& s) { s.bleVersion = "XYZ_QQ-1.02"; }, {version, ble},
       {found, QStringLiteral("Прибор -------\t(     4)Ошибка 8 поиске новых устройств. "
                              "Последний код ответа прибора 0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    vxsim::AdapterSettings settings;
    c.set(settings);
    auto adapter = AddAdapter("1001", settings);
    RecordingForm& f = StartForm();
    EXPECT_EQ(Received(*adapter), c.asked);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(LogColor(LogLines().size() - 1), QColor(255, 0, 0));
    EXPECT_TRUE(f.Adapters().List().empty());
    EXPECT_EQ(f.Adapters().Selected(), nullptr);
    EXPECT_EQ(f.ui->AdapterList->count(), 0);
    EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
  }
}

TEST_F(DiscoveryTest, ASilentBluetoothModuleIsPowerCycledInOrderWithItsWaits) {
  vxsim::AdapterSettings settings;
  settings.bleSilence = BleSilence::UntilPowerCycle;
  auto adapter = AddAdapter("1001", settings);
  RecordingForm& f = StartForm();
  const std::vector<vxsim::ReceivedMessage> log = adapter->Log();
  ASSERT_EQ(Received(*adapter),
            (std::vector<std::string>{"FL_READ_VERSION$", "READ_BLE_VERSION", "BLE_PWR_OFF",
                                      "BLE_PWR_ON", "READ_BLE_VERSION"}));
  EXPECT_GE(log[2].tick - log[1].tick, 5000u);  // the first answer was awaited in full
  EXPECT_GE(log[3].tick - log[2].tick, 2000u);
  EXPECT_GE(log[4].tick - log[3].tick, 2000u);
  EXPECT_EQ(f.Adapters().Numbers().module, 102);
  EXPECT_EQ(f.Adapters().List().size(), 1u);
}

// Whatever the tag panel showed (filled here as a connected tag leaves it), a pass that finds
// no adapter at all empties it and switches its buttons off.
TEST_F(DiscoveryTest, NoAdapterAtAllClearsTheTagPanel) {
  RecordingForm& f = StartForm();
  const std::vector<QPushButton*> buttons = {f.ui->SessionBtn,    f.ui->WriteSettingsBtn,        f.ui->ReadSettingsBtn,
                                             f.ui->ConnectBtn, f.ui->ZeroAngleBtn,     f.ui->UpdateBtn,
                                             f.ui->LiveValuesBtn};
  for (QPushButton* b : buttons) b->setEnabled(true);
  f.ui->TagNamePanel->setCaption(QStringLiteral("DADI42"));
  f.ui->FirmwareVersionPanel->setCaption(QStringLiteral("ZARO-2.09"));
  f.ui->VoltagePanel->setCaption(QStringLiteral("6.00 В"));
  const size_t before = LogLines().size();
  f.DevicesChanged(7);
  clock.Advance(200);
  Settle();
  EXPECT_EQ(LogFrom(before), std::vector<QString>{QStringLiteral("Устройств не найдено")});
  for (QPushButton* b : buttons) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_EQ(f.ui->TagNamePanel->caption(), QString());
  EXPECT_EQ(f.ui->FirmwareVersionPanel->caption(), QString());
  EXPECT_EQ(f.ui->VoltagePanel->caption(), QString());
}

TEST_F(DiscoveryTest, ADeviceChangeBurstDuringAPassStartsNoSecondPass) {
  vxsim::AdapterSettings settings;
  settings.bleSilence = BleSilence::UntilPowerCycle;  // the pass then lasts some seconds
  auto adapter = AddAdapter("1001", settings);
  vxsim::Command hook;
  hook.key = "FL_READ_VERSION$";
  hook.handler = [this](vxsim::CommandContext& c) {
    c.Answer("VXDN-4.04\r\n");
    form->DevicesChanged(7);
    form->DevicesChanged(7);
  };
  adapter->SetCommand(hook);
  RecordingForm& f = StartForm();
  clock.Advance(10000);
  Settle();
  EXPECT_EQ(f.Adapters().PassesStarted(), 1);
  EXPECT_FALSE(f.FindDevTimer.Enabled());
  EXPECT_EQ(f.Adapters().List().size(), 1u);

  f.DevicesChanged(7);  // the next burst after the pass starts one
  clock.Advance(200);
  Settle();
  EXPECT_EQ(f.Adapters().PassesStarted(), 2);
}

TEST_F(DiscoveryTest, AKnownAdapterIsNotProbedAgainAndAGoneOneIsDropped) {
  auto first = AddAdapter("1001");
  auto second = AddAdapter("1002");
  RecordingForm& f = StartForm();
  ASSERT_EQ(f.Adapters().List().size(), 2u);
  EXPECT_EQ(f.Adapters().Selected(), nullptr);  // two adapters: the user chooses
  EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
  // The same module in both: each row says which adapter it is, and the tips say more.
  EXPECT_EQ(f.ui->AdapterList->item(0)->text(), QStringLiteral("BLE-1.2  (1001)"));
  EXPECT_EQ(f.ui->AdapterList->item(1)->text(), QStringLiteral("BLE-1.2  (1002)"));
  EXPECT_EQ(f.ui->AdapterList->item(0)->toolTip(), QStringLiteral("Прибор 1001. Драйвер VX. VXDN-4.4"));
  EXPECT_EQ(f.ui->AdapterList->item(1)->toolTip(), QStringLiteral("Прибор 1002. Драйвер VX. VXDN-4.4"));
  f.ui->AdapterList->setCurrentRow(1);
  EXPECT_EQ(f.Adapters().Selected(), f.Adapters().List()[1]);
  DrawNow();
  EXPECT_TRUE(f.ui->SessionBtn->isEnabled());

  second->ClearLog();
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  const size_t before = LogLines().size();
  f.DevicesChanged(7);
  clock.Advance(200);
  Settle();
  EXPECT_TRUE(Received(*second).empty());  // still present: not asked again
  ASSERT_EQ(f.Adapters().List().size(), 1u);
  EXPECT_EQ(f.Adapters().List()[0]->Serial, 1002);
  EXPECT_EQ(LogFrom(before).at(0), QStringLiteral("Прибор отключен: 1001"));
  EXPECT_EQ(f.Adapters().Selected(), f.Adapters().List()[0]);
}

// A pass that identifies a second adapter while a tag too old for an update is connected
// leaves the firmware page hidden, and the numbers are those of the adapter in use.
TEST_F(DiscoveryTest, APassKeepsTheNumbersOfTheAdapterInUse) {
  vxsim::AdapterSettings newer;
  newer.usbVersion = "VXDN-4.05";
  auto first = AddAdapter("1001");
  vxsim::InstallRadio(*first);
  vxsim::DadiTagConfig old;
  old.number = 42;
  old.firmware = "ZARO-1.99";
  first->AddTag(std::make_shared<vxsim::DadiTag>(old));
  RecordingForm& f = StartForm({"-startprog"});
  ASSERT_EQ(f.Adapters().Numbers().usb, 404);
  f.LinkView().PressSessionButton(vx::app::By::User);
  Run(10000);  // radio preparation and the scan
  f.ui->TagList->setCurrentRow(0);
  f.LinkView().PressConnectButton();
  Run(8000);
  ASSERT_EQ(f.Versions().firmware, 199);
  ASSERT_FALSE(f.ui->PageTabs->isTabVisible(5));
  AddAdapter("1002", newer);
  f.DevicesChanged(7);
  clock.Advance(200);
  Settle();
  ASSERT_EQ(f.Adapters().List().size(), 2u);
  EXPECT_EQ(f.Adapters().Selected()->Serial, 1001);
  EXPECT_EQ(f.Adapters().Numbers().usb, 404);
  EXPECT_FALSE(f.ui->PageTabs->isTabVisible(5));
}

// Row i of AdapterList is adapter i of the list whatever goes: here the adapter in use leaves while a
// second one stays, and its record goes only when its worker has ended.
TEST_F(DiscoveryTest, TheAdapterListAlwaysShowsTheRecords) {
  vxsim::AdapterSettings second;
  second.bleVersion = "BLE_DN-1.05";
  AddAdapter("1001");
  AddAdapter("1002", second);
  RecordingForm& f = StartForm();
  // The rows' texts, and whether the marked row is that of the adapter in use.
  const auto rows = [&f] {
    std::vector<QString> texts;
    for (int i = 0; i < f.ui->AdapterList->count(); ++i)
      texts.push_back(f.ui->AdapterList->item(i)->text());
    return texts;
  };
  const auto rowsMatch = [&f, &rows] {
    std::vector<QString> records;
    for (const TDevEntry* e : f.Adapters().List())
      records.push_back(QStringLiteral("BLE-%1.%2  (%3)")
                            .arg(e->BleVersion.Number / 100)
                            .arg(e->BleVersion.Number % 100)
                            .arg(e->Serial));
    const auto selected =
        std::find(f.Adapters().List().begin(), f.Adapters().List().end(), f.Adapters().Selected());
    const int selectedRow = selected == f.Adapters().List().end()
                                ? -1
                                : static_cast<int>(selected - f.Adapters().List().begin());
    return rows() == records && f.ui->AdapterList->currentRow() == selectedRow;
  };
  ASSERT_EQ(f.Adapters().List().size(), 2u);
  EXPECT_EQ(rows(), (std::vector<QString>{QStringLiteral("BLE-1.2  (1001)"),
                                         QStringLiteral("BLE-1.5  (1002)")}));
  EXPECT_TRUE(rowsMatch());
  f.ui->AdapterList->setCurrentRow(0);  // the user picks 1001 and opens it
  ASSERT_EQ(f.Adapters().Selected(), f.Adapters().List()[0]);
  f.LinkView().PressSessionButton(By::User);
  Settle();
  ASSERT_NE(f.Link().Worker(), nullptr);

  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f.DevicesChanged(7);
  clock.Advance(200);
  Settle();
  EXPECT_EQ(f.Link().Worker(), nullptr);
  ASSERT_EQ(f.Adapters().List().size(), 1u);
  EXPECT_EQ(f.Adapters().List()[0]->Serial, 1002);
  EXPECT_EQ(rows(), std::vector<QString>{QStringLiteral("BLE-1.5  (1002)")});
  EXPECT_TRUE(rowsMatch());
  // The one adapter left is offered, not taken: the user chose 1001.
  EXPECT_EQ(f.Adapters().Selected(), nullptr);
  EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
}

// Several adapters and none chosen: one line says how many and what to do, once for each list
// (an idle pass says nothing again), and never while one is chosen. The adapter in use leaving
// its session leaves the choice open again.
TEST_F(DiscoveryTest, SeveralAdaptersAndNoneChosenAreSaidOncePerList) {
  const auto ask = [](int n) {
    return QStringLiteral("Найдено адаптеров: %1. Выберите адаптер в списке "
                          "\"Адаптер USB-RI Darez:\" и нажмите \"Начать поиск\"")
        .arg(n);
  };
  const auto pass = [this] {
    form->DevicesChanged(7);
    clock.Advance(200);
    Settle();
  };
  AddAdapter("1001");
  AddAdapter("2001", {}, vxsim::Backend::Ftdi);
  RecordingForm& f = StartForm();
  ASSERT_EQ(f.Adapters().List().size(), 2u);
  EXPECT_EQ(LogLines().back(), ask(2));
  EXPECT_EQ(LogColor(LogLines().size() - 1), QColor(0, 128, 0));
  pass();  // nothing changed
  EXPECT_EQ(f.Adapters().PassesStarted(), 2);
  EXPECT_EQ(Count(ask(2)), 1u);
  AddAdapter("1003");
  pass();
  EXPECT_EQ(LogLines().back(), ask(3));

  EXPECT_EQ(f.ui->AdapterList->item(2)->text(), QStringLiteral("BLE-1.2  (2001)"));  // by number
  f.ui->AdapterList->setCurrentRow(2);  // 2001 chosen and opened
  f.LinkView().PressSessionButton(By::User);
  Settle();
  ASSERT_NE(f.Link().Worker(), nullptr);
  AddAdapter("1004");
  pass();
  EXPECT_EQ(Count(ask(4)), 0u);
  bus->Unplug(vxsim::Backend::Ftdi, "2001");
  const size_t before = LogLines().size();
  pass();
  EXPECT_EQ(f.Link().Worker(), nullptr);
  EXPECT_EQ(f.Adapters().Selected(), nullptr);
  EXPECT_EQ(LogFrom(before),
            (std::vector<QString>{QStringLiteral("Используемый прибор отключен: 2001"), ask(3)}));
}

}  // namespace
