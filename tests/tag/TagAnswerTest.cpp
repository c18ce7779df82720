// What the window does with each answer a tag sends: the settings form filled by the
// firmware's gates, a write confirmed or not, the versions taken, the check indicators moved.
#include <QCheckBox>
#include <QSlider>
#include <cstring>
#include <functional>

#include "FormFixture.h"
#include "app/Controls.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vxtest;
using namespace vx::tag;

namespace {

TagSettings Stored() {
  TagSettings s;
  s.period = 3600;
  s.motionPeriod = 120;
  s.duration = 2;
  s.voltage = 305;
  s.tiltMode = 4;
  s.out1 = {1, 30, -30};
  s.out2 = {0, 7, 7};  // unused: its thresholds are not shown
  s.radioPower = 5;
  s.flags = FlagAngleOnlyWhileMoving | FlagMeasureTemperature;
  s.sensitivity = 3;
  return s;
}

struct TagAnswerTest : FormTest {
  RecordingForm* f = nullptr;
  void SetUp() override {
    FormTest::SetUp();
    f = &MakeForm();
  }
  void Send(uint8_t code, const std::vector<uint8_t>& payload, bool fromFile = false) {
    const std::vector<uint8_t> frame = AnswerFrameBytes(code, payload);
    f->HandleTagAnswer(frame.data(), static_cast<uint8_t>(frame.size()), fromFile);
  }
  void SendSettings(const TagSettings& s, bool fromFile = false, uint8_t code = CmdReadSettings) {
    const auto record = EncodeSettings(s);
    Send(code, std::vector<uint8_t>(record.begin(), record.end()), fromFile);
  }
  void SendVersion(const char* text, uint8_t code = CmdReadVersion) {
    std::vector<uint8_t> payload(text, text + std::strlen(text));
    payload.push_back(0);
    Send(code, payload);
  }
  bool Logged(const QString& text) const {
    for (const QString& line : LogLines())
      if (line.endsWith(text)) return true;
    return false;
  }
};

TEST_F(TagAnswerTest, ASettingsAnswerFillsTheFormThroughTheGates) {
  struct Case {
    uint16_t fw;
    int tiltMode, out1Mode, angleMode, power, sensitivity;
    bool temperature;
  } cases[] = {
      {200, 0, 0, 0, 9, 6, false},  // no tilt sensor: lists reset whatever the record holds
      {203, 4, 1, 0, 9, 6, false},  // no radio power yet: shown as 9
      {204, 4, 1, 0, 5, 6, false},  // no sensitivity or motion flag yet
      {205, 4, 1, 1, 5, 3, false},  // no temperature flag yet
      {206, 4, 1, 1, 5, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fw " << c.fw);
    f->Versions().firmware = c.fw;
    f->SettingsView().ShowTiltModes();
    SendSettings(Stored());
    EXPECT_EQ(f->ui->DurationEdit->text(), QStringLiteral("2"));
    EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("3600"));
    EXPECT_TRUE(f->ui->MotionPeriodCheck->isChecked());
    EXPECT_EQ(f->ui->MotionPeriodEdit->text(), QStringLiteral("120"));
    EXPECT_TRUE(vx::OwnEnabled(f->ui->MotionPeriodEdit));
    EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), c.tiltMode);
    EXPECT_EQ(f->ui->Out1Mode->currentIndex(), c.out1Mode);
    EXPECT_EQ(f->ui->Out1LevelUp->text(), c.out1Mode ? QStringLiteral("30") : QString());
    EXPECT_EQ(f->ui->Out1LevelDown->text(), c.out1Mode ? QStringLiteral("-30") : QString());
    EXPECT_EQ(f->ui->Out2Mode->currentIndex(), 0);
    EXPECT_TRUE(f->ui->Out2LevelUp->text().isEmpty());
    EXPECT_EQ(f->ui->AngleModeBox->currentIndex(), c.angleMode);
    EXPECT_EQ(f->ui->RadioPowerSlider->value(), c.power);
    EXPECT_EQ(f->ui->SensitivitySlider->value(), c.sensitivity);
    EXPECT_EQ(f->ui->TemperatureCheck->isChecked(), c.temperature);
    EXPECT_EQ(f->ui->VoltagePanel->caption(), QStringLiteral("3.05 В"));
  }
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tНастройки считаны из устройства"));
}

