// The engine's one published state: what each intent allows in every state a user meets, and
// the value a real engine publishes as a session goes, said once per turn of the event loop.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "EngineStates.h"
#include "jobs/Engine.h"
#include "sim/DadiTag.h"

namespace {

using vx::adapter::LinkState;
using vx::jobs::AllowsFor;
using vx::jobs::EngineState;

TEST(EngineStateRuleTest, EveryIntentIsAllowedExactlyWhereItCanRun) {
  for (const vxtest::EngineStateCase& c : vxtest::EngineStateCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowsFor(c.state), c.allows);
  }
}

class EngineStateTest : public vxtest::EngineFixture {
 protected:
  void SetUp() override {
    auto adapter = AddRadioAdapter();
    vxsim::DadiTagConfig config;
    config.number = 7;
    config.firmware = "ZARO-2.09";
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    MakeEngine(driver);
    engine->SetStateListener([this] { ++heard; });
  }
  // What the engine publishes, its `allows` checked against the rule.
  EngineState State() {
    EngineState s = engine->State();
    EXPECT_EQ(s.allows, AllowsFor(s));
    return s;
  }

  vxtest::WindowlessDriver driver;
  int heard = 0;
};

TEST_F(EngineStateTest, FollowsTheSessionAndTheTagAsTheyGo) {
  EXPECT_FALSE(State().link.adapterSelected);
  engine->Adapters().Start();
  Run(1000);
  EngineState s = State();
  EXPECT_TRUE(s.link.adapterSelected);
  EXPECT_EQ(s.link.adapterSerial, 1001);
  EXPECT_EQ(s.link.life, LinkState::Closed);
  EXPECT_TRUE(s.allows.openSession);
  EXPECT_GT(heard, 0);  // the adapter found was said

  ASSERT_TRUE(engine->OpenSession());
  Run(10000);
  s = State();
  EXPECT_EQ(s.link.life, LinkState::Scanning);
  EXPECT_TRUE(s.link.tagsListed);
  EXPECT_TRUE(s.allows.connectTag);
  EXPECT_FALSE(s.allows.openSession);

  engine->Link().ConnectTag("DADI7");
  Run(4000);
  s = State();
  EXPECT_EQ(s.link.life, LinkState::Connected);
  EXPECT_EQ(s.tag.name, "DADI7");
  EXPECT_EQ(s.tag.number, 7);
  EXPECT_EQ(s.tag.firmware, 209);
  EXPECT_EQ(s.tag.firmwareText, "ZARO-2.09");
  EXPECT_FALSE(s.tag.loaderText.empty());
  EXPECT_FALSE(s.tag.bootloader);
  // The bootloader's version came: the update is offered.
  EXPECT_TRUE(s.jobs.updateOffered);
  EXPECT_TRUE(s.allows.startUpdate);
  EXPECT_TRUE(s.allows.readSettings);

  // Live values withdraw the update's offer until the next bootloader version.
  ASSERT_TRUE(engine->StartLiveValues());
  engine->NoteStateChange();
  Run(500);
  s = State();
  EXPECT_TRUE(s.jobs.liveValues);
  EXPECT_FALSE(s.allows.readSettings);
  EXPECT_TRUE(s.allows.stopLiveValues);
  engine->StopLiveValues();
  Run(3000);
  s = State();
  EXPECT_FALSE(s.jobs.liveValues);
  EXPECT_TRUE(s.allows.readSettings);
  EXPECT_FALSE(s.jobs.updateOffered);
  EXPECT_FALSE(s.allows.startUpdate);

  // The tag let go: the connection and what it offered go.
  engine->DisconnectTag();
  Run(3000);
  s = State();
  EXPECT_NE(s.link.life, LinkState::Connected);
  EXPECT_FALSE(s.allows.disconnectTag);
  EXPECT_FALSE(s.allows.readSettings);
}

TEST_F(EngineStateTest, ManyChangesInOneTurnAreSaidOnceOnTheNext) {
  engine->Adapters().Start();
  Run(1000);
  ASSERT_TRUE(engine->OpenSession());
  Run(10000);
  engine->Link().ConnectTag("DADI7");
  Run(4000);
  ASSERT_EQ(State().link.life, LinkState::Connected);

  // The worker not stepped: only what this turn did is posted.
  clock.SetIdleHook({});
  heard = 0;
  ASSERT_TRUE(engine->ReadSettings());
  engine->NoteStateChange();
  engine->NoteStateChange();
  EXPECT_EQ(heard, 0) << "said before the turn was over";
  clock.Advance(0);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(State().jobs.settings, vx::jobs::SettingsJobState::Reading);
  clock.Advance(0);
  EXPECT_EQ(heard, 1) << "nothing new, nothing said";
}

}  // namespace
