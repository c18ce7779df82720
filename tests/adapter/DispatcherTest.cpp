// The answer dispatcher, the pollers, tag discovery and the connection, driven through an open
// session on the virtual adapter whose answers each test scripts.
#include <QListWidget>
#include <algorithm>
#include <cstdio>

#include "SimFixture.h"
#include "adapter/AnswerPoller.h"
#include "adapter/Commands.h"
#include "app/EventLog.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "dfu/DfuSession.h"
#include "jobs/TagRequests.h"
#include "tag/TagFrame.h"

using namespace vxtest;
using vx::adapter::Awaited;
using vx::adapter::PollSchedule;

namespace {

struct DispatcherTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  RecordingForm* f = nullptr;

  // "[LINK] AnswerPoll=..." in the settings file the next form reads at start.
  void SetAnswerPoll(const char* value) {
    ASSERT_TRUE(vx::WriteIniString(ProgramFile("VXOrialConf.ini"), "LINK", "AnswerPoll", value));
  }
  void Start(QStringList args = {}) {
    adapter = AddAdapter("1001");
    f = &StartForm(std::move(args));
    f->LinkView().PressSessionButton(By::User);
    Settle();
    adapter->ClearLog();
  }
  // The adapter answers `command` with exactly these bytes from now on.
  void Script(const std::string& command, const std::string& answer, bool prefix = false) {
    vxsim::Command c;
    c.key = command;
    c.prefix = prefix;
    c.handler = [answer](vxsim::CommandContext& ctx) { ctx.Answer(answer); };
    adapter->SetCommand(c);
  }
  // Sends a text through the worker and lets its answer reach the dispatcher.
  void Poll(const std::string& command) {
    f->Link().QueueCommand(command);
    Settle();
  }
  size_t Lines() const { return LogLines().size(); }
};

// A request its tag never answers: "Нет ответа" 10 s after the request (60 s in production
// check) in either schedule; the fixed one polls once a second from a second after the request,
// the ready one from when the answer could first be there, at growing intervals of at most a
// second. The log reads the same in both: one "NO_STR n" in each second of the wait from the
// first, counted 1 to 9 (1 to 59), then "Нет ответа". So it does when the tag has gone and
// every poll is answered "BLE_NOT_CONNECT".
TEST_F(DispatcherTest, AnUnansweredRequestGivesUpAfterItsTime) {
  struct Case {
    QStringList args;
    const char* poll;
    uint64_t limitMs;
    size_t fixedPolls;  // 0: the ready schedule
    QString answer;     // what every poll finds
  } cases[] = {
      {{}, "fixed", 10000, 9, "NO_STR"},
      {{}, nullptr, 10000, 0, "NO_STR"},
      {{"-startcheck"}, "fixed", 60000, 59, "NO_STR"},
      {{"-startcheck"}, "ready", 60000, 0, "NO_STR"},
      {{}, "fixed", 10000, 9, "BLE_NOT_CONNECT"},
      {{}, nullptr, 10000, 0, "BLE_NOT_CONNECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString() + (c.poll ? c.poll : "(default)") + " " +
                 c.answer.toStdString());
    TearDown();
    SetUp();
    // The settings file of the last case is still there: the default case has no such line.
    std::remove(ProgramFile("VXOrialConf.ini").c_str());
    if (c.poll) SetAnswerPoll(c.poll);
    Start(c.args);
    f->Link().RestartBLETimer.SetEnabled(false);  // no radio preparation in between
    Script("BLE_STR_GET", c.answer.toStdString() + "\r\n");
    const size_t before = Lines();
    const uint64_t requested = clock.Now();
    vx::jobs::SendTagRequest(f->Link(), vx::tag::CmdReadVersion);
    Settle();
    const auto noStringLines = [&] {
      size_t n = 0;
      for (const QString& line : LogFrom(before)) n += line.contains(c.answer);
      return n;
    };
    Run(500);
    EXPECT_EQ(noStringLines(), 0u) << "nothing is polled in the fixed schedule's first second";
    for (size_t second = 1; second < c.limitMs / 1000; ++second) {
      Run(1000);
      EXPECT_EQ(noStringLines(), second) << "half a second into second " << second;
    }
    Run(499);
    EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 0u);
    EXPECT_TRUE(f->Link().AnswerWaitTmr.Enabled());
    Run(1);
    EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tНет ответа"));
    EXPECT_EQ(LogColor(LogLines().size() - 1), QColor(255, 0, 0));
    EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
    EXPECT_EQ(f->Link().Poller().Awaiting(), Awaited::Nothing);

    std::vector<uint64_t> polls;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.Text() == "BLE_STR_GET") polls.push_back(m.tick - requested);
    ASSERT_FALSE(polls.empty());
    std::vector<QString> expected, lines;
    for (size_t i = 1; i < c.limitMs / 1000; ++i)
      expected.push_back(QStringLiteral("Прибор -------\t%1 %2").arg(c.answer).arg(i));
    expected.push_back(QStringLiteral("Прибор -------\tНет ответа"));
    for (const QString& line : LogFrom(before))
      if (line.contains(c.answer) || line.contains(QStringLiteral("Нет ответа")))
        lines.push_back(line);
    EXPECT_EQ(lines, expected);
    if (c.fixedPolls) {
      ASSERT_EQ(polls.size(), c.fixedPolls);
      for (size_t i = 0; i < polls.size(); ++i) EXPECT_EQ(polls[i], 1000 * (i + 1)) << i;
    } else {
      EXPECT_EQ(polls.front(), 52u);  // the tag's 50 ms and a USB round trip
      for (size_t i = 1; i < polls.size(); ++i) {
        EXPECT_GE(polls[i] - polls[i - 1], 20u) << i;
        EXPECT_LE(polls[i] - polls[i - 1], 1000u) << i;
        EXPECT_LE(polls[i] - polls[i - 1], std::max<uint64_t>(20, polls[i - 1] / 4) + 1) << i;
      }
      EXPECT_GT(polls.size(), c.limitMs / 1000);
    }
  }
}

