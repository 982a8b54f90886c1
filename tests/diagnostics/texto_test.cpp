// Values as the battery prints them.
#include <gtest/gtest.h>

#include "diagnostics/texto.h"

using core::json;

TEST(Texto, PythonForms) {
  struct Case {
    json v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json(nullptr), "None"},
      {json(true), "True"},
      {json(90), "90"},
      {json(130.0), "130.0"},
      {json(12.3), "12.3"},
      {json("a"), "'a'"},
      {json("it's"), "\"it's\""},
      {json("both ' and \""), "'both \\' and \"'"},
      {json("a\\b\nc\td"), "'a\\\\b\\nc\\td'"},
      {json::array({"cancelar", 1, nullptr}), "['cancelar', 1, None]"},
      {json::array(), "[]"},
      {json({{"minutos", 90}, {"peor_error_ms", 12.5}, {"ok", false}}),
       "{'minutos': 90, 'peor_error_ms': 12.5, 'ok': False}"},
      {json("cámara"), "'cámara'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pruebas::_texto(c.v), c.want) << c.v;
  EXPECT_EQ(pruebas::_valor(json("sin comillas")), "sin comillas");
}

TEST(Texto, WidthCountsCharacters) {
  EXPECT_EQ(pruebas::_ancho("cámara", 8), "cámara  ");
  EXPECT_EQ(pruebas::_ancho(std::string(50, 'x'), 46), std::string(46, 'x'));
  EXPECT_EQ(pruebas::_ancho("ñññ", 2), "ññ");
  EXPECT_EQ(pruebas::_ancho("", 3), "   ");
}
