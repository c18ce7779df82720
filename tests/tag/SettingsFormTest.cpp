#include <QApplication>

#include "FormFixture.h"
#include "app/Controls.h"
#include "app/LiveChart.h"
#include "app/LiveValuesView.h"
#include "tag/TagSettings.h"

using namespace vxtest;

namespace {

using vx::OwnEnabled;

struct SettingsFormTest : FormTest {
  TMainForm* f = nullptr;
  void SetUp() override {
    FormTest::SetUp();
    f = &MakeForm();
  }
  void PickAccMode(int position) {  // as the user does it
    f->ui->TiltModeBox->setCurrentIndex(position);
    f->SettingsView().ShowTiltModes(By::User);
  }
};

TEST_F(SettingsFormTest, TheTiltModeListFollowsTheFirmwareNumber) {
  struct Case {
    uint16_t fw;
    int before;
    int count;
    int after;
  } cases[] = {{0, 5, 17, 5},    {204, 12, 8, 0},  {204, 7, 8, 7},   {205, 16, 16, -1},
               {206, 15, 16, 15}, {207, 16, 17, 16}, {210, 3, 17, 3}, {0, -1, 17, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fw " << c.fw << " before " << c.before);
    f->Versions().firmware = 0;
    f->SettingsView().ShowTiltModes();
    f->ui->TiltModeBox->setCurrentIndex(c.before);
    f->Versions().firmware = c.fw;
    f->SettingsView().ShowTiltModes();
    EXPECT_EQ(f->ui->TiltModeBox->count(), c.count);
    EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), c.after);
  }
}

// The position in the tilt-mode list is the tilt mode the settings record carries: the entries'
// order is the record's encoding (with every entry offered, as for a tag of unknown firmware).
TEST_F(SettingsFormTest, TheTiltModeListIsTheRecordsEncoding) {
  const char* const modes[] = {
      "Датчик угла наклона не используется",
      "1 измерение в секунду, без усреднения",
      "2 измерения в секунду, без усреднения",
      "10 измерений в секунду, без усреднения",
      "10 измерений в секунду, усреднение по 10 измерениям",
      "20 измерений в секунду, усреднение по 10 измерениям",
      "32 измерения в секунду, усреднение по 32 измерениям",
      "64 измерения в секунду, усреднение по 32 измерениям",
      "32 измерения в секунду, усреднение по 10 измерениям",
      "32 измерения в секунду, усреднение по 6 измерениям",
      "32 измерения в секунду, усреднение по 3 измерениям",
      "32 измерения в секунду, без усреднения",
      "64 измерения в секунду, усреднение по 10 измерениям",
      "64 измерения в секунду, усреднение по 6 измерениям",
      "64 измерения в секунду, усреднение по 3 измерениям",
      "64 измерения в секунду, без усреднения",
      "Датчик положения",
  };
  f->Versions().firmware = 0;
  f->SettingsView().ShowTiltModes();
  QStringList shown, expected;
  for (int i = 0; i < f->ui->TiltModeBox->count(); ++i) shown << f->ui->TiltModeBox->itemText(i);
  for (const char* mode : modes) expected << QString::fromUtf8(mode);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown.indexOf(QStringLiteral("Датчик положения")), vx::tag::kPositionSensorMode);
}

TEST_F(SettingsFormTest, UnknownFirmwareOffersEverythingAndLeavesSlidersOn) {
  f->Versions().firmware = 0;
  PickAccMode(3);
  EXPECT_EQ(f->ui->TiltModeBox->count(), 17);
  EXPECT_TRUE(OwnEnabled(f->ui->SensitivitySlider));
  EXPECT_TRUE(OwnEnabled(f->ui->RadioPowerSlider));
  EXPECT_TRUE(OwnEnabled(f->ui->AngleModeBox));
  EXPECT_TRUE(OwnEnabled(f->ui->Out1Mode));
  EXPECT_TRUE(OwnEnabled(f->ui->AngleValue));
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Движение"));
}

TEST_F(SettingsFormTest, TiltModeZeroDisablesLiveValuesButKeepsTheOutputListsAtNotUsed) {
  f->ui->Out1Mode->setCurrentIndex(1);
  f->ui->Out1LevelUp->setText("10");
  PickAccMode(0);
  EXPECT_FALSE(OwnEnabled(f->ui->AngleValue));
  EXPECT_FALSE(OwnEnabled(f->ui->LiveValuesBtn));
  EXPECT_TRUE(OwnEnabled(f->ui->Out1Mode));
  EXPECT_TRUE(OwnEnabled(f->ui->Out2Mode));
  EXPECT_EQ(f->ui->Out1Mode->currentIndex(), 0);
  EXPECT_EQ(f->ui->Out2Mode->currentIndex(), 0);
  EXPECT_FALSE(OwnEnabled(f->ui->Out1LevelUp));
  EXPECT_EQ(f->ui->Out1LevelUp->text(), QString());
  EXPECT_FALSE(OwnEnabled(f->ui->AngleModeBox));
}

