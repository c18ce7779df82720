// Live tilt values and the zero angle, end to end on the virtual clock: a session open on a
// virtual adapter, connected to a virtual tag whose read chain has finished.
#include <QScreen>
#include <algorithm>
#include <cstring>
#include <functional>

#include "SimFixture.h"
#include "app/Controls.h"
#include "app/LiveChart.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/LiveHistory.h"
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

  // A session on adapter 1001 connected to DADI42, whose versions and settings were read. The
  // tag measures (tilt mode 3) with output 1 out of range outside -10..40 and output 2 outside
  // 0..45.
  void Connect(vxsim::DadiTagConfig config = {}) {
    config.number = 42;
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    tag = std::make_shared<vxsim::DadiTag>(config);
    vxsim::TagState state;
    state.record[21] = 3;
    const uint8_t outputs[10] = {1, 40, 0, 0xF6, 0xFF, 1, 45, 0, 0, 0};
    std::copy(std::begin(outputs), std::end(outputs), state.record.begin() + 46);
    tag->Restore(state);
    adapter->AddTag(tag);
    f = &StartForm();
    f->LinkView().PressSessionButton(By::User);
    Run(10000);  // radio preparation and the scan
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    Run(8000);  // link, firmware and bootloader versions, settings
    ASSERT_EQ(Count(QStringLiteral("Настройки считаны из устройства")), 1u);
    adapter->ClearLog();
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
  form.LiveValuesView().PressLiveValues();
  EXPECT_EQ(form.ui->LiveValuesBtn->text(), kStopped);
  EXPECT_FALSE(form.Engine().Live().PollTimer().Enabled());
  ASSERT_EQ(LogFrom(before),
            std::vector<QString>{QStringLiteral("Прибор -------\tНет открытых устройств")});
  EXPECT_EQ(LogColor(before), kRed);
  Run(5000);
  EXPECT_EQ(LogLines().size(), before + 1);  // no timer left running to complain again
}

TEST_F(LiveParamsTest, ARunningDisplayShowsEveryAnswerAndAsksForTheNextAtOnce) {
  Connect();
  const uint64_t started = clock.Now();
  f->LiveValuesView().PressLiveValues();
  Settle();  // the I/O worker sends what was queued
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), kRunning);
  EXPECT_EQ(f->Engine().Live().PollTimer().Interval(), 50u);
  EXPECT_TRUE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_TRUE(f->Link().Quiet());
  for (QPushButton* b : {f->ui->ZeroAngleBtn, f->ui->ReadSettingsBtn, f->ui->WriteSettingsBtn, f->ui->UpdateBtn})
    EXPECT_FALSE(OwnEnabled(b)) << b->objectName().toStdString();
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)), std::vector<uint64_t>{started});

  struct Row {
    uint8_t temperature;
    int16_t angle;
    bool moving;
    QString shownAngle, shownTemperature, out1, out2;
    QColor shape;
  };
  const Row rows[] = {
      {22, 41, true, "42", "22", "1", "0", Qt::green},   // above 40: one more; out 1 above 40
      {255, 40, false, "40", "", "0", "0", Qt::white},   // 255: no temperature
      {0, -5, true, "-5", "0", "0", "1", Qt::green},     // out 2 below 0
  };
  const size_t linesBefore = LogLines().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shownAngle.toStdString());
    tag->Update([&](vxsim::DadiTagConfig& c) {
      c.live.temperature = row.temperature;
      c.live.angle = row.angle;
      c.live.motion = row.moving;
      c.live.angleRate = 0;  // moved, but the angle holds still
    });
    // The request already on its way was answered with the old values: the next one counts.
    RunUntilLiveAnswers(LiveAnswers() + 2);
    EXPECT_EQ(f->ui->AngleValue->text(), row.shownAngle);
    EXPECT_EQ(f->ui->TemperatureValue->text(), row.shownTemperature);
    EXPECT_EQ(f->ui->Out1Value->text(), row.out1);
    EXPECT_EQ(f->ui->Out2Value->text(), row.out2);
    EXPECT_FALSE(f->ui->MotionShape->isHidden());
    EXPECT_EQ(f->ui->MotionShape->brushColor(), row.shape);
    const bool bold = f->ui->LiveValuesBtn->font().bold();
    RunUntilLiveAnswers(LiveAnswers() + 1);
    EXPECT_NE(f->ui->LiveValuesBtn->font().bold(), bold);  // one blink per answer
  }
  // Every answer asked for the next one, and nothing was asked twice.
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)).size(), LiveAnswers() + 1);
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), kRunning);
  EXPECT_EQ(LogLines().size(), linesBefore);  // routine answers are not logged meanwhile
}

