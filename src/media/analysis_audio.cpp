// The analysis-audio file, its reader, and extraction through the ffmpeg program.
#include "media/analysis_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/numeric.h"
#include "core/subprocess.h"
#include "media/av_input.h"
#include "media/constants.h"
#include "media/no_numeros.h"
#include "media/tools.h"

static_assert(std::endian::native == std::endian::little,
              "analysis audio is stored little-endian and read without conversion");

namespace media {

namespace {

// Takes the error number as an argument, so errno is read at the failed call, before building the
// exception can change it.
[[noreturn]] void throw_fs(const char* what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(err, std::generic_category()));
}

// Owns one descriptor for the length of a scope. Copies are forbidden because each would close the
// same number, which another thread might have been given in the meantime. O_CLOEXEC keeps the
// descriptor out of programs started while it is open.
class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Throwing from the constructor means the destructor does not run, so close never sees a
    // negative descriptor.
    if (fd_ < 0) throw_fs("RawAudio", path, errno);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `bytes` bytes at `offset`; returns how many were read.
std::size_t pread_all(int fd, char* buf, std::size_t bytes, off_t offset,
                      const std::string& path) {
  std::size_t done = 0;
  while (done < bytes) {
    // pread may return less than asked, so each turn continues at offset + done. It leaves the
    // shared file position alone. An interrupted call is repeated, and 0 means end of file, which
    // gives the caller a short count instead of an error.
    ssize_t r = ::pread(fd, buf + done, bytes - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_fs("RawAudio read", path, errno);
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// With an open descriptor the size is that of the very file being read, even if the path has since
// been replaced. A trailing partial sample is dropped: 10 bytes give 2 samples.
std::size_t file_samples(const std::string& path, const Fd* fd = nullptr) {
  struct stat st {};
  int rc = fd ? ::fstat(fd->get(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) throw_fs("RawAudio", path, errno);
  return static_cast<std::size_t>(st.st_size) / 4;
}

}  // namespace

// The count is taken through path_, because path has already been moved from.
RawAudio::RawAudio(std::string path) : path_(std::move(path)) { n_ = file_samples(path_); }

std::size_t RawAudio::read(std::size_t start, std::size_t count, float* out) const {
  if (start >= n_) return 0;
  // Comparing with n_ - start avoids the overflow that start + count could have. With n_ = 10,
  // start 8 and count 5, two samples are read. If the file has shrunk since construction, the
  // result is smaller still.
  count = std::min(count, n_ - start);
  if (count == 0) return 0;
  Fd fd(path_);
  std::size_t got = pread_all(fd.get(), reinterpret_cast<char*>(out), count * 4,
                              static_cast<off_t>(start) * 4, path_);
  return got / 4;
}

std::vector<float> RawAudio::range(std::optional<int64_t> start, std::optional<int64_t> stop,
                                   std::optional<int64_t> step) const {
  int64_t s = step.value_or(1);
  if (s == 0) throw std::invalid_argument("slice step cannot be zero");
  if (s < 0) throw std::invalid_argument("negative slice steps are not supported");
  auto b = core::py_slice(static_cast<int64_t>(n_), start, stop);
  if (b.end <= b.begin) return {};
  // The span is loaded whole and thinned afterwards, so a large step saves neither reading nor the
  // memory for v.
  std::vector<float> v = slice(static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.end));
  if (s == 1) return v;
  std::vector<float> out;
  // Rounds up: 7 samples at step 3 give (7 + 2) / 3 = 3, the samples at 0, 3 and 6.
  out.reserve((v.size() + static_cast<std::size_t>(s) - 1) / static_cast<std::size_t>(s));
  for (std::size_t i = 0; i < v.size(); i += static_cast<std::size_t>(s)) out.push_back(v[i]);
  return out;
}

std::vector<float> RawAudio::to_vector() const {
  Fd fd(path_);
  // Measures the open file again instead of using n_, so growth since construction is included.
  // The resize below drops whatever a short read left unfilled.
  std::size_t n = file_samples(path_, &fd);
  std::vector<float> v(n);
  std::size_t got = pread_all(fd.get(), reinterpret_cast<char*>(v.data()), n * 4, 0, path_);
  v.resize(got / 4);
  return v;
}

std::vector<double> RawAudio::to_vector_f64() const {
  std::vector<float> f = to_vector();
  return std::vector<double>(f.begin(), f.end());
}

std::optional<RawAudio> _extract_cli(const std::optional<std::string>& ffmpeg,
                                     const std::string& path, const std::string& out_raw) {
  if (!ffmpeg || ffmpeg->empty()) throw std::runtime_error("No se encuentra ffmpeg.");
  std::vector<std::string> argv = {*ffmpeg, "-nostdin", "-v", "error", "-y"};
  // ffmpeg applies options to the next file named, so the input options must come before -i and
  // the output format before out_raw.
  for (auto& o : program_input_options()) argv.push_back(o);
  for (std::string a : {std::string("-i"), program_path_arg(path), std::string("-map"),
                        std::string("0:a:0"), std::string("-vn"), std::string("-ac"),
                        std::string("1"), std::string("-ar"), std::to_string(SR),
                        std::string("-f"), std::string("f32le"), program_path_arg(out_raw)})
    argv.push_back(std::move(a));
  core::ProcOptions opt;
  opt.timeout_s = EXTRACT_TIMEOUT_S;
  // Untranslated messages, so a full disk is recognised below.
  opt.extra_env = {"LC_ALL=C"};
  core::ProcResult r = core::run_process(argv, opt);
  if (r.start_failed) throw std::runtime_error("No se puede ejecutar ffmpeg: " + *ffmpeg);
  if (r.timed_out)
    throw std::runtime_error("ffmpeg no ha terminado en " +
                             std::to_string(static_cast<int>(EXTRACT_TIMEOUT_S)) + " s: " + path);
  if (r.exit_code != 0) {
    // A full disk is the caller's problem to report, not a file without sound.
    if (r.err.find("No space left on device") != std::string::npos)
      throw std::system_error(ENOSPC, std::generic_category(), "ffmpeg: " + out_raw);
    if (r.err.find("Disk quota exceeded") != std::string::npos)
      throw std::system_error(EDQUOT, std::generic_category(), "ffmpeg: " + out_raw);
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(out_raw.c_str(), &st) != 0) return std::nullopt;
  // A mono sample takes 4 bytes, so SR * 4 bytes is one second.
  if (st.st_size < static_cast<off_t>(SR) * 4) return std::nullopt;
  // The program passes samples that are not numbers on.
  const int64_t no_numbers = limpiar_archivo(out_raw, 1, SR);
  // Made after limpiar_archivo has gone over the file, since the constructor fixes the sample
  // count from the size it finds.
  RawAudio ra(out_raw);
  ra.set_no_numbers(no_numbers);
  return ra;
}

std::optional<RawAudio> extract_audio(const std::optional<std::string>& ffmpeg,
                                      const std::string& path, const std::string& out_raw) {
  // With the libraries in use the ffmpeg argument is ignored, so a missing program matters only on
  // the other path.
  if (HAVE_AV()) return _extract_av(path, out_raw);
  return _extract_cli(ffmpeg, path, out_raw);
}

}  // namespace media
