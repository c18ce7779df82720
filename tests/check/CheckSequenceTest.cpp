// The production check's sequence on its own: which answers move it on, and what each indicator
// shows on the way.
#include <gtest/gtest.h>

#include "check/CheckSequence.h"

namespace {

using vx::check::CheckSequence;
using vx::check::CheckStep;
using vx::check::Indicator;
using vx::check::IndicatorState;

constexpr auto kNot = IndicatorState::NotPassed;
constexpr auto kHalf = IndicatorState::Half;
constexpr auto kPass = IndicatorState::Passed;

// The order here is Bluetooth, NFC, accelerometer, measuring circuit, and every expected array in
// these tests relies on it.
std::array<IndicatorState, 4> States(const CheckSequence& c) {
  return {c.State(Indicator::Bluetooth), c.State(Indicator::Nfc), c.State(Indicator::Accelerometer),
          c.State(Indicator::MeasuringCircuit)};
}

TEST(CheckSequenceTest, APassingTagWalksEveryStepToItsRecord) {
  CheckSequence c;
  EXPECT_EQ(c.Step(), CheckStep::Idle);
  c.Reset();
  EXPECT_EQ(c.Step(), CheckStep::ReadingTag);
  EXPECT_EQ(States(c), (std::array{kNot, kNot, kNot, kNot}));
  // One settings answer decides two indicators: the first argument is the measuring circuit, the
  // second Bluetooth.
  c.SettingsRead(true, true);
  EXPECT_EQ(c.Step(), CheckStep::Nfc);
  EXPECT_EQ(States(c), (std::array{kPass, kNot, kNot, kPass}));
  c.NfcPassed();
  EXPECT_EQ(c.Step(), CheckStep::Still);
  c.StillPassed();
  EXPECT_EQ(c.Step(), CheckStep::Motion);
  EXPECT_EQ(States(c), (std::array{kPass, kPass, kHalf, kPass}));
  // A half accelerometer is not a pass: it has lain still but has not moved yet.
  EXPECT_FALSE(c.AllPassed());
  EXPECT_TRUE(c.MovingPassed());
  EXPECT_EQ(c.Step(), CheckStep::Registering);
  EXPECT_TRUE(c.AllPassed());
  // Passing everything is not the end; the sequence is finished only once the record is confirmed
  // through Recorded().
  EXPECT_FALSE(c.Finished());
  c.Recorded();
  EXPECT_TRUE(c.Finished());
  EXPECT_EQ(c.State(Indicator::Nfc), IndicatorState::Recorded);
  c.Reset();  // the next tag starts afresh
  EXPECT_FALSE(c.Finished());
  EXPECT_EQ(States(c), (std::array{kNot, kNot, kNot, kNot}));
}

TEST(CheckSequenceTest, AMoveCountsOnlyAfterTheStillCheckAndOnlyOnce) {
  CheckSequence c;
  c.Reset();
  c.SettingsRead(true, true);
  c.NfcPassed();
  // The refused move is not remembered: the indicator stays red, and a new move is needed after
  // the still check.
  EXPECT_FALSE(c.MovingPassed());  // moved before it lay still
  EXPECT_EQ(c.State(Indicator::Accelerometer), kNot);
  c.StillPassed();
  EXPECT_TRUE(c.MovingPassed());
  EXPECT_FALSE(c.MovingPassed());  // a second answer changes nothing
  c.StillPassed();                 // nor does a late still answer undo the pass
  EXPECT_EQ(c.State(Indicator::Accelerometer), kPass);
}

TEST(CheckSequenceTest, AFailedMeasurementKeepsTheTagFromItsRecord) {
  // The pairs are (circuit, bluetooth) in the argument order of SettingsRead, covering each way at
  // least one of the two can fail.
  for (const auto& [circuit, bluetooth] : {std::pair{false, true}, {true, false}, {false, false}}) {
    CheckSequence c;
    c.Reset();
    c.SettingsRead(circuit, bluetooth);
    c.NfcPassed();
    c.StillPassed();
    // The move itself still counts, hence true, but the step stays at Motion instead of going on
    // to Registering, because AllPassed() is false. That is what keeps a failed tag from getting
    // an end record.
    EXPECT_TRUE(c.MovingPassed());
    EXPECT_FALSE(c.AllPassed());
    EXPECT_EQ(c.Step(), CheckStep::Motion);
    EXPECT_EQ(c.State(Indicator::MeasuringCircuit), circuit ? kPass : kNot);
    EXPECT_EQ(c.State(Indicator::Bluetooth), bluetooth ? kPass : kNot);
  }
}

}  // namespace