TEST_F(LiveParamsTest, ASilentTagIsAskedAgainEveryEleventhTick) {
  Connect();
  tag->Update([](vxsim::DadiTagConfig& c) { c.faults.dropAnswers = vxsim::kEveryAnswer; });
  const size_t linesBefore = LogLines().size();
  const uint64_t t = clock.Now();
  f->LiveValuesView().PressLiveValues();
  Settle();
  Run(2150);  // 43 ticks, the last ten of them since the last request
  // Every eleventh tick; the tick's poll goes first (texts before a binary block) and takes a
  // USB round trip.
  const uint64_t usb = vxsim::kVendorTurnaroundMs;
  EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdReadLiveParams)),
            (std::vector<uint64_t>{t, t + 550 + usb, t + 1100 + usb, t + 1650 + usb}));
  EXPECT_EQ(Polls(), 43u);  // one answer poll per 50 ms tick
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), kRunning);
  EXPECT_TRUE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_EQ(LogLines().size(), linesBefore);  // quiet: no NO_STR lines, no "Нет ответа"

  // Stopped with no answer on its way: the tick after the pause ends the polling by itself,
  // and though it is the eleventh without an answer, asks nothing more.
  adapter->ClearLog();
  f->LiveValuesView().PressLiveValues();
  Run(10000);
  EXPECT_FALSE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_STR_GET"});
}

TEST_F(LiveParamsTest, StoppingResetsTheDisplayAndTheLastTickCollectsTheAnswerOnItsWay) {
  vxsim::DadiTagConfig c;
  c.live.temperature = 30;
  c.live.angle = 12;
  c.live.motion = true;
  c.live.angleRate = 0;
  Connect(c);
  f->LiveValuesView().PressLiveValues();
  Settle();
  RunUntilLiveAnswers(3);
  ASSERT_EQ(f->ui->AngleValue->text(), QStringLiteral("12"));
  QFont bold = f->ui->LiveValuesBtn->font();
  bold.setBold(true);
  f->ui->LiveValuesBtn->setFont(bold);  // caught in the middle of a blink
  // An answer was just shown; the request for the next one is out.
  adapter->ClearLog();
  const size_t linesBefore = LogLines().size();
  const uint64_t slept = clock.SleptMs();
  const uint64_t handlersSlept = clock.HandlersSleptMs();
  const uint64_t stopped = clock.Now();

  f->LiveValuesView().PressLiveValues();
  Settle();  // the window draws the engine's new state
  // The answer on its way gets its 2100 ms on a timer: the window goes on meanwhile.
  EXPECT_EQ(clock.SleptMs() - slept, 0u);
  EXPECT_EQ(f->Engine().Live().State(), vx::jobs::LiveJobState::Stopping);
  EXPECT_EQ(f->ui->LiveValuesBtn->text(), kStopped);
  EXPECT_FALSE(f->ui->LiveValuesBtn->font().bold());
  for (QLineEdit* e : {f->ui->AngleValue, f->ui->TemperatureValue, f->ui->Out1Value, f->ui->Out2Value})
    EXPECT_EQ(e->text(), QString()) << e->objectName().toStdString();
  EXPECT_FALSE(f->ui->MotionShape->isHidden());
  EXPECT_EQ(f->ui->MotionShape->brushColor(), QColor(Qt::white));
  EXPECT_FALSE(f->Link().Quiet());
  DrawNow();
  for (QPushButton* b : {f->ui->ZeroAngleBtn, f->ui->ReadSettingsBtn, f->ui->WriteSettingsBtn})
    EXPECT_TRUE(OwnEnabled(b)) << b->objectName().toStdString();
  EXPECT_FALSE(OwnEnabled(f->ui->UpdateBtn));  // back with the next bootloader version
  // The timer is left to its next tick, now 2000 ms apart.
  EXPECT_TRUE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_EQ(f->Engine().Live().PollTimer().Interval(), 2000u);
  Run(2099);  // the tick that falls due in the wait runs once the wait is over
  EXPECT_TRUE(adapter->Log().empty());
  EXPECT_EQ(f->Engine().Live().State(), vx::jobs::LiveJobState::Stopping);

  Run(1);
  EXPECT_EQ(f->Engine().Live().State(), vx::jobs::LiveJobState::Stopped);
  EXPECT_FALSE(f->Engine().Live().PollTimer().Enabled());
  Run(10000);
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_STR_GET"});
  EXPECT_EQ(adapter->Log()[0].tick, stopped + 2100);
  EXPECT_EQ(clock.HandlersSleptMs() - handlersSlept, 0u);
  // Answers are no longer quiet.
  ASSERT_EQ(
      LogFrom(linesBefore),
      (std::vector<QString>{QStringLiteral("Прибор      42\tBLE_STR"),
                            QStringLiteral("Прибор      42\tПараметры считаны из устройства")}));
  EXPECT_EQ(LogColor(linesBefore + 1), kGreen);
  EXPECT_EQ(f->ui->AngleValue->text(), QString());  // a stopped display shows nothing more
}

