#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "core/pytext.h"

using namespace core;

TEST(PyFloat, ReprTable) {
  struct C { double v; const char* s; };
  for (auto c : std::vector<C>{{12.0, "12.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
                               {1e16, "1e+16"}, {1234567890123456.0, "1234567890123456.0"},
                               {-2.5, "-2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1.5e300, "1.5e+300"},
                               {0.30000000000000004, "0.30000000000000004"}, {123.456, "123.456"},
                               {std::numeric_limits<double>::infinity(), "inf"}}) {
    EXPECT_EQ(py_float(c.v), c.s);
  }
  EXPECT_EQ(py_float(NAN), "nan");
}

TEST(PyJson, DumpsLikePython) {
  json j = json::object();
  j["b"] = 1;
  j["a"] = 2.0;
  j["s"] = "Vídeo \"x\"\n\x01";
  j["l"] = json::array({true, nullptr, 0.5});
  j["e"] = json::object();
  EXPECT_EQ(py_json_dumps(j),
            "{\"b\": 1, \"a\": 2.0, \"s\": \"V\\u00eddeo \\\"x\\\"\\n\\u0001\", "
            "\"l\": [true, null, 0.5], \"e\": {}}");
  DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(py_json_dumps(json{{"carpeta_fija", "/tmp/Vídeos"}}, raw),
            "{\"carpeta_fija\": \"/tmp/Vídeos\"}");
}

TEST(PyJson, AstralPlaneAndNonFinite) {
  EXPECT_EQ(py_json_string("\xF0\x9F\x8E\xB5"), "\"\\ud83c\\udfb5\"");
  json j = json::array({std::numeric_limits<double>::quiet_NaN(),
                        -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(py_json_dumps(j), "[NaN, -Infinity]");
  DumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(py_json_dumps(j, strict), std::invalid_argument);
}

TEST(PyJson, Indent) {
  DumpOptions o;
  o.indent = 2;
  json j = json::object();
  j["a"] = json::array({1, 2});
  j["b"] = json::object();
  EXPECT_EQ(py_json_dumps(j, o), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(Fixed, FormatsExactValue) {
  EXPECT_EQ(fixed(0.0625, 3), "0.062");
  EXPECT_EQ(fixed(125.5, 2), "125.50");
  EXPECT_EQ(fixed(2.675, 2), "2.67");
}

// What the user reads: the same digits with the decimal comma, whole numbers
// and the sign untouched.
TEST(Fixed, SpanishTextUsesTheDecimalComma) {
  EXPECT_EQ(fixed_es(-19.8, 1), "-19,8");
  EXPECT_EQ(fixed_es(5.75, 1), "5,8");
  EXPECT_EQ(fixed_es(2.675, 2), "2,67");
  EXPECT_EQ(fixed_es(6.52, 1), "6,5");
  EXPECT_EQ(fixed_es(145.0, 0), "145");
}

// Python's definition of a white-space character: general category Zs, or
// bidirectional class WS, B or S. Checked over every code point.
TEST(PyStrip, IsSpaceIsPythonsOverAllCodePoints) {
  int count = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const UCharDirection d = u_charDirection(c);
    const bool want = u_charType(c) == U_SPACE_SEPARATOR || d == U_WHITE_SPACE_NEUTRAL ||
                      d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
    ASSERT_EQ(py_isspace(static_cast<char32_t>(c)), want) << std::hex << c;
    count += want;
  }
  EXPECT_EQ(count, 29);
}

TEST(PyStrip, EveryUnicodeBlankOffBothEnds) {
  struct C {
    const char* in;
    const char* want;
  };
  for (auto c : std::vector<C>{
           {" Cam A\u00a0", "Cam A"},
           {"\u3000\u2009Cam\u00a0A\u205f\u0085", "Cam\u00a0A"},  // inner blanks stay
           {"\x1c\x1f\u1680\u2028\u2029\u202f\u2000\u200aSony\t\n\v\f\r", "Sony"},
           {"\u200bSony\u200b", "\u200bSony\u200b"},  // zero-width space is not white space
           {"\u00a0 \u3000", ""},
           {"", ""},
           {"  \xa0x \xff ", "\xa0x \xff"},  // stray bytes are never blanks
           {"\xe2\x80 x", "\xe2\x80 x"},       // nor is a cut sequence
           {"x\xc2", "x\xc2"},
       }) {
    EXPECT_EQ(py_strip(c.in), c.want) << c.in;
  }
}
