#include "app/certificados.h"

#include <dirent.h>
#include <sys/stat.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "app/records.h"
#include "core/https.h"
#include "core/paths.h"

namespace certificados {

namespace {

bool es_fichero(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A hashed CA folder ("/etc/ssl/certs"): at least one "<8 hex>.<n>" entry.
bool carpeta_hash_con_certificados(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    std::size_t len = std::strlen(n);
    if (len >= 10 && n[8] == '.') {
      bool hex = true;
      for (int i = 0; i < 8; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(n[i]));
      if (hex) { found = true; break; }
    }
  }
  ::closedir(d);
  return found;
}

bool sistema_real() {
  // The store libcurl was built to use by default (Debian: the ca-certificates
  // bundle and its hashed folder).
  curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (v && v->cainfo && contar_pem(v->cainfo) > 0) return true;
  if (v && v->capath && carpeta_hash_con_certificados(v->capath)) return true;
  return false;
}

std::string ruta_paquete_real() {
  std::string here = korrelhaven::HERE.empty() ? korrelhaven::carpeta_programa() : korrelhaven::HERE;
  if (here.empty()) throw std::runtime_error("no se sabe dónde está el programa");
  return core::join(here, NOMBRE_PAQUETE);
}

long contar_defecto_real() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return 0;
  long n = 0;
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) {
    X509_STORE* st = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_OBJECT)* objs = st ? X509_STORE_get0_objects(st) : nullptr;
    int k = objs ? sk_X509_OBJECT_num(objs) : 0;
    for (int i = 0; i < k; ++i)
      if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return n;
}

}  // namespace

long contar_pem(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  long n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

Plataforma Plataforma::real() {
  return Plataforma{sistema_real, ruta_paquete_real, contar_defecto_real};
}

void Confianza::activar(const Plataforma& p) {
  modo_ = MODO_SIN_CAMBIOS;
  paquete_.clear();
  contar_ = p.contar_defecto;
  // 1. The system store.
  try {
    if (p.sistema && p.sistema()) {
      modo_ = MODO_SISTEMA;
      return;
    }
  } catch (...) {
  }
  // 2. The bundle shipped beside the program.
  try {
    if (!p.ruta_paquete) return;
    std::string ruta = p.ruta_paquete();
    if (es_fichero(ruta)) {
      paquete_ = ruta;
      modo_ = MODO_INCLUIDOS;
    }
  } catch (...) {
    // 3. Nothing changed.
  }
}

std::pair<bool, std::string> Confianza::comprobar() const {
  if (modo_ == MODO_SISTEMA) return {true, "certificados del sistema"};
  if (modo_ == MODO_INCLUIDOS) return {true, "certificados incluidos en la app"};
  long n = 0;
  try {
    n = contar_ ? contar_() : 0;
  } catch (...) {
    n = 0;
  }
  return {n > 0, std::to_string(n) + " certificados del almacén propio de OpenSSL"};
}

void Confianza::aplicar(CURL* curl) const {
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (modo_ == MODO_INCLUIDOS) {
    // The bundle only: no system folder next to it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, paquete_.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
}

namespace {
Confianza g_proceso;
std::once_flag g_once;
}  // namespace

void usar(const Confianza& c) {
  core::https::fijar_confianza([c](CURL* curl) { c.aplicar(curl); });
}

void inicializar() {
  std::call_once(g_once, [] {
    g_proceso.activar(Plataforma::real());
    usar(g_proceso);
  });
}

const Confianza& proceso() { return g_proceso; }

}  // namespace certificados
