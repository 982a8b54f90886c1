#include "media/av_input.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "media/constants.h"
#include "media/media_info.h"

namespace media {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, buf, sizeof buf) < 0) return "FFmpeg error " + std::to_string(code);
  return buf;
}

std::string motivo_av(int code) {
  switch (code) {
    case AVERROR_INVALIDDATA:
    case AVERROR_EOF:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case AVERROR(ENOEXEC):
      return core::MOTIVO_DANADO;
    default:
      // AVERROR(e) is -e for the system's error numbers.
      return code < 0 && code > -4096 ? core::motivo_errno(-code) : core::MOTIVO_GENERAL;
  }
}


namespace {

// Bytes asked of the file per read. A demuxer that skips around (the sound of
// a camera file, the video chunks passed over) reads small pieces, so reads
// start small; a file read straight through (a recorder's WAV) gets reads
// that double up to the buffer's size, so handing each read to the input's
// thread costs nothing measurable.
constexpr int kMinRead = 1 << 14;
constexpr int kBufferSize = 1 << 18;

std::mutex g_seam_m;
av_input_testing::ReadFn g_read;
std::optional<double> g_stall;

thread_local std::function<bool()> t_stop;
thread_local std::optional<double> t_stall;

// What every file of one container honours: the caller's cancellation, the
// opening thread's stop condition and the stall limit.
struct Guard : std::enable_shared_from_this<Guard> {
  const core::CancelToken* cancel = nullptr;
  std::function<bool()> stop;
  std::chrono::duration<double> limit{0};
  bool stopped() const { return (cancel && cancel->cancelled()) || (stop && stop()); }
};

int interrupt_cb(void* opaque) { return static_cast<Guard*>(opaque)->stopped() ? 1 : 0; }

// The state an input's I/O thread shares with the demuxer side.
//
// A file read straight through in reads of the largest size (a recorder's
// WAV) is also read ahead: right after a read, the I/O thread reads the next
// stretch, and the demuxer takes its next read from there without waiting
// for the thread at all. The read ahead is a read like any other (it may
// block for ever, and then the demuxer's next read waits for it and is
// given up like any other).
struct IoCore {
  enum class Op { open, read, size };
  std::mutex m;
  std::condition_variable cv;
  // Changed under the mutex (so a sleeper never misses a change), read by a
  // side that spins for a moment before it sleeps.
  std::atomic<bool> pending{false};  // a request waits for the I/O thread
  std::atomic<bool> quit{false};     // the demuxer side is gone: finish and close
  Op op = Op::open;
  int64_t pos = 0;
  int want = 0;
  long result = 0;  // bytes or size; AVERROR(errno) on failure
  // Filled by the I/O thread while a read is pending, read by the caller
  // after it completed; never touched by the caller of an abandoned read.
  std::vector<uint8_t> data;
  bool ahead_ok = false;  // the read asked for may be followed by a read ahead
  // Read ahead, under the mutex: `ahead_len` bytes of the file from
  // `ahead_pos` (at ahead[ahead_off]), or the end of the file there; none
  // while ahead_pos is -1. `ahead_want`: where the thread is to read ahead
  // next (-1: nowhere).
  std::vector<uint8_t> ahead;
  int64_t ahead_pos = -1;
  std::size_t ahead_off = 0;
  std::size_t ahead_len = 0;
  std::atomic<int64_t> ahead_want{-1};
  // Only the I/O thread touches these.
  std::string path;
  int fd = -1;
  bool regular = true;
  av_input_testing::ReadFn read_fn;
  std::vector<uint8_t> fill;  // the read ahead under way
};

// Bytes of the file at pos into buf: the test seam's answer, else the file's.
long read_bytes(IoCore& c, int64_t pos, uint8_t* buf, int want) {
  if (c.read_fn)
    if (auto r = c.read_fn(c.path, pos, buf, want)) return *r;
  for (;;) {
    ssize_t n = c.regular ? ::pread(c.fd, buf, static_cast<std::size_t>(want), pos)
                          : ::read(c.fd, buf, static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? AVERROR(errno) : static_cast<long>(n);
  }
}

long do_op(IoCore& c, IoCore::Op op, int64_t pos, int want) {
  std::vector<uint8_t>& data = c.data;
  switch (op) {
    case IoCore::Op::open: {
      c.fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (c.fd < 0) return AVERROR(errno);
      struct stat st{};
      if (::fstat(c.fd, &st) != 0) return AVERROR(errno);
      if (S_ISDIR(st.st_mode)) return AVERROR(EISDIR);
      c.regular = S_ISREG(st.st_mode);
      return 0;
    }
    case IoCore::Op::size: {
      struct stat st{};
      if (::fstat(c.fd, &st) != 0) return AVERROR(errno);
      return c.regular ? static_cast<long>(st.st_size) : AVERROR(ENOSYS);
    }
    case IoCore::Op::read: {
      data.resize(static_cast<std::size_t>(want));
      {
        // What was read ahead serves the read when it starts there.
        std::lock_guard<std::mutex> g(c.m);
        if (c.ahead_pos == pos) {
          const std::size_t n = std::min(c.ahead_len, static_cast<std::size_t>(want));
          std::memcpy(data.data(), c.ahead.data() + c.ahead_off, n);
          c.ahead_off += n;
          c.ahead_len -= n;
          c.ahead_pos = c.ahead_len > 0 ? pos + static_cast<int64_t>(n) : -1;
          return static_cast<long>(n);
        }
        c.ahead_pos = -1;
      }
      return read_bytes(c, pos, data.data(), want);
    }
  }
  return AVERROR_BUG;
}

// Spins for a moment until `ready` holds: while a file is demultiplexed the
// next request (or answer) follows within microseconds, and putting a thread
// to sleep and waking it for every read would cost more than the read itself.
template <class F>
bool spin_until(F ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Reads ahead from c.ahead_want (the I/O thread, between requests).
void read_ahead(IoCore& c) {
  const int64_t at = c.ahead_want.exchange(-1);
  if (at < 0) return;
  c.fill.resize(kBufferSize);
  const long r = read_bytes(c, at, c.fill.data(), kBufferSize);  // may block for ever
  std::lock_guard<std::mutex> g(c.m);
  if (r < 0) return;  // the demuxer's own read will meet (or not) the failure
  c.ahead.swap(c.fill);
  c.ahead_pos = at;
  c.ahead_off = 0;
  c.ahead_len = static_cast<std::size_t>(r);
}

void io_thread(std::shared_ptr<IoCore> c) {
  auto asked = [&] {
    return c->pending.load(std::memory_order_acquire) || c->quit.load() ||
           c->ahead_want.load() >= 0;
  };
  // After a read the demuxer's next request follows within microseconds;
  // after a read ahead it comes only once that is used up.
  bool soon = true;
  for (;;) {
    if (!soon || !spin_until(asked)) {
      std::unique_lock<std::mutex> l(c->m);
      c->cv.wait(l, asked);
    }
    if (c->quit.load()) break;
    if (!c->pending.load(std::memory_order_acquire)) {
      read_ahead(*c);
      soon = false;
      continue;
    }
    soon = true;
    long r = do_op(*c, c->op, c->pos, c->want);  // may block for ever
    {
      std::lock_guard<std::mutex> g(c->m);
      if (c->quit.load()) break;
      c->result = r;
      if (c->op == IoCore::Op::read && r > 0 && c->regular && c->ahead_ok && c->ahead_pos < 0)
        c->ahead_want.store(c->pos + r);
      c->pending.store(false, std::memory_order_release);
    }
    c->cv.notify_all();
  }
  if (c->fd >= 0) ::close(c->fd);
}

// One open file as the libraries see it.
struct AvFile {
  std::shared_ptr<IoCore> io = std::make_shared<IoCore>();
  std::shared_ptr<Guard> guard;
  int64_t pos = 0;
  int64_t last_end = -1;  // where the previous read ended
  int chunk = kMinRead;   // size of the next read
  int failed = 0;         // once given up, every call answers this

  // Runs one operation on the I/O thread and waits for it, giving up when
  // the guard stops or the operation stalls past the limit.
  long call(IoCore::Op op, int want = 0, uint8_t* out = nullptr, bool ahead_ok = false) {
    if (failed) return failed;
    if (guard->stopped()) return failed = AVERROR_EXIT;
    {
      std::lock_guard<std::mutex> g(io->m);
      if (op == IoCore::Op::read && io->ahead_pos == pos) {
        // Read ahead already: no need to wait for the thread. Once it is all
        // taken, the thread reads on ahead.
        const std::size_t n = std::min(io->ahead_len, static_cast<std::size_t>(want));
        std::memcpy(out, io->ahead.data() + io->ahead_off, n);
        io->ahead_off += n;
        io->ahead_len -= n;
        io->ahead_pos += static_cast<int64_t>(n);
        if (io->ahead_len == 0) {
          io->ahead_pos = -1;
          if (n > 0 && ahead_ok) io->ahead_want.store(pos + static_cast<int64_t>(n));
        }
        if (io->ahead_want.load() >= 0) io->cv.notify_all();
        return static_cast<long>(n);
      }
      io->op = op;
      io->pos = pos;
      io->want = want;
      io->ahead_ok = ahead_ok;
      io->pending.store(true, std::memory_order_release);
    }
    io->cv.notify_all();
    const auto start = std::chrono::steady_clock::now();
    auto done = [&] { return !io->pending.load(std::memory_order_acquire); };
    spin_until(done);
    std::unique_lock<std::mutex> l(io->m);
    while (!done()) {
      io->cv.wait_for(l, std::chrono::milliseconds(50));
      if (done()) break;
      int why = 0;
      if (guard->stopped()) why = AVERROR_EXIT;
      else if (std::chrono::steady_clock::now() - start > guard->limit) why = AVERROR(ETIMEDOUT);
      if (why) {
        // The thread stays in its call; it closes the file when (if) it returns.
        io->quit.store(true);
        io->cv.notify_all();
        return failed = why;
      }
    }
    long r = io->result;
    if (op == IoCore::Op::read && r > want) r = AVERROR(EIO);
    if (op == IoCore::Op::read && r > 0) std::memcpy(out, io->data.data(), static_cast<std::size_t>(r));
    return r;
  }

  ~AvFile() {
    {
      std::lock_guard<std::mutex> g(io->m);
      io->quit.store(true);
    }
    io->cv.notify_all();
  }
};

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<AvFile*>(opaque);
  f->chunk = f->pos == f->last_end ? std::min(2 * f->chunk, kBufferSize) : kMinRead;
  // Only a file read straight through in reads of the largest size is read
  // ahead: a demuxer that skips around would throw most of it away.
  long r = f->call(IoCore::Op::read, std::min(size, f->chunk), buf, f->chunk == kBufferSize);
  if (r < 0) return static_cast<int>(r);
  if (r == 0) return AVERROR_EOF;
  f->pos += r;
  f->last_end = f->pos;
  return static_cast<int>(r);
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<AvFile*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return f->call(IoCore::Op::size);
  int64_t target;
  if (whence == SEEK_SET) {
    target = offset;
  } else if (whence == SEEK_CUR) {
    target = f->pos + offset;
  } else if (whence == SEEK_END) {
    long size = f->call(IoCore::Op::size);
    if (size < 0) return size;
    target = size + offset;
  } else {
    return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  f->pos = target;
  return target;
}

// Opens `path` on a new I/O thread under `guard`; AVERROR code on failure.
int open_file(const std::string& path, std::shared_ptr<Guard> guard, std::unique_ptr<AvFile>& out) {
  auto f = std::make_unique<AvFile>();
  f->guard = std::move(guard);
  f->io->path = path;
  {
    std::lock_guard<std::mutex> g(g_seam_m);
    f->io->read_fn = g_read;
  }
  try {
    std::thread(io_thread, f->io).detach();
  } catch (const std::system_error&) {
    return AVERROR(EAGAIN);
  }
  long r = f->call(IoCore::Op::open);
  if (r < 0) return static_cast<int>(r);
  out = std::move(f);
  return 0;
}

AVIOContext* make_avio(std::unique_ptr<AvFile> f) {
  const bool seekable = f->io->regular;  // written by the open, read after it completed
  auto* buf = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buf) return nullptr;
  AVIOContext* pb = avio_alloc_context(buf, kBufferSize, 0, f.get(), read_packet, nullptr, seek);
  if (!pb) {
    av_free(buf);
    return nullptr;
  }
  pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
  f.release();
  return pb;
}

void free_avio(AVIOContext* pb) noexcept {
  if (!pb) return;
  delete static_cast<AvFile*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

// Files a demuxer opens on its own (a reference inside a container): local
// absolute paths only, read through the same layer and guard.
int io_open_nested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  if ((flags & AVIO_FLAG_WRITE) || !(flags & AVIO_FLAG_READ) || !url || !s->opaque) return AVERROR(EPERM);
  std::string path = url;
  if (path.rfind("file:", 0) == 0) path.erase(0, 5);
  if (path.empty() || path.front() != '/') return AVERROR(EPERM);
  std::unique_ptr<AvFile> f;
  int rc = open_file(path, static_cast<Guard*>(s->opaque)->shared_from_this(), f);
  if (rc < 0) return rc;
  *pb = make_avio(std::move(f));
  return *pb ? 0 : AVERROR(ENOMEM);
}

int io_close_nested(AVFormatContext*, AVIOContext* pb) {
  free_avio(pb);
  return 0;
}

}  // namespace

AvStopScope::AvStopScope(std::function<bool()> stop) : prev_(t_stop) {
  if (!stop) return;
  if (prev_) {
    auto outer = prev_;
    t_stop = [outer, stop = std::move(stop)] { return outer() || stop(); };
  } else {
    t_stop = std::move(stop);
  }
}

AvStopScope::~AvStopScope() { t_stop = std::move(prev_); }

std::function<bool()> AvStopScope::current() { return t_stop; }

AvStallScope::AvStallScope(double seconds) : prev_(t_stall) {
  t_stall = prev_ ? std::min(*prev_, seconds) : seconds;
}

AvStallScope::~AvStallScope() { t_stall = prev_; }

std::optional<AvInput> open_input_or_report(const std::string& path, const char* quien) {
  try {
    return open_input(core::abspath(path));
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: no se puede abrir: %s\n", quien, e.what());
    return std::nullopt;
  }
}

double av_stall_limit_s() {
  std::lock_guard<std::mutex> g(g_seam_m);
  return g_stall.value_or(PROBE_TIMEOUT_S);
}

namespace av_input_testing {
void set_read(ReadFn fn) {
  std::lock_guard<std::mutex> g(g_seam_m);
  g_read = std::move(fn);
}
void set_stall_limit(std::optional<double> seconds) {
  std::lock_guard<std::mutex> g(g_seam_m);
  g_stall = seconds;
}
}  // namespace av_input_testing

int first_audio_stream(const AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  return -1;
}

void AvInputCloser::operator()(AVFormatContext* c) const noexcept {
  if (!c) return;
  // Our own input layer: the libraries leave the main file to us.
  AVIOContext* pb = (c->flags & AVFMT_FLAG_CUSTOM_IO) ? c->pb : nullptr;
  avformat_close_input(&c);
  free_avio(pb);
}

namespace {
// The libraries report every recoverable hiccup at warning level; only real
// errors belong in the log (like "-v error" for the programs).
void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}
}  // namespace

