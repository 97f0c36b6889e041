// The digest's own functions, as the gate hashes packages: the 1.1.1
// interface, which 3.x still provides.
#define OPENSSL_API_COMPAT 10101

#include "host/checksum.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace gate::host {
namespace {

// Large enough that the reads cost little beside the hashing, small enough
// that a 64 MiB package is never held whole.
constexpr std::size_t kChunk = 1024 * 1024;

ClientError unreadable(const std::string& path, int err) {
  return ClientError{Failure::Local, fmt::format("cannot read {}: {}", path, std::strerror(err))};
}

}  // namespace

ClientResult<std::string> file_sha256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(unreadable(path, errno));
  // The package is read once, front to back.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The digest's calls fail only for a null context, which this one is not.
  SHA256_CTX ctx;
  (void)SHA256_Init(&ctx);
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unreadable(path, errno));
    if (n == 0) break;
    (void)SHA256_Update(&ctx, chunk.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  (void)SHA256_Final(digest.data(), &ctx);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace gate::host
