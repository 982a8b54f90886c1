#pragma once
// Frame rates and container dates as containers write them.
#include <optional>
#include <string>
#include <string_view>

namespace media {

// "30000/1001" or "29.97" -> frames per second; none for anything unreadable,
// "0/0", an empty text or a zero denominator. "0" and "0/1" give 0.0, which
// callers treat like none.
std::optional<double> parse_rate(std::optional<std::string_view> s);

// The nearest standard rate (STD_FPS, earlier entry on a tie) when within 1 %
// of it, else the rate rounded half-even to three decimals; none for none or 0.
std::optional<double> snap_fps(std::optional<double> f);

// "25", "29.97", "23.976": a whole number when within 0.001 of one, else three
// decimals without trailing zeros; "" for none. Throws std::domain_error for
// NaN or infinity.
std::string fps_label(std::optional<double> f);

// A container creation time ("2025-10-04T09:08:35.000000Z") as seconds since
// the epoch (UTC); none when no usable date, or a year before 2005.
std::optional<double> parse_ts(std::optional<std::string_view> s);

// A decimal number the way Python's float() reads text: blanks around it, an
// optional sign, digits with optional point and exponent, or inf/infinity/nan
// in any case; the whole text must be consumed.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace media