// The setting is read without regard to case or spaces; a value it does not know keeps the
// default schedule and says so once, in red.
TEST_F(DispatcherTest, TheAnswerPollSettingIsReadAtStart) {
  struct Case {
    const char* value;
    PollSchedule schedule;
    bool complaint;
  } cases[] = {
      {" Fixed ", PollSchedule::Fixed, false},
      {"ready", PollSchedule::Ready, false},
      {"", PollSchedule::Ready, false},
      {"slow", PollSchedule::Ready, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TearDown();
    SetUp();
    SetAnswerPoll(c.value);
    Start();
    EXPECT_EQ(f->Link().Poller().Schedule(), c.schedule);
    size_t complaints = 0;
    const std::vector<QString> lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].contains(QStringLiteral("[LINK] AnswerPoll="))) continue;
      ++complaints;
      EXPECT_TRUE(lines[i].contains(QStringLiteral("AnswerPoll=slow")));
      EXPECT_EQ(LogColor(i), QColor(255, 0, 0));
    }
    EXPECT_EQ(complaints, c.complaint ? 1u : 0u);
  }
}

// A block that carries another answer before the payload answer: the payload is read from
// where its keyword stands, not from the keyword's length after the block's start.
TEST_F(DispatcherTest, APayloadIsReadFromWhereItsKeywordStands) {
  Start();
  const std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(vx::tag::CmdStartBootloader, {'Z', 0});
  Script("BLE_STR_GET", "NO_STR\r\nBLE_STR:" + std::string(frame.begin(), frame.end()));
  Poll("BLE_STR_GET");
  ASSERT_EQ(f->answers.size(), 1u);
  EXPECT_EQ(f->answers[0].bytes, std::string(frame.begin(), frame.end()));

  f->SetRunMode(RunModeFirmwareUpdate);
  f->Dfu().SetState(vx::dfu::DfuState::Idle);
  Script("BLE_NOTIF_GET", std::string("BLE_NOTIF_SEND_OK\r\nBLE_NOTIF:5424,5425:\x10\x01\x01", 42));
  Poll("BLE_NOTIF_GET");
  EXPECT_EQ(f->Dfu().State(), vx::dfu::DfuState::Init);
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tStart DFU success"));
}

TEST_F(DispatcherTest, TagAnswersAreHandedOnFromTheKeywordsEnd) {
  Start();
  // A code the decoder takes no action on, so only the dispatcher's own effects show.
  const std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(vx::tag::CmdStartBootloader, {'Z', 0});
  const std::string answer = "BLE_STR:" + std::string(frame.begin(), frame.end());
  ASSERT_EQ(answer.size(), 19u);
  Script("BLE_STR_GET", answer);
  f->Link().Poller().Await(Awaited::TagAnswer);
  f->Link().SetQuiet(true);
  const size_t before = Lines();
  Poll("BLE_STR_GET");
  ASSERT_EQ(f->answers.size(), 1u);
  EXPECT_EQ(f->answers[0].bytes, std::string(frame.begin(), frame.end()));  // 11 bytes
  EXPECT_FALSE(f->answers[0].fromFile);
  EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(Lines(), before);  // quiet: no "BLE_STR" line
  f->Link().SetQuiet(false);
  Poll("BLE_STR_GET");
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tBLE_STR"));
}

