#pragma once
// Text forms of numbers and JSON that match Python's str()/repr() and json.dumps.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

using json = nlohmann::ordered_json;

// repr(float): shortest round-trip text, "12.0", "0.1", "1e-05", "1e+16",
// "nan", "inf", "-inf".
std::string py_float(double x);
// "%.*f" with the exact binary value rounded half-even (what Python's format does).
std::string fixed(double x, int decimals);
// fixed() as a Spanish reader writes it, with the decimal comma ("-19,8"):
// every number with decimals in a text shown to the user goes through it.
std::string fixed_es(double x, int decimals);

struct DumpOptions {
  bool ensure_ascii = true;
  int indent = -1;          // -1: one line with ", " and ": "; >=0: Python's indent
  bool allow_nan = true;    // NaN/Infinity written as Python writes them
  bool sort_keys = false;
};
// json.dumps(value, ...) byte for byte. Floats use py_float; integers as integers.
std::string py_json_dumps(const json& v, const DumpOptions& opt = {});
// The truth of a JSON value, like Python's bool(): null, false, 0, 0.0, "",
// [] and {} are false.
bool truthy(const json& v);
// Escapes a string as json.dumps would (with surrounding quotes).
std::string py_json_string(std::string_view s, bool ensure_ascii = true);

// Python's str.isspace() for one code point: the ASCII blanks and separators
// (U+0009..U+000D, U+001C..U+001F, U+0020), U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool py_isspace(char32_t cp);
// Python's str.strip() without arguments on UTF-8 text: every white-space code
// point above is removed from both ends. Bytes that are not UTF-8 are never
// white space, so stripping stops at them.
std::string py_strip(std::string_view s);

}  // namespace core
