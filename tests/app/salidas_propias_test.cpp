// The names the tools give the copies they write beside the sources are the
// names a folder listing leaves out: a second sync of the same folders must
// not take them for clips. Each tool's own naming, with its own suffix, plain
// and numbered; and every ending the listing leaves out is one a tool writes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "audio/master/salida.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/mezcla/exportar.h"
#include "audio/separacion/separar_voces.h"
#include "audio/tempo/marcar_cancion.h"
#include "carpeta_temporal.h"
#include "color/nombre.h"
#include "core/paths.h"
#include "media/media_files.h"

namespace {

TEST(SalidasPropias, EveryToolsOutputNameIsLeftOutOfListings) {
  kh_test::TempDir d;
  const std::string src = d / "C0001.MP4";
  kh_test::escribir_bytes(src, "x");
  using Nombre = std::function<std::string()>;
  namespace suf = media::output_suffix;
  // The drift-corrected copy is named inside the job as "<stem> - <ending>.wav",
  // then " 2", " 3"...; its copies' reuse looks for that same prefix.
  int corregidas = 0;
  const auto corregida = [&] {
    ++corregidas;
    return d / ("C0001 - " + std::string(suf::DRIFT_CORRECTED) +
                (corregidas > 1 ? " " + std::to_string(corregidas) : "") + ".wav");
  };
  const std::tuple<const char*, std::string_view, Nombre> salidas[] = {
      {"mejora", mejoras::SUFIJO_MEJORADO,
       [&] { return mejoras::nombre_nuevo(d.path, src, mejoras::SUFIJO_MEJORADO, {}); }},
      {"master audio", master::SUFIJO_AUDIO,
       [&] { return master::nombre_salida(d.path, src, master::SUFIJO_AUDIO, ".wav", {}); }},
      {"master película", master::SUFIJO_VIDEO,
       [&] { return master::nombre_salida(d.path, src, master::SUFIJO_VIDEO, ".mp4", {}); }},
      {"voces", separacion::SUFIJO_VOCES,
       [&] { return mejoras::nombre_nuevo(d.path, src, separacion::SUFIJO_VOCES, {}); }},
      {"música", separacion::SUFIJO_MUSICA,
       [&] { return mejoras::nombre_nuevo(d.path, src, separacion::SUFIJO_MUSICA, {}); }},
      {"mezcla", mezcla::SUFIJO_MEZCLA,
       [&] { return mezcla::_nombre(d.path, mezcla::_stem(src), mezcla::SUFIJO_MEZCLA, {}); }},
      {"mezcla voces", mezcla::SUFIJO_VOCES,
       [&] { return mezcla::_nombre(d.path, "C0001", mezcla::SUFIJO_VOCES, {}); }},
      {"mezcla música", mezcla::SUFIJO_MUSICA,
       [&] { return mezcla::_nombre(d.path, "C0001", mezcla::SUFIJO_MUSICA, {}); }},
      {"claqueta", tempo::SUFIJO_CLAQUETA,
       [&] { return tempo::_nombre(d.path, "C0001", tempo::SUFIJO_CLAQUETA, ".wav", {}); }},
      {"coloreado", suf::GRADED,
       [&] { return color::_nombre(d.path, "C0001 - Natural - " + std::string(suf::GRADED), ".mp4"); }},
      {"copia corregida", suf::DRIFT_CORRECTED, corregida},
  };
  std::set<std::string_view> escritas;
  for (const auto& [que, sufijo, nombre] : salidas) {
    SCOPED_TRACE(que);
    escritas.insert(sufijo);
    for (int vez = 0; vez < 3; ++vez) {  // plain, " 2", " 3"
      const std::string p = nombre();
      EXPECT_TRUE(media::_is_own_output(core::basename(p))) << p;
      kh_test::escribir_bytes(p, "x");
    }
  }
  // A form no tool above writes is one this test has not seen written.
  for (std::string_view form : media::OWN_OUTPUT_FORMS) EXPECT_TRUE(escritas.count(form)) << form;
  EXPECT_EQ(media::_walk_media(d.path), std::vector<std::string>{src});
}

}  // namespace
