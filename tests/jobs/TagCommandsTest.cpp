// The one rule behind the tag commands' buttons, without a window.
#include <gtest/gtest.h>

#include "jobs/TagCommands.h"

namespace {

using vx::FeaturesOf;
using vx::jobs::CommandCanRun;
using vx::jobs::CommandSituation;
using vx::jobs::TagCommand;

// Checks a table of connection states against CommandCanRun for five tag commands. Situation
// builds a state, turning a firmware number such as 209 into features through FeaturesOf, and
// Connected covers the ordinary one: session open, tag connected, no bootloader work. The test
// then puts each state to the settings pair and to the three tilt commands.
CommandSituation Situation(bool session, bool tag, bool bootloader, uint16_t firmware) {
  CommandSituation s;
  s.sessionOpen = session;
  s.tagConnected = tag;
  s.bootloaderWork = bootloader;
  s.tag = FeaturesOf(firmware);
  return s;
}
CommandSituation Connected(uint16_t firmware) {
  return Situation(true, true, false, firmware);
}

// Connected(0) expects both columns true: an unknown version blocks nothing. Rows 200 and 201 pin
// the boundary from both sides, since at 200 the settings commands run and the tilt ones do not.
TEST(TagCommandsTest, ACommandRunsOnlyWithATagConnectedInItsOwnFirmware) {
  const struct {
    const char* name;
    CommandSituation situation;
    bool settings;  // read and write
    bool tilt;      // live values, zero angle, chart
  } cases[] = {
      {"no session", Situation(false, false, false, 0), false, false},
      {"a session, no tag", Situation(true, false, false, 209), false, false},
      {"a tag whose version is not known yet", Connected(0), true, true},
      {"firmware 2.09", Connected(209), true, true},
      {"firmware 2.01, the first with live values", Connected(201), true, true},
      {"firmware 2.00, no tilt sensor", Connected(200), true, false},
      {"a bootloader connected for an update", Situation(true, true, true, 0), false, false},
      {"a tag flag left over from a closed session", Situation(false, true, false, 209), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions share one column, so a state that allowed reading but not writing would fail
    // here.
    EXPECT_EQ(CommandCanRun(TagCommand::ReadSettings, c.situation), c.settings);
    EXPECT_EQ(CommandCanRun(TagCommand::WriteSettings, c.situation), c.settings);
    EXPECT_EQ(CommandCanRun(TagCommand::LiveValues, c.situation), c.tilt);
    EXPECT_EQ(CommandCanRun(TagCommand::ZeroAngle, c.situation), c.tilt);
    EXPECT_EQ(CommandCanRun(TagCommand::LiveChart, c.situation), c.tilt);
  }
}

}  // namespace
