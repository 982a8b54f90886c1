#include "audio/separacion/ayudante.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "audio/mejoras/cancelado.h"
#include "audio/mejoras/carpetas.h"
#include "audio/mejoras/nombre_nuevo.h"
#include "audio/separacion/disponibilidad.h"
#include "audio/separacion/separar_voces.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/reasons.h"
#include "core/work_dirs.h"
#include "update/proceso_ia.h"

namespace separacion {

const char* const _AYUDANTE =
    "import sys, json\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import mejoras\n"
    "a = json.loads(sys.argv[2])\n"
    "def p(f, m=''):\n"
    "    sys.stdout.write('P %.4f %s\\n' % (f, m))\n"
    "    sys.stdout.flush()\n"
    "fn = a.pop('_fn', 'separar')\n"
    "if fn == 'valorar':\n"
    "    r = mejoras.valorar_separacion(a['src'], progreso=p)\n"
    "elif fn == 'tempo':\n"
    "    r = mejoras.tempo_ia_ruta(a['src'], a['carpeta'])\n"
    "elif fn == 'pelicula':\n"
    "    r = mejoras.analizar_pelicula_ia(a['src'], a['carpeta'], progreso=p)\n"
    "else:\n"
    "    r = mejoras.separar_voces(a['src'], a['carpeta'], originales=a['originales'], progreso=p,\n"
    "                              trozo_s=a['trozo_s'], solape_s=a['solape_s'],\n"
    "                              solo_habla=a.get('solo_habla', True))\n"
    "sys.stdout.write('R ' + json.dumps(r) + '\\n')\n"
    "sys.stdout.flush()\n";

std::string _args_ayudante(const std::string& fn, const std::string& src, const std::string& carpeta,
                           const std::optional<std::vector<std::string>>& originales, const json& trozo_s,
                           const json& solape_s, const json& extra) {
  std::vector<std::string> orig = originales.value_or(std::vector<std::string>{});
  // Byte order of UTF-8 is code-point order.
  std::sort(orig.begin(), orig.end());
  json a = json::object();
  a["_fn"] = fn;
  a["src"] = src;
  a["carpeta"] = carpeta;
  a["originales"] = orig;
  a["trozo_s"] = trozo_s;
  a["solape_s"] = solape_s;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
  return core::py_json_dumps(a);
}

namespace {

// What the two reader threads share with the runner. It outlives the call
// when the runner leaves early (the process is then left to end by itself).
struct Lectura {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lineas;
  bool fin_salida = false;
  std::vector<std::string> errores;
  bool fin_error = false;
};

// Python's str.splitlines() separators.
bool es_fin_de_linea(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1c || c == 0x1d || c == 0x1e ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The last line of `texto` (which does not end in a line end) as
// splitlines() would give it: what follows its last line separator.
std::string ultima_linea(const std::string& texto) {
  std::size_t inicio = 0;
  for (std::size_t i = 0; i < texto.size();) {
    const unsigned char b = static_cast<unsigned char>(texto[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    len = std::min(len, texto.size() - i);
    char32_t c = b;
    if (len == 2) c = static_cast<char32_t>(((b & 0x1F) << 6) | (texto[i + 1] & 0x3F));
    if (len == 3)
      c = static_cast<char32_t>(((b & 0x0F) << 12) | ((texto[i + 1] & 0x3F) << 6) | (texto[i + 2] & 0x3F));
    i += len;
    if (es_fin_de_linea(c)) inicio = i;
  }
  return texto.substr(inicio);
}

std::string mensaje_fallo(const std::vector<std::string>& errores) {
  std::string todo;
  for (const auto& l : errores) todo += l;
  const std::string cola = ia_modulo::ultimos(todo, 600);
  const std::string limpio = core::py_strip(cola);
  if (limpio.empty()) return "la separación ha fallado";
  return "la separación ha fallado: " + ultima_linea(limpio);
}

// Python's float() of a progress fraction text (no blanks inside it here).
std::optional<double> fraccion(const std::string& t) {
  std::string s = core::py_strip(t);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The folder a separation's helper writes into: one this process made and
// holds inside the output folder's hidden work folder. The helper's partial
// stems and work files are made by the helper, so no mark of ours can be put
// on them; lying in a folder that is ours by mark or record, they go with it
// on every way out, and a dead run's folder goes with the next job there.
// Nothing of anyone else's is ever in it, whatever its name.
struct CarpetaDelAyudante {
  std::string trabajo, mia;
  core::ResultFolder hecha, trabajo_hecho;
  explicit CarpetaDelAyudante(const std::string& carpeta) {
    hecha = mejoras::crear_carpetas(carpeta);
    trabajo = core::join(carpeta, CARPETA_TRABAJO);
    trabajo_hecho = mejoras::crear_carpetas(trabajo);
    mia = core::make_work_dir("korrelhaven_", trabajo);
  }
  ~CarpetaDelAyudante() {
    core::remove_tree(mia);
    ::rmdir(trabajo.c_str());  // only when nothing else is left in it
  }
  CarpetaDelAyudante(const CarpetaDelAyudante&) = delete;
  CarpetaDelAyudante& operator=(const CarpetaDelAyudante&) = delete;
};

// The finished stems that the helper wrote into its folder go to the output
// folder under the names a separation here would have given them (numbered
// when taken, never a protected path), and the result names them there.
void sacar_pistas(json& r, const CarpetaDelAyudante& propia, const std::string& carpeta, const std::string& src,
                  std::set<std::string> protegidos) {
  if (!r.is_object()) return;
  const struct {
    const char* ruta;
    const char* nombre;
    const char* sufijo;
  } pistas[] = {{"voces", "nombre_voces", SUFIJO_VOCES}, {"musica", "nombre_musica", SUFIJO_MUSICA}};
  bool movida = false;
  for (const auto& p : pistas) {
    const auto it = r.find(p.ruta);
    if (it == r.end() || !it->is_string()) continue;
    const std::string de = it->get<std::string>();
    if (core::dirname(de) != propia.mia) continue;
    const std::string a = mejoras::nombre_nuevo(carpeta, src, p.sufijo, protegidos);
    if (::rename(de.c_str(), a.c_str()) != 0)
      throw std::runtime_error(core::texto_del_sistema(errno, "no se pudo guardar " + core::basename(a)));
    movida = true;
    protegidos.insert(core::abspath(a));
    r[p.ruta] = a;
    if (r.contains(p.nombre)) r[p.nombre] = core::basename(a);
  }
  if (movida) core::sync_folder(carpeta);
}

}  // namespace

json _separar_externo(const std::string& src, const std::string& carpeta,
                      const std::optional<std::vector<std::string>>& originales, const mejoras::Progreso& progreso,
                      const core::CancelToken* cancel, const json& trozo_s, const json& solape_s,
                      const std::string& fn, const json& extra) {
  const auto ext = _ia_externa();
  if (!ext) throw std::runtime_error("el módulo de IA no está instalado");
  const mejoras::Progreso prog = mejoras::_progreso_o_nada(progreso);
  const bool separa = fn == "separar";
  std::optional<CarpetaDelAyudante> propia;
  if (separa) propia.emplace(carpeta);
  const std::string args =
      _args_ayudante(fn, src, separa ? propia->mia : carpeta, originales, trozo_s, solape_s, extra);
  ia_modulo::Entorno env = _env_ia();
  env["PYTHONIOENCODING"] = "utf-8";

  auto proc = std::make_shared<ia_modulo::Proceso>(
      std::vector<std::string>{ext->interprete, "-u", "-c", _AYUDANTE, ext->codigo, args}, env);
  auto lec = std::make_shared<Lectura>();
  const int fd_out = proc->tomar_salida();
  const int fd_err = proc->tomar_error();
  std::thread([lec, fd_out] {
    ia_modulo::leer_lineas(fd_out, [&](std::string l) {
      {
        std::lock_guard<std::mutex> g(lec->m);
        lec->lineas.push_back(std::move(l));
      }
      lec->cv.notify_all();
    });
    {
      std::lock_guard<std::mutex> g(lec->m);
      lec->fin_salida = true;
    }
    lec->cv.notify_all();
  }).detach();
  std::thread([lec, fd_err] {
    ia_modulo::leer_lineas(fd_err, [&](std::string l) {
      std::lock_guard<std::mutex> g(lec->m);
      lec->errores.push_back(std::move(l));
      // Only the tail ever explains a failure.
      if (lec->errores.size() > 4096) lec->errores.erase(lec->errores.begin(), lec->errores.begin() + 2048);
    });
    {
      std::lock_guard<std::mutex> g(lec->m);
      lec->fin_error = true;
    }
    lec->cv.notify_all();
  }).detach();

  const auto espera = std::chrono::duration<double>(ESPERA_LINEA_S);
  auto cancelar_si_toca = [&] {
    if (cancel != nullptr && cancel->cancelled()) {
      proc->matar();
      proc->esperar();
      throw mejoras::Cancelado();
    }
  };

  try {
    std::optional<json> resultado;
    for (;;) {
      cancelar_si_toca();
      std::optional<std::string> linea;
      {
        std::unique_lock<std::mutex> l(lec->m);
        lec->cv.wait_for(l, espera, [&] { return !lec->lineas.empty() || lec->fin_salida; });
        if (!lec->lineas.empty()) {
          linea = std::move(lec->lineas.front());
          lec->lineas.pop_front();
        }
      }
      if (!linea) {
        // The end: the process has gone and its reader has handed over
        // everything it wrote (the result line above all).
        bool vacio;
        {
          std::lock_guard<std::mutex> g(lec->m);
          vacio = lec->fin_salida && lec->lineas.empty();
        }
        if (vacio && proc->terminado()) break;
        if (vacio) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const std::string texto = ia_modulo::utf8_reemplazado(*linea);
      if (texto.rfind("P ", 0) == 0) {
        std::string resto = texto.substr(2);
        while (!resto.empty() && resto.back() == '\n') resto.pop_back();
        const auto sp = resto.find(' ');
        const std::string frac = sp == std::string::npos ? resto : resto.substr(0, sp);
        const std::string msg = sp == std::string::npos ? "" : resto.substr(sp + 1);
        if (auto f = fraccion(frac)) {
          try {
            prog(*f, msg);
          } catch (const std::invalid_argument&) {
          }
        }
      } else if (texto.rfind("R ", 0) == 0) {
        resultado = json::parse(texto.substr(2));
      }
    }
    proc->esperar();
    if (!resultado) {
      // The failure is told from the whole error output.
      for (;;) {
        cancelar_si_toca();
        std::unique_lock<std::mutex> l(lec->m);
        if (lec->cv.wait_for(l, espera, [&] { return lec->fin_error; })) break;
      }
      std::vector<std::string> errores;
      {
        std::lock_guard<std::mutex> g(lec->m);
        errores = lec->errores;
      }
      throw std::runtime_error(mensaje_fallo(errores));
    }
    if (separa) {
      std::set<std::string> protegidos{core::abspath(src)};
      for (const auto& o : originales.value_or(std::vector<std::string>{})) protegidos.insert(core::abspath(o));
      sacar_pistas(*resultado, *propia, carpeta, src, protegidos);
    }
    return *resultado;
  } catch (...) {
    // Its folder goes next: the helper must not be writing into it then.
    if (separa && !proc->terminado()) {
      proc->matar();
      proc->esperar();
    }
    throw;
  }
}

}  // namespace separacion
