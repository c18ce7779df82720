// The link on its own, with no window: a listener that writes down what it hears, the virtual
// adapter on the virtual clock.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "tag/TagFrame.h"

namespace {

using vx::adapter::LinkState;
using vx::adapter::RadioPrepStep;
using LinkAloneTest = vxtest::LinkFixture;

TEST_F(LinkAloneTest, ASessionWalksItsStatesAndReportsEachStep) {
  EXPECT_EQ(link->State(), LinkState::Closed);
  link->Open(entry.get());
  EXPECT_EQ(link->State(), LinkState::PreparingRadio);
  EXPECT_EQ(entry->Reader, link->Worker());
  Run(6000);
  EXPECT_EQ(link->State(), LinkState::PreparingRadio);
  Run(2000);
  EXPECT_EQ(link->State(), LinkState::Scanning);
  EXPECT_EQ(heard.events[0], "step 0");
  EXPECT_EQ(heard.events[3], "step 3");
  EXPECT_TRUE(heard.Saw("scan started"));
  Run(2000);
  ASSERT_EQ(link->Tags(), std::vector<std::string>{"DADI42"});
  EXPECT_TRUE(heard.Saw("listed DADI42"));

  link->ConnectTag("DADI42");
  EXPECT_EQ(link->State(), LinkState::Connecting);
  EXPECT_EQ(link->TagNumber(), 42);
  Run(2000);
  EXPECT_EQ(link->State(), LinkState::Connected);
  EXPECT_TRUE(link->TagConnected());
  EXPECT_TRUE(tag->IsConnected());
  EXPECT_TRUE(heard.Saw("connecting"));
  EXPECT_TRUE(heard.Saw("connected"));
  // The link's own lines carry the connected tag's number.
  EXPECT_NE(std::find(heard.lines.begin(), heard.lines.end(), "2 42 Метка подключена"),
            heard.lines.end());

  // A request and its answer: the poller fetches it, the listener gets the frame's bytes.
  const auto request = vx::tag::ShortRequestBlock(vx::tag::CmdReadVersion);
  link->QueueBinary(request.data(), static_cast<uint32_t>(request.size()));
  link->Poller().Await(vx::adapter::Awaited::TagAnswer);
  Run(1000);
  ASSERT_EQ(heard.answers.size(), 1u);
  const std::vector<uint8_t> frame =
      vxsim::TagFrame(vx::tag::CmdReadVersion,
                      std::vector<uint8_t>{'Z', 'A', 'R', 'O', '-', '2', '.', '0', '8', 0});
  EXPECT_EQ(heard.answers[0], std::string(frame.begin(), frame.end()));
  EXPECT_EQ(link->Poller().Awaiting(), vx::adapter::Awaited::Nothing);

  link->Disconnect();
  link->Poller().Await(vx::adapter::Awaited::Connection);  // its answer comes with a status poll
  Run(2000);
  EXPECT_TRUE(heard.Saw("disconnected"));
  EXPECT_FALSE(tag->IsConnected());
  EXPECT_EQ(link->State(), LinkState::Scanning);
  EXPECT_EQ(link->TagNumber(), 0);

  link->Close(false);
  EXPECT_EQ(link->State(), LinkState::Closing);
  EXPECT_TRUE(link->Tags().empty());
  Run(2000);
  EXPECT_EQ(link->State(), LinkState::Closed);
  EXPECT_EQ(heard.events.back(), "ended");
  EXPECT_EQ(entry->Reader, nullptr);
}

// A close that lets the tag go first: "DISCONNECT", half a second in which nothing else goes
// out (the scan poll, a request, a connection), then "BLE_PWR_OFF" and the worker's end.
TEST_F(LinkAloneTest, TheClosesHalfSecondAfterTheDisconnectSendsNothingElse) {
  ConnectToTag();
  ASSERT_TRUE(link->TagConnected());
  adapter->ClearLog();
  const uint64_t closed = clock.Now();
  link->Close(true);
  Run(0);  // the worker sends at once
  EXPECT_EQ(link->State(), LinkState::ClosingDisconnectSent);
  EXPECT_TRUE(link->SessionClosing());
  EXPECT_TRUE(link->Tags().empty());
  link->ScanReadTimer.SetEnabled(true);  // a poll that would still tick
  Run(100);
  link->QueueCommand("BLE_SCAN_READ");
  const auto request = vx::tag::ShortRequestBlock(vx::tag::CmdReadVersion);
  link->QueueBinary(request.data(), static_cast<uint32_t>(request.size()));
  link->ConnectTag("DADI42");
  link->Close(true);
  EXPECT_EQ(link->State(), LinkState::ClosingDisconnectSent);
  Run(closed + 499 - clock.Now());  // the worker's reads move the virtual clock on too
  EXPECT_EQ(link->State(), LinkState::ClosingDisconnectSent);
  Run(1);
  EXPECT_NE(link->State(), LinkState::ClosingDisconnectSent);
  Run(3000);
  EXPECT_EQ(link->State(), LinkState::Closed);
  std::vector<std::pair<std::string, uint64_t>> sent;
  for (const vxsim::ReceivedMessage& m : adapter->Log())
    sent.push_back({m.Text(), m.tick - closed});
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, uint64_t>>{{"DISCONNECT", 0},
                                                                 {"BLE_PWR_OFF", 500}}));
  EXPECT_FALSE(tag->IsConnected());
  EXPECT_EQ(heard.events.back(), "ended");
}

