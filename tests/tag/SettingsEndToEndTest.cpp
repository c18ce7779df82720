// An engineer's whole job on the virtual clock against a virtual tag: connect, the versions and
// settings arrive by themselves, change and write them, the write is archived, the archive
// refills a fresh window, and the tag still holds the settings after a reconnect.
#include <QDir>
#include <QFile>
#include <QListWidget>

#include "SimFixture.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vxtest;

namespace {

struct SettingsEndToEnd : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag;
  RecordingForm* f = nullptr;

  void Start(vxsim::Backend backend, const std::string& usbVersion = "VXDN-4.10",
             const std::string& firmware = "ZARO-2.09") {
    vxsim::AdapterSettings settings;
    settings.usbVersion = usbVersion;
    adapter = AddAdapter("1001", settings, backend);
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 42;
    config.firmware = firmware;
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    f = &StartForm();
    f->LinkView().PressSessionButton(By::User);
    Settle();
    Run(10000);  // radio preparation, scan, the tag heard
    ASSERT_EQ(f->ui->TagList->count(), 1);
  }
  bool Logged(const QString& text) const {
    for (const QString& line : LogLines())
      if (line.endsWith(text)) return true;
    return false;
  }
  // Runs the clock until the log shows `text` for the n-th time.
  bool RunUntilLogged(const QString& text, size_t n = 1, uint64_t maxMs = 30000) {
    return clock.AdvanceUntil(
        [&] {
          Settle();
          return Count(text) >= n;
        },
        maxMs, 10);
  }
  void Connect() {
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    Settle();
  }
  // The settings write blocks the adapter received.
  std::vector<std::vector<uint8_t>> WriteBlocks() const {
    std::vector<std::vector<uint8_t>> out;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.bytes.size() == vx::tag::kSettingsWriteBlockSize) out.push_back(m.bytes);
    return out;
  }
  QStringList Archives() const {
    QDir dir(QDir(folder.path()).filePath("CONF/DADI42"));
    return dir.entryList({"*.atc"}, QDir::Files);
  }
};

struct SettingsEndToEndTest : SettingsEndToEnd, ::testing::WithParamInterface<vxsim::Backend> {};