TEST_F(TagAnswerTest, EqualPeriodsLeaveTheMotionPeriodOff) {
  TagSettings s = Stored();
  s.motionPeriod = s.period;
  f->ui->MotionPeriodCheck->setChecked(true);
  f->ui->MotionPeriodEdit->setText("5");
  SendSettings(s);
  EXPECT_FALSE(f->ui->MotionPeriodCheck->isChecked());
  EXPECT_TRUE(f->ui->MotionPeriodEdit->text().isEmpty());
  EXPECT_FALSE(vx::OwnEnabled(f->ui->MotionPeriodEdit));
}

TEST_F(TagAnswerTest, AFileIgnoresTheGatesAndNeitherShowsVoltageNorLogs) {
  // No tag connected: from a tag the record would stop at the first gate...
  SendSettings(Stored());
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 0);
  EXPECT_EQ(f->ui->RadioPowerSlider->value(), 9);
  // ...from a file it fills everything.
  const size_t before = LogLines().size();
  SendSettings(Stored(), true);
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 4);
  EXPECT_EQ(f->ui->Out1Mode->currentIndex(), 1);
  EXPECT_EQ(f->ui->RadioPowerSlider->value(), 5);
  EXPECT_EQ(f->ui->SensitivitySlider->value(), 3);
  EXPECT_TRUE(f->ui->TemperatureCheck->isChecked());
  EXPECT_TRUE(f->ui->VoltagePanel->caption().isEmpty());
  EXPECT_EQ(LogLines().size(), before);
  // Only a settings record is taken from a file.
  Send(CmdReadVersion, {'Z', 'A', 'R', 'O', '-', '2', '.', '1', '0', 0}, true);
  EXPECT_EQ(f->Versions().firmware, 0);
  EXPECT_TRUE(f->ui->FirmwareVersionPanel->caption().isEmpty());
}

TEST_F(TagAnswerTest, ThePositionSensorTakesItsTriggerFromTheRecord) {
  f->Versions().firmware = 207;
  TagSettings s = Stored();
  s.tiltMode = kPositionSensorMode;
  s.out1 = {2, 25, 300};  // axis Z, 25 degrees, 300 ms
  SendSettings(s);
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 16);
  EXPECT_EQ(f->ui->AxisBox->currentIndex(), 2);
  EXPECT_EQ(f->ui->ToleranceEdit->text(), QStringLiteral("25"));
  EXPECT_EQ(f->ui->TriggerTimeEdit->text(), QStringLiteral("300"));
  EXPECT_EQ(f->ui->AxisZBtn->property("PictureIndex").toInt(), 10);
  EXPECT_EQ(f->ui->Out1Mode->currentText(), QStringLiteral("Датчик положения"));
  EXPECT_FALSE(f->ui->MotionPeriodCheck->isChecked());
  // Unchecked by the position sensor, the motion period field follows at once.
  EXPECT_FALSE(vx::OwnEnabled(f->ui->MotionPeriodEdit));
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Сработка"));
}

