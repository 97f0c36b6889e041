/*
 * write_all sends a whole buffer through repeated write(2) calls. It resumes after short writes,
 * retries EINTR, and returns other errors with the description alone.
 */
#include "base/fs.h"

#include <errno.h>
#include <unistd.h>

namespace gate {
namespace {

Status write_bytes(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_reason(errno));
    }
    // A write that reports zero bytes with data still left is treated as EIO, so the loop cannot
    // spin forever.
    if (n == 0) return std::unexpected(os_error_reason(EIO));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

}  // namespace gate
