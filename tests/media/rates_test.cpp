// Frame-rate texts, standard-rate snapping, rate labels and container dates.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "media/rates.h"

using media::fps_label;
using media::parse_rate;
using media::parse_ts;
using media::snap_fps;

namespace {

// An input without a value means no text was given at all, which is a separate case from the empty
// string.
struct RateCase {
  std::optional<std::string> in;
  std::optional<double> want;
};

TEST(ParseRate, Table) {
  // Blanks around either number are allowed, and exponents work: "1e1/2" is 10 / 2 = 5. A zero
  // above the line is a valid rate of 0, while a zero below it, even "-0", gives nothing. Hex
  // digits and underscores are refused, although some number parsers accept them.
  const RateCase cases[] = {
      {"30000/1001", 29.97002997002997},
      {"24000/1001", 23.976023976023978},
      {"25/1", 25.0},
      {"29.97", 29.97},
      {"-25/1", -25.0},
      {" 30 / 1 ", 30.0},
      {"0", 0.0},
      {"0/1", 0.0},
      {"0/25", 0.0},
      {"1e1/2", 5.0},
      {"0/0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"25/0", std::nullopt},
      {"25/-0", std::nullopt},
      {"1/2/3", std::nullopt},
      {"abc", std::nullopt},
      {"25/", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.in ? parse_rate(std::string_view(*c.in)) : parse_rate(std::nullopt);
    SCOPED_TRACE(c.in.value_or("<none>"));
    // Must stop the test on a mismatch, because the values are read below without another check.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);  // exact: same double arithmetic
    }
  }
}

TEST(ParseRate, WordsAnyCase) {
  // True for either sign, so only the fact that the value is infinite is checked. Such values pass
  // through snap_fps unchanged, but fps_label throws on them.
  EXPECT_TRUE(std::isinf(*parse_rate("Infinity")));
  EXPECT_TRUE(std::isinf(*parse_rate("-inf")));
  EXPECT_TRUE(std::isnan(*parse_rate("NaN")));
}

struct SnapCase {
  std::optional<double> in;
  std::optional<double> want;
};

TEST(SnapFps, Table) {
  // The nearest standard rate is taken if it lies within 1 % of that rate; otherwise the value is
  // rounded to three decimals. For 24 the limit is 0.24, so 24.24 snaps, but 24.2401 is too far
  // and only rounds to 24.24. An exact zero means no rate, while 0.0004 is a value that rounds to
  // 0.
  const SnapCase cases[] = {
      {29.97002997002997, 29.97}, {23.976023976023978, 23.976},
      {47.952, 48.0},             {120.5, 120.0},
      {23.988, 23.976},  // exact tie: earlier entry
      {29.985, 29.97},            {59.97, 59.94},
      {119.94, 119.88},           {24.24, 24.0},  // just under 1 %
      {24.2401, 24.24},           {36.0, 36.0},
      {121.2, 121.2},             {24.5, 24.5},  // tie 24/25 goes to 24, which is too far
      {0.0, std::nullopt},        {std::nullopt, std::nullopt},
      {0.0004, 0.0},              {-25.0, -25.0},
      {12.3455, 12.345},  // the binary value lies below the half
      {12.3465, 12.347},  // and this one above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? std::to_string(*c.in) : "<none>");
    auto got = snap_fps(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(SnapFps, NonFiniteComeBackUnchanged) {
  // NaN is not equal even to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(*snap_fps(std::nan(""))));
  EXPECT_EQ(*snap_fps(HUGE_VAL), HUGE_VAL);
}

TEST(FpsLabel, Table) {
  // The label has at most three decimals, then loses its trailing zeros and a bare point: 29.9995
  // becomes "30", while 30.001 keeps all its digits. Zeros before the point stay, as in "100". A
  // tiny negative value gives "0", without a minus sign. Zero has a label here, although snap_fps
  // turns it into nothing.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, ""}, {25.0, "25"},      {0.0, "0"},         {29.9995, "30"},
      {30.0004, "30"},    {30.001, "30.001"}, {23.976, "23.976"}, {29.97, "29.97"},
      {59.94, "59.94"},   {24.5, "24.5"},     {100.0, "100"},     {12.3456, "12.346"},
      {-0.0004, "0"},     {-25.0, "-25"},     {2.5, "2.5"},       {119.88, "119.88"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(fps_label(in), want);
  }
}

TEST(FpsLabel, NonFiniteIsAnError) {
  EXPECT_THROW(fps_label(std::nan("")), std::domain_error);
  EXPECT_THROW(fps_label(HUGE_VAL), std::domain_error);
}

// 2025-10-04 00:00:00 UTC
constexpr double kDay = 1759536000.0;
// Adds 32915 seconds to the day, giving 1759568915, the whole seconds that the microsecond test
// below expects.
constexpr double kAt090835 = kDay + 9 * 3600 + 8 * 60 + 35;

struct TsCase {
  std::optional<std::string> in;
  std::optional<double> want;
};

TEST(ParseTs, Table) {
  // A strict ISO reading comes first. If it fails, a looser one takes a date, a space and a time
  // and ignores what follows, so " UTC" passes after a space but " trailing" fails after a "T".
  // Text without a zone counts as UTC, and an offset is subtracted: 09:08:35+02:00 is 07:08:35
  // UTC. The limit at 2005 looks at the year as written, before the offset is applied.
  const TsCase cases[] = {
      {"2025-10-04T09:08:35.000000Z", kAt090835},
      {"2025-10-04T09:08:35Z", kAt090835},
      {"2025-10-04T09:08:35", kAt090835},
      {"2025-10-04 09:08:35", kAt090835},
      {"  2025-10-04T09:08:35Z \n", kAt090835},
      {"\u00a02025-10-04T09:08:35Z\u3000", kAt090835},  // every Unicode blank goes
      {"\u2009\u00852025-10-04 09:08:35\u202f", kAt090835},
      {"2025-10-04T09:08:35+02:00", kAt090835 - 7200},
      {"2025-10-04T09:08:35+02", kAt090835 - 7200},
      {"2025-10-04T09:08:35-0500", kAt090835 + 5 * 3600},
      {"2025-10-04T090835", kAt090835},
      {"2025-10-04T09:08", kAt090835 - 35},
      {"2025-10-04", kDay},
      {"20251004", kDay},
      {"2025-10-04T09:08:35,5Z", kAt090835 + 0.5},
      {"2025-10-04T09:08:35.5Z", kAt090835 + 0.5},
      {"2025-10-04 09:08:35 UTC", kAt090835},  // second reading
      {"2025-1-4 9:8:35", 1735981715.0},       // second reading
      {"2025-10-04 09:08:35z", kAt090835},     // second reading ignores the rest
      {"2005-01-01T00:30:00+01:00", 1104535800.0},  // still 2004 in UTC: accepted
      {"2004-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"2025:10:04 09:08:35", std::nullopt},
      {"2025-10-04T09:08:35z", std::nullopt},
      {"2025-10-04 09:08:60", std::nullopt},
      {"2025-13-04 09:08:35", std::nullopt},
      {"2025-02-30T00:00:00", std::nullopt},
      {"0000-00-00 00:00:00", std::nullopt},
      {"2025-10-04T09:08:35.Z", std::nullopt},
      {"2025-10-04T09:08:35 trailing", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    auto got = c.in ? parse_ts(std::string_view(*c.in)) : parse_ts(std::nullopt);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      // Allows a few steps of rounding. Near this value a double moves in steps of about 0.24
      // microseconds, so the tolerance stays below one microsecond.
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(ParseTs, MicrosecondsAreTruncatedToSix) {
  auto t = parse_ts("2025-10-04T09:08:35.1234567Z");
  // The next line reads the value, so an empty result has to end the test here.
  ASSERT_TRUE(t);
  // The exact whole number of microseconds divided by a million.
  EXPECT_EQ(*t, static_cast<double>(1759568915123456LL) / 1e6);
}

TEST(ParseTs, LeapDay) {
  EXPECT_TRUE(parse_ts("2024-02-29T12:00:00"));
  // A day that the month does not have is refused, not carried over to the first of March.
  EXPECT_FALSE(parse_ts("2025-02-29T12:00:00"));
}

}  // namespace