// What is pressed while the display stops waits for the answer on its way: it goes out once the
// 2100 ms are over, first of all and once, as the press after a blocked window's wait did.
TEST_F(LiveParamsTest, WhatIsPressedWhileTheDisplayStopsGoesOutWhenTheStopIsOver) {
  using Bytes = std::vector<uint8_t>;
  const auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
  struct Case {
    const char* what;
    std::function<void()> press;
    Bytes first;
  };
  const Case cases[] = {
      {"Считать", [&] { f->SettingsView().PressRead(); }, RequestBlock(vx::tag::CmdReadSettings)},
      {"Установка на ноль", [&] { f->LiveValuesView().PressZeroAngle(); },
       RequestBlock(vx::tag::CmdSetZeroAngle)},
      {"Установить",
       [&] {
         dialogs.answers.push_back(vx::DialogResult::Yes);
         f->SettingsView().PressWrite();
       },
       {}},
      {"Получать параметры", [&] { f->LiveValuesView().PressLiveValues(); },
       RequestBlock(vx::tag::CmdReadLiveParams)},
      {"Отключить метку", [&] { f->LinkView().PressConnectButton(); }, text("DISCONNECT")},
      {"Отключить Адаптер", [&] { f->LinkView().PressSessionButton(By::User); },
       text("DISCONNECT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Connect();
    f->LiveValuesView().PressLiveValues();
    RunUntilLiveAnswers(2);
    adapter->ClearLog();
    const uint64_t stopped = clock.Now();
    const uint64_t handlersSlept = clock.HandlersSleptMs();
    uint64_t slept = clock.SleptMs();
    f->LiveValuesView().PressLiveValues();
    EXPECT_EQ(clock.SleptMs() - slept, 0u);
    Run(300);
    slept = clock.SleptMs();
    c.press();
    EXPECT_EQ(clock.SleptMs() - slept, 0u);
    Run(1799);
    EXPECT_EQ(f->Engine().Live().State(), vx::jobs::LiveJobState::Stopping);
    EXPECT_EQ(f->ui->LiveValuesBtn->text(), kStopped);
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      EXPECT_NE(m.Text(), "BLE_STR_GET") << "polled at " << m.tick - stopped;
    const size_t before = adapter->Log().size();
    Run(1);
    Run(3000);
    const std::vector<vxsim::ReceivedMessage> sent = adapter->Log();
    ASSERT_GT(sent.size(), before);
    const vxsim::ReceivedMessage& first = sent[before];
    // Queued when the wait is over; the 81 bytes of a write take a USB packet more to arrive.
    EXPECT_GE(first.tick, stopped + 2100);
    EXPECT_LE(first.tick, stopped + 2101);
    if (c.first.empty())
      EXPECT_EQ(first.bytes.size(), vx::tag::kSettingsWriteBlockSize);
    else
      EXPECT_EQ(first.bytes, c.first);
    // Neither the stop's wait nor the close's half second (with the tag connected) is a sleep.
    EXPECT_EQ(clock.HandlersSleptMs() - handlersSlept, 0u);
    const bool restarted = c.first == RequestBlock(vx::tag::CmdReadLiveParams);
    if (restarted) {
      // The display shows that it runs once it does.
      EXPECT_EQ(f->ui->LiveValuesBtn->text(), kRunning);
    } else {
      EXPECT_EQ(
          std::count_if(sent.begin(), sent.end(),
                        [&](const vxsim::ReceivedMessage& m) { return m.bytes == first.bytes; }),
          1);
    }
  }
}

// The window closed while the display stops: the close waits no longer for the answer on its
// way, and the tag is still let go and the radio switched off half a second later.
TEST_F(LiveParamsTest, TheWindowClosedWhileTheDisplayStopsStillLetsTheTagGo) {
  Connect();
  f->LiveValuesView().PressLiveValues();
  RunUntilLiveAnswers(2);
  f->LiveValuesView().PressLiveValues();
  Run(300);
  adapter->ClearLog();
  const uint64_t closed = clock.Now();
  f->close();
  form.reset();
  std::vector<std::pair<std::string, uint64_t>> sent;
  for (const vxsim::ReceivedMessage& m : adapter->Log())
    if (m.Text() != "BLE_STR_GET") sent.push_back({m.Text(), m.tick - closed});
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, uint64_t>>{{"DISCONNECT", 0},
                                                                 {"BLE_PWR_OFF", 500}}));
  EXPECT_FALSE(tag->IsConnected());
}