TEST_F(DispatcherTest, ConnectionActionsRunBeforeTheTagAnswerOfTheSameBlock) {
  Start();
  // The text view ends at the first zero byte, so both keywords stand before any.
  Script("BLE_GET_CONN_STATUS", "BLE_STR:BLE_CONNECTED");
  Poll("BLE_GET_CONN_STATUS");
  ASSERT_EQ(f->answers.size(), 1u);
  EXPECT_EQ(f->answers[0].bytes, "BLE_CONNECTED");  // from the keyword's end at the block start
  const std::vector<QString> lines = LogLines();
  const auto connected = std::find(lines.begin(), lines.end(),
                                   QStringLiteral("Прибор -------\tМетка подключена"));
  const auto str = std::find(lines.begin(), lines.end(), QStringLiteral("Прибор -------\tBLE_STR"));
  ASSERT_NE(connected, lines.end());
  ASSERT_NE(str, lines.end());
  EXPECT_LT(connected, str);
}

TEST_F(DispatcherTest, NotificationsAndTheQuietRule) {
  Start();
  Script("BLE_NOTIF_GET", "NO_NOTIF\r\n");
  for (int i = 0; i < 8; ++i) f->Link().HandleAnswer("NO_NOTIF");
  Poll("BLE_NOTIF_GET");
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tNO_NOTIF 9"));
  EXPECT_FALSE(f->Link().Quiet());

  const size_t before = Lines();
  f->Link().SetQuiet(true);
  Poll("BLE_NOTIF_GET");  // quiet and already at 9: nothing logged, count kept, quiet ends
  EXPECT_EQ(Lines(), before);
  EXPECT_EQ(f->Link().NoNotificationCount(), 9);
  EXPECT_FALSE(f->Link().Quiet());

  Script("BLE_NOTIF_GET", "BLE_NOTIF_SEND_OK");
  Poll("BLE_NOTIF_GET");
  EXPECT_EQ(Lines(), before);
}

// A wait given up ends quiet answers: after "Нет ответа" the routine lines are logged again.
TEST_F(DispatcherTest, AGiveUpEndsQuietAnswers) {
  Start();
  f->Link().RestartBLETimer.SetEnabled(false);  // no radio preparation in between
  Script("BLE_STR_GET", "NO_STR\r\n");
  const size_t before = Lines();
  vx::jobs::SendTagRequest(f->Link(), vx::tag::CmdReadVersion);
  f->Link().SetQuiet(true);
  Settle();
  Run(10000);
  std::vector<QString> lines;
  for (const QString& line : LogFrom(before))
    if (line.contains("NO_STR") || line.contains(QStringLiteral("Нет ответа"))) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<QString>{QStringLiteral("Прибор -------\tНет ответа")});
  EXPECT_FALSE(f->Link().Quiet());
  Poll("BLE_STR_GET");
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tNO_STR 1"));
}

struct ScanCase {
  QStringList args;
  std::vector<std::string> answers;
  std::vector<QString> entries;
};

TEST_F(DispatcherTest, ScanListsFillTheTagList) {
  const ScanCase cases[] = {
      {{}, {"BLE_SCAN_READ:DADI12;DADI0007;", "BLE_SCAN_READ:DADI12;DADI0007;"}, {"DADI12", "DADI7"}},
      {{}, {"BLE_SCAN_READ:DADI12;", "BLE_SCAN_READ:DADI1;"}, {"DADI12"}},
      {{}, {"BLE_SCAN_READ:"}, {}},
      {{}, {"BLE_SCAN_READ:Dfu Targ;"}, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.answers.front());
    TearDown();
    SetUp();
    Start(c.args);
    const bool connectBefore = f->ui->ConnectBtn->isEnabled();
    for (const std::string& a : c.answers) {
      Script("BLE_SCAN_READ", a);
      Poll("BLE_SCAN_READ");
    }
    std::vector<QString> entries;
    for (int i = 0; i < f->ui->TagList->count(); ++i) entries.push_back(f->ui->TagList->item(i)->text());
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(f->ui->ConnectBtn->isEnabled(), c.entries.empty() ? connectBefore : true);
  }
}

TEST_F(DispatcherTest, BootloaderModesListOnlyTheBootloader) {
  Start();
  f->SetRunMode(RunModeFirmwareUpdate);
  Script("BLE_SCAN_READ", "BLE_SCAN_READ:Dfu Targ;DADI5;Dfu Targ;");
  Poll("BLE_SCAN_READ");
  Poll("BLE_SCAN_READ");
  ASSERT_EQ(f->ui->TagList->count(), 1);
  EXPECT_EQ(f->ui->TagList->item(0)->text(), QStringLiteral("Dfu Targ"));
}

TEST_F(DispatcherTest, TypedNamesAreAddedLikeAScanList) {
  Start();
  f->ui->TypedTagsEdit->setText("123");
  f->LinkView().AddTypedTags();
  EXPECT_EQ(f->ui->TagList->count(), 0);
  f->ui->TypedTagsEdit->setText("DADI123");
  f->LinkView().AddTypedTags();
  ASSERT_EQ(f->ui->TagList->count(), 1);
  EXPECT_EQ(f->ui->TagList->item(0)->text(), QStringLiteral("DADI123"));
}

