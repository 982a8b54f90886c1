/*
 * Turns the text that containers carry for rates and dates into numbers. parse_decimal does the
 * number reading for parse_rate, whose result is meant to pass through snap_fps; fps_label goes
 * the other way, from a rate to text. parse_ts tries a strict ISO reading, then a looser one, and
 * counts in whole microseconds until its last step. Unreadable text gives none, while fps_label
 * throws for a rate that is not finite. No call leaves state behind for the next.
 */
#include "media/rates.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <vector>

#include "core/numeric.h"
#include "core/pytext.h"
#include "media/constants.h"

namespace media {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is lowered, so b has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the whole grammar by hand and leaves just the conversion to std::from_chars, which on its
// own would accept a valid beginning and stop at the rest, as in "25fps".
std::optional<double> parse_decimal(std::string_view s) {
  s = strip(s);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off here because from_chars refuses a leading '+'. A second sign, as in
  // "+-5", then fails for want of a mantissa digit.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (iequals(s, "nan")) return std::nan("");
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t i = 0, mant = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on over/underflow; Python gives inf or 0.
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with("-");
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> parse_rate(std::optional<std::string_view> s) {
  if (!s || s->empty() || *s == "0/0") return std::nullopt;
  if (s->find('/') != std::string_view::npos) {
    std::vector<std::string_view> parts;
    std::string_view rest = *s;
    for (;;) {
      std::size_t k = rest.find('/');
      parts.push_back(rest.substr(0, k));
      if (k == std::string_view::npos) break;
      rest.remove_prefix(k + 1);
    }
    // Exactly one slash is allowed: "1/2/3" has three parts and gives none. "25/" has two, but its
    // empty second part does not parse.
    if (parts.size() != 2) return std::nullopt;
    auto a = parse_decimal(parts[0]);
    auto b = parse_decimal(parts[1]);
    if (!a || !b || *b == 0.0) return std::nullopt;
    // "30000/1001" gives 29.97002997...; bringing it to a standard rate is left to snap_fps.
    return *a / *b;
  }
  return parse_decimal(*s);
}

std::optional<double> snap_fps(std::optional<double> f) {
  if (!f || *f == 0.0) return std::nullopt;
  double v = *f;
  // NaN and infinity have no nearest entry, so they are returned as they are and the caller has to
  // deal with them.
  if (!std::isfinite(v)) return v;
  double best = STD_FPS[0];
  double best_d = std::fabs(best - v);
  for (double r : STD_FPS) {
    double d = std::fabs(r - v);
    if (d < best_d) {
      best = r;
      best_d = d;
    }
  }
  // The 1 % is measured against the standard rate. If the nearest entry is 50, then 49.6 is 0.8 %
  // away and becomes 50, while 49.4 is 1.2 % away and is only rounded.
  if (std::fabs(best - v) / best < 0.01) return best;
  return core::round_to(v, 3);
}

std::string fps_label(std::optional<double> f) {
  if (!f) return "";
  double v = *f;
  if (!std::isfinite(v)) throw std::domain_error("fps_label: rate is not finite");
  double n = core::round_half_even(v);
  if (std::fabs(v - n) < 0.001) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
    return buf;
  }
  // The value is at least 0.001 from a whole number here, so a nonzero decimal remains and
  // removing zeros cannot reach the integer digits: "29.970" becomes "29.97".
  std::string s = core::fixed(v, 3);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// Container dates

namespace {

// Holds the clock as written, with the zone kept apart in offset_us; parse_ts subtracts it at the
// end.
struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int micro = 0;
  int64_t offset_us = 0;  // east of UTC
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// The month is tested before days_in_month is called, which uses it as an array index without a
// check.
bool valid_date(int y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month lengths
  // follow one formula. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits at pos, with no sign or blank allowed. On failure out keeps its old
// value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  return true;
}

// HH, HH:MM, HH:MM:SS or HHMM, HHMMSS, then (after seconds only) a fraction.
// The whole text must be used. Returns microseconds since midnight.
bool parse_clock(std::string_view t, int& h, int& m, int& s, int& us) {
  h = m = s = us = 0;
  if (!digits(t, 0, 2, h)) return false;
  std::size_t p = 2;
  // The third character decides for the whole text whether colons are expected, so a mixed form
  // such as "09:0835" is refused.
  bool sep = t.size() > 2 && t[2] == ':';
  int* fields[] = {&m, &s};
  for (int k = 0; k < 2 && p < t.size(); ++k) {
    if (sep) {
      if (t[p] != ':') return false;
      ++p;
    }
    if (!digits(t, p, 2, *fields[k])) return false;
    p += 2;
    if (k == 1 && p < t.size()) {
      if (t[p] != '.' && t[p] != ',') return false;
      ++p;
      std::size_t nd = 0;
      int frac = 0;
      while (p < t.size() && is_digit(t[p])) {
        // Digits past the sixth are read but cut off, not rounded: ".1234567" gives 123456.
        if (nd < 6) frac = frac * 10 + (t[p] - '0');
        ++nd;
        ++p;
      }
      if (nd == 0) return false;
      // Shorter fractions are filled up to microseconds: ".5" becomes 500000.
      for (std::size_t k2 = nd; k2 < 6; ++k2) frac *= 10;
      us = frac;
    }
  }
  if (p != t.size()) return false;
  // read_iso reads the zone offset with this function too, so the same limits hold for it.
  return h <= 23 && m <= 59 && s <= 59;
}

// The ISO 8601 reading (what datetime.fromisoformat accepts).
std::optional<DateTime> read_iso(std::string_view t) {
  DateTime dt;
  std::size_t p;
  // A dash in fifth place selects YYYY-MM-DD, otherwise the date must be YYYYMMDD. The size is
  // tested before t[7] is read.
  if (t.size() >= 5 && t[4] == '-') {
    if (t.size() < 10 || t[7] != '-') return std::nullopt;
    if (!digits(t, 0, 4, dt.year) || !digits(t, 5, 2, dt.month) || !digits(t, 8, 2, dt.day))
      return std::nullopt;
    p = 10;
  } else {
    if (!digits(t, 0, 4, dt.year) || !digits(t, 4, 2, dt.month) || !digits(t, 6, 2, dt.day))
      return std::nullopt;
    p = 8;
  }
  if (!valid_date(dt.year, dt.month, dt.day)) return std::nullopt;
  if (p == t.size()) return dt;
  ++p;  // one separator character of any kind
  std::string_view rest = t.substr(p);
  if (rest.empty()) return std::nullopt;
  // The date is already behind, so the first '+' or '-' can only start the zone.
  std::size_t z = rest.find_first_of("+-");
  std::string_view clock = rest.substr(0, z);
  if (!parse_clock(clock, dt.hour, dt.minute, dt.second, dt.micro)) return std::nullopt;
  if (z != std::string_view::npos) {
    int sign = rest[z] == '-' ? -1 : 1;
    int oh, om, os, ous;
    if (!parse_clock(rest.substr(z + 1), oh, om, os, ous)) return std::nullopt;
    // The hours are widened to 64 bits first because the product outgrows an int: "+02:00" is
    // 7,200,000,000 microseconds.
    dt.offset_us = sign * ((static_cast<int64_t>(oh) * 3600 + om * 60 + os) * 1000000 + ous);
  }
  return dt;
}

// The fallback reading: "%Y-%m-%d %H:%M:%S" over the first 19 characters.
std::optional<DateTime> read_plain(std::string_view t) {
  static const std::regex re(
      R"(^(\d\d\d\d)-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12]\d|0[1-9]|[1-9]| [1-9])\s+)"
      R"((2[0-3]|[0-1]\d|\d):([0-5]\d|\d):(6[0-1]|[0-5]\d|\d)$)");
  // What follows the 19th character is ignored, a zone included, so "2025-10-04 09:08:35 UTC",
  // which read_iso refuses, is read here with offset 0.
  std::string head(t.substr(0, 19));
  std::smatch m;
  if (!std::regex_match(head, m, re)) return std::nullopt;
  DateTime dt;
  dt.year = std::stoi(m[1]);
  dt.month = std::stoi(m[2]);
  dt.day = std::stoi(m[3]);
  dt.hour = std::stoi(m[4]);
  dt.minute = std::stoi(m[5]);
  dt.second = std::stoi(m[6]);
  // The pattern lets through dates such as February 31 and the seconds 60 and 61; both are turned
  // away here.
  if (!valid_date(dt.year, dt.month, dt.day) || dt.second > 59) return std::nullopt;
  return dt;
}

}  // namespace

std::optional<double> parse_ts(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  std::string t = core::py_strip(*s);
  // read_iso knows zones only as signed offsets, so each 'Z' is rewritten as one; k then steps
  // over the six characters put in.
  for (std::size_t k = 0; (k = t.find('Z', k)) != std::string::npos; k += 6)
    t.replace(k, 1, "+00:00");
  auto dt = read_iso(t);
  if (!dt) dt = read_plain(t);
  // The year as written, before the zone is applied.
  if (!dt || dt->year < 2005) return std::nullopt;
  int64_t days = days_from_civil(dt->year, static_cast<unsigned>(dt->month),
                                 static_cast<unsigned>(dt->day));
  int64_t secs = days * 86400 + dt->hour * 3600 + dt->minute * 60 + dt->second;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 09:08:35+02:00 is 07:08:35
  // UTC. With offset 0, 2025-10-04 09:08:35 gives 20365 * 86400 + 32915 = 1759568915 s.
  int64_t us = secs * 1000000 + dt->micro - dt->offset_us;
  return static_cast<double>(us) / 1e6;
}

}  // namespace media