// The adapter pulled out while the display runs: its poll ends with the session, and no tick
// is left to complain that no session is open.
TEST_F(LiveParamsTest, UnpluggingTheAdapterEndsTheLivePoll) {
  Connect();
  f->LiveValuesView().PressLiveValues();
  RunUntilLiveAnswers(2);
  const size_t before = LogLines().size();
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  Run(5000);
  size_t notices = 0;
  for (const QString& line : LogFrom(before))
    notices += line.contains(QStringLiteral("Используемый прибор отключен: 1001"));
  ASSERT_EQ(notices, 1u);
  EXPECT_FALSE(f->Engine().Live().PollTimer().Enabled());
  EXPECT_EQ(Count(QStringLiteral("Нет открытых устройств")), 0u);
  for (const QString& line : LogFrom(before))
    EXPECT_FALSE(line.contains(QStringLiteral("Нет ответа"))) << line.toStdString();
  const size_t after = LogLines().size();
  Run(10000);
  EXPECT_EQ(LogLines().size(), after);
}

TEST_F(LiveParamsTest, TheTagsFirmwareDecidesWhatALiveAnswerShows) {
  struct Case {
    const char* firmware;
    bool answers;
    QString angle;
    bool shapeHidden;
  } cases[] = {
      {"ZARO-2.00", false, "", false},  // no tilt sensor: the tag does not know the request
      {"ZARO-2.04", true, "7", true},   // no motion indicator below 2.05
      {"ZARO-2.05", true, "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    TearDown();
    SetUp();
    vxsim::DadiTagConfig config;
    config.firmware = c.firmware;
    config.live.angle = 7;
    config.live.motion = true;
    config.live.angleRate = 0;
    Connect(config);
    f->LiveValuesView().PressLiveValues();
    Run(500);
    EXPECT_EQ(LiveAnswers() > 0, c.answers);
    EXPECT_EQ(f->ui->AngleValue->text(), c.angle);
    EXPECT_EQ(f->ui->MotionShape->isHidden(), c.shapeHidden);
  }
}

TEST_F(LiveParamsTest, ThePresetZeroAngleSendsOnlyWhileTheZeroButtonIsEnabled) {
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
    // Tilt mode 0 closes the live values' group, and the zero angle with it.
    if (!c.setZeroEnabled) {
      f->ui->TiltModeBox->setCurrentIndex(0);
      f->SettingsView().ShowTiltModes(By::User);
    }
    Settle();
    ASSERT_EQ(OwnEnabled(f->ui->ZeroAngleBtn), c.setZeroEnabled);
    const size_t before = LogLines().size();
    f->LiveValuesView().PressPresetZeroAngle();
    Settle();
    Run(3000);
    std::vector<QString> expected;
    for (const QString& line : c.lines)
      expected.push_back(QStringLiteral("Прибор      42\t") + line);
    EXPECT_EQ(LogFrom(before), expected);
    EXPECT_EQ(LogColor(LogLines().size() - 1), c.lastColour);
    EXPECT_EQ(TicksOf(RequestBlock(vx::tag::CmdSetZeroAngle)).size(), c.setZeroEnabled ? 1u : 0u);
    EXPECT_EQ(Received(*adapter).empty(), !c.setZeroEnabled);        // nothing at all when refused
    EXPECT_EQ(tag->State().zeroAngle, c.setZeroEnabled ? 25 : 0);  // the tag took the request
  }
}

}  // namespace