// What the user types next to "+" is a list of names, never an adapter answer: a keyword in
// it connects nothing, starts nothing and logs nothing.
TEST_F(DispatcherTest, TypedKeywordsAreNotTakenForAnswers) {
  Start();
  const size_t before = Lines();
  for (const char* typed : {"BLE_CONNECTED", "DADI7 BLE_CONNECT_START BLE_CONNECTED",
                            "BLE_SCAN_F_OK", "NO_STR NO_NOTIF BLE_DISCONNECTED"}) {
    SCOPED_TRACE(typed);
    f->ui->TypedTagsEdit->setText(QString::fromLatin1(typed));
    f->LinkView().AddTypedTags();
    EXPECT_FALSE(f->Link().TagConnected());
    EXPECT_FALSE(f->Link().ConnectionStarted());
  }
  EXPECT_EQ(Lines(), before);
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  ASSERT_EQ(f->ui->TagList->count(), 1);
  EXPECT_EQ(f->ui->TagList->item(0)->text(), QStringLiteral("DADI7"));
}

// "+" hands typed text to the dispatcher outside any hand-over: a keyword typed there must not
// take the bytes of whatever the worker read last.
TEST_F(DispatcherTest, TypedTextNeverReadsTheWorkersRawCopy) {
  Start();
  const std::vector<uint8_t> frame =
      vx::tag::AnswerFrameBytes(vx::tag::CmdStartBootloader, {'Z', 0});
  Script("BLE_STR_GET", "BLE_STR:" + std::string(frame.begin(), frame.end()));
  Poll("BLE_STR_GET");
  ASSERT_EQ(f->answers.size(), 1u);
  f->ui->TypedTagsEdit->setText(QStringLiteral("BLE_STR:"));
  f->LinkView().AddTypedTags();
  EXPECT_EQ(f->answers.size(), 1u);
}

// While the session closes, answers to what was sent before the close still come in. They must
// not list tags, offer "Подключиться", report a connection or reopen what the user closed.
struct LateAnswerCase {
  QStringList args;
  std::string late;  // what the module returns with its power-off acknowledgement
};

TEST_F(DispatcherTest, AnswersWhileClosingChangeNothingTheUserSees) {
  const LateAnswerCase cases[] = {
      {{}, "BLE_SCAN_READ:DADI5;DADI6;"},
      {{}, "BLE_CONNECT_START\r\nBLE_CONNECTED"},
      {{"-startcheck"}, "BLE_SCAN_READ:DADI5;"},
      {{"-startcheck"}, "BLE_DISCONNECTED"},
  };
  for (const LateAnswerCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString() + " " + c.late);
    TearDown();
    SetUp();
    Start(c.args);
    Script("BLE_PWR_OFF", "BLE_PWR_OFF_OK\r\n" + c.late);
    f->Link().NameTag("DADI5");
    const size_t before = Lines();
    f->LinkView().PressSessionButton(By::User);  // the user closes the session
    Settle();
    clock.Advance(5000);
    Settle();
    EXPECT_EQ(f->Link().Worker(), nullptr);
    EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
    EXPECT_EQ(f->ui->TagList->count(), 0);
    EXPECT_FALSE(f->ui->ConnectBtn->isEnabled());
    EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
    EXPECT_FALSE(f->Link().ConnectionStarted());
    for (const QString& line : LogFrom(before))
      EXPECT_FALSE(line.contains(QStringLiteral("Метка подключена")));
  }
}

TEST_F(DispatcherTest, ScanPreparationTakesFourStepsTwoSecondsApart) {
  for (const auto& [args, scan] : {std::pair<QStringList, std::string>{{}, "BLE_SCAN_F:DADI"},
                                   std::pair<QStringList, std::string>{{"-startcheck"}, "BLE_SCAN_F:DADI"}}) {
    TearDown();
    SetUp();
    adapter = AddAdapter("1001");
    f = &StartForm(args);
    adapter->ClearLog();
    f->LinkView().PressSessionButton(By::User);
    Settle();
    const uint64_t opened = clock.Now();
    clock.Advance(8000);
    Settle();
    const std::vector<vxsim::ReceivedMessage> log = adapter->Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].Text(), "BLE_PWR_OFF");
    EXPECT_EQ(log[1].Text(), "BLE_PWR_ON");
    const std::vector<uint8_t> uuid = vx::adapter::TargetUuidBlock();
    EXPECT_EQ(log[2].bytes, uuid);
    EXPECT_EQ(log[3].Text(), scan);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log[i].tick, static_cast<uint32_t>(opened + 2000 * (i + 1)));
    EXPECT_TRUE(f->Link().ScanReadTimer.Enabled());
    EXPECT_FALSE(f->Link().RestartBLETimer.Enabled());
    EXPECT_EQ(f->Engine().ScanWatchdog().Enabled(), f->RunMode() == RunModeCheck);
    clock.Advance(1000);
    Settle();
    EXPECT_EQ(adapter->Log().back().Text(), "BLE_SCAN_READ");
  }
}

