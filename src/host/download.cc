#include "host/download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/escape.h"

namespace gate::host {
namespace {

constexpr std::string_view kPrefix = "core_dump_";
constexpr std::string_view kLitePrefix = "lite-";
constexpr std::string_view kSuffix = ".tar.gz";
// "_YYYYMMDD_hhmmss"
constexpr std::size_t kStampSize = 16;
constexpr int kTempAttempts = 16;

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string random_hex() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // O_EXCL keeps a guessable name safe; the name only has to be new.
    const auto pid = static_cast<unsigned>(::getpid());
    std::memcpy(bytes, &pid, sizeof pid);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

ClientError local(const std::string& what, int err) {
  return ClientError{Failure::Local, what + ": " + std::strerror(err)};
}

}  // namespace

bool is_bundle_name(std::string_view name) {
  if (name.size() > kMaxFileName) return false;
  // Session names are UTF-8 text: printable characters of any script are
  // fine in a file name; controls, broken sequences and "/" are not.
  if (needs_escape(name) || name.find('/') != std::string_view::npos) return false;
  if (name.starts_with(kLitePrefix)) name.remove_prefix(kLitePrefix.size());
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  if (name.size() < kStampSize) return false;
  const std::string_view stamp = name.substr(name.size() - kStampSize);
  return stamp[0] == '_' && digits(stamp.substr(1, 8)) && stamp[9] == '_' &&
         digits(stamp.substr(10, 6));
}

ClientResult<Download> Download::start(std::string target) {
  const std::string dir = dir_of(target);
  for (int attempt = 0;; ++attempt) {
    std::string temp = (dir == "/" ? "" : dir) + "/.vantic-gate-download-" + random_hex();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return Download(std::move(target), std::move(temp), std::move(fd));
    if (errno != EEXIST || attempt + 1 == kTempAttempts) {
      return std::unexpected(local("cannot write in " + dir, errno));
    }
  }
}

Download::Download(Download&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)),
      written_(other.written_),
      error_(other.error_) {}

Download::~Download() {
  fd_.reset();
  // Nothing else can be done about a temporary file that cannot be removed.
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

bool Download::write(std::string_view bytes) {
  while (!bytes.empty() && error_ == 0) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return error_ == 0;
}

ClientResult<void> Download::commit() {
  if (error_ != 0) return std::unexpected(local("cannot write " + target_, error_));
  // Synced first, so that a crash after the rename cannot leave an empty file
  // under the name in place of the old one.
  if (::fsync(fd_.get()) != 0) return std::unexpected(local("cannot write " + target_, errno));
  if (::close(fd_.release()) != 0) return std::unexpected(local("cannot write " + target_, errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(local("cannot write " + target_, errno));
  }
  temp_.clear();
  return {};
}

}  // namespace gate::host