// "График..." opens the chart of what the display showed, drawn again with each answer, with
// the bands of the settings the tag holds; saving asks for a file.
TEST_F(LiveParamsTest, TheChartShowsWhatTheDisplayShowed) {
  Connect();
  ASSERT_TRUE(OwnEnabled(f->ui->LiveChartBtn));
  f->LiveValuesView().PressLiveValues();
  RunUntilLiveAnswers(10);
  f->ui->LiveChartBtn->click();
  vx::app::LiveChart* chart = f->LiveValuesView().Chart();
  ASSERT_NE(chart, nullptr);
  EXPECT_TRUE(chart->isVisible());
  EXPECT_TRUE(chart->isWindow());
  EXPECT_EQ(chart->windowTitle(), QStringLiteral("График угла наклона: DADI42"));
  // On the main window's screen and wholly inside it, however little room is beside it.
  ASSERT_NE(f->screen(), nullptr);
  EXPECT_TRUE(f->screen()->availableGeometry().contains(chart->frameGeometry()))
      << "screen " << f->screen()->availableGeometry().width() << " wide, chart at "
      << chart->frameGeometry().x() << ".." << chart->frameGeometry().right();
  const vx::tag::LiveHistory& history = f->Engine().Live().History();
  EXPECT_EQ(history.Samples().size(), LiveAnswers());
  ASSERT_TRUE(history.Band1());
  EXPECT_EQ(*history.Band1(), (vx::tag::OutputBand{-10, 40}));
  EXPECT_EQ(*history.Band2(), (vx::tag::OutputBand{0, 45}));
  EXPECT_EQ(chart->Plot().End(), clock.TickCount());
  RunUntilLiveAnswers(LiveAnswers() + 3);
  EXPECT_EQ(chart->Plot().End(), clock.TickCount()) << "the chart follows the answers";

  // The display stopped as the other requests stop it (no pause) and started again at once: the
  // first value of the new run follows a gap, and only it, however soon it came.
  f->LiveValuesView().Reset();
  Run(60);
  const size_t before = history.Samples().size();
  f->LiveValuesView().PressLiveValues();
  RunUntilLiveAnswers(LiveAnswers() + 3);
  ASSERT_GT(history.Samples().size(), before + 1);
  size_t gaps = 0;
  for (const vx::tag::LiveSample& s : history.Samples()) gaps += s.afterGap;
  EXPECT_EQ(gaps, 1u);
  EXPECT_TRUE(history.Samples()[before].afterGap);
  EXPECT_LT(history.Samples()[before].ms - history.Samples()[before - 1].ms,
            vx::tag::LiveHistory::kGapMs);

  dialogs.fileToSave = QString();  // cancelled: nothing written, nothing said
  const size_t lines = LogLines().size();
  chart->CsvButton()->click();
  ASSERT_EQ(dialogs.saveTitles.size(), 1u);
  EXPECT_EQ(LogLines().size(), lines);
  dialogs.fileToSave = QStringLiteral("/nonexistent/values.csv");
  chart->CsvButton()->click();
  ASSERT_EQ(LogLines().size(), lines + 1) << "a file that cannot be written gets a red line";
  EXPECT_TRUE(LogLines().back().contains(QStringLiteral("Не удалось сохранить /nonexistent/values.csv: ")))
      << LogLines().back().toStdString();
}