TEST_P(SettingsEndToEndTest, ReadChangeWriteArchiveReloadAndReconnect) {
  Start(GetParam());
  Connect();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства")));
  // The read chain ran by itself: version, bootloader version, settings.
  EXPECT_TRUE(Logged(QStringLiteral("Версия прошивки считана")));
  EXPECT_TRUE(Logged(QStringLiteral("Версия загрузчика считана")));
  EXPECT_EQ(f->Versions().firmware, 209);
  EXPECT_EQ(f->ui->LoaderVersionPanel->caption(), QStringLiteral("NRFLDR-1.02"));
  EXPECT_TRUE(f->ui->UpdateBtn->isEnabled());
  // The tag's stored record: period 600, motion 60, duration 1, sensor off, power 9.
  EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("600"));
  EXPECT_EQ(f->ui->DurationEdit->text(), QStringLiteral("1"));
  EXPECT_TRUE(f->ui->MotionPeriodCheck->isChecked());
  EXPECT_EQ(f->ui->MotionPeriodEdit->text(), QStringLiteral("60"));
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 0);
  EXPECT_EQ(f->ui->RadioPowerSlider->value(), 9);
  EXPECT_EQ(f->ui->VoltagePanel->caption(), QStringLiteral("3.05 В"));

  // The engineer changes period and tilt mode and writes.
  f->ui->PeriodEdit->setText("900");
  f->ui->TiltModeBox->setCurrentIndex(5);
  f->SettingsView().ShowTiltModes(By::User);
  f->ui->Out1Mode->setCurrentIndex(1);
  f->SettingsView().ShowOutput1();
  f->ui->Out1LevelUp->setText("40");
  f->ui->Out1LevelDown->setText("-20");
  dialogs.answers.push_back(vx::DialogResult::Yes);
  f->SettingsView().PressWrite();
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Внимание!!!"));
  EXPECT_TRUE(dialogs.calls[0].text.contains(QStringLiteral("до 6 раз!!!")));
  EXPECT_TRUE(Logged(QStringLiteral("Настройка отправлена в устройство")));
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки записаны в устройство")));
  EXPECT_TRUE(f->ui->PresetZeroAngleBtn->isEnabled());

  const vxsim::SettingsRecord stored = tag->Settings();
  EXPECT_EQ(stored[1] | (stored[2] << 8), 900);
  EXPECT_EQ(stored[21], 5);
  EXPECT_EQ(stored[46], 1);

  // One archive, a settings answer frame.
  const QStringList archives = Archives();
  ASSERT_EQ(archives.size(), 1);
  EXPECT_TRUE(archives[0].startsWith("DADI42-")) << archives[0].toStdString();
  QFile archive(QDir(folder.path()).filePath("CONF/DADI42/" + archives[0]));
  ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
  const QByteArray bytes = archive.readAll();
  ASSERT_GE(bytes.size(), 68);
  EXPECT_EQ(static_cast<uint8_t>(bytes[7]), vx::tag::CmdReadSettings);

  // Disconnect, spoil the form, reconnect: the chain reads what the tag kept.
  f->LinkView().PressConnectButton();
  Run(2000);
  ASSERT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  f->ui->PeriodEdit->setText("1");
  Connect();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства"), 2));
  EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("900"));
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 5);
  EXPECT_EQ(f->ui->Out1LevelUp->text(), QStringLiteral("40"));
  EXPECT_EQ(f->ui->Out1LevelDown->text(), QStringLiteral("-20"));

  // The archive dropped on a fresh window, with no adapter and no tag.
  const QString path = archive.fileName();
  RecordingForm& fresh = MakeForm();
  fresh.OpenDroppedFiles({path});
  EXPECT_EQ(LogLines().back(), "Прибор -------\tСчитан файл настроек " + archives[0]);
  EXPECT_EQ(fresh.ui->PeriodEdit->text(), QStringLiteral("900"));
  EXPECT_EQ(fresh.ui->DurationEdit->text(), QStringLiteral("1"));
  EXPECT_EQ(fresh.ui->MotionPeriodEdit->text(), QStringLiteral("60"));
  EXPECT_EQ(fresh.ui->TiltModeBox->currentIndex(), 5);
  EXPECT_EQ(fresh.ui->Out1Mode->currentIndex(), 1);
  EXPECT_EQ(fresh.ui->Out1LevelUp->text(), QStringLiteral("40"));
  EXPECT_TRUE(fresh.ui->VoltagePanel->caption().isEmpty());
}

// The live display through the back-end: every 50 ms answer is a whole frame, even where it
// comes in two FTDI packets, and the display shows the tag's own values.
TEST_P(SettingsEndToEndTest, TheLiveDisplayShowsTheTagsValuesUntilStopped) {
  Start(GetParam());
  tag->Update([](vxsim::DadiTagConfig& c) {
    c.live.temperature = 23;
    c.live.angle = 17;
    c.live.motion = true;
    c.live.angleRate = 0;
  });
  Connect();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства")));
  const size_t linesBefore = LogLines().size();
  const auto liveAnswers = [&] {
    size_t n = 0;
    for (const RecordingForm::Answer& a : f->answers)
      n += a.bytes.size() > 7 && static_cast<uint8_t>(a.bytes[7]) == vx::tag::CmdReadLiveParams;
    return n;
  };
  f->LiveValuesView().PressLiveValues();
  Settle();  // the window draws the engine's new state
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), QStringLiteral("Не получать параметры"));
  ASSERT_TRUE(clock.AdvanceUntil(
      [&] {
        Settle();
        return liveAnswers() >= 10;
      },
      10000, 10));
  EXPECT_EQ(f->ui->AngleValue->text(), QStringLiteral("17"));
  EXPECT_EQ(f->ui->TemperatureValue->text(), QStringLiteral("23"));
  // Routine answers are quiet: a torn frame would have been logged as a bad answer.
  EXPECT_EQ(LogLines().size(), linesBefore);

  f->LiveValuesView().PressLiveValues();
  Run(3000);
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), QStringLiteral("Получать параметры"));
  EXPECT_FALSE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_TRUE(f->ui->ReadSettingsBtn->isEnabled());  // the settings page is usable again
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 0u);
}