TEST_F(TagAnswerTest, ValuesOutOfRangeShowSomethingTheFormCanHold) {
  f->Versions().firmware = 210;
  struct Case {
    const char* name;
    std::function<void(TagSettings&)> change;
    std::function<void()> expect;
  } cases[] = {
      {"power 0", [](TagSettings& s) { s.radioPower = 0; },
       [&] { EXPECT_EQ(f->ui->RadioPowerSlider->value(), 9); }},
      {"power 12", [](TagSettings& s) { s.radioPower = 12; },
       [&] { EXPECT_EQ(f->ui->RadioPowerSlider->value(), 9); }},
      {"sensitivity 9", [](TagSettings& s) { s.sensitivity = 9; },
       [&] { EXPECT_EQ(f->ui->SensitivitySlider->value(), 6); }},
      // No selection: a write then asks for a mode instead of sending 0xFF.
      {"tilt mode 40", [](TagSettings& s) { s.tiltMode = 40; },
       [&] { EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), -1); }},
      {"output mode 7",
       [](TagSettings& s) {
         s.out1.mode = 7;
         s.out2.mode = 7;
       },
       [&] {
         EXPECT_EQ(f->ui->Out1Mode->currentIndex(), 0);
         EXPECT_EQ(f->ui->Out2Mode->currentIndex(), 0);
       }},
      {"axis 9",
       [](TagSettings& s) {
         s.tiltMode = 16;
         s.out1.mode = 9;
       },
       [&] { EXPECT_EQ(f->ui->AxisBox->currentIndex(), -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TagSettings s = Stored();
    c.change(s);
    SendSettings(s);
    c.expect();
  }
  TagSettings s = Stored();
  s.tiltMode = 40;
  SendSettings(s);
  f->SettingsView().PressWrite();
  EXPECT_EQ(LogLines().back(),
            QStringLiteral("Прибор -------\tНе выбран режим работы датчика угла наклона"));
}

TEST_F(TagAnswerTest, AWriteIsConfirmedOnlyByAnEchoOfWhatTheFormHolds) {
  f->Versions().firmware = 206;
  f->Link().NameTag("DADI5");
  SendSettings(Stored());  // the form now holds what the tag holds
  const TagSettings asked = BuildSettingsRecord(f->SettingsView().ReadForm(), 206).settings;
  SendSettings(asked, false, CmdWriteSettings);
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор       5\tНастройки записаны в устройство"));
  DrawNow();
  EXPECT_TRUE(vx::OwnEnabled(f->ui->PresetZeroAngleBtn));  // tilt mode 4 measures
  EXPECT_TRUE(f->ui->VoltagePanel->caption().isEmpty());

  f->ui->PresetZeroAngleBtn->setEnabled(false);
  TagSettings other = asked;
  other.period = 3601;
  SendSettings(other, false, CmdWriteSettings);
  EXPECT_EQ(LogLines().back(),
            QStringLiteral("Прибор       5\tНастройки НЕ записаны в устройство"));
  DrawNow();
  EXPECT_FALSE(vx::OwnEnabled(f->ui->PresetZeroAngleBtn));
}

TEST_F(TagAnswerTest, VersionsSetTheNumbersAndWhatTheFormOffers) {
  SendVersion("ZARO-2.04");
  EXPECT_EQ(f->Versions().firmware, 204);
  DrawNow();  // the window draws the engine's new state
  EXPECT_EQ(f->ui->FirmwareVersionPanel->caption(), QStringLiteral("ZARO-2.04"));
  EXPECT_TRUE(Logged(QStringLiteral("Версия прошивки считана")));
  EXPECT_EQ(f->ui->TiltModeBox->count(), 8);
  EXPECT_TRUE(vx::OwnEnabled(f->ui->RadioPowerSlider));
  EXPECT_FALSE(vx::OwnEnabled(f->ui->SensitivitySlider));
  EXPECT_FALSE(vx::OwnEnabled(f->ui->TemperatureCheck));
  // 2.04 asks for its bootloader; without a session that fails visibly.
  EXPECT_TRUE(Logged(QStringLiteral("Нет открытых устройств")));

  SendVersion("ZARO-1.99");
  EXPECT_EQ(f->Versions().firmware, 199);
  EXPECT_FALSE(vx::OwnEnabled(f->ui->TiltModeBox));
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 0);

  SendVersion("ZARO-2.10");
  EXPECT_EQ(f->Versions().firmware, 210);
  EXPECT_TRUE(vx::OwnEnabled(f->ui->TiltModeBox));
  EXPECT_EQ(f->ui->TiltModeBox->count(), 17);

  // A minor number of three digits is still major × 100 + minor.
  SendVersion("ZARO-2.100");
  EXPECT_EQ(f->Versions().firmware, 300);
  EXPECT_EQ(f->ui->TiltModeBox->count(), 17);

  // A text without a readable version leaves the firmware unknown.
  SendVersion("BOOT?");
  EXPECT_EQ(f->Versions().firmware, 0);
  DrawNow();  // the window draws the engine's new state
  EXPECT_EQ(f->ui->FirmwareVersionPanel->caption(), QStringLiteral("BOOT?"));

  SendVersion("NRFLDR-1.02", CmdReadLoaderVersion);
  EXPECT_EQ(f->Versions().loader, 102u);
  DrawNow();  // the window draws the engine's new state
  EXPECT_EQ(f->ui->LoaderVersionPanel->caption(), QStringLiteral("NRFLDR-1.02"));
  DrawNow();
  EXPECT_TRUE(f->ui->UpdateBtn->isEnabled());
  EXPECT_TRUE(Logged(QStringLiteral("Версия загрузчика считана")));
  SendVersion("NRFLDR-2.100", CmdReadLoaderVersion);
  EXPECT_EQ(f->Versions().loader, 300u);
}