AvInput open_input(const std::string& abs_path, const core::CancelToken* cancel) {
  if (abs_path.empty() || abs_path.front() != '/')
    throw std::invalid_argument("media path is not absolute: " + abs_path);
  quiet_library_log();

  auto guard = std::make_shared<Guard>();
  guard->cancel = cancel;
  guard->stop = AvStopScope::current();
  const double limit = av_stall_limit_s();
  guard->limit = std::chrono::duration<double>(t_stall ? std::min(*t_stall, limit) : limit);
  // A cancellation leaves as one (the caller's work is over, not the file
  // damaged); everything else is a failure of this file.
  auto fail = [&](int rc, bool vacio = false) {
    if (rc == AVERROR_EXIT && guard->stopped()) throw Cancelled();
    std::string why = rc == AVERROR(ETIMEDOUT) ? "el archivo no responde" : av_error_text(rc);
    return AvError(abs_path + ": " + why, rc,
                   core::motivo_de_archivo(abs_path, vacio ? core::MOTIVO_VACIO : motivo_av(rc)));
  };
  // An empty file reads as damaged; its size is asked only then (the file has
  // just answered, so the question does not wait on a hung file).
  auto vacio = [](int rc, AVIOContext* io) {
    return io && (rc == AVERROR_INVALIDDATA || rc == AVERROR_EOF) && avio_size(io) == 0;
  };

  std::unique_ptr<AvFile> file;
  int rc = open_file(abs_path, guard, file);
  if (rc < 0) throw fail(rc);
  AVIOContext* pb = make_avio(std::move(file));
  if (!pb) throw fail(AVERROR(ENOMEM));
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    free_avio(pb);
    throw fail(AVERROR(ENOMEM));
  }
  raw->pb = pb;
  raw->opaque = guard.get();  // the main file's guard, alive as long as pb
  raw->interrupt_callback.callback = interrupt_cb;
  raw->interrupt_callback.opaque = guard.get();
  raw->io_open = io_open_nested;
  raw->io_close2 = io_close_nested;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // On failure the libraries free the context but leave our file to us.
  rc = avformat_open_input(&raw, abs_path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    const bool v = vacio(rc, pb);
    free_avio(pb);
    throw fail(rc, v);
  }
  AvInput in(raw);
  rc = avformat_find_stream_info(in.get(), nullptr);
  if (rc < 0) throw fail(rc, vacio(rc, in->pb));
  return in;
}

void throw_unreadable(const std::string& path, const core::CancelToken* cancel) {
  const std::string abs = core::abspath(path);
  open_input(abs, cancel);
  throw AvError(abs + ": the probe could not read it", AVERROR_INVALIDDATA,
                core::motivo_de_archivo(abs, core::MOTIVO_DANADO));
}

std::string program_path_arg(const std::string& path) {
  return "file:" + core::abspath(path);
}

std::vector<std::string> program_input_options() {
  return {"-protocol_whitelist", "file"};
}

}  // namespace media
