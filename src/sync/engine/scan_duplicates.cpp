// Byte-identical copies among a job's files. Only files whose exact size
// another file shares are read, and from those at most the first and the last
// MiB: enough to tell camera files apart, cheap on hours of footage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "core/hex.h"
#include "sync/engine/syncjob.h"

namespace engine {

namespace {

constexpr long long kMiB = 1048576;

void read_into(int fd, long long count, EVP_MD_CTX* ctx, const std::string& path) {
  std::vector<unsigned char> buf(65536);
  while (count > 0) {
    ssize_t want = static_cast<ssize_t>(std::min<long long>(count, static_cast<long long>(buf.size())));
    ssize_t got = ::read(fd, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(got));
    count -= got;
  }
}

}  // namespace

std::pair<long long, std::string> _huella_archivo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  long long size = static_cast<long long>(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 no disponible");
  read_into(fd, kMiB, ctx.get(), path);
  if (size > 2 * kMiB) {
    if (::lseek(fd, static_cast<off_t>(size - kMiB), SEEK_SET) < 0)
      throw std::system_error(errno, std::generic_category(), path);
    read_into(fd, kMiB, ctx.get(), path);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {size, core::hex_lower(md, len)};
}

std::vector<std::pair<std::string, std::string>> _duplicados(const std::vector<ClipRecord>& clips) {
  std::vector<long long> order;  // sizes in order of first occurrence
  std::map<long long, std::vector<const ClipRecord*>> by_size;
  for (const auto& c : clips) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0) continue;
    long long s = static_cast<long long>(st.st_size);
    auto& v = by_size[s];
    if (v.empty()) order.push_back(s);
    v.push_back(&c);
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::pair<long long, std::string>, const ClipRecord*> first;
  for (long long s : order) {
    const auto& group = by_size[s];
    if (group.size() < 2) continue;
    for (const ClipRecord* c : group) {
      std::pair<long long, std::string> h;
      try {
        h = _huella_archivo(c->path);
      } catch (const std::system_error&) {
        continue;
      }
      auto it = first.find(h);
      if (it != first.end())
        out.emplace_back(it->second->name, c->name);
      else
        first.emplace(h, c);
    }
  }
  return out;
}

}  // namespace engine
