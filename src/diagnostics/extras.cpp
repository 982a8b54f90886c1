/*
 * Runs three checks on the synchronisation engine: a case run twice and compared, a job cancelled
 * while it works, and a long generated recording timed and measured. The first two return their
 * problems as Spanish sentences, the third a JSON report. The long test streams its recording to
 * disk in blocks and cuts the clips from those same blocks, so the true start of each clip is
 * known and the job's answer can be compared with it. Job threads that do not stop in time go into
 * a shared list under a mutex, which _esperar_hilos must empty before the process ends.
 */
#include "diagnostics/extras.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/atomic_file.h"
#include "core/numeric.h"
#include "core/paths.h"
#include "diagnostics/caso.h"
#include "diagnostics/escena.h"
#include "diagnostics/medios_prueba.h"
#include "diagnostics/texto.h"
#include "sync/engine/syncjob.h"

namespace pruebas {

namespace {

using core::json;

// Guards the list returned by hilos(); hold it for each access.
std::mutex g_hilos_m;
// Destroying a std::thread that is still joinable ends the process, so nothing may be left in this
// list when statics are destroyed.
std::vector<std::thread>& hilos() {
  static std::vector<std::thread> v;
  return v;
}

// Equal name sets and exactly equal values, whatever the key order.
bool same_positions(const json& a, const json& b) {
  // With equal sizes, finding each name of a in b is enough; b cannot hold an extra one.
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto jt = b.find(it.key());
    if (jt == b.end() || *jt != it.value()) return false;
  }
  return true;
}

// Streams a 16-bit PCM WAV file whose length is known only at the end, under
// a fresh name of its own beside the file (never through anything planted in
// the folder), renamed when complete.
class WavStream {
 public:
  // The stream gets a duplicate of the descriptor, so fclose closes only the duplicate and file_
  // keeps its own open for the commit.
  WavStream(const std::string& path, int channels) : file_(path, ".parcial", 0666), channels_(channels) {
    int fd = ::dup(file_.fd());
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    f_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f_) {
      if (fd >= 0) ::close(fd);
      throw std::system_error(errno, std::generic_category(), path);
    }
    // Reserves the 44 header bytes; close() comes back to fill them in once the data length is
    // known.
    char hdr[44] = {};
    if (std::fwrite(hdr, 1, 44, f_) != 44) fail();
  }
  // Without a successful close() the stream is shut here and file_ is never committed.
  ~WavStream() {
    if (f_) std::fclose(f_);
  }
  // Writes each mono sample once per channel, low byte first, and counts the bytes for the header.
  // With two channels 0x1234 becomes 34 12 34 12.
  void frames(const std::vector<int16_t>& mono) {
    buf_.resize(mono.size() * channels_ * 2);
    std::size_t k = 0;
    for (int16_t s : mono) {
      uint16_t u = static_cast<uint16_t>(s);
      for (int c = 0; c < channels_; ++c) {
        buf_[k++] = static_cast<unsigned char>(u & 0xff);
        buf_[k++] = static_cast<unsigned char>(u >> 8);
      }
    }
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) fail();
    bytes_ += buf_.size();
  }
  void close() {
    // The RIFF size field holds 36 + bytes_ in 32 bits, so a longer file could not be described.
    if (bytes_ > 0xffffffffULL - 36) throw std::length_error("WAV demasiado largo");
    std::string h = "RIFF";
    auto p32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto p16 = [&](uint16_t v) {
      h.push_back(static_cast<char>(v & 0xff));
      h.push_back(static_cast<char>(v >> 8));
    };
    p32(static_cast<uint32_t>(36 + bytes_));
    h += "WAVEfmt ";
    p32(16);
    p16(1);
    p16(static_cast<uint16_t>(channels_));
    p32(48000);
    p32(static_cast<uint32_t>(48000 * channels_ * 2));
    p16(static_cast<uint16_t>(channels_ * 2));
    p16(16);
    h += "data";
    p32(static_cast<uint32_t>(bytes_));
    if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, 44, f_) != 44) fail();
    // f_ is cleared first so that the destructor does not close the stream again if this throws.
    // fclose also flushes the last buffered bytes, which is why its result is checked before the
    // commit.
    FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) throw std::system_error(errno, std::generic_category(), "WAV");
    file_.commit();
  }

 private:
  [[noreturn]] void fail() { throw std::system_error(errno, std::generic_category(), "WAV"); }
  core::AtomicFile file_;  // dropped unless complete
  FILE* f_ = nullptr;
  int channels_;
  uint64_t bytes_ = 0;
  std::vector<unsigned char> buf_;
};

}  // namespace

