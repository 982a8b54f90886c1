#include <gtest/gtest.h>

#include "music/canciones/constantes.h"
#include "music/canciones/errores.h"
#include "music/canciones/tipos.h"

using namespace canciones;

TEST(Registro, ServiceAddress) {
  EXPECT_EQ(_audd_url(nullptr), AUDD_URL_DEFECTO);
  EXPECT_EQ(_audd_url(""), AUDD_URL_DEFECTO);
  EXPECT_EQ(_audd_url("http://127.0.0.1:8123/"), "http://127.0.0.1:8123/");
}

TEST(Registro, RunRecordOfASearchThatFoundNothing) {
  RecognitionInfo info;
  info.consultas = 7;
  info.fallidas = 2;
  info.limite = 250;
  info.modo = "normal";
  info.errores = {"AudD: error"};
  EXPECT_EQ(core::py_json_dumps(info.to_json()),
            R"({"dudosas": [], "consultas": 7, "fallidas": 2, "limite": 250, "modo": "normal", )"
            R"("reconocidos": 0, "errores": ["AudD: error"], "aviso_clave": ""})");
  info.modo = "fondo";
  EXPECT_EQ(core::py_json_dumps(info.to_json()),
            R"({"dudosas": [], "modo": "fondo", "consultas": 7, "fallidas": 2, "limite": 250, )"
            R"("reconocidos": 0, "errores": ["AudD: error"], "aviso_clave": ""})");
}

TEST(Registro, ErrorTexts) {
  EXPECT_STREQ(SinClave(FALTA_CLAVE).what(), "Falta la clave de AudD (ponla en «Ajustes de reconocimiento»).");
  EXPECT_STREQ(media::Cancelado().what(), "");
}
