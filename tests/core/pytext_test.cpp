#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
