// The engine's intents with no window, as both front ends call them: each does every step of its
// operation and logs its lines itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "adapter/AnswerPoller.h"
#include "jobs/Engine.h"
#include "sim/DadiTag.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

namespace {

using vx::jobs::WriteOutcome;

class EngineIntentsTest : public vxtest::EngineFixture {
 protected:
  void SetUp() override {
    adapter = AddRadioAdapter();
    for (uint32_t number : {7u, 8u}) {
      vxsim::DadiTagConfig config;
      config.number = number;
      config.firmware = "ZARO-2.06";
      // Slow enough that every request sees a few NO_STR polls before its answer.
      config.answerDelayMs = 2500;
      tags.push_back(std::make_shared<vxsim::DadiTag>(config));
      adapter->AddTag(tags.back());
    }
    MakeEngine(driver);
  }
  // The session open, its scan run, `tag` connected and read.
  void ConnectAndRead(const std::string& tag) {
    ASSERT_TRUE(engine->ConnectTag(tag));
    ASSERT_TRUE(RunUntil([&] { return driver.Logged("Настройки считаны из устройства"); }, 30000));
  }
  void Open() {
    engine->Adapters().Start();
    Run(1000);
    ASSERT_EQ(engine->ToggleSession(vx::jobs::SessionCause::User), vx::jobs::SessionStep::Opened);
    Run(10000);
  }
  // The settings writes the adapter received ("BLE_STR_SEND:" and a frame with code 0xFC).
  size_t WritesReceived() const {
    size_t n = 0;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      n += m.Text().rfind("BLE_STR_SEND:", 0) == 0 && m.bytes.size() > 20 &&
           m.bytes[20] == vx::tag::CmdWriteSettings;
    return n;
  }
  std::vector<std::string> LinesFrom(size_t from) const {
    return {driver.lines.begin() + static_cast<long>(from), driver.lines.end()};
  }

  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::vector<std::shared_ptr<vxsim::DadiTag>> tags;
  vxtest::WindowlessDriver driver;
};

// The engine logs what the tag said of itself and its settings, and the zero angle written, with
// no window to do it.
TEST_F(EngineIntentsTest, TheEngineLogsTheReadsAndTheZeroAngleItself) {
  Open();
  ConnectAndRead("DADI7");
  for (const char* line : {"Версия прошивки считана", "Версия загрузчика считана",
                           "Настройки считаны из устройства"})
    EXPECT_TRUE(driver.Logged(line)) << line;
  EXPECT_EQ(driver.reads, 1);  // the read after the versions, asked by the engine

  engine->SetZeroAngle();
  EXPECT_TRUE(RunUntil([&] { return driver.Logged("Нулевой угол записан в устройство"); }, 10000));
}

// A second tag starts from nothing: its answer counters, versions and live values are its own.
TEST_F(EngineIntentsTest, ASecondTagsFirstPollCountsFromOne) {
  Open();
  ConnectAndRead("DADI7");
  engine->DisconnectTag();
  EXPECT_EQ(engine->Versions().firmware, 0);
  EXPECT_EQ(driver.letGo, 1);
  Run(3000);

  const size_t from = driver.lines.size();
  ASSERT_TRUE(engine->ConnectTag("DADI8"));
  const auto firstPollLine = [&] {
    for (const std::string& line : LinesFrom(from))
      if (line.rfind("NO_STR", 0) == 0) return line;
    return std::string();
  };
  ASSERT_TRUE(RunUntil([&] { return !firstPollLine().empty(); }, 30000));
  const std::string firstPoll = firstPollLine();
  EXPECT_EQ(firstPoll, "NO_STR 1");
}

// "Установить": refused by the checks, waiting for the battery warning's answer (no, then yes),
// sent at once; without a session nothing goes.
TEST_F(EngineIntentsTest, AWriteIsRefusedAskedOrSent) {
  vx::tag::SettingsForm refused;  // no duration, no period
  vx::tag::SettingsForm costly;
  costly.duration = "3";
  costly.period = "1200";
  costly.tiltMode = 3;  // up to four times the battery
  vx::tag::SettingsForm plain;
  plain.duration = "3";
  plain.period = "1300";

  vx::tag::SettingsForm early = plain;
  early.period = "600";  // the firmware is not known yet: at most 1000 s
  EXPECT_EQ(engine->WriteSettings(early), WriteOutcome::NotSent);
  EXPECT_TRUE(driver.Logged("Нет открытых устройств"));
  Open();
  ConnectAndRead("DADI7");

  EXPECT_EQ(engine->WriteSettings(refused), WriteOutcome::Refused);
  EXPECT_TRUE(driver.Logged("Не введена длительность рассылки"));
  EXPECT_TRUE(driver.Logged("Не введен период рассылки"));
  EXPECT_FALSE(engine->PendingWrite());

  EXPECT_EQ(engine->WriteSettings(costly), WriteOutcome::NeedsConfirmation);
  ASSERT_TRUE(engine->PendingWrite());
  EXPECT_EQ(engine->PendingWrite()->batteryFactor, 4);
  engine->DeclineWrite();
  EXPECT_TRUE(driver.Logged("Настройки не установлены"));
  EXPECT_EQ(engine->ConfirmWrite(), WriteOutcome::NotSent);  // nothing waits any more
  Run(3000);
  EXPECT_EQ(WritesReceived(), 0u);

  EXPECT_EQ(engine->WriteSettings(costly), WriteOutcome::NeedsConfirmation);
  EXPECT_EQ(engine->ConfirmWrite(), WriteOutcome::Sent);
  ASSERT_TRUE(RunUntil([&] { return engine->LastEcho().has_value(); }, 15000));
  EXPECT_EQ(engine->LastEcho(), vx::jobs::EchoResult::Confirmed);
  EXPECT_EQ(vx::tag::DecodeSettings(tags[0]->Settings().data()).tiltMode, 3);

  EXPECT_EQ(engine->WriteSettings(plain), WriteOutcome::Sent);
  const auto confirmed = [&] {
    return std::count(driver.lines.begin(), driver.lines.end(), "Настройки записаны в устройство");
  };
  ASSERT_TRUE(RunUntil([&] { return confirmed() == 2; }, 15000));
  EXPECT_EQ(vx::tag::DecodeSettings(tags[0]->Settings().data()).period, 1300);
  EXPECT_EQ(WritesReceived(), 2u);
}

// The live values stop when the session closes, whoever closes it, and when the tag is let go.
TEST_F(EngineIntentsTest, ACloseOrADisconnectHaltsTheLiveValues) {
  enum class End { UserClose, ProgramClose, Disconnect };
  for (const End end : {End::UserClose, End::ProgramClose, End::Disconnect}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (!engine->Link().SessionOpen()) Open();
    ConnectAndRead("DADI7");
    ASSERT_TRUE(engine->StartLiveValues());
    Run(1000);
    ASSERT_TRUE(engine->Live().Running());
    if (end == End::Disconnect) {
      engine->DisconnectTag();
    } else {
      EXPECT_EQ(engine->ToggleSession(end == End::UserClose ? vx::jobs::SessionCause::User
                                                            : vx::jobs::SessionCause::Program),
                vx::jobs::SessionStep::Closing);
    }
    EXPECT_FALSE(engine->Live().Running());
    EXPECT_FALSE(engine->Live().PollTimer().Enabled());
    Run(5000);
    EXPECT_EQ(engine->Link().SessionOpen(), end == End::Disconnect);
    EXPECT_FALSE(engine->Link().TagConnected());
    driver.lines.clear();
  }
}

// "[LINK] AnswerPoll" of a front end's settings file.
TEST_F(EngineIntentsTest, TheAnswerPollSettingIsTheEngines) {
  using vx::adapter::PollSchedule;
  const struct {
    const char* value;
    PollSchedule schedule;
    bool said;
  } cases[] = {{"", PollSchedule::Ready, false},
               {" Fixed ", PollSchedule::Fixed, false},
               {"ready", PollSchedule::Ready, false},
               {"slow", PollSchedule::Ready, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    driver.lines.clear();
    engine->SetAnswerPoll(c.value, "/etc/VXOrialConf.ini");
    EXPECT_EQ(engine->Link().Poller().Schedule(), c.schedule);
    ASSERT_EQ(driver.lines.size(), c.said ? 1u : 0u);
    if (c.said) {
      EXPECT_EQ(driver.lines[0].rfind("[LINK] AnswerPoll=slow в /etc/VXOrialConf.ini не распознано", 0),
                0u);
    }
  }
}

}  // namespace
