#include "color/youtube.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "color/cancelado.h"
#include "core/atomic_file.h"
#include "core/https.h"
#include "core/paths.h"
#include "core/pytext.h"
#include "core/version.h"
#include "core/work_dirs.h"

namespace color {

namespace {

std::string de_entorno(const char* var, const char* defecto) {
  const char* v = std::getenv(var);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(defecto);
}

bool es_de_id(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool hay(const std::string& s, std::size_t i, std::string_view literal) {
  return s.compare(i, literal.size(), literal) == 0;
}

// The 11 id characters at `i`; whatever follows them is not looked at.
std::optional<std::string> id_en(const std::string& s, std::size_t i) {
  if (i > s.size() || s.size() - i < 11) return std::nullopt;
  for (std::size_t k = 0; k < 11; ++k)
    if (!es_de_id(s[i + k])) return std::nullopt;
  return s.substr(i, 11);
}

// UTF-8 to code points; a byte that is not UTF-8 stands for itself as U+FFFD.
std::u32string decodificar(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    bool ok = n >= 0 && i + static_cast<std::size_t>(n) < s.size() + (n == 0 ? 1 : 0);
    for (int k = 1; ok && k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (d & 0xc0) == 0x80;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

std::string codificar(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

struct Cuerpo {
  std::string datos;
  std::size_t max = 0;
};

std::size_t recibir(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* c = static_cast<Cuerpo*>(ud);
  const std::size_t len = size * n;
  if (c->datos.size() + len > c->max) return 0;  // too long: the transfer fails
  c->datos.append(p, len);
  return len;
}

// What one GET brought: the body of a success, or nothing, with the reason
// when no answer came at all (as opposed to an error status or a body over
// `max`).
struct Traido {
  std::optional<std::string> cuerpo;
  std::optional<std::string> sin_respuesta;
};

Traido pedir(const std::string& url, std::size_t max, const core::https::Plazos& plazos,
             const core::CancelToken* cancel) {
  Traido t;
  std::unique_ptr<CURL, CurlFree> c(core::https::nueva());
  if (!c) {
    t.sin_respuesta = core::https::RED_GENERAL;
    return t;
  }
  Cuerpo cuerpo;
  cuerpo.max = max;
  const std::string ua = version::user_agent();
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, recibir);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &cuerpo);
  core::https::Vigilancia v(h, plazos, cancel);
  const CURLcode rc = curl_easy_perform(h);
  if (v.cancelada()) throw Cancelado();
  if (rc != CURLE_OK) {
    const std::string motivo = v.motivo(rc, "YouTube " + core::https::anfitrion(url));
    // A body over the limit is an answer, only not one to use.
    if (rc != CURLE_WRITE_ERROR && rc != CURLE_FILESIZE_EXCEEDED) t.sin_respuesta = motivo;
    return t;
  }
  long estado = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &estado);
  if (estado < 200 || estado > 299) return t;
  t.cuerpo = std::move(cuerpo.datos);
  return t;
}

bool termina_en(const std::string& s, const std::string& fin) {
  return s.size() >= fin.size() && s.compare(s.size() - fin.size(), fin.size(), fin) == 0;
}

}  // namespace

ServicioYoutube servicio_youtube() {
  return ServicioYoutube{de_entorno("KORRELHAVEN_YOUTUBE_URL", YOUTUBE_WEB_DEFECTO),
                         de_entorno("KORRELHAVEN_YOUTUBE_IMG_URL", YOUTUBE_IMG_DEFECTO)};
}

std::optional<std::string> id_youtube(const std::string& texto) {
  // One pass over the text, whatever its length: the first place a link
  // starts wins. A watch link takes the last "&v=<id>" of the rest of its
  // line, else a "v=<id>" right after the "?"; that last one is found once
  // per line, so many links on one long line cost no more than one.
  constexpr std::size_t nada = std::string::npos;
  std::size_t fin_linea = 0;    // end of the line searched last
  std::size_t ultimo_v = nada;  // its last '&' followed by "v=<id>"
  bool buscada = false;
  for (std::size_t p = 0; p < texto.size(); ++p) {
    if (hay(texto, p, "youtu.be/")) {
      if (auto id = id_en(texto, p + 9)) return id;
      continue;
    }
    if (!hay(texto, p, "youtube.com/")) continue;
    const std::size_t q = p + 12;
    if (hay(texto, q, "watch?")) {
      const std::size_t r = q + 6;
      if (!buscada || r > fin_linea) {
        fin_linea = std::min(texto.find('\n', r), texto.size());
        ultimo_v = nada;
        for (std::size_t a = fin_linea; a-- > r;) {
          if (texto[a] == '&' && hay(texto, a + 1, "v=") && id_en(texto, a + 3)) {
            ultimo_v = a;
            break;
          }
        }
        buscada = true;
      }
      if (ultimo_v != nada && ultimo_v >= r) return texto.substr(ultimo_v + 3, 11);
      if (hay(texto, r, "v=")) {
        if (auto id = id_en(texto, r + 2)) return id;
      }
      continue;
    }
    for (std::string_view tipo : {"shorts/", "embed/", "live/", "v/"}) {
      if (!hay(texto, q, tipo)) continue;
      if (auto id = id_en(texto, q + tipo.size())) return id;
      break;
    }
  }
  return std::nullopt;
}

std::string _limpiar_titulo(const std::string& titulo, const std::string& vid) {
  const std::u32string t = decodificar(titulo);
  static const std::u32string separadores = U"\\/:*?\"<>|";
  std::u32string a;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (separadores.find(t[i]) == std::u32string::npos) {
      a.push_back(t[i]);
    } else if (i == 0 || separadores.find(t[i - 1]) == std::u32string::npos) {
      a.push_back(U' ');
    }
  }
  std::u32string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!core::py_isspace(a[i])) {
      b.push_back(a[i]);
    } else if (i == 0 || !core::py_isspace(a[i - 1])) {
      b.push_back(U' ');
    }
  }
  // After collapsing, at most one blank stands at either end.
  if (!b.empty() && b.front() == U' ') b.erase(0, 1);
  if (!b.empty() && b.back() == U' ') b.pop_back();
  if (b.size() > 40) b.resize(40);
  static const std::u32string finales = U" ,.;:-\u2013(";
  while (!b.empty() && finales.find(b.back()) != std::u32string::npos) b.pop_back();
  return b.empty() ? vid : codificar(b);
}