TEST_F(DispatcherTest, ConnectingSendsTheSelectedNameOrNothing) {
  Start();
  const size_t before = Lines();
  f->LinkView().PressConnectButton();  // nothing selected
  Settle();
  EXPECT_TRUE(Received(*adapter).empty());
  EXPECT_EQ(LogFrom(before), std::vector<QString>{QStringLiteral(
                                 "Прибор -------\tВыберите метку в списке обнаруженных меток")});

  f->ui->TagList->addItem("DADI42");
  f->ui->TagList->setCurrentRow(0);
  f->LinkView().PressConnectButton();
  Settle();
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_CONNECT:DADI42;"});
  EXPECT_EQ(f->Link().TagName(), "DADI42");
  EXPECT_EQ(f->Link().TagNumber(), 42);
  EXPECT_TRUE(f->Link().ScanReadTimer.Enabled());
}

// "BLE_CONNECTED" enables the settings buttons; while an update or a recovery runs (its button
// reads "Отключиться от загрузчика") the connected device is a bootloader: no reading or
// writing of settings then, nor live values or a zero angle, which it would never answer.
TEST_F(DispatcherTest, ConnectedEnablesTheSettingsButtonsUnlessABootloaderFlowRuns) {
  using vx::dfu::BootloaderJob;
  const QString running = QStringLiteral("Отключиться от загрузчика");
  struct Case {
    const char* flow;
    BootloaderJob job;
    QPushButton* Ui_MainForm::*button;  // the button whose caption says the job runs
    bool settings;
  };
  const Case cases[] = {
      {"no bootloader flow", BootloaderJob::None, nullptr, true},
      {"an update", BootloaderJob::Update, &Ui_MainForm::UpdateBtn, false},
      {"a recovery", BootloaderJob::Recovery, &Ui_MainForm::RecoverErasedBtn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    TearDown();
    SetUp();
    Start();
    Script("BLE_GET_CONN_STATUS", "BLE_CONNECTED");
    f->Dfu().SetJob(c.job);
    f->FirmwareView().ShowBootloaderJob();
    for (QPushButton* b : {f->ui->UpdateBtn, f->ui->RecoverErasedBtn})
      EXPECT_EQ(b->text() == running, c.button && b == f->ui->*c.button) << b->objectName().toStdString();
    // A tilt mode with live values in the form: their group is open.
    f->ui->TiltModeBox->setCurrentIndex(3);
    f->SettingsView().ShowTiltModes(By::User);
    for (QPushButton* b : {f->ui->WriteSettingsBtn, f->ui->ReadSettingsBtn, f->ui->ZeroAngleBtn, f->ui->LiveValuesBtn})
      b->setEnabled(false);
    Poll("BLE_GET_CONN_STATUS");
    EXPECT_EQ(f->ui->WriteSettingsBtn->isEnabled(), c.settings);
    EXPECT_EQ(f->ui->ReadSettingsBtn->isEnabled(), c.settings);
    EXPECT_EQ(f->ui->ZeroAngleBtn->isEnabled(), c.settings);
    EXPECT_EQ(f->ui->LiveValuesBtn->isEnabled(), c.settings);
    EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Отключить метку"));
  }
}

TEST_F(DispatcherTest, ConnectedRequestsTheVersionOrStartsTheUpdate) {
  Start();
  Script("BLE_GET_CONN_STATUS", "BLE_CONNECTED");
  f->Link().NameTag("DADI42");
  Poll("BLE_GET_CONN_STATUS");
  EXPECT_EQ(f->ui->TagNamePanel->caption(), QStringLiteral("DADI42"));
  EXPECT_FALSE(f->Link().ScanReadTimer.Enabled());
  const auto request = vx::tag::ShortRequestBlock(vx::tag::CmdReadVersion);
  EXPECT_EQ(adapter->Log().back().bytes, std::vector<uint8_t>(request.begin(), request.end()));
  EXPECT_TRUE(f->Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(f->Link().Poller().Awaiting(), Awaited::TagAnswer);

  adapter->ClearLog();
  f->SetRunMode(RunModeFirmwareUpdate);
  f->Link().Poller().Stop();
  Poll("BLE_GET_CONN_STATUS");
  EXPECT_TRUE(f->Update().WorkTimer().Enabled());
  EXPECT_EQ(f->Dfu().State(), vx::dfu::DfuState::Start);
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"BLE_GET_CONN_STATUS"});
  EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
}

