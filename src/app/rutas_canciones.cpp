#include "app/rutas_canciones.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/actualizacion.h"
#include "app/ajustes.h"
#include "app/herramientas.h"
#include "app/herramientas_canciones.h"
#include "app/herramientas_listas.h"
#include "app/medios.h"
#include "app/records.h"
#include "app/resultados.h"
#include "app/runner.h"
#include "app/valores_cuerpo.h"
#include "app/variante.h"
#include "core/paths.h"
#include "music/canciones/consultar.h"
#include "music/canciones/errores.h"
#include "music/canciones/plan.h"
#include "music/listas/desde_json.h"
#include "music/listas/importar.h"
#include "music/listas/unicas.h"

namespace korrelhaven {

using http::Answer;

namespace {

json ok() { return json{{"ok", true}}; }

std::string recortar(const std::string& s) {
  const char* blancos = " \t\r\n\f\v";
  auto a = s.find_first_not_of(blancos);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blancos) - a + 1);
}

std::string texto_recortado(const json& body, const char* key) {
  return recortar(http::as_text(valor_cuerpo(body, key)));
}

// A stored setting as text: absent or null is the empty text.
std::string ajuste_texto(const json& ajustes, const char* key) {
  auto it = ajustes.find(key);
  if (it == ajustes.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// "…" and the last four characters (code points) of a key.
std::string enmascarar(const std::string& s) {
  std::size_t cut = s.size();
  for (int n = 0; n < 4 && cut > 0;) {
    --cut;
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) ++n;
  }
  return "…" + s.substr(cut);
}

// Secrets the settings store could not keep in the keychain, for the page to tell.
json guardar(const json& cambios, json answer) {
  auto r = almacen().ajustes(cambios);
  if (!r.no_guardados.empty()) answer["sin_llavero"] = r.no_guardados;
  return answer;
}

bool hay_boda() {
  std::lock_guard<std::mutex> g(LOCK);
  return !LAST.empty() && LAST.job != nullptr;
}

bool usar_boda(const json& body) { return core::truthy(valor_cuerpo(body, "boda")) && hay_boda(); }

// The members of `items` that are JSON objects: a text walks as characters and
// an object as keys, so neither gives an item; a number cannot be walked.
json items_de(const json& body) {
  json out = json::array();
  if (const json* l = lista_cuerpo(body, "items"))
    for (const auto& x : *l)
      if (x.is_object()) out.push_back(x);
  return out;
}

bool es_carpeta_escribible(const std::string& d) {
  struct stat st{};
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && escribible(d);
}

bool existe(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string reemplazar(std::string s, const std::string& de) {
  for (std::size_t i; (i = s.find(de)) != std::string::npos;) s.erase(i, de.size());
  return s;
}

// A produced file may be written again; anything else at that name is the user's.
bool libre_para_nosotros(const std::string& p) { return !existe(p) || _es_salida(core::abspath(p)); }

const char* const SIN_CLAVE_AUDD = "Primero conecta tu cuenta de AudD (los pasos de arriba, en la pestaña Canciones).";
const char* const NO_ACEPTA =
    "AudD no acepta esa clave. Revisa que la has copiado entera, sin espacios, y que tu cuenta tiene consultas "
    "disponibles.";
const char* const SIN_CONEXION = "No he podido conectar con AudD. Comprueba que tienes internet y vuelve a probar.";
const char* const BUSCA_PRIMERO = "Busca primero las canciones.";
const char* const DESCONOCIDO = "Servicio desconocido.";

std::string destino_importar(const std::string& servicio) {
  if (servicio == "spotify") return std::string(IMPORTAR_BASE) + "/es/transfer/csv-to-spotify";
  if (servicio == "youtube") return std::string(IMPORTAR_BASE) + "/es/transfer/csv-to-youtube-music";
  return "";
}

}  // namespace

HerramientasCanciones& herramientas_canciones() {
  static HerramientasCanciones h{
      run_canciones,
      run_lista,
      [](const json& items, bool boda) {
        auto fuentes = _fuentes_canciones(items, boda).first;
        return std::pair<std::size_t, std::size_t>{canciones::planificar(fuentes).size(), fuentes.size()};
      },
      [](const std::string& clave) { canciones::probar_clave(clave); },
      [](const std::string& url) { return actualizacion_hooks().abrir(url); },
      [](const std::string& ruta) { reveal(ruta); }};
  return h;
}

bool forma_audd(const std::string& clave) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(clave.size());
  std::size_t puntos = 0, alnum = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(clave.data(), i, n, c);
    ++puntos;
    if (c == '-') continue;
    if (c < 0 || !(u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)) return false;
    ++alnum;
  }
  return puntos >= 16 && puntos <= 80 && alnum > 0;
}