std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta) {
  return miniaturas_youtube(texto, carpeta, servicio_youtube());
}

std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta,
                                                                    const ServicioYoutube& servicio,
                                                                    const core::CancelToken* cancel) {
  const std::optional<std::string> id = id_youtube(texto);
  if (!id) throw std::invalid_argument("ese enlace no parece de YouTube");
  const std::string& vid = *id;
  const core::ResultFolder hecha(carpeta);

  std::string titulo = vid;
  if (auto cuerpo = pedir(servicio.web + "/oembed?format=json&url=https://" + YOUTUBE_CORTO + "/" + vid,
                          MAX_OEMBED, servicio.plazos, cancel)
                        .cuerpo) {
    try {
      const core::json d = core::json::parse(*cuerpo);
      if (d.is_object()) {
        auto it = d.find("title");
        if (it != d.end() && it->is_string() && !it->get<std::string>().empty()) titulo = it->get<std::string>();
      }
    } catch (const std::exception&) {
      // Not JSON: the title stays the id.
    }
  }

  std::vector<std::string> guardadas;
  bool principal = false;
  for (const char* nombre : {"maxresdefault", "hq1", "hq2", "hq3", "hqdefault"}) {
    if (std::string(nombre) == "hqdefault" && principal) continue;
    const Traido t = pedir(servicio.miniaturas + "/vi/" + vid + "/" + nombre + ".jpg", MAX_MINIATURA,
                           servicio.plazos, cancel);
    // Without an answer from the picture host, the other pictures would only
    // wait as long again.
    if (t.sin_respuesta) throw std::runtime_error("No he podido hablar con YouTube: " + *t.sin_respuesta + ".");
    const auto& cuerpo = t.cuerpo;
    if (!cuerpo || cuerpo->size() <= MIN_MINIATURA) continue;
    const std::string ruta = core::join(carpeta, vid + "_" + nombre + ".jpg");
    try {
      core::write_file_atomic(ruta, *cuerpo, ".parcial");
    } catch (const std::exception&) {
      continue;
    }
    guardadas.push_back(ruta);
    if (std::string(nombre) == "maxresdefault") principal = true;
  }

  std::vector<std::string> autos;
  for (const auto& g : guardadas)
    if (!termina_en(g, "_maxresdefault.jpg") && !termina_en(g, "_hqdefault.jpg")) autos.push_back(g);
  std::vector<std::string> elegidas = autos.size() >= 2 ? autos : guardadas;
  if (elegidas.empty())
    throw std::invalid_argument("no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)");
  return {elegidas, _limpiar_titulo(titulo, vid)};
}

}  // namespace color