TEST_F(DispatcherTest, DisconnectedClosesAndReopensOnlyInCheckMode) {
  for (const QStringList& args : {QStringList{}, QStringList{"-startcheck"}}) {
    TearDown();
    SetUp();
    Start(args);
    Script("BLE_GET_CONN_STATUS", "BLE_DISCONNECTED");
    TReadThread* before = f->Link().Worker();
    const auto count = [this](const QString& line) {
      const std::vector<QString> lines = LogLines();
      return std::count(lines.begin(), lines.end(), line);
    };
    const QString opened = QStringLiteral("Прибор -------\tАдаптер RI Darez - USB подключен");
    const auto opens = count(opened);
    Poll("BLE_GET_CONN_STATUS");
    EXPECT_EQ(count(QStringLiteral("Прибор -------\tBLE_DISCONNECTED")), 1);
    if (f->RunMode() == RunModeConfig) {
      EXPECT_EQ(f->Link().Worker(), before);
      EXPECT_FALSE(f->Link().SessionClosing());
      continue;
    }
    // The session closes and, once its worker has ended, opens again for the next tag.
    EXPECT_TRUE(clock.AdvanceUntil(
        [&] {
          return count(opened) == opens + 1 && f->Link().Worker() && !f->Link().SessionClosing();
        },
        3000, 10));
  }
}

TEST_F(DispatcherTest, NotConnectIsCountedPerConnectAttempt) {
  Start();
  Script("BLE_GET_CONN_STATUS", "BLE_NOT_CONNECT");
  Poll("BLE_GET_CONN_STATUS");
  Poll("BLE_GET_CONN_STATUS");
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tBLE_NOT_CONNECT 2"));
  f->ui->TagList->addItem("DADI1");
  f->ui->TagList->setCurrentRow(0);
  f->LinkView().PressConnectButton();
  Poll("BLE_GET_CONN_STATUS");
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор       1\tBLE_NOT_CONNECT 1"));
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
}

// A failure is red, whatever the adapter calls it; the other answers keep their levels.
TEST_F(DispatcherTest, FailuresAreRedAndTheOtherAnswersKeepTheirLevels) {
  const QColor red(255, 0, 0), green(0, 128, 0), black(0, 0, 0);
  const struct Case {
    const char* answer;
    const char* line;
    QColor color;
  } cases[] = {
      {"BLE_NOT_CONNECT", "BLE_NOT_CONNECT 1", red},
      {"BLE_DISCONNECT_ERROR", "BLE_DISCONNECT_ERROR", red},
      {"BLE_SRVC_DISC_RSP", "BLE_SRVC_DISC_RSP", red},
      {"BLE_CHAR_DISC_RSP", "BLE_CHAR_DISC_RSP", red},
      {"BLE_DESC_DISC_RSP", "BLE_DESC_DISC_RSP", red},
      {"BLE_CONNECT_START", "Начат процесс подключения", black},
      {"BLE_DISCONNECTED", "BLE_DISCONNECTED", green},
      {"NO_STR", "NO_STR 1", green},
      {"NO_NOTIF", "NO_NOTIF 1", green},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    f->Link().HandleAnswer(c.answer);
    ASSERT_EQ(LogLines().back(), QStringLiteral("Прибор -------\t") + QString::fromUtf8(c.line));
    EXPECT_EQ(LogColor(LogLines().size() - 1), c.color);
  }
}

TEST_F(DispatcherTest, DisconnectingByHandQueuesDisconnectAndKeepsTheCaption) {
  Start();
  f->Link().NameTag("DADI42");
  f->Link().HandleAnswer("BLE_CONNECTED");
  Settle();  // the version request the connection sends
  adapter->ClearLog();
  ASSERT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Отключить метку"));
  ASSERT_EQ(f->ui->TagNamePanel->caption(), QStringLiteral("DADI42"));
  f->LinkView().PressConnectButton();
  EXPECT_EQ(f->ui->TagNamePanel->caption(), QString());
  EXPECT_EQ(f->Link().TagNumber(), 0);
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Отключить метку"));
  Settle();
  EXPECT_EQ(Received(*adapter), std::vector<std::string>{"DISCONNECT"});
}

}  // namespace