bool enlace_permitido(const std::string& url) {
  const std::string esquema = "https://";
  if (url.compare(0, esquema.size(), esquema) != 0) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  std::string autoridad = url.substr(esquema.size());
  autoridad = autoridad.substr(0, autoridad.find_first_of("/?#"));
  // User information can make a link look like an allowed one.
  if (autoridad.find('@') != std::string::npos || autoridad.empty() || autoridad[0] == '[') return false;
  std::string host = autoridad.substr(0, autoridad.find(':'));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const char* d : ENLACES_PERMITIDOS) {
    std::string dom = d;
    if (host == dom) return true;
    if (host.size() > dom.size() + 1 && host.compare(host.size() - dom.size(), dom.size(), dom) == 0 &&
        host[host.size() - dom.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ruta_importar(const std::string& lista_csv) {
  const std::string escritorio = core::expanduser("~/Desktop");
  std::string origen = lista_csv.empty() ? escritorio + "/Velmorante - canciones.csv" : lista_csv;
  std::string carpeta = core::dirname(origen);
  std::string nombre = core::basename(origen);
  if (auto punto = nombre.rfind('.'); punto != std::string::npos) nombre.erase(punto);
  // Only the file name changes: a folder named like a song list stays as it is.
  nombre = reemplazar(reemplazar(nombre, " - canciones Velmorante"), " - canciones");
  nombre += " - lista para importar";
  if (!es_carpeta_escribible(carpeta.empty() ? "." : carpeta)) carpeta = escritorio;
  // Without a Desktop folder the file would have nowhere to go.
  if (!es_carpeta_escribible(carpeta)) carpeta = core::expanduser("~");
  auto en = [&](const std::string& n) { return (carpeta.empty() ? n : carpeta + "/" + n) + ".csv"; };
  std::string ruta = en(nombre);
  if (libre_para_nosotros(ruta)) return ruta;
  ruta = en(nombre + " (Velmorante)");
  for (int k = 2; !libre_para_nosotros(ruta); ++k) ruta = en(nombre + " (Velmorante " + std::to_string(k) + ")");
  return ruta;
}

// ---------------------------------------------------------------- songs

Answer ruta_canciones_estimar(const json& body) {
  json items = items_de(body);
  bool boda = usar_boda(body);
  auto [n, archivos] = herramientas_canciones().piezas(items, boda);
  auto x = static_cast<int64_t>(std::trunc(1.08 * static_cast<double>(n)));
  int64_t limite = _limite_audd(valor_cuerpo(body, "limite"));
  return {200, json{{"normal", std::min(limite, x)},
                    {"fondo", std::min(limite, x)},
                    {"sin_limite", x},
                    {"limite", limite},
                    {"archivos", archivos}}};
}

Answer ruta_canciones_start(const json& body) {
  if (recortar(ajuste_texto(_ajustes(), "audd_clave")).empty())
    return {400, json{{"error", SIN_CLAVE_AUDD}, {"audd", true}}};
  json items = items_de(body);
  bool boda = usar_boda(body);
  if (items.empty() && !boda) return {400, json{{"error", "Añade archivos o usa la boda sincronizada."}}};
  int64_t limite = _limite_audd(valor_cuerpo(body, "limite"));
  // The budget becomes the next search's default even when the slot refuses.
  ajustes_si_se_puede(json{{"audd_limite", limite}});
  const json& m = valor_cuerpo(body, "modo");
  std::string modo = m.is_string() && m.get<std::string>() == "fondo" ? "fondo" : "normal";
  auto fn = herramientas_canciones().canciones;
  json lim = limite;
  _start_tool("canciones", [=](const core::CancelToken& c) { return fn(c, items, boda, modo, lim); }, rutas_de(items));
  return {200, ok()};
}

Answer ruta_canciones_marcadores(const json&) {
  Boda boda = boda_actual();
  json lista;
  {
    std::lock_guard<std::mutex> g(LOCK);
    lista = LAST.canciones.value_or(json::array());
  }
  exporter::Markers marcas;
  if (lista.is_array())
    for (const auto& c : lista) {
      if (!c.is_object()) continue;
      auto pos = c.find("pos_tl");
      if (pos == c.end() || !pos->is_number()) continue;
      auto txt = [&](const char* k) {
        auto it = c.find(k);
        return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      marcas.push_back({pos->get<double>(), "Canción: " + txt("titulo") + " – " + txt("artista"), txt("enlace")});
    }
  if (marcas.empty() || !boda.hay || !boda.job)
    return {400, json{{"error", "Busca primero las canciones usando la boda sincronizada."}}};
  return {200, _exportar_variante(boda, vista(_copia_job(*boda.job, {})), "canciones", marcas)};
}

Answer ruta_canciones_probar_clave(const json& body) {
  std::string clave = texto_recortado(body, "clave");
  if (!forma_audd(clave))
    return {400, json{{"error", std::string("Eso no parece una clave de AudD. Cópiala entera desde ") + AUDD_PANEL_URL +
                                    " (el «API Token»)."}}};
  try {
    herramientas_canciones().probar_clave(clave);
  } catch (const canciones::SinClave&) {
    return {400, json{{"error", NO_ACEPTA}}};
  } catch (...) {
    return {400, json{{"error", SIN_CONEXION}}};
  }
  return {200, guardar(json{{"audd_clave", clave}}, json{{"ok", true}, {"audd", enmascarar(clave)}})};
}

Answer ruta_ajustes_audd(const json& body) {
  std::string clave = texto_recortado(body, "clave");
  if (!clave.empty() && !forma_audd(clave))
    return {400, json{{"error", std::string("Esa clave no parece de AudD (cópiala tal cual de ") + AUDD_PANEL_URL +
                                    ")."}}};
  return {200, guardar(json{{"audd_clave", clave}}, json{{"audd", !clave.empty()}})};
}

// ---------------------------------------------------------------- playlists

Answer ruta_listas_crear(const json& body) {
  const json& s = valor_cuerpo(body, "servicio");
  std::string servicio = s.is_string() ? s.get<std::string>() : "";
  if (servicio != "spotify" && servicio != "youtube") return {400, json{{"error", DESCONOCIDO}}};
  bool hay;
  {
    std::lock_guard<std::mutex> g(LOCK);
    hay = LAST.lista_canciones && core::truthy(*LAST.lista_canciones);
  }
  if (!hay) return {400, json{{"error", BUSCA_PRIMERO}}};
  json a = _ajustes();
  if (servicio == "spotify" && !listas::clave_spotify_valida(ajuste_texto(a, "spotify_client_id")))
    return {400, json{{"error", "Primero pon el «Client ID» de Spotify en «Ajustes de listas»."}, {"ajustes", true}}};
  if (servicio == "youtube" && !listas::clave_youtube_valida(ajuste_texto(a, "youtube_clave")))
    return {400, json{{"error", "Primero pon tu clave de YouTube en «Ajustes de listas»."}, {"ajustes", true}}};
  auto fn = herramientas_canciones().lista;
  _start_tool("lista", [=](const core::CancelToken& c) { return fn(c, servicio); });
  return {200, ok()};
}

Answer ruta_ajustes_listas(const json& body) {
  json cambios = json::object();
  if (body.is_object() && body.contains("spotify_client_id")) {
    std::string cid = texto_recortado(body, "spotify_client_id");
    if (!cid.empty() && !listas::clave_spotify_valida(cid))
      return {400, json{{"error", std::string("El «Client ID» de Spotify son 32 letras y números (cópialo de ") +
                                      SPOTIFY_PANEL_URL + ")."}}};
    cambios["spotify_client_id"] = cid;
  }
  if (body.is_object() && body.contains("youtube_clave")) {
    std::string k = texto_recortado(body, "youtube_clave");
    if (!k.empty() && !listas::clave_youtube_valida(k))
      return {400, json{{"error", std::string("Esa clave no parece de Google (empieza por «") + GOOGLE_PREFIJO +
                                      "»)."}}};
    cambios["youtube_clave"] = k;
  }
  if (core::truthy(valor_cuerpo(body, "spotify_desconectar"))) {
    cambios["spotify_refresh"] = "";
    cambios["spotify_refresh_cid"] = "";
  }
  if (cambios.empty()) return {200, ok()};
  return {200, guardar(cambios, ok())};
}

Answer ruta_listas_importar(const json& body) {
  const json& s = valor_cuerpo(body, "servicio");
  std::string servicio = s.is_string() ? s.get<std::string>() : "";
  std::string pagina = destino_importar(servicio);
  if (pagina.empty()) return {400, json{{"error", DESCONOCIDO}}};
  json lista;
  std::string csv;
  {
    std::lock_guard<std::mutex> g(LOCK);
    lista = LAST.lista_canciones.value_or(json::array());
    csv = LAST.lista_csv.value_or("");
  }
  auto todas = listas::canciones_de_json(lista);
  std::vector<canciones::SongRecord> distintas;
  for (const auto* c : listas::unicas(todas)) distintas.push_back(*c);
  if (distintas.empty()) return {400, json{{"error", BUSCA_PRIMERO}}};
  std::string ruta = ruta_importar(csv);
  listas::guardar_para_importar(distintas, ruta);
  registrar_salidas({core::abspath(ruta)});
  try {
    herramientas_canciones().revelar(ruta);
    herramientas_canciones().abrir(pagina);
  } catch (...) {
    // Best effort: the file is written and the answer says where.
  }
  return {200, json{{"ruta", ruta}, {"nombre", core::basename(ruta)}, {"total", distintas.size()}}};
}

Answer ruta_abrir_enlace(const json& body) {
  std::string u = http::as_text(valor_cuerpo(body, "url"));
  if (!enlace_permitido(u)) return {400, json{{"error", "Enlace no permitido."}}};
  if (!herramientas_canciones().abrir(u)) return {503, json{{"error", no_se_abre_pagina(u)}}};
  return {200, ok()};
}

}  // namespace korrelhaven