TEST_F(SettingsFormTest, OldFirmwareWithoutTheMotionListLeavesItOffAtZero) {
  f->Versions().firmware = 0;
  f->SettingsView().ShowTiltModes();
  f->ui->TiltModeBox->setCurrentIndex(2);
  f->ui->AngleModeBox->setCurrentIndex(1);
  f->Versions().firmware = 203;
  f->SettingsView().ShowTiltModes();
  EXPECT_FALSE(OwnEnabled(f->ui->AngleModeBox));
  EXPECT_EQ(f->ui->AngleModeBox->currentIndex(), 0);
  f->Versions().firmware = 200;  // below the tilt-sensor page: everything off
  f->SettingsView().ShowTiltModes();
  EXPECT_FALSE(OwnEnabled(f->ui->AngleValue));
}

TEST_F(SettingsFormTest, PickingThePositionSensorSetsTheUsualTriggerSettings) {
  f->ui->ToleranceEdit->setText("30");
  PickAccMode(16);
  EXPECT_EQ(f->ui->AxisBox->currentIndex(), 0);
  EXPECT_EQ(f->ui->ToleranceEdit->text(), QStringLiteral("45"));
  EXPECT_EQ(f->ui->TriggerTimeEdit->text(), QStringLiteral("160"));
  EXPECT_EQ(f->ui->AxisXBtn->property("PictureIndex").toInt(), 2);
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Сработка"));
  EXPECT_FALSE(f->ui->MotionPeriodCheck->isChecked());
  EXPECT_FALSE(OwnEnabled(f->ui->MotionPeriodCheck));
  EXPECT_FALSE(OwnEnabled(f->ui->SensitivitySlider));
  EXPECT_FALSE(OwnEnabled(f->ui->SensitivityCaption));
  EXPECT_TRUE(OwnEnabled(f->ui->AxisBox));
  EXPECT_FALSE(OwnEnabled(f->ui->Out1Mode));
  EXPECT_EQ(f->ui->Out1Mode->currentText(), QStringLiteral("Датчик положения"));
  EXPECT_EQ(f->ui->Out1Mode->count(), 3);
  EXPECT_FALSE(OwnEnabled(f->ui->Out1LevelUp));
}

TEST_F(SettingsFormTest, ReachingThePositionSensorWithoutASenderKeepsTheRecordValues) {
  f->ui->TiltModeBox->setCurrentIndex(16);
  f->ui->AxisBox->setCurrentIndex(2);
  f->ui->ToleranceEdit->setText("33");
  f->ui->TriggerTimeEdit->setText("500");
  f->ui->Out1Mode->setCurrentIndex(0);  // as a settings record may leave it
  f->SettingsView().ShowTiltModes();
  f->SettingsView().ShowTiltModes();
  f->SettingsView().ShowAxis();  // what a settings answer does next
  EXPECT_EQ(f->ui->AxisBox->currentIndex(), 2);
  EXPECT_EQ(f->ui->ToleranceEdit->text(), QStringLiteral("33"));
  EXPECT_EQ(f->ui->TriggerTimeEdit->text(), QStringLiteral("500"));
  EXPECT_EQ(f->ui->AxisZBtn->property("PictureIndex").toInt(), 10);
  // However often the output handler runs, the entry exists once and stays selected.
  f->SettingsView().ShowOutput1();
  f->SettingsView().ShowOutput1();
  EXPECT_EQ(f->ui->Out1Mode->count(), 3);
  EXPECT_EQ(f->ui->Out1Mode->currentIndex(), 2);
}

// The chart's motion band has the window's name for it, whether the chart opens before or
// after the mode changes.
TEST_F(SettingsFormTest, TheChartNamesTheMotionBandAsTheWindowDoes) {
  PickAccMode(16);
  f->LiveValuesView().PressChart();
  vx::app::LiveChart* chart = f->LiveValuesView().Chart();
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->Plot().MotionName(), QStringLiteral("Сработка"));
  PickAccMode(5);
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Движение"));
  EXPECT_EQ(chart->Plot().MotionName(), QStringLiteral("Движение"));
  PickAccMode(16);
  EXPECT_EQ(chart->Plot().MotionName(), f->ui->MotionCaption->text());
  chart->close();
}

TEST_F(SettingsFormTest, LeavingThePositionSensorRemovesTheOutputEntry) {
  PickAccMode(16);
  PickAccMode(5);
  EXPECT_EQ(f->ui->Out1Mode->count(), 2);
  EXPECT_EQ(f->ui->Out1Mode->currentIndex(), 0);
  EXPECT_EQ(f->ui->Out1Mode->currentText(), QStringLiteral("Не используется"));
  EXPECT_EQ(f->ui->AxisBox->currentIndex(), -1);
  EXPECT_FALSE(OwnEnabled(f->ui->AxisBox));
  EXPECT_TRUE(OwnEnabled(f->ui->MotionPeriodCheck));
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Движение"));
  for (QPushButton* b : {f->ui->AxisXBtn, f->ui->AxisYBtn, f->ui->AxisZBtn, f->ui->AxisMinusXBtn,
                         f->ui->AxisMinusYBtn, f->ui->AxisMinusZBtn})
    EXPECT_EQ(b->property("PictureIndex").toInt() % 4 < 2, true) << b->objectName().toStdString();
}

