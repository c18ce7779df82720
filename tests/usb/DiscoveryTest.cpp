#include "SimFixture.h"
#include "app/Text.h"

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
  ASSERT_EQ(f.ui->lbDevices->count(), 1);
  EXPECT_EQ(f.ui->lbDevices->item(0)->text(), QStringLiteral("BLE-1.2"));
  EXPECT_TRUE(f.ui->btnOpen->isEnabled());
  ASSERT_EQ(f.DeviceList.size(), 1u);
  EXPECT_EQ(f.SelectedAdapter, f.DeviceList[0]);
  EXPECT_EQ(f.AdapterFirmwareNumber, 404);
  EXPECT_EQ(f.AdapterBleFirmwareNumber, 102);
  EXPECT_EQ(f.DeviceList[0]->VxHandle, 0u);  // the probe closed it again
  EXPECT_EQ(f.ActiveDiscovery, nullptr);
}

TEST_F(DiscoveryTest, AnFtdiAdapterIsNamedByItsDriver) {
  AddAdapter("2002", {}, vxsim::Backend::Ftdi);
  StartForm();
  EXPECT_EQ(LogLines().at(1), QStringLiteral("Прибор 2002 подключен. Драйвер FTDI"));
}

TEST_F(DiscoveryTest, AnotherDeviceFailsIdentificationWithCode8) {
  vxsim::AdapterSettings settings;
  settings.usbVersion = "ABCD-1.00";
  auto adapter = AddAdapter("1001", settings);
  RecordingForm& f = StartForm();
  ASSERT_EQ(LogLines().size(), 1u);
  // The pass took one USB round trip: its question and the foreign answer.
  EXPECT_EQ(LogLines()[0], vx::FromUtf8(vx::Format(
                               "Прибор -------\t(% 6d)Ошибка 8 поиске новых устройств. "
                               "Последний код ответа прибора 0",
                               static_cast<int>(vxsim::kVendorTurnaroundMs))));
  EXPECT_EQ(LogColor(0), QColor(255, 0, 0));
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"FL_READ_VERSION$"});
  EXPECT_TRUE(f.DeviceList.empty());
  EXPECT_EQ(f.ui->lbDevices->count(), 0);
  EXPECT_FALSE(f.ui->btnOpen->isEnabled());
}

TEST_F(DiscoveryTest, ASilentDeviceIsAskedFourTimes) {
  vxsim::AdapterSettings settings;
  settings.silent = true;
  auto adapter = AddAdapter("1001", settings);
  StartForm();
  EXPECT_EQ(Received(*adapter), std::vector<std::string>(4, "FL_READ_VERSION$"));
  EXPECT_NE(LogLines().at(0).indexOf(QStringLiteral("Ошибка 8 поиске")), -1);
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
  EXPECT_EQ(f.AdapterBleFirmwareNumber, 102);
  EXPECT_EQ(f.DeviceList.size(), 1u);
}

TEST_F(DiscoveryTest, AModuleThatStaysSilentFailsAfterThePowerCycle) {
  vxsim::AdapterSettings settings;
  settings.bleSilence = BleSilence::Always;
  auto adapter = AddAdapter("1001", settings);
  RecordingForm& f = StartForm();
  EXPECT_EQ(Received(*adapter).size(), 5u);
  EXPECT_NE(LogLines().back().indexOf(QStringLiteral("Ошибка 8 поиске")), -1);
  EXPECT_TRUE(f.DeviceList.empty());
}

TEST_F(DiscoveryTest, AnAnswerWithoutBleDnFailsWithoutAPowerCycle) {
  vxsim::AdapterSettings settings;
  settings.bleVersion = "XYZ_QQ-1.02";
  auto adapter = AddAdapter("1001", settings);
  StartForm();
  EXPECT_EQ(Received(*adapter), (std::vector<std::string>{"FL_READ_VERSION$", "READ_BLE_VERSION"}));
}

TEST_F(DiscoveryTest, NoAdapterAtAllClearsTheTagPanel) {
  RecordingForm& f = StartForm();
  EXPECT_EQ(LogLines(), std::vector<QString>{QStringLiteral("Устройств не найдено")});
  EXPECT_FALSE(f.ui->btnOpen->isEnabled());
  EXPECT_FALSE(f.ui->btnConnect->isEnabled());
}

TEST_F(DiscoveryTest, ADeviceChangeBurstDuringAPassStartsNoSecondPass) {
  vxsim::AdapterSettings settings;
  settings.bleSilence = BleSilence::UntilPowerCycle;  // the pass then lasts some seconds
  auto adapter = AddAdapter("1001", settings);
  vxsim::Command hook;
  hook.key = "FL_READ_VERSION$";
  hook.handler = [this](vxsim::CommandContext& c) {
    c.Answer("VXDN-4.04\r\n");
    form->WMDeviceChange(7);
    form->WMDeviceChange(7);
  };
  adapter->SetCommand(hook);
  RecordingForm& f = StartForm();
  clock.Advance(10000);
  Settle();
  EXPECT_EQ(f.DiscoveryPassesStarted, 1);
  EXPECT_FALSE(f.FindDevTimer.Enabled());
  EXPECT_EQ(f.DeviceList.size(), 1u);

  f.WMDeviceChange(7);  // the next burst after the pass starts one
  clock.Advance(200);
  Settle();
  EXPECT_EQ(f.DiscoveryPassesStarted, 2);
}

