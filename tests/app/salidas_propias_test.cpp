// The names the tools give the copies they write beside the sources are the
// names a folder listing leaves out: a second sync of the same folders must
// not take them for clips. Each tool's own naming, with its own suffix, plain
// and numbered.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "audio/master/salida.h"
#include "audio/mejoras/mejorar.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/mezcla/exportar.h"
#include "audio/separacion/separar_voces.h"
#include "audio/tempo/marcar_cancion.h"
#include "carpeta_temporal.h"
#include "core/paths.h"
#include "media/media_files.h"

namespace {

TEST(SalidasPropias, EveryToolsOutputNameIsLeftOutOfListings) {
  kh_test::TempDir d;
  const std::string src = d / "C0001.MP4";
  kh_test::escribir_bytes(src, "x");
  using Nombre = std::function<std::string()>;
  const std::pair<const char*, Nombre> salidas[] = {
      {"mejora", [&] { return mejoras::nombre_nuevo(d.path, src, mejoras::SUFIJO_MEJORADO, {}); }},
      {"master audio", [&] { return master::nombre_salida(d.path, src, master::SUFIJO_AUDIO, ".wav", {}); }},
      {"master película", [&] { return master::nombre_salida(d.path, src, master::SUFIJO_VIDEO, ".mp4", {}); }},
      {"voces", [&] { return mejoras::nombre_nuevo(d.path, src, separacion::SUFIJO_VOCES, {}); }},
      {"música", [&] { return mejoras::nombre_nuevo(d.path, src, separacion::SUFIJO_MUSICA, {}); }},
      {"mezcla", [&] { return mezcla::_nombre(d.path, mezcla::_stem(src), mezcla::SUFIJO_MEZCLA, {}); }},
      {"mezcla voces", [&] { return mezcla::_nombre(d.path, "C0001", mezcla::SUFIJO_VOCES, {}); }},
      {"mezcla música", [&] { return mezcla::_nombre(d.path, "C0001", mezcla::SUFIJO_MUSICA, {}); }},
      {"claqueta", [&] { return tempo::_nombre(d.path, "C0001", tempo::SUFIJO_CLAQUETA, ".wav", {}); }},
  };
  for (const auto& [que, nombre] : salidas) {
    SCOPED_TRACE(que);
    for (int vez = 0; vez < 3; ++vez) {  // plain, " 2", " 3"
      const std::string p = nombre();
      EXPECT_TRUE(media::_is_own_output(core::basename(p))) << p;
      kh_test::escribir_bytes(p, "x");
    }
  }
  EXPECT_EQ(media::_walk_media(d.path), std::vector<std::string>{src});
}

}  // namespace
