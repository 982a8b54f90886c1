#pragma once
// Sound without files for the search tests: each source path names a signal
// that is generated on demand, streamed in uneven pieces like a decoder hands
// them out, and cut into fragments.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "music/canciones/errores.h"
#include "music/canciones/reconocer.h"

namespace canciones_test {

using canciones::AuddMatch;
using media::Fragmento;
using canciones::ListeningPiece;
using canciones::SongSource;

// A 441-Hz tone (a whole period every 50 samples at 22050 Hz) plus white
// noise of amplitude `ruido` (a fixed sequence per signal).
struct Senal {
  float tono = 0.5f;
  float ruido = 0.0f;
  double largo = 1e9;         // seconds of sound the file really holds
  bool rota = false;          // reading fails
  std::string error = "no se pudo leer el audio";

  float muestra(int64_t i) const {
    static const std::vector<float> periodo = [] {
      std::vector<float> p(50);
      for (int k = 0; k < 50; ++k) p[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 50.0));
      return p;
    }();
    float v = tono * periodo[static_cast<std::size_t>(i % 50)];
    if (ruido != 0.0f) {
      uint64_t h = static_cast<uint64_t>(i) * 6364136223846793005ull + 1442695040888963407ull;
      h ^= h >> 33;
      h *= 0xff51afd7ed558ccdull;
      h ^= h >> 33;
      v += ruido * (static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0x800000) - 1.0f);
    }
    return v;
  }
  // Samples [a, b) of the file, cut at its end.
  std::vector<float> tramo(int64_t a, int64_t b, int sr) const {
    const auto fin = static_cast<int64_t>(largo * sr);
    std::vector<float> x;
    for (int64_t i = a; i < std::min(b, fin); ++i) x.push_back(muestra(i));
    return x;
  }
};

// The scripted side of a search: signals by path, the service's answers by
// (source index, start second), and a record of what was read and asked.
class Guion {
 public:
  using Responder = std::function<std::optional<AuddMatch>(std::size_t fuente, double ss)>;

  Guion(std::vector<SongSource> fuentes, std::map<std::string, Senal> senales, Responder responder)
      : fuentes_(std::move(fuentes)), senales_(std::move(senales)), responder_(std::move(responder)) {}

  const std::vector<SongSource>& fuentes() const { return fuentes_; }

  canciones::Servicios servicios() {
    canciones::Servicios s;
    s.escuchar = [this](const std::string& path, double ss, double dur, int sr, const media::Trozos& put,
                        const core::CancelToken* cancel) {
      ++escuchas;
      const Senal& g = senal(path);
      if (g.rota) throw std::runtime_error(g.error);
      const auto a = static_cast<int64_t>(ss * sr), b = a + static_cast<int64_t>(dur * sr);
      const int64_t fin = std::min(b, static_cast<int64_t>(g.largo * sr));
      std::vector<float> buf;
      int64_t paso = 1000;
      for (int64_t i = a; i < fin; i += paso, paso = paso == 1000 ? 4099 : 1000) {
        if (cancel && cancel->cancelled()) throw media::Cancelado();
        const int64_t j = std::min(fin, i + paso);
        buf.resize(static_cast<std::size_t>(j - i));
        for (int64_t k = i; k < j; ++k) buf[static_cast<std::size_t>(k - i)] = g.muestra(k);
        put(buf.data(), buf.size());
      }
      return sr;
    };
    // The fragment carries its source and start in its first two samples, so
    // the scripted service knows which piece it is asked about.
    s.fragmento = [this](const std::string& path, double ss, double dur) {
      ++lecturas;
      const Senal& g = senal(path);
      if (g.rota) throw std::runtime_error(g.error);
      media::Fragmento f;
      f.sr = 22050;
      const auto a = static_cast<int64_t>(ss * f.sr);
      f.x = g.tramo(a, a + static_cast<int64_t>(dur * f.sr), f.sr);
      // (Silence stays silence: it is never asked about.)
      if (f.x.size() >= 2 && (g.tono != 0.0f || g.ruido != 0.0f)) {
        f.x[0] = static_cast<float>(indice(path));
        f.x[1] = static_cast<float>(ss);
      }
      return f;
    };
    s.consultar = [this](std::span<const float> x, int, const std::string& clave, const core::CancelToken*) {
      const auto fuente = static_cast<std::size_t>(x[0]);
      const double ss = x[1];
      {
        std::lock_guard<std::mutex> g(m_);
        llamadas_.push_back({fuente, ss});
        claves_.push_back(clave);
      }
      return responder_(fuente, ss);
    };
    return s;
  }

  // (source index, start) of every query, in the order they were asked.
  std::vector<std::pair<std::size_t, double>> llamadas() const {
    std::lock_guard<std::mutex> g(m_);
    return llamadas_;
  }
  std::vector<double> inicios() const {
    std::vector<double> v;
    for (const auto& l : llamadas()) v.push_back(l.second);
    return v;
  }

  std::atomic<int> escuchas{0};
  std::atomic<int> lecturas{0};

 private:
  const Senal& senal(const std::string& path) const {
    static const Senal defecto;
    auto it = senales_.find(path);
    return it == senales_.end() ? defecto : it->second;
  }
  std::size_t indice(const std::string& path) const {
    for (std::size_t i = 0; i < fuentes_.size(); ++i)
      if (fuentes_[i].path == path) return i;
    throw std::logic_error("unknown path " + path);
  }

  std::vector<SongSource> fuentes_;
  std::map<std::string, Senal> senales_;
  Responder responder_;
  mutable std::mutex m_;
  std::vector<std::pair<std::size_t, double>> llamadas_;
  std::vector<std::string> claves_;
};

inline AuddMatch cancion(const std::string& titulo, std::optional<double> tc = std::nullopt,
                         std::optional<double> dur = std::nullopt) {
  AuddMatch m;
  m.titulo = titulo;
  m.artista = "Grupo";
  m.enlace = "https://lis.tn/x";
  m.tc = tc;
  m.dur_cancion = dur;
  return m;
}

// Progress reports, safe to record from any thread.
class Informes {
 public:
  canciones::Progreso fn(std::function<void(double, const std::string&)> ademas = {}) {
    return [this, ademas](double f, const std::string& m) {
      {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back({f, m});
      }
      if (ademas) ademas(f, m);
    };
  }
  std::vector<std::pair<double, std::string>> todos() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  bool hay(const std::string& m) const {
    for (const auto& [f, t] : todos())
      if (t == m) return true;
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<double, std::string>> v_;
};

}  // namespace canciones_test