std::vector<std::string> prueba_repetible(const std::string& base, const json& caso,
                                          const std::string& out_dir) {
  json r1 = run_case(base, caso, out_dir);
  json a = r1.contains("positions") ? r1["positions"] : json(nullptr);
  json r2 = run_case(base, caso, out_dir);
  json b = r2.contains("positions") ? r2["positions"] : json(nullptr);
  // Two empty results do not count as a pass: at least one position is needed.
  if (a.is_object() && !a.empty() && same_positions(a, b)) return {};
  if (!a.is_object()) a = json::object();
  if (!b.is_object()) b = json::object();
  std::vector<std::string> names;
  for (auto it = a.begin(); it != a.end(); ++it) names.push_back(it.key());
  // Names found only in the second run are added after those of the first, so a file missing from
  // either run is reported, with null on that side.
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key())) names.push_back(it.key());
  std::vector<std::string> dif;
  for (const auto& n : names) {
    json va = a.contains(n) ? a[n] : json(nullptr);
    json vb = b.contains(n) ? b[n] : json(nullptr);
    if (va != vb) dif.push_back("(" + _repr_texto(n) + ", (" + _texto(va) + ", " + _texto(vb) + "))");
  }
  std::string lista = "[";
  // The message shows at most three differences, however many there are.
  for (std::size_t i = 0; i < dif.size() && i < 3; ++i) {
    if (i) lista += ", ";
    lista += dif[i];
  }
  lista += "]";
  return {"dos sincronizaciones iguales dan resultados distintos: " + lista};
}

std::pair<std::vector<std::string>, std::optional<std::string>> prueba_cancelar(
    const std::string& base, const json& caso) {
  media::SourcesList groups = _grupos(base, caso);
  auto job = std::make_shared<engine::SyncJob>(std::nullopt, "auto", std::nullopt, nullptr, groups);
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> r;
  };
  // The thread may outlive this function, so it shares ownership of both the job and this state
  // instead of referring to locals.
  auto st = std::make_shared<Estado>();
  std::vector<std::string> err;
  std::thread t([job, st] {
    std::string res;
    try {
      job->run();
      res = "terminó";
    } catch (const media::Cancelled&) {
      res = "cancelado";
    } catch (...) {
      res = "error: " + _traza();
    }
    std::lock_guard<std::mutex> lk(st->m);
    st->r = res;
    st->done = true;
    st->cv.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  job->cancel();
  bool done;
  {
    std::unique_lock<std::mutex> lk(st->m);
    // The predicate covers a job that ended before the wait began, whose notification would
    // otherwise be missed.
    done = st->cv.wait_for(lk, std::chrono::seconds(60), [&] { return st->done; });
  }
  std::optional<std::string> outcome;
  if (!done) {
    err.push_back("al cancelar, la sincronización no se detiene");
    // The job's own fields belong to its thread while it runs, so its
    // temporary folder is not looked at; the thread is kept to be waited for.
    std::lock_guard<std::mutex> lk(g_hilos_m);
    // A joinable thread cannot simply go out of scope, so it moves to the list that _esperar_hilos
    // joins.
    hilos().push_back(std::move(t));
    return {err, outcome};
  }
  // After the join the job's fields no longer change, so tmp can be read without a lock.
  t.join();
  outcome = st->r;
  const std::string txt = outcome.value_or("");
  // A job that finished before noticing the cancellation gives "terminó", which is not a problem;
  // only an error text is.
  if (txt.rfind("error", 0) == 0) err.push_back("al cancelar da un error: " + txt);
  if (job->tmp && !job->tmp->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*job->tmp, ec)) err.push_back("al cancelar quedan archivos temporales");
  }
  return {err, outcome};
}

void _esperar_hilos() {
  std::vector<std::thread> v;
  {
    std::lock_guard<std::mutex> lk(g_hilos_m);
    // The list is taken under the lock but joined outside it, so a long wait does not block
    // another test from adding a thread.
    v.swap(hilos());
  }
  for (auto& t : v)
    if (t.joinable()) t.join();
}

double _peak_mb() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1.0;
  // Linux reports the high-water mark in KiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

