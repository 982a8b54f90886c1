// Choice of back end and the program path of the fragment reader.
#include "media/fragmento.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/pytext.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/no_numeros.h"
#include "media/tools.h"

namespace media {

Fragmento fragmento(const std::string& path, double ss, double dur, int sr, const core::CancelToken* cancel) {
  Fragmento f;
  f.sr = _escuchar(path, ss, dur, sr, [&](const float* p, std::size_t n) { f.x.insert(f.x.end(), p, p + n); },
                   cancel, LIMITE_FRAGMENTO_S + std::max(0.0, dur));
  return f;
}

int _escuchar(const std::string& path, double ss, double dur, int sr, const Trozos& put,
              const core::CancelToken* cancel, double limite_s) {
  if (media::HAVE_AV()) return _escuchar_av(path, ss, dur, sr, put, cancel);
  return _escuchar_cli(path, ss, dur, sr, put, cancel, limite_s);
}

std::vector<std::string> _args_fragmento(const std::string& path, double ss, double dur, int sr) {
  // The seek stands before the input, so the program seeks within the file
  // instead of decoding up to the start. Numbers in their shortest form
  // ("12.0"), as the command line has always carried them.
  std::vector<std::string> a{"-nostdin", "-v", "error", "-ss", core::py_float(ss), "-t", core::py_float(dur)};
  for (const auto& o : media::program_input_options()) a.push_back(o);
  for (const std::string& s : {std::string("-i"), media::program_path_arg(path), std::string("-vn"),
                               std::string("-ac"), std::string("1"), std::string("-ar"), std::to_string(sr),
                               std::string("-f"), std::string("f32le"), std::string("-")})
    a.push_back(s);
  return a;
}

int _escuchar_cli(const std::string& path, double ss, double dur, int sr, const Trozos& put,
                  const core::CancelToken* cancel, double limite_s) {
  const auto ff = media::find_tool("ffmpeg");
  if (!ff) throw std::runtime_error("no se encuentra el programa ffmpeg");
  std::vector<std::string> argv{*ff};
  for (auto& a : _args_fragmento(path, ss, dur, sr)) argv.push_back(std::move(a));

  // Samples are handed on as they arrive; a float cut between two reads waits
  // for its other bytes.
  char resto[sizeof(float)];
  std::size_t n_resto = 0;
  std::vector<float> tmp;
  media::NoNumeros nn;
  auto recibir = [&](const char* p, std::size_t n) {
    while (n_resto > 0 && n > 0) {
      resto[n_resto++] = *p++;
      --n;
      if (n_resto == sizeof(float)) {
        float v;
        std::memcpy(&v, resto, sizeof v);
        n_resto = 0;
        nn.limpiar(&v, 1, 1, sr);
        put(&v, 1);
      }
    }
    const std::size_t k = n / sizeof(float);
    if (k > 0) {
      tmp.resize(k);
      std::memcpy(tmp.data(), p, k * sizeof(float));
      nn.limpiar(tmp.data(), k, 1, sr);  // the program passes them on
      put(tmp.data(), k);
    }
    for (std::size_t i = k * sizeof(float); i < n; ++i) resto[n_resto++] = p[i];
  };

  // A failure of the receiver must not leave the program running: it is kept
  // and raised once the program has ended, and the rest of the output dropped.
  std::exception_ptr fallo;
  core::ProcOptions opt;
  opt.cancel = cancel;
  opt.timeout_s = limite_s;
  opt.on_stdout = [&](const char* p, std::size_t n) {
    if (fallo) return;
    try {
      recibir(p, n);
    } catch (...) {
      fallo = std::current_exception();
    }
  };
  const core::ProcResult r = core::run_process(argv, opt);
  if (fallo) std::rethrow_exception(fallo);
  if (r.cancelled) throw Cancelado();
  if (r.start_failed) throw std::runtime_error("no se pudo ejecutar ffmpeg");
  if (r.timed_out) throw std::runtime_error("ffmpeg no terminó de leer el archivo a tiempo");
  // The exit status is not looked at: a failed run gives what it wrote.
  return sr;
}

}  // namespace media
