// The live-values poll alone: when a lost request is sent again.
#include <gtest/gtest.h>

#include "tag/LiveValuesPoll.h"

namespace {

using vx::tag::LiveValuesPoll;

TEST(LiveValuesPollTest, ALostRequestIsSentAgainAfterTenTicksOnlyWhileTheDisplayRuns) {
  LiveValuesPoll poll;
  EXPECT_FALSE(poll.Running());
  poll.Start();
  poll.RequestSent();
  for (int tick = 1; tick <= LiveValuesPoll::kRepeatAfterTicks; ++tick) EXPECT_FALSE(poll.Tick());
  EXPECT_TRUE(poll.Tick());  // the eleventh tick without an answer
  EXPECT_EQ(poll.TicksWithoutAnswer(), 0);

  // An answer's next request starts the count anew.
  for (int tick = 0; tick < 5; ++tick) poll.Tick();
  poll.RequestSent();
  for (int tick = 1; tick <= LiveValuesPoll::kRepeatAfterTicks; ++tick) EXPECT_FALSE(poll.Tick());

  // Stopped, the count still runs out, but nothing is asked for again.
  poll.Stop();
  EXPECT_FALSE(poll.Tick());
  EXPECT_EQ(poll.TicksWithoutAnswer(), 0);
}

}  // namespace