json prueba_larga(const std::string& out_dir, int minutos) {
  constexpr int fs = 48000;
  constexpr int blk = 60;
  std::string tmpl = core::join(out_dir, "kh_larga_XXXXXX");
  std::vector<char> tb(tmpl.begin(), tmpl.end());
  tb.push_back('\0');
  if (!::mkdtemp(tb.data())) throw std::system_error(errno, std::generic_category(), tmpl);
  const std::string dir = tb.data();

  autoprueba::Rng rng(5);
  const double T = minutos * 60.0;
  std::vector<double> starts(8);
  {
    double u[8];
    for (double& x : u) x = rng.uniform(0, 30);
    // Spreads the starts evenly from 60 to T - 180 seconds, plus up to 30 random ones. For 90
    // minutes, T is 5400 and the step about 737 s, so the one-minute clips cannot overlap and the
    // last ends before 5310.
    for (int k = 0; k < 8; ++k) starts[k] = 60.0 + k * ((T - 180.0) - 60.0) / 7.0 + u[k];
    std::sort(starts.begin(), starts.end());
  }
  std::vector<std::vector<std::vector<double>>> trozos(8);
  const std::string larga = core::join(dir, "LARGA.WAV");
  {
    WavStream w(larga, 2);
    // One block is 60 s, 2,880,000 samples, so memory use while writing does not grow with the
    // recording, apart from the clip pieces kept.
    const std::size_t nb = static_cast<std::size_t>(blk) * fs;
    std::vector<float> noise(nb);
    std::vector<double> x(nb);
    std::vector<int16_t> q(nb);
    for (double s = 0; s < T; s += blk) {
      std::vector<double> z = rng.normal(nb);
      for (std::size_t j = 0; j < nb; ++j) noise[j] = static_cast<float>(z[j]);
      z.clear();
      z.shrink_to_fit();
      const std::size_t slots = static_cast<std::size_t>(blk) * 10;
      const std::size_t slot = fs / 10;
      for (std::size_t k = 0; k < slots; ++k) {
        // Each tenth of a second is kept with a chance of 40% and muted otherwise, which gives the
        // noise an on-off pattern.
        const float g = rng.random() > 0.6 ? 1.0f : 0.0f;
        for (std::size_t j = k * slot; j < (k + 1) * slot && j < nb; ++j) noise[j] *= g;
      }
      // Six-sample moving average over samples n-3 .. n+2 of this block.
      for (std::size_t n = 0; n < nb; ++n) {
        double acc = 0.0;
        for (int o = -3; o <= 2; ++o) {
          const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(n) + o;
          if (m >= 0 && m < static_cast<std::ptrdiff_t>(nb)) acc += noise[m];
        }
        x[n] = acc / 6.0 * 0.3;
      }
      for (int i = 0; i < 8; ++i) {
        // Takes the part of clip i that falls in this block. A clip starting at 70 s gets 70 to
        // 120 from the block at 60 (from sample 480000 to its end) and 120 to 130 from the next.
        const double a0 = std::max(starts[i], s), a1 = std::min(starts[i] + 60.0, s + blk);
        if (a1 > a0) {
          const std::size_t i0 = static_cast<std::size_t>((a0 - s) * fs);
          const std::size_t i1 = std::min(nb, static_cast<std::size_t>((a1 - s) * fs));
          trozos[i].emplace_back(x.begin() + static_cast<std::ptrdiff_t>(i0),
                                 x.begin() + static_cast<std::ptrdiff_t>(i1));
        }
      }
      for (std::size_t j = 0; j < nb; ++j) q[j] = autoprueba::_s16(x[j]);
      w.frames(q);
    }
    w.close();
  }
  media::SourcesList sources = {{std::string("Grabadora"), {larga}}, {std::string("Cam"), {}}};
  for (int i = 0; i < 8; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "C%02d.WAV", i);
    const std::string p = core::join(dir, name);
    std::vector<double> y;
    // Blocks were visited in time order, so joining the pieces in turn restores the clip without a
    // gap.
    for (auto& piece : trozos[i]) y.insert(y.end(), piece.begin(), piece.end());
    trozos[i].clear();
    trozos[i].shrink_to_fit();
    std::vector<double> z = rng.normal(y.size());
    // Each clip gets its own faint noise, so it is not an exact copy of the recording.
    for (std::size_t j = 0; j < y.size(); ++j) y[j] += 0.02 * static_cast<double>(static_cast<float>(z[j]));
    autoprueba::_write_wav(p, std::span<const double>(y), 1);
    sources[1].paths.push_back(p);
  }
  // The peak never falls, so this reading tells how much of the final one was already reached
  // while making the media.
  const double antes = _peak_mb();
  const auto t0 = std::chrono::steady_clock::now();
  engine::SyncResult res;
  {
    engine::SyncJob job(std::nullopt, "auto", std::nullopt, nullptr, sources);
    job.run();
    res = job.result();
  }
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto find = [&](const std::string& name) -> const engine::ClipRecord& {
    for (const auto& c : res.clips)
      if (c.name == name) return c;
    throw std::runtime_error("el trabajo no tiene el clip " + name);
  };
  const engine::ClipRecord& rec = find("LARGA.WAV");
  std::vector<double> errs;
  for (int i = 0; i < 8; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "C%02d.WAV", i);
    const engine::ClipRecord& c = find(name);
    if (!res.synced.count(c.id)) {
      // A clip left unsynchronised enters as an error of 9.9 s, which reads 9900 ms if it is the
      // worst.
      errs.push_back(9.9);
      continue;
    }
    // Only the distance between clip and recording counts; where the job puts its zero does not
    // matter.
    errs.push_back(std::fabs(res.positions.at(c.id) - res.positions.at(rec.id) - starts[i]));
  }
  const double pico = _peak_mb();
  auto mb = [](double v) { return v < 0 ? -1.0 : core::round_half_even(v); };
  json r = json::object();
  r["minutos"] = minutos;
  r["segundos"] = core::round_to(segundos, 1);
  r["memoria_pico_mb"] = mb(pico);
  r["memoria_antes_mb"] = mb(antes);
  r["peor_error_ms"] = core::round_to(*std::max_element(errs.begin(), errs.end()) * 1000.0, 1);
  int ok = 0;
  for (double e : errs)
    if (e < TOL_SYNC) ++ok;
  r["sincronizados"] = ok;
  r["de"] = static_cast<int>(errs.size());
  core::remove_tree(dir);
  return r;
}

}  // namespace pruebas
