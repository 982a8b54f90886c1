#include "sync/align/rescue.h"

#include <gtest/gtest.h>

#include "alignment_test_util.h"
#include "core/pytext.h"

#include <string>
#include <vector>

namespace align {
namespace {

using testing::concat;
using testing::copy_cols;
using testing::random_fp;

void expect_fixed_fields(const MatchResult& r) {
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.rho, 0.0);
  EXPECT_EQ(r.overlap, 0.0);
  ASSERT_TRUE(r.trozos);
  EXPECT_TRUE(*r.trozos);
}

TEST(Rescue, ShorterClipNeedsOnePointEightPieces) {
  const auto a = random_fp(6000, 1);
  EXPECT_FALSE(rescate_por_trozos(a, copy_cols(a, 1000, 2799)));
  auto r = rescate_por_trozos(a, copy_cols(a, 1000, 2800));
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->off, 10.0, 0.005);
  expect_fixed_fields(*r);
  // Shorter pieces lower the limit.
  EXPECT_TRUE(rescate_por_trozos(a, copy_cols(a, 1000, 1900), 5.0));
  EXPECT_FALSE(rescate_por_trozos(a, copy_cols(a, 1000, 2800), 0.0));
}

TEST(Rescue, AgreeingPiecesTakeTheEarlierOffsetAndTheBestScore) {
  // B: 10 s of A (from 20 s), 10 s of A (from 30 s), 10 s unrelated. The first
  // two pieces agree on 20 s; the end piece matches nothing.
  const auto a = random_fp(8000, 2);
  const auto b = concat({copy_cols(a, 2000, 4000), random_fp(1000, 3)});
  auto r = rescate_por_trozos(a, b);
  ASSERT_TRUE(r);
  expect_fixed_fields(*r);
  auto p0 = compare(a, b.columns(0, 1000));
  auto p1 = compare(a, b.columns(1000, 2000));
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(r->off, p0->off);
  EXPECT_EQ(r->z, std::max(p0->z, p1->z));
  std::vector<std::string> keys;
  const core::json j = r->to_json();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"off", "z", "ratio", "rho", "overlap", "trozos"}));
}

TEST(Rescue, ShorterFirstArgumentNegatesTheOffset) {
  const auto a = random_fp(6000, 4);
  const auto b = copy_cols(a, 1500, 4000);
  auto r = rescate_por_trozos(b, a);  // B is searched in A, then turned around
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->off, -15.0, 0.005);
}

TEST(Rescue, EqualLengthsKeepTheOrder) {
  // B starts 5 s into A; its last 5 s are unrelated.
  const auto a = random_fp(3000, 5);
  const auto b = concat({copy_cols(a, 500, 3000), random_fp(500, 6)});
  auto r = rescate_por_trozos(a, b);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->off, 5.0, 0.005);
}

TEST(Rescue, SinglePieceNeedsTheWholeClipCurve) {
  // Only B's first 10 s come from A; the whole-clip curve still ranks that
  // place first, so the lone piece is taken with its own score.
  const auto a = random_fp(8000, 7);
  const auto b = concat({copy_cols(a, 4000, 5000), random_fp(2000, 8)});
  for (std::size_t s0 : {1000u, 2000u}) {
    auto p = compare(a, b.columns(s0, s0 + 1000));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->z >= 12.0 && p->ratio >= 1.18) << s0;
  }
  auto r = rescate_por_trozos(a, b);
  ASSERT_TRUE(r);
  auto p0 = compare(a, b.columns(0, 1000));
  ASSERT_TRUE(p0);
  ASSERT_GE(p0->ratio, 2.0);
  EXPECT_EQ(r->off, p0->off);
  EXPECT_EQ(r->z, p0->z);
}

TEST(Rescue, UnrelatedClipsGiveNothing) {
  EXPECT_FALSE(rescate_por_trozos(random_fp(6000, 9), random_fp(3000, 10)));
}

}  // namespace
}  // namespace align
