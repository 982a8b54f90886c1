#include "audio/mejoras/bloques.h"

#include <gtest/gtest.h>

using mejoras::_bloques;
using mejoras::BlockSpan;

TEST(Bloques, PlanWithMargins) {
  EXPECT_EQ(_bloques(100, 10, 3.0, 1.0).lista(),
            (std::vector<BlockSpan>{{0, 30, 0, 40}, {30, 60, 20, 70}, {60, 90, 50, 100}, {90, 100, 80, 100}}));
}

TEST(Bloques, EdgeCases) {
  EXPECT_EQ(_bloques(1000, 10, 30.0, 0.0).lista(),
            (std::vector<BlockSpan>{{0, 300, 0, 300}, {300, 600, 300, 600}, {600, 900, 600, 900}, {900, 1000, 900, 1000}}));
  EXPECT_EQ(_bloques(50, 48000).lista(), (std::vector<BlockSpan>{{0, 50, 0, 50}}));
  EXPECT_TRUE(_bloques(0, 48000).lista().empty());
  // A two-hour recording at 48 kHz: 240 blocks of 1.44 million frames.
  auto plan = _bloques(int64_t(7200) * 48000, 48000).lista();
  ASSERT_EQ(plan.size(), 240u);
  EXPECT_EQ(plan[1], (BlockSpan{1440000, 2880000, 1344000, 2976000}));
  int64_t fin = 0;
  for (const auto& b : plan) {
    EXPECT_EQ(b.s, fin);
    fin = b.e;
  }
  EXPECT_EQ(fin, int64_t(7200) * 48000);
}

TEST(Bloques, BlockShorterThanAFrameIsRefusedWhenWalked) {
  auto plan = _bloques(100, 10, 0.05, 1.0);  // built without complaint
  EXPECT_THROW(plan.begin(), std::invalid_argument);
}

TEST(Bloques, PlanCanBeWalkedTwice) {
  auto plan = _bloques(100, 10, 3.0, 1.0);
  int n = 0;
  for (const auto& b : plan) n += static_cast<int>(b.e - b.s);
  for (const auto& b : plan) n += static_cast<int>(b.e - b.s);
  EXPECT_EQ(n, 200);
}