TEST_F(SettingsFormTest, OutputThresholdsFollowTheirModes) {
  PickAccMode(4);
  f->ui->Out1Mode->setCurrentIndex(1);
  f->SettingsView().ShowOutput1();
  EXPECT_TRUE(OwnEnabled(f->ui->Out1LevelUp));
  EXPECT_TRUE(OwnEnabled(f->ui->Out1LevelDown));
  f->ui->Out2Mode->setCurrentIndex(1);
  f->ui->Out2LevelUp->setText("12");
  f->SettingsView().ShowOutput2();
  EXPECT_TRUE(OwnEnabled(f->ui->Out2LevelDown));
  EXPECT_EQ(f->ui->Out2LevelUp->text(), QStringLiteral("12"));
  f->ui->Out2Mode->setCurrentIndex(0);
  f->SettingsView().ShowOutput2();
  EXPECT_FALSE(OwnEnabled(f->ui->Out2LevelUp));
  EXPECT_EQ(f->ui->Out2LevelUp->text(), QString());
}

TEST_F(SettingsFormTest, TheMotionPeriodGroupFollowsItsCheckBox) {
  f->ui->MotionPeriodCheck->setChecked(true);
  f->SettingsView().ShowMotionPeriod();
  EXPECT_TRUE(OwnEnabled(f->ui->MotionPeriodEdit));
  f->ui->MotionPeriodCheck->setChecked(false);
  f->SettingsView().ShowMotionPeriod();
  EXPECT_FALSE(OwnEnabled(f->ui->MotionPeriodEdit));
}

TEST_F(SettingsFormTest, UncheckingTheMotionPeriodBoxFromCodeDisablesItsFieldToo) {
  f->ui->MotionPeriodCheck->click();  // by the user
  EXPECT_TRUE(OwnEnabled(f->ui->MotionPeriodEdit));
  PickAccMode(16);  // the position sensor unchecks MotionPeriodCheck itself
  EXPECT_FALSE(f->ui->MotionPeriodCheck->isChecked());
  EXPECT_FALSE(OwnEnabled(f->ui->MotionPeriodEdit));
}

TEST_F(SettingsFormTest, ThePositionSensorBranchFollowsTheShownEntry) {
  f->Versions().firmware = 0;
  PickAccMode(16);
  f->Versions().firmware = 205;  // a tag whose list ends at 15: nothing is shown
  f->SettingsView().ShowTiltModes();
  ASSERT_EQ(f->ui->TiltModeBox->currentIndex(), -1);
  EXPECT_EQ(f->ui->MotionCaption->text(), QStringLiteral("Движение"));
  EXPECT_FALSE(OwnEnabled(f->ui->ToleranceEdit));
  EXPECT_NE(f->ui->Out1Mode->currentText(), QStringLiteral("Датчик положения"));
  EXPECT_TRUE(OwnEnabled(f->ui->MotionPeriodCheck));
}

TEST_F(SettingsFormTest, TheSensitivitySliderStaysOffForFirmwareWithoutIt) {
  f->Versions().firmware = 204;
  PickAccMode(3);
  EXPECT_FALSE(OwnEnabled(f->ui->SensitivitySlider));
  EXPECT_TRUE(OwnEnabled(f->ui->SensitivityCaption));  // its caption belongs to 2.04 already
  f->Versions().firmware = 205;
  PickAccMode(3);
  EXPECT_TRUE(OwnEnabled(f->ui->SensitivitySlider));
}

TEST_F(SettingsFormTest, TheRadioPowerReadOutShowsTheStepInDbm) {
  const char* texts[] = {"error",  "-40 dbm", "-30 dbm", "-20 dbm", "-16 dbm",
                         "-12 dbm", "-8 dbm", "-4 dbm",  "0 dbm",   "4 dbm"};
  f->ui->RadioPowerSlider->setMinimum(0);
  for (int step = 0; step <= 9; ++step) {
    f->ui->RadioPowerSlider->setValue(step);  // the slider reports the change itself
    EXPECT_EQ(f->ui->RadioPowerPanel->caption(), QString::fromUtf8(texts[step])) << step;
  }
  // Each step's text fits in the read-out as the window shows it.
  f->show();
  QApplication::processEvents();
  TPanel* readOut = f->ui->RadioPowerPanel;
  for (int step = 1; step <= 9; ++step)
    EXPECT_LE(readOut->fontMetrics().horizontalAdvance(QString::fromUtf8(texts[step])),
              readOut->contentsRect().width())
        << texts[step];
}

}  // namespace
