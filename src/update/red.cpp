#include "update/red.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "core/https.h"
#include "core/paths.h"
#include "core/version.h"

namespace actualizar {

std::string Respuesta::leer_todo(std::size_t maximo, const std::string& demasiado) {
  std::string todo;
  for (;;) {
    // One byte past the limit is enough to know.
    std::string b = leer(std::min<std::size_t>(1 << 20, maximo - todo.size()) + 1);
    if (b.empty()) return todo;
    todo += b;
    if (todo.size() > maximo) {
      cerrar();
      throw std::runtime_error(demasiado);
    }
  }
}

namespace {

using Reloj = std::chrono::steady_clock;

std::string recortar(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

class RespuestaCurl final : public Respuesta {
 public:
  RespuestaCurl(const std::string& url, double timeout, double total, const core::CancelToken* cancel)
      : url_(url), timeout_(timeout) {
    easy_ = core::https::nueva();  // the library's global set-up first
    multi_ = curl_multi_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      cerrar();
      throw std::runtime_error("no se ha podido preparar la conexión");
    }
    agente_ = version::user_agent();
    cabeceras_ = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agente_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, cabeceras_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &RespuestaCurl::al_recibir);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &RespuestaCurl::al_cabecera);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    core::https::Plazos plazos;
    plazos.conectar_s = timeout;
    plazos.lento_s = std::min(plazos.lento_s, timeout);
    plazos.total_s = total;
    vigilancia_ = std::make_unique<core::https::Vigilancia>(easy_, plazos, cancel);
    curl_multi_add_handle(multi_, easy_);
    ultimo_ = Reloj::now();
  }

  ~RespuestaCurl() override { cerrar(); }

  // Runs the transfer until the final headers are in, then checks the status.
  void abrir() {
    while (!cabeceras_listas_ && !hecho_) bombear();
    fallo_si_hay();
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    estado_ = code;
    if (code < 200 || code > 299)
      throw ErrorEstado(code, "el servidor ha respondido con el error HTTP " + std::to_string(code) + " (" +
                                  core::https::anfitrion(url_) + ")");
  }

  long estado() const override { return estado_; }

  std::optional<std::string> cabecera(const std::string& nombre) const override {
    auto it = cab_.find(core::lower_ascii(nombre));
    if (it == cab_.end()) return std::nullopt;
    return it->second;
  }

  std::string leer(std::size_t n) override {
    if (easy_ == nullptr || n == 0) return "";
    ultimo_ = Reloj::now();
    while (datos_.size() - pos_ < n && !hecho_) bombear();
    if (pos_ == datos_.size()) {
      fallo_si_hay();
      return "";
    }
    const std::size_t k = std::min(n, datos_.size() - pos_);
    std::string out = datos_.substr(pos_, k);
    pos_ += k;
    if (pos_ == datos_.size()) {
      datos_.clear();
      pos_ = 0;
    }
    return out;
  }

  void cerrar() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    vigilancia_.reset();  // it gives the handle back before the handle goes
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (cabeceras_ != nullptr) curl_slist_free_all(cabeceras_);
    easy_ = nullptr;
    multi_ = nullptr;
    cabeceras_ = nullptr;
    datos_.clear();
    pos_ = 0;
  }

 private:
  static std::size_t al_recibir(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* r = static_cast<RespuestaCurl*>(ud);
    r->datos_.append(p, size * n);
    r->ultimo_ = Reloj::now();
    return size * n;
  }

  static std::size_t al_cabecera(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* r = static_cast<RespuestaCurl*>(ud);
    r->ultimo_ = Reloj::now();
    std::string linea(p, size * n);
    while (!linea.empty() && (linea.back() == '\n' || linea.back() == '\r')) linea.pop_back();
    if (linea.rfind("HTTP/", 0) == 0) {
      // A new response begins (after a redirect or an interim answer).
      r->cab_.clear();
      r->codigo_ = 0;
      auto sp = linea.find(' ');
      if (sp != std::string::npos) r->codigo_ = std::strtol(linea.c_str() + sp + 1, nullptr, 10);
    } else if (linea.empty()) {
      const bool interina = r->codigo_ < 200;
      const bool redirige = r->codigo_ >= 300 && r->codigo_ < 400 && r->cab_.count("location") > 0;
      if (!interina && !redirige) r->cabeceras_listas_ = true;
    } else if (auto dp = linea.find(':'); dp != std::string::npos) {
      r->cab_[core::lower_ascii(recortar(linea.substr(0, dp)))] = recortar(linea.substr(dp + 1));
    }
    return size * n;
  }

  void bombear() {
    int activos = 0;
    curl_multi_perform(multi_, &activos);
    int quedan = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &quedan)) {
      if (m->msg == CURLMSG_DONE) {
        hecho_ = true;
        resultado_ = m->data.result;
      }
    }
    if (hecho_) return;
    if (std::chrono::duration<double>(Reloj::now() - ultimo_).count() > timeout_)
      throw std::runtime_error(sin_respuesta(core::https::RED_NO_RESPONDE));
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }

  std::string sin_respuesta(const std::string& motivo) const {
    return "no se ha podido hablar con el servidor (" + core::https::anfitrion(url_) + "): " + motivo;
  }

  void fallo_si_hay() const {
    if (!hecho_ || resultado_ == CURLE_OK) return;
    if (vigilancia_->cancelada()) throw core::https::Cancelado();
    const std::string quien = "actualizaciones " + core::https::anfitrion(url_);
    throw std::runtime_error(sin_respuesta(vigilancia_->motivo(resultado_, quien)));
  }

  std::string url_;
  double timeout_;
  std::string agente_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* cabeceras_ = nullptr;
  std::unique_ptr<core::https::Vigilancia> vigilancia_;
  std::string datos_;
  std::size_t pos_ = 0;
  bool hecho_ = false;
  CURLcode resultado_ = CURLE_OK;
  long codigo_ = 0;
  long estado_ = 0;
  bool cabeceras_listas_ = false;
  std::map<std::string, std::string> cab_;
  Reloj::time_point ultimo_;
};

}  // namespace

std::unique_ptr<Respuesta> _get(const std::string& url, double timeout, double total,
                                const core::CancelToken* cancel) {
  auto r = std::make_unique<RespuestaCurl>(url, timeout, total, cancel);
  r->abrir();
  return r;
}

}  // namespace actualizar
