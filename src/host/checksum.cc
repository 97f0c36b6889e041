// The digest's own functions, as the gate hashes packages: the 1.1.1
// interface, which 3.x still provides.
#define OPENSSL_API_COMPAT 10101

#include "host/checksum.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace gate::host {
namespace {

// Large enough that the reads cost little beside the hashing, small enough
// that a 64 MiB package is never held whole.
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::string_view kMemoName = "checksums";
// A memo larger than its entries can be is not the tool's.
constexpr std::size_t kMaxMemoBytes = 64 * 1024;

ClientError unreadable(const std::string& path, int err) {
  return ClientError{Failure::Local, fmt::format("cannot read {}: {}", path, std::strerror(err))};
}

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What the memo knows a package file by.
struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) {
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

// One memo line: "{hex} {dev} {ino} {size} {mtime_ns} {ctime_ns}", with
// " unsettled" after it for a file hashed before it had settled.
constexpr std::string_view kUnsettled = " unsettled";

struct MemoEntry {
  std::string hex;
  FileKey key;
  bool settled = true;
};

std::string line_of(const MemoEntry& e) {
  return fmt::format("{} {} {} {} {} {}{}\n", e.hex, e.key.dev, e.key.ino, e.key.size,
                     e.key.mtime_ns, e.key.ctime_ns, e.settled ? "" : kUnsettled);
}

bool is_hex_checksum(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class T>
bool field(std::string_view& line, T& value) {
  const std::size_t space = line.find(' ');
  const std::string_view text = line.substr(0, space);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return true;
}

std::optional<MemoEntry> parse_line(std::string_view line) {
  MemoEntry e;
  e.hex = std::string(line.substr(0, 64));
  if (!is_hex_checksum(e.hex) || line.size() < 66 || line[64] != ' ') return std::nullopt;
  line.remove_prefix(65);
  if (line.ends_with(kUnsettled)) {
    e.settled = false;
    line.remove_suffix(kUnsettled.size());
  }
  if (!field(line, e.key.dev) || !field(line, e.key.ino) || !field(line, e.key.size) ||
      !field(line, e.key.mtime_ns) || !field(line, e.key.ctime_ns) || !line.empty()) {
    return std::nullopt;
  }
  return e;
}

// The memo's entries, latest first; none when it is missing or unreadable.
// Lines that do not parse are dropped.
std::vector<MemoEntry> read_memo(const std::string& path) {
  std::vector<MemoEntry> entries;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return entries;
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxMemoBytes) return {};
  }
  std::string_view rest = text;
  while (!rest.empty() && entries.size() < kMemoEntries) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short
    if (std::optional<MemoEntry> e = parse_line(rest.substr(0, end))) entries.push_back(*e);
    rest.remove_prefix(end + 1);
  }
  return entries;
}

// Writes the memo whole under a temporary name and renames it into place, so
// that a reader never sees half of it. Best effort.
void write_memo(const std::string& dir, const std::vector<MemoEntry>& entries) {
  // The directory may be missing, and so may ~/.cache.
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)::mkdir(dir.substr(0, slash).c_str(), 0700);
  (void)::mkdir(dir.c_str(), 0700);
  std::string text;
  for (const MemoEntry& e : entries) text += line_of(e);
  const std::string path = fmt::format("{}/{}", dir, kMemoName);
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (!left.empty() || ::rename(tmp.c_str(), path.c_str()) != 0) (void)::unlink(tmp.c_str());
}

std::int64_t now_ns() {
  struct timespec now {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

// Puts the checksum of the file known by `key` first in the memo, in place
// of anything it held for the same file. Trusted when the file's last change
// lay kSettled before `began_ns`, when the hashing began.
void memoise(const std::string& memo_dir, std::vector<MemoEntry> entries, const FileKey& key,
             const std::string& hex, std::int64_t began_ns) {
  const std::int64_t settled = began_ns - std::chrono::nanoseconds(kSettled).count();
  std::erase_if(entries,
                [&](const MemoEntry& e) { return e.key.dev == key.dev && e.key.ino == key.ino; });
  entries.insert(entries.begin(),
                 MemoEntry{hex, key, key.ctime_ns <= settled && key.mtime_ns <= settled});
  if (entries.size() > kMemoEntries) entries.resize(kMemoEntries);
  write_memo(memo_dir, entries);
}

std::string hex_of(SHA256_CTX& ctx) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  (void)SHA256_Final(digest.data(), &ctx);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string memo_path_of(const std::string& memo_dir) {
  return fmt::format("{}/{}", memo_dir, kMemoName);
}

ClientResult<std::string> hash_open_file(int fd, const std::string& path) {
  // The package is read once, front to back.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The digest's calls fail only for a null context, which this one is not.
  SHA256_CTX ctx;
  (void)SHA256_Init(&ctx);
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unreadable(path, errno));
    if (n == 0) break;
    (void)SHA256_Update(&ctx, chunk.data(), static_cast<std::size_t>(n));
  }
  return hex_of(ctx);
}

}  // namespace

ClientResult<std::string> package_checksum(const std::string& path, const std::string& memo_dir) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(unreadable(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable(path, errno));
  if (memo_dir.empty() || !S_ISREG(st.st_mode)) return hash_open_file(fd.get(), path);

  const FileKey key = key_of(st);
  std::vector<MemoEntry> entries = read_memo(memo_path_of(memo_dir));
  for (const MemoEntry& e : entries) {
    if (e.key == key && e.settled) return e.hex;
  }
  const std::int64_t began = now_ns();
  ClientResult<std::string> hex = hash_open_file(fd.get(), path);
  if (!hex) return hex;
  memoise(memo_dir, std::move(entries), key, *hex, began);
  return hex;
}

MemoLookup look_up_checksum(const std::string& path, const std::string& memo_dir) {
  struct stat st {};
  if (memo_dir.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const FileKey key = key_of(st);
  for (const MemoEntry& e : read_memo(memo_path_of(memo_dir))) {
    if (e.key != key) continue;
    if (e.settled) return MemoLookup{.checksum = e.hex};
    return MemoLookup{.sent_unsettled = true};
  }
  return {};
}

struct SentChecksum::State {
  std::string path;
  std::string memo_dir;
  SHA256_CTX ctx{};
  std::uint64_t added = 0;
  std::optional<FileKey> before{};
  std::int64_t began_ns = 0;
};

SentChecksum::SentChecksum(std::string path, std::string memo_dir)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->memo_dir = std::move(memo_dir);
  (void)SHA256_Init(&state_->ctx);
  // Stamped before the upload opens the file: a change after this moment
  // leaves the file with another key than the one memoised.
  state_->began_ns = now_ns();
  struct stat st {};
  if (::stat(state_->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) state_->before = key_of(st);
}

SentChecksum::~SentChecksum() = default;

void SentChecksum::add(std::span<const std::uint8_t> bytes) {
  (void)SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
  state_->added += bytes.size();
}

std::string SentChecksum::finish() {
  std::string hex = hex_of(state_->ctx);
  struct stat st {};
  const State& s = *state_;
  if (!s.memo_dir.empty() && s.before && ::stat(s.path.c_str(), &st) == 0 &&
      key_of(st) == *s.before && s.added == static_cast<std::uint64_t>(s.before->size)) {
    memoise(s.memo_dir, read_memo(memo_path_of(s.memo_dir)), *s.before, hex, s.began_ns);
  }
  return hex;
}

std::string default_memo_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fmt::format("{}/vantic_gate_host", xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fmt::format("{}/.cache/vantic_gate_host", home);
  }
  return {};
}

}  // namespace gate::host
