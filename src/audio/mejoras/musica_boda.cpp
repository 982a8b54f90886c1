#include "audio/mejoras/musica_boda.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "audio/audio_tools/musica.h"
#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/mono22_archivo.h"
#include "audio/mejoras/tramos_archivo.h"
#include "core/numeric.h"
#include "core/paths.h"

namespace mejoras {

std::vector<GrupoMusica> _agrupar_musica(std::vector<CandidatoMusica> candidatos) {
  std::stable_sort(candidatos.begin(), candidatos.end(),
                   [](const CandidatoMusica& a, const CandidatoMusica& b) { return a.ini < b.ini; });
  std::vector<GrupoMusica> grupos;
  for (const CandidatoMusica& c : candidatos) {
    if (!grupos.empty() && c.ini < grupos.back().fin - SOLAPE_GRUPO_S) {
      GrupoMusica& g = grupos.back();
      g.fin = std::max(g.fin, c.fin);
      g.fuentes.push_back(c);
    } else {
      grupos.push_back({c.ini, c.fin, {c}});
    }
  }
  return grupos;
}

const CandidatoMusica& _mejor_fuente(const GrupoMusica& g) {
  if (g.fuentes.empty()) throw std::invalid_argument("grupo sin fuentes");
  const CandidatoMusica* mejor = &g.fuentes.front();
  double puntos = (mejor->t1 - mejor->t0) * (0.5 + mejor->pr);
  for (const CandidatoMusica& c : g.fuentes) {
    const double v = (c.t1 - c.t0) * (0.5 + c.pr);
    if (v > puntos) {
      puntos = v;
      mejor = &c;
    }
  }
  return *mejor;
}

std::vector<core::json> musica_de_la_boda(const TrabajoMusica& job, const std::string& tmp,
                                          const Progreso& progreso, const core::CancelToken* cancel,
                                          double min_s, std::vector<std::string>* ilegibles) {
  const Progreso p = _progreso_o_nada(progreso);
  std::vector<std::size_t> con_sonido;
  for (std::size_t i = 0; i < job.clips.size(); ++i)
    if (job.clips[i].audio) con_sonido.push_back(i);
  const std::size_t N = con_sonido.size();

  std::vector<CandidatoMusica> candidatos;
  for (std::size_t i = 0; i < N; ++i) {
    const ClipMusica& clip = job.clips[con_sonido[i]];
    _chk(cancel);
    p(0.75 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, N)),
      "Buscando música en " + clip.name + "…");
    std::vector<audio_tools::MusicRegion> regiones;
    try {
      // Only the regions are kept: the decoded sound goes with the result.
      TramosArchivo t = tramos_en_archivo(clip.path, core::join(tmp, "m" + std::to_string(clip.id)), cancel);
      if (t.sonido.size() == 0) throw std::runtime_error("sin sonido");
      regiones = std::move(t.regiones);
    } catch (const Cancelado&) {
      throw;
    } catch (const std::exception&) {
      if (ilegibles != nullptr) ilegibles->push_back(clip.name);
      continue;
    }
    const double P = job.positions.at(clip.id);
    for (const auto& r : regiones)
      if (r.fin_s - r.inicio_s >= min_s)
        candidatos.push_back({P + r.inicio_s, P + r.fin_s, con_sonido[i], r.inicio_s, r.fin_s, r.probabilidad});
  }

  const std::vector<GrupoMusica> grupos = _agrupar_musica(std::move(candidatos));
  const std::size_t G = grupos.size();
  std::vector<core::json> secciones;
  for (std::size_t k = 0; k < G; ++k) {
    const GrupoMusica& g = grupos[k];
    _chk(cancel);
    p(0.75 + 0.25 * static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(1, G)),
      "Analizando la música " + std::to_string(k + 1) + " de " + std::to_string(G) + "…");
    const CandidatoMusica& mejor = _mejor_fuente(g);
    const ClipMusica& clip = job.clips[mejor.clip];
    audio_tools::MusicAnalysis an;
    try {
      const Mono22EnDisco x(clip.path, core::join(tmp, "a" + std::to_string(clip.id)), cancel);
      const double sr = x.rate();
      an = _analizar_tramo(x.vista(), core::py_int(mejor.t0 * sr), core::py_int(mejor.t1 * sr), sr);
    } catch (const Cancelado&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    const double P = job.positions.at(clip.id);
    core::json golpes = core::json::array();
    for (std::size_t j = 0; j < an.golpes_s.size() && j < MAX_GOLPES; ++j)
      golpes.push_back(core::round_to(P + mejor.t0 + an.golpes_s[j], 3));

    core::json s = core::json::object();
    s["ini"] = core::round_to(g.ini, 2);
    s["fin"] = core::round_to(g.fin, 2);
    s["clip"] = clip.name;
    s["golpes_tl"] = std::move(golpes);
    core::json a = audio_tools::a_json(an);
    a.erase("golpes_s");
    a["tonalidad"].erase("croma");
    for (auto it = a.begin(); it != a.end(); ++it) s[it.key()] = it.value();
    secciones.push_back(std::move(s));
  }
  p(1.0, "Hecho");
  return secciones;
}

}  // namespace mejoras
