// Live tilt values and the zero angle, end to end on the virtual clock: a session open on a
// virtual adapter, connected to a virtual tag whose read chain has finished.
#include "SimFixture.h"
#include "app/Controls.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/TagFrame.h"

using namespace vxtest;

namespace {

using vx::OwnEnabled;

const QString kStopped = QStringLiteral("Получать параметры");
const QString kRunning = QStringLiteral("Не получать параметры");
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 128, 0);

std::vector<uint8_t> RequestBlock(uint8_t code) {
  const auto block = vx::tag::ShortRequestBlock(code);
  return {block.begin(), block.end()};
}

struct LiveParamsTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag;
  RecordingForm* f = nullptr;

  // A session on adapter 1001 connected to DADI42, whose versions and settings were read.
  void Connect(vxsim::DadiTagConfig config = {}) {
    config.number = 42;
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    f = &StartForm();
    f->btnOpenClick(f->ui->btnOpen);
    Run(10000);  // radio preparation and the scan
    f->ui->lbLabels->setCurrentRow(0);
    f->btnConnectClick(f->ui->btnConnect);
    Run(8000);  // link, firmware and bootloader versions, settings
    ASSERT_EQ(Count(QStringLiteral("Настройки считаны из устройства")), 1u);
    adapter->ClearLog();
  }
  void Run(uint64_t ms) {
    clock.Advance(ms);
    Settle();
  }
  size_t Count(const QString& text) const {
    size_t n = 0;
    for (const QString& line : LogLines()) n += line.endsWith(text);
    return n;
  }
  // Ticks at which the adapter received exactly these bytes.
  std::vector<uint64_t> TicksOf(const std::vector<uint8_t>& bytes) const {
    std::vector<uint64_t> ticks;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.bytes == bytes) ticks.push_back(m.tick);
    return ticks;
  }
  size_t Polls() const {
    size_t n = 0;
    for (const std::string& text : Received(*adapter)) n += text == "BLE_STR_GET";
    return n;
  }
  size_t LiveAnswers() const {
    size_t n = 0;
    for (const RecordingForm::Answer& a : f->answers)
      n += a.bytes.size() > 7 && static_cast<uint8_t>(a.bytes[7]) == vx::tag::CmdReadLiveParams;
    return n;
  }
  // Runs in small steps until the form has handled n live answers in all.
  void RunUntilLiveAnswers(size_t n) {
    for (int i = 0; i < 200 && LiveAnswers() < n; ++i) Run(10);
    ASSERT_GE(LiveAnswers(), n);
  }
};

TEST_F(LiveParamsTest, StartingWithoutAnOpenSessionLeavesTheDisplayStopped) {
  AddAdapter("1001");
  RecordingForm& form = StartForm();  // the adapter is listed, no session is open
  const size_t before = LogLines().size();
  form.GettingParamsBtnClick(form.ui->GettingParamsBtn);
  EXPECT_EQ(form.ui->GettingParamsBtn->text(), kStopped);
  EXPECT_FALSE(form.CurrentParametersTimer.Enabled());
  ASSERT_EQ(LogFrom(before),
            std::vector<QString>{QStringLiteral("Прибор -------\tНет открытых устройств")});
  EXPECT_EQ(LogColor(before), kRed);
  Run(5000);
  EXPECT_EQ(LogLines().size(), before + 1);  // no timer left running to complain again
}