TEST_F(TagAnswerTest, ZeroAngleAndIgnoredAnswers) {
  Send(CmdSetZeroAngle, {});
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tНулевой угол записан в устройство"));
  const size_t before = LogLines().size();
  f->Versions().firmware = 210;
  Send(CmdCheckNfc, {});  // outside check mode
  Send(CmdStartBootloader, {0});
  f->Versions().firmware = 200;
  Send(CmdReadLiveParams, std::vector<uint8_t>(14, 0));  // no live values below 2.01
  std::vector<uint8_t> bad = AnswerFrameBytes(CmdReadVersion, {'Z', 0});
  bad.back() ^= 1;
  f->HandleTagAnswer(bad.data(), static_cast<uint8_t>(bad.size()), false);
  EXPECT_EQ(LogLines().size(), before);
  EXPECT_TRUE(f->ui->FirmwareVersionPanel->caption().isEmpty());
}

struct CheckAnswerTest : TagAnswerTest {
  void SetUp() override {
    FormTest::SetUp();
    f = &MakeForm({{"-startcheck"}});
    NextTag();
  }
  // A fresh check of DADI7, firmware 2.06, bootloader 1.02: what the tag said of itself.
  void NextTag() {
    f->CheckView().Reset();
    f->Link().NameTag("DADI7");
    f->Versions().FirmwareRead("ZARO-2.06");
    f->Versions().LoaderRead("NRFLDR-1.02");
  }
  QColor Brush(TPie* pie) const { return pie->brushColor(); }
};

TEST_F(CheckAnswerTest, TheSettingsAnswerDecidesBluetoothAndMeasuringCircuit) {
  struct Case {
    int32_t period, motion;
    uint32_t voltage;
    bool ble, adc;
  } cases[] = {{600, 60, 551, true, true},
               {3600, 3600, 799, true, true},
               {600, 600, 550, false, false},
               {82800, 82800, 800, false, false}};
  for (const Case& c : cases) {
    NextTag();
    TagSettings s = Stored();
    s.period = c.period;
    s.motionPeriod = c.motion;
    s.voltage = c.voltage;
    SendSettings(s);
    EXPECT_EQ(Brush(f->ui->PieBLE), c.ble ? QColor(Qt::green) : QColor(Qt::red)) << c.period;
    EXPECT_EQ(Brush(f->ui->PieADC), c.adc ? QColor(Qt::green) : QColor(Qt::red)) << c.voltage;
  }
  // The NFC check follows the settings answer.
  EXPECT_TRUE(Logged(QStringLiteral("Нет открытых устройств")));
  // A dropped file moves no indicator.
  f->CheckView().Reset();
  TagSettings s = Stored();
  s.period = 600;
  s.motionPeriod = 60;
  s.voltage = 600;
  SendSettings(s, true);
  EXPECT_EQ(Brush(f->ui->PieBLE), QColor(Qt::red));
  EXPECT_EQ(Brush(f->ui->PieADC), QColor(Qt::red));
}

TEST_F(CheckAnswerTest, TheAccelerometerPassesStillThenMoved) {
  Send(CmdCheckAccMoving, {});  // moved before still: nothing
  EXPECT_EQ(f->ui->PieACC->endAngle(), 360);
  EXPECT_EQ(Brush(f->ui->PieACC), QColor(Qt::red));
  Send(CmdCheckNfc, {});
  EXPECT_EQ(Brush(f->ui->PieNFC), QColor(Qt::green));
  Send(CmdCheckAccStill, {});
  EXPECT_EQ(f->ui->PieACC->endAngle(), 90);
  Send(CmdCheckAccMoving, {});
  EXPECT_EQ(f->ui->PieACC->endAngle(), 360);
  EXPECT_EQ(Brush(f->ui->PieACC), QColor(Qt::green));

  // Below 2.00 the check answers count for nothing.
  f->CheckView().Reset();
  f->Versions().firmware = 199;
  Send(CmdCheckNfc, {});
  EXPECT_EQ(Brush(f->ui->PieNFC), QColor(Qt::red));
}

}  // namespace
