/*
 * Gives an FFmpeg muxer its output through a descriptor supplied by the caller. The constructor
 * allocates the format context, calls `open_fd`, wraps the result in an AVIOContext and installs
 * its own open and close hooks. Muxed bytes then pass through the write and seek callbacks to the
 * descriptor, whose ownership travels with the AVIOContext until `free_avio`. The hooks let a
 * muxer reopen this same path for reading and refuse everything else.
 */
#include "media/av_output.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "media/av_input.h"

namespace media {
namespace {

constexpr int kAvioBuffer = 1 << 16;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A short write is continued, since the library expects the whole block or an error: if 40000 of
// 65536 bytes are taken, the next pass offers the remaining 25536.
int write_fd(void* op, uint8_t* buf, int n) {
  const int fd = static_cast<Fd*>(op)->fd;
  int done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(w);
  }
  return n;
}

int read_fd(void* op, uint8_t* buf, int n) {
  const int fd = static_cast<Fd*>(op)->fd;
  for (;;) {
    const ssize_t r = ::read(fd, buf, static_cast<std::size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return AVERROR(errno);
    return r == 0 ? AVERROR_EOF : static_cast<int>(r);
  }
}

int64_t seek_fd(void* op, int64_t offset, int whence) {
  const int fd = static_cast<Fd*>(op)->fd;
  whence &= ~AVSEEK_FORCE;
  // A size query must leave the file position alone, so it asks fstat rather than seeking to the
  // end.
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// An AVIOContext over a descriptor that it owns (opaque holds the Fd).
AVIOContext* avio_over(std::unique_ptr<Fd> f, bool writing) {
  auto* buf = static_cast<unsigned char*>(av_malloc(kAvioBuffer));
  if (!buf) return nullptr;
  AVIOContext* pb = avio_alloc_context(buf, kAvioBuffer, writing ? 1 : 0, f.get(), writing ? nullptr : read_fd,
                                       writing ? write_fd : nullptr, seek_fd);
  if (!pb) {
    av_free(buf);
    return nullptr;
  }
  // Only now does the context own the Fd; on the earlier returns the unique_ptr still closes it.
  f.release();
  return pb;
}

// Flushes nothing: bytes still buffered are dropped, so they must be flushed beforehand.
void free_avio(AVIOContext* pb) noexcept {
  if (!pb) return;
  delete static_cast<Fd*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

void check(int rc, const std::string& what) {
  if (rc < 0) throw AvError(what + ": " + av_error_text(rc), rc);
}

}  // namespace

AvOutput::AvOutput(const std::string& path, const char* format, const std::string& what,
                   const std::function<int()>& open_fd)
    : path_(path) {
  AVFormatContext* c = nullptr;
  check(avformat_alloc_output_context2(&c, nullptr, format, path_.c_str()), what);
  oc_ = c;
  try {
    auto f = std::make_unique<Fd>();
    f->fd = open_fd();
    c->pb = avio_over(std::move(f), true);
    if (!c->pb) check(AVERROR(ENOMEM), what);
    c->flags |= AVFMT_FLAG_CUSTOM_IO;
    // `reopen` finds `path_` through this pointer, so the object must keep its address while the
    // context lives.
    c->opaque = this;
    c->io_open = reopen;
    c->io_close2 = close_io;
  } catch (...) {
    // The destructor does not run when a constructor throws, so the context is released here.
    close();
    throw;
  }
}

void AvOutput::close() noexcept {
  if (!oc_) return;
  AVIOContext* pb = oc_->pb;
  oc_->pb = nullptr;
  free_avio(pb);
  avformat_free_context(oc_);
  oc_ = nullptr;
}

int AvOutput::reopen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  const auto* self = static_cast<const AvOutput*>(s->opaque);
  if (!self || !url || self->path_ != url || (flags & AVIO_FLAG_WRITE) || !(flags & AVIO_FLAG_READ))
    return AVERROR(EPERM);
  auto f = std::make_unique<Fd>();
  // A fresh open has its own file offset, so reading back does not move the writer's position.
  f->fd = ::open(self->path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f->fd < 0) return AVERROR(errno);
  *pb = avio_over(std::move(f), false);
  return *pb ? 0 : AVERROR(ENOMEM);
}

int AvOutput::close_io(AVFormatContext*, AVIOContext* pb) {
  free_avio(pb);
  return 0;
}

}  // namespace media