namespace {

struct RequestCase {
  uint8_t code;
  const char* message;  // nullptr: nothing logged
  bool answerPolling;
  bool livePolling;
  bool resetsNoStr;
};

TEST_F(DispatcherTest, TagRequestsShareTheirSteps) {
  using namespace vx::tag;
  const RequestCase cases[] = {
      {CmdReadVersion, "Запрос Версии отправлен в устройство", true, false, false},
      {CmdReadSettings, "Запрос отправлен в устройство", true, false, true},
      {CmdStartBootloader, "Запрос отправлен в устройство", false, false, true},
      {CmdReadLoaderVersion, "Запрос версии загрузчика отправлен в устройство", true, false, true},
      {CmdCheckNfc, "Проверяется NFC. Поднесите считываетль", true, false, true},
      {CmdCheckAccStill, "Проверяется акселерометр. НЕ шевелите устройство", true, false, true},
      {CmdCheckAccMoving, "Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство", true, false, true},
      {CmdReadLiveParams, nullptr, false, true, true},
      {CmdSetZeroAngle, "Запрос отправлен в устройство", true, false, true},
  };
  Start();
  f->Link().RestartBLETimer.SetEnabled(false);
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(int(c.code));
    adapter->ClearLog();
    f->Link().Poller().Await(Awaited::DfuResponse);  // replaced by a request that awaits an answer
    f->Link().Poller().Stop();
    f->Engine().Live().PollTimer().SetEnabled(false);
    for (int i = 0; i < 5; ++i) f->Link().HandleAnswer("NO_STR");
    const size_t before = Lines();
    // The live values' requests are the live job's, which runs their poll timer.
    if (c.code == CmdReadLiveParams)
      f->Engine().Live().Request();
    else
      EXPECT_TRUE(vx::jobs::SendTagRequest(f->Link(), c.code));
    Settle();
    const auto block = ShortRequestBlock(c.code);
    ASSERT_EQ(adapter->Log().size(), 1u);
    EXPECT_EQ(adapter->Log()[0].bytes, std::vector<uint8_t>(block.begin(), block.end()));
    if (c.message) {
      EXPECT_EQ(LogFrom(before), std::vector<QString>{QStringLiteral("Прибор -------\t") +
                                                      QString::fromUtf8(c.message)});
    } else {
      EXPECT_EQ(Lines(), before);
    }
    EXPECT_EQ(f->Link().AnswerWaitTmr.Enabled(), c.answerPolling);
    EXPECT_EQ(f->Engine().Live().PollTimer().Enabled(), c.livePolling);
    EXPECT_EQ(f->Link().NoStringCount(), c.resetsNoStr ? 0 : 5);
    EXPECT_EQ(f->Link().Poller().Awaiting(),
              c.answerPolling ? Awaited::TagAnswer : Awaited::Nothing);
    EXPECT_EQ(f->Link().Poller().Polls(), 0);
  }
}

TEST_F(DispatcherTest, WithoutASessionARequestOnlySaysSo) {
  RecordingForm& form = StartForm();
  form.Link().Poller().Await(Awaited::TagAnswer);
  // A live values' request leaves the answer wait alone; the live job's poll stops.
  EXPECT_FALSE(vx::jobs::SendTagRequest(form.Link(), vx::tag::CmdReadLiveParams));
  EXPECT_TRUE(form.Link().AnswerWaitTmr.Enabled());
  form.Engine().Live().PollTimer().SetEnabled(true);
  form.Engine().Live().Request();
  EXPECT_FALSE(form.Engine().Live().PollTimer().Enabled());
  form.Link().Poller().Await(Awaited::TagAnswer);
  EXPECT_FALSE(vx::jobs::SendTagRequest(form.Link(), vx::tag::CmdReadSettings));
  EXPECT_FALSE(form.Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tНет открытых устройств"));
  EXPECT_EQ(LogColor(LogLines().size() - 1), QColor(255, 0, 0));
}

// A session that closes (its tag's disconnect has its half second, or its worker ends) takes no
// request: none is said to be sent and none is waited for.
TEST_F(DispatcherTest, ASessionThatClosesTakesNoRequest) {
  Start();
  f->Link().RestartBLETimer.SetEnabled(false);
  f->LinkView().PressSessionButton(By::User);
  Settle();
  ASSERT_TRUE(f->Link().SessionClosing());
  const size_t before = Lines();
  EXPECT_FALSE(vx::jobs::SendTagRequest(f->Link(), vx::tag::CmdReadSettings));
  EXPECT_EQ(LogFrom(before),
            std::vector<QString>{QStringLiteral("Прибор -------\tНет открытых устройств")});
  EXPECT_EQ(f->Link().Poller().Awaiting(), Awaited::Nothing);
  Run(3000);
  EXPECT_EQ(Received(*adapter), (std::vector<std::string>{"DISCONNECT", "BLE_PWR_OFF"}));
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 0u);
}

}  // namespace

