// The live values kept for the chart: the span kept, the bands of the outputs, the CSV.
#include <gtest/gtest.h>

#include "tag/LiveHistory.h"

namespace {

using vx::tag::LiveHistory;
using vx::tag::LiveValues;
using vx::tag::OutputBand;

LiveValues At(int16_t angle, uint8_t out1 = 0, uint8_t motion = 0, uint8_t temperature = 255) {
  LiveValues v;
  v.angle = angle;
  v.out1 = out1;
  v.motion = motion;
  v.temperature = temperature;
  return v;
}

TEST(LiveHistory, KeepsTheLastMinutesAcrossTheClocksWrap) {
  LiveHistory history(60000);
  const uint32_t start = 0xFFFFF000u;  // the tick counter wraps 4 s into the run
  for (uint32_t t = 0; t <= 120000; t += 50) history.Add(start + t, At(static_cast<int16_t>(t / 1000)));
  history.MarkZero(start + 30000);  // gone with its minute
  history.MarkZero(start + 100000);
  ASSERT_FALSE(history.Samples().empty());
  EXPECT_EQ(history.Samples().front().ms, start + 60000);
  EXPECT_EQ(history.Samples().back().ms, start + 120000);
  EXPECT_EQ(history.Samples().size(), 60000u / 50 + 1);
  ASSERT_EQ(history.ZeroMarks().size(), 1u);
  EXPECT_EQ(history.ZeroMarks().front(), start + 100000);
  EXPECT_EQ(history.FirstAtOrAfter(start + 90025), (90050u - 60000u) / 50);
  EXPECT_EQ(history.FirstAtOrAfter(start), 0u);
  EXPECT_EQ(history.FirstAtOrAfter(start + 200000), history.Samples().size());
  // The angle as the window shows it: above 40 one more.
  history.Add(start + 120050, At(41));
  EXPECT_EQ(history.Samples().back().angle, 42);
}

TEST(LiveHistory, BandsFollowTheSettingsTheTagHolds) {
  vx::tag::TagSettings s;
  s.tiltMode = 3;
  s.out1 = {1, 30, -10};
  s.out2 = {0, 50, 20};
  LiveHistory history;
  history.SetSettings(s);
  EXPECT_EQ(history.Band1(), (OutputBand{-10, 30}));
  EXPECT_EQ(history.Band2(), std::nullopt) << "an output not used has no band";
  s.tiltMode = vx::tag::kPositionSensorMode;  // the fields hold an axis and a tolerance
  history.SetSettings(s);
  EXPECT_EQ(history.Band1(), std::nullopt);
}

TEST(LiveHistory, CsvHoldsTheTagItsStartEverySampleTheBandsTheGapsAndTheZeroMarks) {
  LiveHistory history;
  vx::tag::TagSettings s;
  s.tiltMode = 3;
  s.out1 = {1, 30, -10};
  history.SetSettings(s);
  history.SetTag("DADI42");
  // 2027-01-04 21:53:52.900 UTC at tick 4900; the tag's place is three hours ahead.
  history.SetWallClock(4900, 1799099632900, 3 * 3600);
  history.Add(5000, At(12, 0, 1, 21));
  history.Add(5050, At(-15, 1));
  history.MarkZero(5060);
  history.NewRun();  // the display stopped and started again
  history.Add(9000, At(3));
  history.Add(9050, At(4));
  EXPECT_EQ(history.Csv(),
            "# tag DADI42\n"
            "# started 2027-01-05T00:53:53+03:00\n"
            "seconds,angle,out1,out2,motion,temperature\n"
            "0.000,12,0,0,1,21\n"
            "0.050,-15,1,0,0,\n"
            "4.000,3,0,0,0,\n"
            "4.050,4,0,0,0,\n"
            "# out1 triggers below -10 or above 30\n"
            "# no values from 0.050 to 4.000\n"
            "# zero angle set at 0.060\n");
  // West of Greenwich, and before the epoch's day boundary there.
  history.SetWallClock(5000, 1799099633000, -(5 * 3600 + 30 * 60));
  EXPECT_NE(history.Csv().find("# started 2027-01-04T16:23:53-05:30\n"), std::string::npos);
}

// A value after a stop and start, or after a silence longer than the poll's repeat could
// explain, follows a gap; one within the poll's cadence does not.
TEST(LiveHistory, AStopOrALongSilenceIsAGap) {
  LiveHistory history;
  history.NewRun();  // the first value follows nothing
  history.Add(0, At(1));
  history.Add(50, At(1));
  history.Add(650, At(1));   // a lost answer asked for again
  history.Add(1650, At(1));  // exactly the gap's limit: still one run
  history.Add(2651, At(1));  // silent for longer
  history.NewRun();
  history.Add(2700, At(1));
  std::vector<bool> gaps;
  for (const auto& sample : history.Samples()) gaps.push_back(sample.afterGap);
  EXPECT_EQ(gaps, (std::vector<bool>{false, false, false, false, true, true}));
  history.Clear();
  history.Add(5000, At(1));
  EXPECT_FALSE(history.Samples().front().afterGap);
  EXPECT_EQ(history.Csv().rfind("seconds,", 0), 0u) << "no tag, no start: the header first";
}

}  // namespace
