/*
 * Checks a firmware package file before upload by walking its tar headers with positioned reads.
 * Each 512-byte header is checksum-verified, and its size field gives where the next header
 * starts. Data blocks are skipped, except GNU long-name and pax records, whose name replaces the
 * next header's own. A file that starts with a known compression signature is accepted without
 * reading entries. With an entry name given, the walk records whether a regular-file header at the
 * root has that name and any execute bit.
 */
#include "host/package.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fd.h"

namespace gate::host {
namespace {

// Tar headers and data are laid out in blocks of this size; an archive shorter than one block is
// rejected before any header is read.
constexpr std::size_t kBlock = 512;
// A GNU long name or a pax header larger than this is not one a package needs.
constexpr std::uint64_t kMaxMetaBytes = 64 * 1024;

// An octal field of a tar header, or nothing.
std::optional<std::uint64_t> octal(std::string_view field) {
  // Leading NULs and spaces are skipped, and the first NUL or space after a digit ends the number,
  // so "0000644\0" gives 420. A non-octal character or a field of padding only yields nothing.
  std::uint64_t value = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    // Checked before multiplying: above UINT64_MAX / 8, shifting in one more octal digit would
    // wrap.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// Cuts a fixed-width header field at its first NUL; a field filled to its full width has no NUL
// and is kept whole.
std::string_view field(const std::array<char, kBlock>& h, std::size_t at, std::size_t size) {
  std::string_view f(h.data() + at, size);
  return f.substr(0, f.find('\0'));
}

// Whether the header's checksum (unsigned or signed bytes) matches.
bool checksum_ok(const std::array<char, kBlock>& h) {
  const std::optional<std::uint64_t> want = octal(std::string_view(h.data() + 148, 8));
  if (!want) return false;
  std::uint64_t sum_unsigned = 0;
  std::int64_t sum_signed = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The eight checksum bytes at offset 148 count as spaces in the sum. Both an unsigned and a
    // signed byte sum are accepted, since they differ for bytes above 0x7F.
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    sum_unsigned += static_cast<unsigned char>(c);
    sum_signed += static_cast<signed char>(c);
  }
  return *want == sum_unsigned || static_cast<std::int64_t>(*want) == sum_signed;
}

// "./a" and "a" are the same root entry.
std::string_view root_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

}  // namespace

Outcome<void> check_package(const std::string& path, const std::optional<std::string>& entry) {
  auto failed = [&](std::string what) {
    return std::unexpected(Fault{.status = Status::Failed, .message = std::move(what)});
  };
  // fstat on the opened descriptor checks the same file that is then read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return failed(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return failed(fmt::format("{} is not a file", path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string not_tar = fmt::format("{} is not a tar archive", path);

  std::array<char, kBlock> h{};
  // Reads exactly n bytes at offset at, retrying on EINTR and after short reads; end of file or
  // any other error returns false.
  auto read_at = [&](std::uint64_t at, char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd.get(), into + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  if (size < kBlock || !read_at(0, h.data(), 2)) return failed(not_tar);
  // gzip, bzip2, xz, zstd: the gate's tar unpacks them; their entries are not read here.
  static constexpr std::string_view kCompressed[] = {"\x1f\x8b", "BZh",
                                                     "\xfd"
                                                     "7zXZ",
                                                     "\x28\xb5\x2f\xfd"};
  std::array<char, 6> magic{};
  if (!read_at(0, magic.data(), magic.size())) return failed(not_tar);
  // A compressed archive passes as it is, even when an entry name is given, since its headers
  // cannot be walked here.
  for (std::string_view m : kCompressed) {
    if (std::string_view(magic.data(), magic.size()).starts_with(m)) return {};
  }

  std::uint64_t at = 0;
  std::string long_name;  // from a GNU 'L' entry or a pax "path" record
  bool found = false;
  bool executable = false;
  bool any_header = false;
  // The walk stops at the first all-zero block (the end marker) or when less than a full block
  // remains.
  while (at + kBlock <= size) {
    if (!read_at(at, h.data(), kBlock)) return failed(not_tar);
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;
    if (!checksum_ok(h)) return failed(not_tar);
    any_header = true;
    const std::optional<std::uint64_t> length = octal(std::string_view(h.data() + 124, 12));
    if (!length) return failed(not_tar);
    const char type = h[156];
    const std::uint64_t data_at = at + kBlock;
    // Data is padded to whole blocks. A 700-byte entry at 0 has data at 512 and the next header at
    // 512 + 1024 = 1536; a zero length puts the next header right after this one.
    const std::uint64_t next = data_at + (*length + kBlock - 1) / kBlock * kBlock;
    if (type == 'L' || type == 'x') {
      // Only metadata records are read into memory, so their size is capped and they must lie
      // within the file.
      if (*length > kMaxMetaBytes || data_at + *length > size) return failed(not_tar);
      std::string meta(static_cast<std::size_t>(*length), '\0');
      if (!read_at(data_at, meta.data(), meta.size())) return failed(not_tar);
      if (type == 'L') {
        long_name = meta.substr(0, meta.find('\0'));
      } else if (const std::size_t p = meta.find(" path="); p != std::string::npos) {
        const std::size_t end = meta.find('\n', p);
        long_name = meta.substr(p + 6, end == std::string::npos ? end : end - p - 6);
      }
      at = next;
      continue;
    }
    // A pending long name applies to this one header only and is cleared so that it cannot carry
    // over to the next.
    std::string name = long_name;
    long_name.clear();
    if (name.empty()) {
      const std::string_view prefix = field(h, 345, 155);
      name = std::string(field(h, 0, 100));
      // Only a ustar header has the 155-byte prefix field, which is joined to the name with a
      // slash.
      if (std::string_view(h.data() + 257, 5) == "ustar" && !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
    }
    // Only regular-file types (0, NUL and 7) count; a directory or link with the entry's name does
    // not. A later match overwrites an earlier one's executable bit.
    if (entry && root_name(name) == *entry && (type == '0' || type == '\0' || type == '7')) {
      found = true;
      const std::optional<std::uint64_t> mode = octal(std::string_view(h.data() + 100, 8));
      // Any of the owner, group or other execute bits (0111) makes the entry executable; a mode
      // that cannot be read counts as not executable.
      executable = mode && (*mode & 0111) != 0;
    }
    at = next;
  }
  // A file whose first block is all zeros holds no header. It fails as empty only when an entry is
  // wanted; without one it passes.
  if (!any_header && entry) {
    return failed(fmt::format("{} has no entry executable '{}' at its root (the archive is empty)",
                              path, *entry));
  }
  if (!entry) return {};
  if (!found)
    return failed(fmt::format("{} has no entry executable '{}' at its root", path, *entry));
  if (!executable) {
    return failed(
        fmt::format("{} holds '{}' at its root, but not as an executable (mode without "
                    "x)",
                    path, *entry));
  }
  return {};
}

}  // namespace gate::host
