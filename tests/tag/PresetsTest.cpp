// The position-sensor page (six axis buttons and their pictures), the three scenario presets,
// a preset written to a virtual tag, and the balloon hint of the position-sensor preset.
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <functional>

#include "SimFixture.h"
#include "app/Controls.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"

using namespace vxtest;

namespace {

using vx::OwnEnabled;

struct PresetsTest : FormTest {
  TMainForm* f = nullptr;
  void SetUp() override {
    FormTest::SetUp();
    f = &MakeForm();
    f->Versions().firmware = 208;  // the presets need 2.08
    f->SettingsView().ShowTiltModes();
  }
  // Picture numbers of AxisXBtn, 20, 22, 19, 21, 23 (axes X, Y, Z, -X, -Y, -Z).
  std::vector<int> Pictures() const {
    std::vector<int> out;
    for (QPushButton* b : {f->ui->AxisXBtn, f->ui->AxisYBtn, f->ui->AxisZBtn, f->ui->AxisMinusXBtn,
                           f->ui->AxisMinusYBtn, f->ui->AxisMinusZBtn})
      out.push_back(b->property("PictureIndex").toInt());
    return out;
  }
};

const std::vector<int> kNormalPictures = {0, 4, 8, 1, 5, 9};

TEST_F(PresetsTest, AnAxisButtonAndTheSameListEntryHighlightOnlyThatButton) {
  struct Case {
    QPushButton* Ui::MainForm::*button;
    int axis;
    std::vector<int> pictures;
  } cases[] = {
      {&Ui::MainForm::AxisXBtn, 0, {2, 4, 8, 1, 5, 9}},
      {&Ui::MainForm::AxisYBtn, 1, {0, 6, 8, 1, 5, 9}},
      {&Ui::MainForm::AxisZBtn, 2, {0, 4, 10, 1, 5, 9}},
      {&Ui::MainForm::AxisMinusXBtn, 3, {0, 4, 8, 3, 5, 9}},
      {&Ui::MainForm::AxisMinusYBtn, 4, {0, 4, 8, 1, 7, 9}},
      {&Ui::MainForm::AxisMinusZBtn, 5, {0, 4, 8, 1, 5, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    f->ui->AxisBox->setCurrentIndex(-1);
    f->SettingsView().ShowAxis();
    ASSERT_EQ(Pictures(), kNormalPictures);

    emit (f->ui->*c.button)->clicked();  // whether the user could press it now or not
    EXPECT_EQ(f->ui->AxisBox->currentIndex(), c.axis);
    EXPECT_EQ(Pictures(), c.pictures);
    EXPECT_FALSE((f->ui->*c.button)->icon().pixmap(QSize(110, 90)).isNull());

    f->ui->AxisBox->setCurrentIndex(-1);
    f->SettingsView().ShowAxis();
    // The user picks the same axis in the list.
    f->ui->AxisBox->setCurrentIndex(c.axis);
    emit f->ui->AxisBox->activated(c.axis);
    EXPECT_EQ(Pictures(), c.pictures);
  }
}

TEST_F(PresetsTest, EachPresetFillsTheFormWithAWritableScenario) {
  struct Case {
    const char* name;
    std::function<void(TMainForm&)> press;
    QString period, duration;
    int sensitivity, tiltMode, axis;
    QString tolerance, triggerTime;
    int angleMode, out1Mode;
    QString out1Lower, out1Upper, motionLabel;
    std::vector<int> pictures;
  } cases[] = {
      // clang-format off
      // The position sensor keeps its own trigger; output 1 shows the sensor entry.
      {"position sensor", [](TMainForm& t) { t.PresetsView().PressPositionPreset(); }, "100000", "4", 6, 16, 0, "60", "160", 0, 2,
       "", "", "Сработка", {2, 4, 8, 1, 5, 9}},
      // A measuring mode clears the axis and leaves the trigger texts as they were.
      {"angle sensor", [](TMainForm& t) { t.PresetsView().PressAnglePreset(); }, "100000", "4", 5, 10, -1, "33", "500", 1, 1,
       "0", "120", "Движение", kNormalPictures},
      // Tilt sensor off: the outputs and the angle mode go back to "not used", the axis too.
      {"warehouse", [](TMainForm& t) { t.PresetsView().PressWarehousePreset(); }, "82800", "1", 6, 0, -1, "60", "160", 0, 0, "", "",
       "Движение", kNormalPictures},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Something else in every field a preset touches.
    f->ui->TiltModeBox->setCurrentIndex(5);
    f->SettingsView().ShowTiltModes();
    f->ui->PeriodEdit->setText("7");
    f->ui->DurationEdit->setText("3");
    f->ui->TemperatureCheck->setChecked(true);
    f->ui->MotionPeriodCheck->setChecked(true);
    f->ui->MotionPeriodEdit->setText("5");
    f->ui->RadioPowerSlider->setValue(2);
    f->ui->SensitivitySlider->setValue(1);
    f->ui->AngleModeBox->setCurrentIndex(1);
    f->ui->Out1Mode->setCurrentIndex(1);
    f->SettingsView().ShowOutput1();
    f->ui->Out1LevelUp->setText("50");
    f->ui->Out1LevelDown->setText("20");
    f->ui->AxisBox->setCurrentIndex(3);
    f->ui->ToleranceEdit->setText("33");
    f->ui->TriggerTimeEdit->setText("500");
    f->ui->PresetZeroAngleBtn->setEnabled(true);
    const size_t lines = LogLines().size();

    c.press(*f);
    EXPECT_EQ(f->ui->PeriodEdit->text(), c.period);
    EXPECT_EQ(f->ui->DurationEdit->text(), c.duration);
    EXPECT_FALSE(f->ui->TemperatureCheck->isChecked());
    EXPECT_FALSE(f->ui->MotionPeriodCheck->isChecked());
    EXPECT_FALSE(OwnEnabled(f->ui->MotionPeriodEdit));
    EXPECT_EQ(f->ui->RadioPowerSlider->value(), 9);
    EXPECT_EQ(f->ui->RadioPowerPanel->caption(), QStringLiteral("4 dbm"));
    EXPECT_EQ(f->ui->SensitivitySlider->value(), c.sensitivity);
    EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), c.tiltMode);
    EXPECT_EQ(f->ui->AxisBox->currentIndex(), c.axis);
    EXPECT_EQ(f->ui->ToleranceEdit->text(), c.tolerance);
    EXPECT_EQ(f->ui->TriggerTimeEdit->text(), c.triggerTime);
    EXPECT_EQ(f->ui->AngleModeBox->currentIndex(), c.angleMode);
    EXPECT_EQ(f->ui->Out1Mode->currentIndex(), c.out1Mode);
    EXPECT_EQ(f->ui->Out1LevelDown->text(), c.out1Lower);
    EXPECT_EQ(f->ui->Out1LevelUp->text(), c.out1Upper);
    EXPECT_EQ(f->ui->MotionCaption->text(), c.motionLabel);
    EXPECT_EQ(Pictures(), c.pictures);
    EXPECT_FALSE(OwnEnabled(f->ui->PresetZeroAngleBtn));
    EXPECT_EQ(LogLines().size(), lines);  // only the form changes: nothing is sent or logged
    // "Установить" would take the form as it is.
    const vx::tag::SettingsForm form = f->SettingsView().ReadForm();
    EXPECT_EQ(vx::tag::CheckSettingsForm(form, 208), std::vector<std::string>{});
    EXPECT_EQ(vx::tag::BuildSettingsRecord(form, 208).error, "");
  }
}

TEST_F(PresetsTest, TheBalloonShowsOnceEachTimeTheMouseEntersThePositionSensorPreset) {
  QPushButton* button = f->ui->PositionPresetBtn;
  auto move = [&](QPoint global) {
    QMouseEvent e(QEvent::MouseMove, QPointF(5, 5), QPointF(global), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(button, &e);
  };
  auto leave = [&] {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(button, &e);
  };
  auto balloons = [&] { return f->findChildren<QLabel*>(QStringLiteral("ShowHint")); };
  EXPECT_TRUE(balloons().isEmpty());

  move({100, 200});
  ASSERT_EQ(balloons().size(), 1);
  QLabel* balloon = balloons().front();
  EXPECT_TRUE(balloon->isVisible());
  // Just beside the cursor, so that it does not take the pointer from the button.
  const QPoint beside(12, 12);
  EXPECT_EQ(balloon->pos(), QPoint(100, 200) + beside);
  EXPECT_EQ(balloon->pixmap().size(), QSize(256, 256));
  // Should the pointer reach it, it passes through to the button.
  EXPECT_TRUE(balloon->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_FALSE(f->PresetsView().BalloonAllowed());

  move({150, 260});  // still over the button: the balloon stays where it appeared
  EXPECT_EQ(balloons().size(), 1);
  EXPECT_EQ(balloon->pos(), QPoint(100, 200) + beside);

  leave();
  EXPECT_FALSE(balloon->isVisible());
  EXPECT_TRUE(f->PresetsView().BalloonAllowed());

  move({300, 310});  // entering again shows it again, at the new place
  EXPECT_EQ(balloons().size(), 1);
  EXPECT_TRUE(balloon->isVisible());
  EXPECT_EQ(balloon->pos(), QPoint(300, 310) + beside);
  EXPECT_FALSE(f->PresetsView().BalloonAllowed());
}

// Presets written to a virtual tag with "Установить".
struct PresetWriteTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag;
  RecordingForm* f = nullptr;

  // A session on adapter 1001 connected to DADI42, whose versions and settings were read.
  void Connect(const char* firmware) {
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 42;
    config.firmware = firmware;
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    f = &StartForm();
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    Run(8000);
    ASSERT_TRUE(Logged(QStringLiteral("Настройки считаны из устройства")));
    adapter->ClearLog();
  }
  bool Logged(const QString& text) const {
    for (const QString& line : LogLines())
      if (line.endsWith(text)) return true;
    return false;
  }
  // The settings writes the adapter received (81-byte blocks).
  std::vector<std::vector<uint8_t>> Writes() const {
    std::vector<std::vector<uint8_t>> out;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.bytes.size() == vx::tag::kSettingsWriteBlockSize) out.push_back(m.bytes);
    return out;
  }
};

uint32_t U32(const uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

TEST_F(PresetWriteTest, ThePositionSensorPresetWrittenToFirmware207) {
  Connect("ZARO-2.07");
  f->PresetsView().PressPositionPreset();
  f->SettingsView().PressWrite();
  Settle();
  EXPECT_TRUE(dialogs.calls.empty());  // no battery warning for the position sensor
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  const uint8_t* block = writes[0].data();
  EXPECT_EQ(std::string(block, block + vx::tag::kPrefixSize), "BLE_STR_SEND:");
  const uint8_t* frame = block + vx::tag::kPrefixSize;
  EXPECT_EQ(frame[7], vx::tag::CmdWriteSettings);
  const uint8_t* record = frame + vx::tag::kHeaderSize;
  EXPECT_EQ(U32(record + 1), 100000u);            // period
  EXPECT_EQ(U32(record + 5), 100000u);            // motion period: off, so the period
  EXPECT_EQ(U32(record + 9), 4u);                 // duration
  EXPECT_EQ(record[21], 16);                      // tilt mode: position sensor
  EXPECT_EQ(record[46], 0);                       // axis X
  EXPECT_EQ(record[47] | (record[48] << 8), 60);  // tolerance
  EXPECT_EQ(U32(record + 49), 160u);              // trigger time, four bytes
  EXPECT_EQ(record[56], 9);                       // radio power
  EXPECT_EQ(record[57], 0);                       // flags
  EXPECT_EQ(record[58], 6);                       // sensitivity

  Run(1500);
  EXPECT_TRUE(Logged(QStringLiteral("Настройки записаны в устройство")));
  EXPECT_EQ(tag->Settings()[21], 16);
  EXPECT_FALSE(OwnEnabled(f->ui->PresetZeroAngleBtn));  // nothing to zero in position mode
  EXPECT_EQ(QDir(folder.filePath("CONF/DADI42")).entryList(QDir::Files).size(), 1);
}

TEST_F(PresetWriteTest, TheAngleSensorPresetLeavesTheZeroLinkOffUntilAWriteIsConfirmed) {
  struct Case {
    vx::DialogResult answer;
    const char* line;
    bool written;
  } cases[] = {
      {vx::DialogResult::No, "Настройки не установлены", false},
      {vx::DialogResult::Yes, "Настройки записаны в устройство", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
    dialogs.calls.clear();
    Connect("ZARO-2.08");
    f->ui->PresetZeroAngleBtn->setEnabled(true);  // as after an earlier confirmed write
    f->PresetsView().PressAnglePreset();
    EXPECT_FALSE(OwnEnabled(f->ui->PresetZeroAngleBtn));

    dialogs.answers = {c.answer};
    f->SettingsView().PressWrite();
    Settle();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Внимание!!!"));
    EXPECT_EQ(dialogs.calls[0].buttons, vx::DialogButtons::YesNo);
    EXPECT_TRUE(dialogs.calls[0].text.contains(
        QStringLiteral("32 измерения в секунду, усреднение по 3 измерениям")));
    EXPECT_TRUE(dialogs.calls[0].text.contains(QStringLiteral("до 6 раз!!!")));
    Run(1500);
    EXPECT_TRUE(Logged(QString::fromUtf8(c.line)));
    EXPECT_EQ(Writes().size(), c.written ? 1u : 0u);
    EXPECT_EQ(tag->Settings()[21], c.written ? 10 : 0);
    EXPECT_EQ(OwnEnabled(f->ui->PresetZeroAngleBtn), c.written);
  }
}

}  // namespace