// Answers that arrive while the session closes list no tag and connect nothing; a wait with no
// answer ends after the link's limit with "Нет ответа".
TEST_F(LinkAloneTest, AClosingSessionTakesNoNewTagsAndAnUnansweredWaitEnds) {
  link->SetAnswerWaitMs(60000);
  link->Open(entry.get());
  link->RestartBLETimer.SetEnabled(false);  // no radio preparation: nothing answers
  link->Poller().Await(vx::adapter::Awaited::TagAnswer);
  Run(59000);
  EXPECT_FALSE(heard.Saw("gave up"));
  Run(1000);
  EXPECT_TRUE(heard.Saw("gave up"));
  EXPECT_EQ(heard.lines.back(), "1 0 Нет ответа");

  link->Terminate();
  link->HandleAnswer("BLE_SCAN_READ:DADI9;BLE_CONNECTED");
  EXPECT_TRUE(link->Tags().empty());
  EXPECT_FALSE(link->TagConnected());
  EXPECT_FALSE(heard.Saw("listed DADI9"));
  EXPECT_FALSE(heard.Saw("connected"));
}

}  // namespace

namespace {

// However often a schedule asks for a connection's state, the log hears of it as the fixed
// schedule has it: "Начат процесс подключения" for the command's own answer and once in each
// further second until the link is up.
TEST_F(LinkAloneTest, AConnectionIsLoggedOncePerSecondInEitherSchedule) {
  vxsim::DadiTagConfig config;
  config.number = 43;
  config.connectDelayMs = 3500;
  adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
  for (const auto schedule : {vx::adapter::PollSchedule::Fixed, vx::adapter::PollSchedule::Ready}) {
    SCOPED_TRACE(static_cast<int>(schedule));
    link->Poller().SetSchedule(schedule);
    link->Open(entry.get());
    Run(10000);
    heard.lines.clear();
    link->ConnectTag("DADI43");
    Run(6000);
    const std::vector<std::string> expected = {
        "0 43 Начат процесс подключения", "0 43 Начат процесс подключения",
        "0 43 Начат процесс подключения", "0 43 Начат процесс подключения",
        "2 43 Метка подключена"};
    std::vector<std::string> lines;
    for (const std::string& line : heard.lines)
      if (line.find("подключ") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, expected);
    link->StopNow();
  }
}

}  // namespace