// The adapter pulled out while a write waits for its echo: the write is not taken as done, no
// archive is written for it, and once the adapter is back the engineer connects and writes again.
TEST_P(SettingsEndToEndTest, AnUnplugDuringAWriteArchivesNothingAndTheNextWriteWorks) {
  Start(GetParam());
  Connect();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства")));
  f->ui->PeriodEdit->setText("900");
  dialogs.answers.push_back(vx::DialogResult::Yes);
  f->SettingsView().PressWrite();
  ASSERT_TRUE(Logged(QStringLiteral("Настройка отправлена в устройство")));
  ASSERT_FALSE(Logged(QStringLiteral("Настройки записаны в устройство")));
  bus->Unplug(GetParam(), "1001");
  f->DevicesChanged(7);
  Run(5000);
  EXPECT_TRUE(Logged(
      QStringLiteral("Используемый прибор отключен: 1001, вместе с ним отключена метка DADI42")));
  EXPECT_FALSE(Logged(QStringLiteral("Настройки записаны в устройство")));
  EXPECT_TRUE(Archives().isEmpty());
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  EXPECT_FALSE(f->ui->ConnectBtn->isEnabled());
  EXPECT_EQ(f->ui->TagList->count(), 0);

  ASSERT_NO_FATAL_FAILURE(ReplugAndOpen(GetParam(), "1001"));
  ASSERT_EQ(f->ui->TagList->count(), 1);
  Connect();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства"), 2));
  f->ui->PeriodEdit->setText("900");
  dialogs.answers.push_back(vx::DialogResult::Yes);
  f->SettingsView().PressWrite();
  ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки записаны в устройство")));
  EXPECT_EQ(Archives().size(), 1);
  const vxsim::SettingsRecord stored = tag->Settings();
  EXPECT_EQ(stored[1] | (stored[2] << 8), 900);
}

INSTANTIATE_TEST_SUITE_P(Backends, SettingsEndToEndTest,
                         ::testing::Values(vxsim::Backend::Ftdi, vxsim::Backend::Vendor),
                         [](const auto& info) {
                           return info.param == vxsim::Backend::Ftdi ? "Ftdi" : "Vendor";
                         });

// The length field of the write follows the adapter's firmware; either way the tag takes it.
TEST_F(SettingsEndToEnd, TheWriteFollowsTheAdaptersFirmware) {
  const std::pair<const char*, uint8_t> cases[] = {{"VXDN-4.04", 68}, {"VXDN-4.05", 67}};
  for (auto [version, length] : cases) {
    SCOPED_TRACE(version);
    Start(vxsim::Backend::Vendor, version);
    f->ui->ReadOnConnectCheck->setChecked(false);
    Connect();
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Версия загрузчика считана")));
    f->ui->DurationEdit->setText("2");
    f->ui->PeriodEdit->setText("700");
    f->ui->MotionPeriodCheck->setChecked(false);
    f->SettingsView().PressWrite();
    EXPECT_TRUE(dialogs.calls.empty());  // the tilt sensor stays off: nothing to confirm
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки записаны в устройство")));
    const auto blocks = WriteBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const uint8_t* frame = blocks[0].data() + vx::tag::kPrefixSize;
    EXPECT_EQ(frame[0], length);
    EXPECT_EQ(frame[67], vx::tag::FrameChecksum(frame, 67));
    const vxsim::SettingsRecord stored = tag->Settings();
    EXPECT_EQ(stored[1] | (stored[2] << 8), 700);
    EXPECT_EQ(stored[5] | (stored[6] << 8), 700);  // the motion period is the period
    form.reset();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
  }
}