TEST_F(DiscoveryTest, AKnownAdapterIsNotProbedAgainAndAGoneOneIsDropped) {
  auto first = AddAdapter("1001");
  auto second = AddAdapter("1002");
  RecordingForm& f = StartForm();
  ASSERT_EQ(f.DeviceList.size(), 2u);
  EXPECT_EQ(f.SelectedAdapter, nullptr);  // two adapters: the user chooses
  EXPECT_FALSE(f.ui->btnOpen->isEnabled());
  // The two rows read the same; their tips name the adapters.
  EXPECT_EQ(f.ui->lbDevices->item(0)->text(), f.ui->lbDevices->item(1)->text());
  EXPECT_EQ(f.ui->lbDevices->item(0)->toolTip(), QStringLiteral("Прибор 1001. Драйвер VX. VXDN-4.4"));
  EXPECT_EQ(f.ui->lbDevices->item(1)->toolTip(), QStringLiteral("Прибор 1002. Драйвер VX. VXDN-4.4"));
  f.ui->lbDevices->setCurrentRow(1);
  EXPECT_EQ(f.SelectedAdapter, f.DeviceList[1]);
  EXPECT_TRUE(f.ui->btnOpen->isEnabled());

  second->ClearLog();
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  const size_t before = LogLines().size();
  f.WMDeviceChange(7);
  clock.Advance(200);
  Settle();
  EXPECT_TRUE(Received(*second).empty());  // still present: not asked again
  ASSERT_EQ(f.DeviceList.size(), 1u);
  EXPECT_EQ(f.DeviceList[0]->Serial, 1002);
  EXPECT_EQ(LogFrom(before).at(0), QStringLiteral("Прибор отключен"));
  EXPECT_EQ(f.SelectedAdapter, f.DeviceList[0]);
}

// A pass that identifies a second adapter while a tag too old for an update is connected
// leaves the firmware page hidden, and the numbers are those of the adapter in use.
TEST_F(DiscoveryTest, APassKeepsTheNumbersOfTheAdapterInUse) {
  vxsim::AdapterSettings newer;
  newer.usbVersion = "VXDN-4.05";
  AddAdapter("1001");
  RecordingForm& f = StartForm({"-startprog"});
  ASSERT_EQ(f.AdapterFirmwareNumber, 404);
  f.TagFirmwareNumber = 199;  // as a connected tag's version answer leaves it
  f.UpdateFirmwareTab(true);
  ASSERT_FALSE(f.ui->PageCtrl->isTabVisible(5));
  AddAdapter("1002", newer);
  f.WMDeviceChange(7);
  clock.Advance(200);
  Settle();
  ASSERT_EQ(f.DeviceList.size(), 2u);
  EXPECT_EQ(f.SelectedAdapter->Serial, 1001);
  EXPECT_EQ(f.AdapterFirmwareNumber, 404);
  EXPECT_FALSE(f.ui->PageCtrl->isTabVisible(5));
}

// Row i of lbDevices is DeviceList[i] whatever goes: here the adapter in use leaves while a
// second one stays, and its record goes only when its worker has ended.
TEST_F(DiscoveryTest, TheAdapterListAlwaysShowsTheRecords) {
  vxsim::AdapterSettings second;
  second.bleVersion = "BLE_DN-1.05";
  AddAdapter("1001");
  AddAdapter("1002", second);
  RecordingForm& f = StartForm();
  const auto rowsMatch = [&f] {
    std::vector<QString> rows, records;
    for (int i = 0; i < f.ui->lbDevices->count(); ++i)
      rows.push_back(f.ui->lbDevices->item(i)->text());
    for (const TDevEntry* e : f.DeviceList)
      records.push_back(QStringLiteral("BLE-%1.%2")
                            .arg(e->BleVersion.Number / 100)
                            .arg(e->BleVersion.Number % 100));
    const auto selected = std::find(f.DeviceList.begin(), f.DeviceList.end(), f.SelectedAdapter);
    const int selectedRow =
        selected == f.DeviceList.end() ? -1 : static_cast<int>(selected - f.DeviceList.begin());
    return rows == records && f.ui->lbDevices->currentRow() == selectedRow;
  };
  ASSERT_EQ(f.DeviceList.size(), 2u);
  EXPECT_TRUE(rowsMatch());
  f.ui->lbDevices->setCurrentRow(0);  // the user picks 1001 and opens it
  ASSERT_EQ(f.SelectedAdapter, f.DeviceList[0]);
  f.btnOpenClick(f.ui->btnOpen);
  Settle();
  ASSERT_NE(f.ActiveReadThread, nullptr);

  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f.WMDeviceChange(7);
  clock.Advance(200);
  Settle();
  EXPECT_EQ(f.ActiveReadThread, nullptr);
  ASSERT_EQ(f.DeviceList.size(), 1u);
  EXPECT_EQ(f.DeviceList[0]->Serial, 1002);
  EXPECT_TRUE(rowsMatch());
  // The one adapter left is used, as a discovery pass would choose it.
  EXPECT_EQ(f.SelectedAdapter, f.DeviceList[0]);
  EXPECT_TRUE(f.ui->btnOpen->isEnabled());
}

}  // namespace