TEST_F(LiveParamsTest, ARunningDisplayShowsEveryAnswerAndAsksForTheNextAtOnce) {
  Connect();
  const uint64_t started = clock.Now();
  f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
  Settle();  // the I/O worker sends what was queued
  EXPECT_EQ(f->ui->GettingParamsBtn->text(), kRunning);
  EXPECT_EQ(f->CurrentParametersTimer.Interval(), 50u);
  EXPECT_TRUE(f->CurrentParametersTimer.Enabled());
  EXPECT_TRUE(f->QuietAnswers);
  for (QPushButton* b : {f->ui->SetZeroBtn, f->ui->btnRead, f->ui->btnSend, f->ui->btnStartBoot})
    EXPECT_FALSE(OwnEnabled(b)) << b->objectName().toStdString();
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)), std::vector<uint64_t>{started});

  struct Row {
    vxsim::LiveValues live;  // temperature, angle, out1, out2, motion
    QString angle, temperature, out1, out2;
    QColor shape;
  };
  const Row rows[] = {
      {{22, 41, 1, 0, true}, "42", "22", "1", "0", Qt::green},  // above 40: one more
      {{255, 40, 0, 1, false}, "40", "", "0", "1", Qt::white},  // 255: no temperature
      {{0, -5, 0, 0, true}, "-5", "0", "0", "0", Qt::green},
  };
  const size_t linesBefore = LogLines().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.angle.toStdString());
    tag->Update([&](vxsim::DadiTagConfig& c) { c.live = row.live; });
    // The request already on its way was answered with the old values: the next one counts.
    RunUntilLiveAnswers(LiveAnswers() + 2);
    EXPECT_EQ(f->ui->Angle->text(), row.angle);
    EXPECT_EQ(f->ui->Temperature->text(), row.temperature);
    EXPECT_EQ(f->ui->Out1->text(), row.out1);
    EXPECT_EQ(f->ui->Out2->text(), row.out2);
    EXPECT_FALSE(f->ui->Shape1->isHidden());
    EXPECT_EQ(f->ui->Shape1->brushColor(), row.shape);
    const bool bold = f->ui->GettingParamsBtn->font().bold();
    RunUntilLiveAnswers(LiveAnswers() + 1);
    EXPECT_NE(f->ui->GettingParamsBtn->font().bold(), bold);  // one blink per answer
  }
  // Every answer asked for the next one, and nothing was asked twice.
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)).size(), LiveAnswers() + 1);
  EXPECT_EQ(f->ui->GettingParamsBtn->text(), kRunning);
  EXPECT_EQ(LogLines().size(), linesBefore);  // routine answers are not logged meanwhile
}

TEST_F(LiveParamsTest, ASilentTagIsAskedAgainEveryEleventhTick) {
  Connect();
  tag->Update([](vxsim::DadiTagConfig& c) { c.faults.dropAnswers = vxsim::kEveryAnswer; });
  const size_t linesBefore = LogLines().size();
  const uint64_t t = clock.Now();
  f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
  Settle();
  Run(2150);  // 43 ticks, the last ten of them since the last request
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)),
            (std::vector<uint64_t>{t, t + 550, t + 1100, t + 1650}));
  EXPECT_EQ(Polls(), 43u);  // one answer poll per 50 ms tick
  EXPECT_EQ(f->ui->GettingParamsBtn->text(), kRunning);
  EXPECT_TRUE(f->CurrentParametersTimer.Enabled());
  EXPECT_EQ(LogLines().size(), linesBefore);  // quiet: no NO_STR lines, no "Нет ответа"

  // Stopped with no answer on its way: the tick after the pause ends the polling by itself,
  // and though it is the eleventh without an answer, asks nothing more.
  adapter->ClearLog();
  f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
  Run(10000);
  EXPECT_FALSE(f->CurrentParametersTimer.Enabled());
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_STR_GET"});
}