// An archive of a newer tag dropped while a tag of firmware 2.00 is connected: its tilt mode is
// one the old tag's list does not hold, so the list, disabled for that tag, shows none. The old
// tag's record carries no tilt mode (the write puts zeros there), so "Установить" writes the
// dropped periods all the same instead of asking for a mode the user cannot pick.
TEST_F(SettingsEndToEnd, AnArchiveOfANewerTagCanBeWrittenToAnOldOne) {
  for (const uint8_t tiltMode : {8, 16}) {
    SCOPED_TRACE(static_cast<int>(tiltMode));
    Start(vxsim::Backend::Vendor, "VXDN-4.10", "ZARO-2.00");
    Connect();
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки считаны из устройства")));
    ASSERT_EQ(f->Versions().firmware, 200);

    vx::tag::TagSettings newer;
    newer.period = 900;
    newer.motionPeriod = 900;
    newer.duration = 2;
    newer.tiltMode = tiltMode;
    newer.out1 = {tiltMode == 16 ? uint8_t{2} : uint8_t{1}, 30, 160};
    newer.radioPower = 9;
    newer.sensitivity = 6;
    const auto record = vx::tag::EncodeSettings(newer);
    const std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(
        vx::tag::CmdReadSettings, std::vector<uint8_t>(record.begin(), record.end()));
    const QString path = QDir(folder.path()).filePath(QStringLiteral("newer.atc"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
    file.close();
    f->OpenDroppedFiles({path});
    EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("900"));
    EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), -1);
    EXPECT_FALSE(f->ui->TiltModeBox->isEnabled());

    const size_t before = LogLines().size();
    f->SettingsView().PressWrite();
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки записаны в устройство")));
    for (const QString& line : LogFrom(before))
      EXPECT_FALSE(line.endsWith(QStringLiteral("Не выбран режим работы датчика угла наклона")));
    EXPECT_TRUE(dialogs.calls.empty());
    const vxsim::SettingsRecord stored = tag->Settings();
    EXPECT_EQ(stored[1] | (stored[2] << 8), 900);
    EXPECT_EQ(stored[9], 2);
    EXPECT_EQ(stored[21], 0);
    form.reset();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
  }
}

// Two adapters of different firmware: the write follows the one the user picked, whichever of
// the two discovery identified last.
TEST_F(SettingsEndToEnd, TheWriteFollowsTheChosenOfTwoAdapters) {
  for (const int row : {0, 1}) {
    SCOPED_TRACE(row);
    vxsim::AdapterSettings older;
    older.usbVersion = "VXDN-4.04";
    vxsim::AdapterSettings newer;
    newer.usbVersion = "VXDN-4.05";
    const auto first = AddAdapter("1001", older);
    const auto second = AddAdapter("1002", newer);
    vxsim::InstallRadio(*first);
    vxsim::InstallRadio(*second);
    f = &StartForm();
    ASSERT_EQ(f->Adapters().List().size(), 2u);
    EXPECT_EQ(f->Adapters().Selected(), nullptr);
    f->ui->AdapterList->setCurrentRow(row);
    const int serial = f->Adapters().List()[static_cast<size_t>(row)]->Serial;
    adapter = serial == 1001 ? first : second;
    const int32_t firmware = serial == 1001 ? 404 : 405;
    EXPECT_EQ(f->Adapters().Numbers().usb, firmware);
    EXPECT_EQ(LogLines().end()[-2], QStringLiteral("Используем прибор  %1").arg(serial));
    vxsim::DadiTagConfig config;
    config.number = 42;
    config.firmware = "ZARO-2.09";
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    ASSERT_EQ(f->ui->TagList->count(), 1);
    f->ui->ReadOnConnectCheck->setChecked(false);
    Connect();
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Версия загрузчика считана")));
    f->Adapters().Numbers().usb =
        405 + 404 - firmware;  // as a pass identifying the other one leaves it
    f->ui->DurationEdit->setText("2");
    f->ui->PeriodEdit->setText("700");
    f->ui->MotionPeriodCheck->setChecked(false);
    f->SettingsView().PressWrite();
    ASSERT_TRUE(RunUntilLogged(QStringLiteral("Настройки записаны в устройство")));
    const auto blocks = WriteBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][vx::tag::kPrefixSize], firmware == 404 ? 68 : 67);
    form.reset();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
  }
}

}  // namespace