namespace {

TEST_F(DispatcherTest, LongAnswersAreHandedOnWholeUpTo255Bytes) {
  Start();
  Script("BLE_STR_GET", "BLE_STR:" + std::string(112, 'x'));  // 120 bytes
  Script("WRAPPED", "BLE_STR:" + std::string(292, 'w'));       // 300: more than a frame holds
  Script("BLE_NOTIF_GET", "BLE_NOTIF:" + std::string(245, 'y'));  // 255 bytes
  Script("SHORT", "BLE_STR:");
  Poll("BLE_STR_GET");
  Poll("WRAPPED");
  Poll("SHORT");
  ASSERT_EQ(f->answers.size(), 3u);
  EXPECT_EQ(f->answers[0].bytes, std::string(112, 'x'));
  EXPECT_EQ(f->answers[1].bytes, std::string(255, 'w'));
  EXPECT_EQ(f->answers[2].bytes, "");
  Poll("BLE_NOTIF_GET");  // reaches the notification handler, all 245 bytes after the keyword
  EXPECT_EQ(f->notifications, std::vector<std::string>{std::string(245, 'y')});
  EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(f->Link().AnswerWaitTmr.Interval(), 1000u);
}

TEST_F(DispatcherTest, AGiveUpRetriesTheEarlyFirmwareUpdateStagesOnce) {
  using vx::dfu::DfuState;
  Start();
  f->Link().RestartBLETimer.SetEnabled(false);
  Script("BLE_NOTIF_GET", "NO_NOTIF\r\n");
  // Outside an update a time-out leaves the session alone.
  f->Dfu().SetState(DfuState::AwaitReceipt);
  f->Link().Poller().Await(Awaited::DfuResponse);
  clock.Advance(10000);
  Settle();
  EXPECT_EQ(f->Dfu().State(), DfuState::AwaitReceipt);
  EXPECT_EQ(f->Dfu().RetryCount(), 0);

  f->SetRunMode(RunModeFirmwareUpdate);
  f->Dfu().NewUpdate();
  f->Dfu().SetState(DfuState::Init);
  f->Dfu().Tick();  // the init stage begins: it is the last stage begun
  // Its three writes a second apart, the last one out as the worker's thread sends it at once.
  clock.Advance(3000);
  Settle();
  ASSERT_EQ(f->Dfu().LastStage(), 2);
  // The stage's response is awaited (the session idles meanwhile): ten seconds of polls, then
  // the retry.
  f->Dfu().SetState(DfuState::Idle);
  adapter->ClearLog();
  EXPECT_EQ(f->Link().Poller().Awaiting(), Awaited::DfuResponse);
  clock.Advance(10000);
  Settle();
  EXPECT_EQ(f->Dfu().State(), DfuState::Init);
  EXPECT_EQ(f->Dfu().RetryCount(), 1);
  const int firstWait = f->Link().Poller().Polls();
  f->Dfu().SetState(DfuState::Idle);
  f->Link().Poller().Await(Awaited::DfuResponse);
  clock.Advance(10000);
  Settle();
  EXPECT_EQ(f->Dfu().State(), DfuState::Idle);  // one retry only
  size_t polls = 0;
  for (const std::string& s : Received(*adapter)) polls += s == "BLE_NOTIF_GET";
  EXPECT_EQ(polls, 2u * static_cast<size_t>(firstWait));
  EXPECT_EQ(Received(*adapter).size(), polls);  // and nothing but the notification poll
}

// A slow link must not pile up polls: a tick before the request has gone out, or while the
// last poll is still unanswered, neither polls nor counts.
TEST_F(DispatcherTest, APollWaitsForTheRequestAndForTheLastPoll) {
  Start();
  f->Link().RestartBLETimer.SetEnabled(false);
  Script("BLE_NOTIF_GET", "NO_NOTIF\r\n");
  Script("BLE_STR_GET", "NO_STR\r\n");
  const uint8_t request[] = {1, 2, 3};
  for (const PollSchedule schedule : {PollSchedule::Fixed, PollSchedule::Ready})
  for (const Awaited kind : {Awaited::DfuResponse, Awaited::TagAnswer}) {
    SCOPED_TRACE(static_cast<int>(kind) * 10 + static_cast<int>(schedule));
    const std::string poll = kind == Awaited::TagAnswer ? "BLE_STR_GET" : "BLE_NOTIF_GET";
    f->Link().Poller().SetSchedule(schedule);
    adapter->ClearLog();
    f->Link().QueueBinary(request, sizeof request);  // the worker has not sent it yet
    f->Link().Poller().Await(kind);
    f->Link().AnswerWaitTmr.Fire();
    EXPECT_EQ(f->Link().Poller().Polls(), 0);
    Settle();  // the request goes out
    f->Link().AnswerWaitTmr.Fire();
    EXPECT_EQ(f->Link().Poller().Polls(), 1);
    f->Link().AnswerWaitTmr.Fire();  // its poll still waits in the queue
    f->Link().AnswerWaitTmr.Fire();
    EXPECT_EQ(f->Link().Poller().Polls(), 1);
    Settle();  // polled and answered
    f->Link().AnswerWaitTmr.Fire();
    EXPECT_EQ(f->Link().Poller().Polls(), 2);
    Settle();
    const std::vector<std::string> received = Received(*adapter);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], poll);
    EXPECT_EQ(received[2], poll);
  }
}

TEST_F(DispatcherTest, PollingWithoutASessionStops) {
  RecordingForm& form = StartForm();
  form.Link().Poller().Await(Awaited::TagAnswer);
  clock.Advance(1000);
  EXPECT_FALSE(form.Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tНет открытых устройств"));
}

}  // namespace