TEST_F(LiveParamsTest, StoppingResetsTheDisplayAndTheLastTickCollectsTheAnswerOnItsWay) {
  vxsim::DadiTagConfig c;
  c.live = {30, 12, 1, 1, true};
  Connect(c);
  f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
  Settle();
  RunUntilLiveAnswers(3);
  ASSERT_EQ(f->ui->Angle->text(), QStringLiteral("12"));
  QFont bold = f->ui->GettingParamsBtn->font();
  bold.setBold(true);
  f->ui->GettingParamsBtn->setFont(bold);  // caught in the middle of a blink
  // An answer was just shown; the request for the next one is out.
  adapter->ClearLog();
  const size_t linesBefore = LogLines().size();
  const uint64_t slept = clock.SleptMs();

  f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
  EXPECT_EQ(clock.SleptMs() - slept, 2100u);
  EXPECT_EQ(f->ui->GettingParamsBtn->text(), kStopped);
  EXPECT_FALSE(f->ui->GettingParamsBtn->font().bold());
  for (QLineEdit* e : {f->ui->Angle, f->ui->Temperature, f->ui->Out1, f->ui->Out2})
    EXPECT_EQ(e->text(), QString()) << e->objectName().toStdString();
  EXPECT_FALSE(f->ui->Shape1->isHidden());
  EXPECT_EQ(f->ui->Shape1->brushColor(), QColor(Qt::white));
  EXPECT_FALSE(f->QuietAnswers);
  for (QPushButton* b : {f->ui->SetZeroBtn, f->ui->btnRead, f->ui->btnSend})
    EXPECT_TRUE(OwnEnabled(b)) << b->objectName().toStdString();
  EXPECT_FALSE(OwnEnabled(f->ui->btnStartBoot));  // back with the next bootloader version
  // The timer is left to its next tick, now 2000 ms apart.
  EXPECT_TRUE(f->CurrentParametersTimer.Enabled());
  EXPECT_EQ(f->CurrentParametersTimer.Interval(), 2000u);
  EXPECT_TRUE(adapter->Log().empty());

  Run(0);  // the tick that fell due during the pause
  EXPECT_FALSE(f->CurrentParametersTimer.Enabled());
  Run(10000);
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_STR_GET"});
  // Answers are no longer quiet.
  ASSERT_EQ(
      LogFrom(linesBefore),
      (std::vector<QString>{QStringLiteral("Прибор      42\tBLE_STR"),
                            QStringLiteral("Прибор      42\tПараметры считаны из устройства")}));
  EXPECT_EQ(LogColor(linesBefore + 1), kGreen);
  EXPECT_EQ(f->ui->Angle->text(), QString());  // a stopped display shows nothing more
}

TEST_F(LiveParamsTest, TheTagsFirmwareDecidesWhatALiveAnswerShows) {
  struct Case {
    const char* firmware;
    QString angle;
    bool shapeHidden;
  } cases[] = {
      {"ZARO-2.00", "", false},  // below 2.01 live answers are not shown at all
      {"ZARO-2.04", "7", true},  // no motion indicator below 2.05
      {"ZARO-2.05", "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    TearDown();
    SetUp();
    vxsim::DadiTagConfig config;
    config.firmware = c.firmware;
    config.live.angle = 7;
    config.live.motion = true;
    Connect(config);
    f->GettingParamsBtnClick(f->ui->GettingParamsBtn);
    Run(500);
    ASSERT_GE(LiveAnswers(), 1u);
    EXPECT_EQ(f->ui->Angle->text(), c.angle);
    EXPECT_EQ(f->ui->Shape1->isHidden(), c.shapeHidden);
  }
}

TEST_F(LiveParamsTest, TheZeroAngleLinkSendsOnlyWhileSetZeroIsEnabled) {
  struct Case {
    bool setZeroEnabled;
    std::vector<QString> lines;
    QColor lastColour;
  } cases[] = {
      {false, {"Подключите устройство и выберите конфигурацию"}, kRed},
      {true,
       {"Запрос отправлен в устройство", "BLE_STR", "Нулевой угол записан в устройство"},
       kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setZeroEnabled);
    TearDown();
    SetUp();
    vxsim::DadiTagConfig config;
    config.live.angle = 25;
    Connect(config);
    f->ui->SetZeroBtn->setEnabled(c.setZeroEnabled);
    const size_t before = LogLines().size();
    f->SetZeroBtn_LinkClick(f->ui->SetZeroBtn_Link);
    Settle();
    Run(3000);
    std::vector<QString> expected;
    for (const QString& line : c.lines)
      expected.push_back(QStringLiteral("Прибор      42\t") + line);
    EXPECT_EQ(LogFrom(before), expected);
    EXPECT_EQ(LogColor(LogLines().size() - 1), c.lastColour);
    EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdSetZeroAngle)).size(), c.setZeroEnabled ? 1u : 0u);
    EXPECT_EQ(Received(*adapter).empty(), !c.setZeroEnabled);        // nothing at all when refused
    EXPECT_EQ(tag->Config().live.angle, c.setZeroEnabled ? 0 : 25);  // the tag took the request
  }
}

}  // namespace
