// The archive writer of the crash bundle builder: libarchive lays out the GNU
// tar stream, and its client callback compresses it with igzip on every core
// and writes the compressed bytes to disk, growing the data budget
// reservation first.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/fs.h"
#include "base/overloaded.h"
#include "bundle.h"
#include "gzip_blocks.h"
#include "log.h"

namespace gate::bundle {
namespace {

constexpr std::string_view kLog = "vantic_gate::bundle";

// Read size of file sources.
constexpr std::size_t kReadChunk = 1 << 20;
// libarchive hands the sink whole blocks; large blocks keep the per-call cost
// of the compressor low. The last block is padded as `tar` pads it.
constexpr int kBlockBytes = 64 << 10;
constexpr int kLastBlockBytes = 10240;

constexpr std::array<std::uint8_t, 256> kDigits = [] {
  std::array<std::uint8_t, 256> d{};
  for (std::size_t b = 0; b < d.size(); ++b) d[b] = b < 10 ? 1 : (b < 100 ? 2 : 3);
  return d;
}();

bool cancelled(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

Error cancel_error() { return make_error(ErrorCode::Cancelled, std::string(kCancelled)); }

struct ArchiveFree {
  void operator()(archive* a) const { (void)archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The compressing, budget-accounting end of the archive. Owned by the writer
// for one attempt; libarchive calls `consume` with the tar stream, which is
// compressed on every core into one gzip member and written in order.
class GzipSink {
 public:
  GzipSink(std::string path, UniqueFd fd, budget::Reservation& room, const ArchiveOptions& options)
      : path_(std::move(path)),
        fd_(std::move(fd)),
        room_(room),
        options_(options),
        gzip_(
            options.level, options.threads,
            [this](std::span<const std::uint8_t> bytes) { return put(bytes); }, gzip::kBlockBytes,
            options.start_thread) {}

  // Compresses `len` bytes of the tar stream; false with error() set on failure.
  bool consume(const void* data, std::size_t len) {
    Status s = gzip_.write(std::span(static_cast<const std::uint8_t*>(data), len));
    return s ? true : fail(std::move(s.error()));
  }

  // Ends the gzip stream, writes what is left and syncs the file.
  bool finish() {
    if (Status s = gzip_.finish(); !s) return fail(std::move(s.error()));
    if (::fsync(fd_.get()) != 0) return fail(os_error_reason(errno));
    if (::close(fd_.release()) != 0) return fail(os_error_reason(errno));
    return true;
  }

  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  [[nodiscard]] WrittenArchive written() const { return {written_, digit_sum_}; }

 private:
  // Writes compressed bytes, reserving them first. A cancelled build stops
  // here too, between blocks, even inside one large entry.
  Status put(std::span<const std::uint8_t> bytes) {
    if (cancelled(options_.cancel)) return std::unexpected(cancel_error());
    const std::uint64_t target = written_ + bytes.size();
    if (target > room_.bytes()) {
      auto grown = room_.grow(target, options_.evict);
      if (!grown) {
        return std::unexpected(make_error(
            ErrorCode::NoRoom, fmt::format("the data budget has no room for {} more bytes "
                                           "({} available)",
                                           grown.error().requested, grown.error().available)));
      }
    }
    if (Status w = write_all(fd_.get(), bytes); !w) return w;
    for (const std::uint8_t b : bytes) digit_sum_ += kDigits[b];
    written_ = target;
    return {};
  }

  const std::string path_;
  UniqueFd fd_;
  budget::Reservation& room_;
  const ArchiveOptions& options_;
  std::uint64_t written_ = 0;
  std::uint64_t digit_sum_ = 0;
  std::optional<Error> error_;
  // Last: its workers stop before the members its sink uses go away.
  gzip::BlockWriter gzip_;
};

la_ssize_t sink_write(archive* /*a*/, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<GzipSink*>(client);
  if (!sink->consume(buffer, length)) return -1;
  return static_cast<la_ssize_t>(length);
}

class TarWriter {
 public:
  TarWriter(GzipSink& sink, const ArchiveOptions& options, const std::string& path)
      : sink_(sink), options_(options), path_(path) {}

  Status open() {
    a_.reset(archive_write_new());
    if (!a_) return std::unexpected(make_error(ErrorCode::Io, "archive " + path_ + ": no memory"));
    if (archive_write_set_format_gnutar(a_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(a_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_.get(), kBlockBytes) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), kLastBlockBytes) != ARCHIVE_OK ||
        archive_write_open(a_.get(), &sink_, nullptr, sink_write, nullptr) != ARCHIVE_OK) {
      return std::unexpected(failure("open"));
    }
    return {};
  }

  Status add(const BundleEntry& entry) {
    return std::visit(Overloaded{
                          [&](const std::string& bytes) { return add_bytes(entry.name, bytes); },
                          [&](const OpenSource& file) {
                            GATE_CHECK(file.fd != nullptr && file.fd->valid(),
                                       "an open bundle source without a descriptor");
                            return add_file(entry.name, *file.fd, file.bytes);
                          },
                          [&](const PathSource& file) { return add_path(entry.name, file.path); },
                      },
                      entry.source);
  }

  Status close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return std::unexpected(failure("close"));
    return {};
  }

 private:
  Status header(const std::string& name, std::uint64_t size) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    if (!e) return std::unexpected(make_error(ErrorCode::Io, "archive " + path_ + ": no memory"));
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_mtime(e.get(), options_.mtime, 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) {
      return std::unexpected(failure("add " + name + " to"));
    }
    return {};
  }

  Status data(const std::string& name, const void* p, std::size_t n) {
    const la_ssize_t w = archive_write_data(a_.get(), p, n);
    if (w < 0 || static_cast<std::size_t>(w) != n) {
      return std::unexpected(failure("add " + name + " to"));
    }
    return {};
  }

  Status add_bytes(const std::string& name, const std::string& bytes) {
    if (Status s = header(name, bytes.size()); !s) return s;
    if (bytes.empty()) return {};
    return data(name, bytes.data(), bytes.size());
  }

  // Streams exactly `size` bytes: a file that shrank is padded with zeros and
  // one that grew is cut, because the header already announced the size.
  Status add_file(const std::string& name, const UniqueFd& fd, std::uint64_t size) {
    if (Status s = header(name, size); !s) return s;
    if (buf_.empty()) buf_.resize(kReadChunk);
    std::uint64_t offset = 0;
    bool at_end = false;
    while (offset < size) {
      if (cancelled(options_.cancel)) return std::unexpected(cancel_error());
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, buf_.size()));
      std::size_t got = 0;
      while (!at_end && got < want) {
        const ssize_t r =
            ::pread(fd.get(), buf_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(os_error_reason(errno));
        }
        if (r == 0) at_end = true;
        got += static_cast<std::size_t>(r);
      }
      if (got < want) std::memset(buf_.data() + got, 0, want - got);
      if (Status s = data(name, buf_.data(), want); !s) return s;
      offset += want;
    }
    return {};
  }

  Status add_path(const std::string& name, const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      GATE_LOG(Debug, kLog, "bundle: {} is left out: {}", path, os_error_text(errno));
      return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      GATE_LOG(Debug, kLog, "bundle: {} is left out: {}", path, os_error_text(errno));
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      GATE_LOG(Debug, kLog, "bundle: {} is left out: not a regular file", path);
      return {};
    }
    return add_file(name, fd, static_cast<std::uint64_t>(st.st_size));
  }

  // The sink's own error when it caused the failure (budget, disk), else
  // libarchive's description.
  Error failure(const std::string& what) {
    if (sink_.error()) return *sink_.error();
    const char* text = a_ ? archive_error_string(a_.get()) : nullptr;
    return make_error(ErrorCode::Io,
                      what + " archive " + path_ + ": " + (text != nullptr ? text : "failed"));
  }

  GzipSink& sink_;
  const ArchiveOptions& options_;
  const std::string& path_;
  std::unique_ptr<archive, ArchiveFree> a_;
  std::vector<char> buf_;
};

}  // namespace

Result<WrittenArchive> write_archive(const std::string& path,
                                     const std::vector<BundleEntry>& entries,
                                     budget::Reservation& room, const ArchiveOptions& options) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(os_error_reason(errno));
  GzipSink sink(path, std::move(fd), room, options);
  TarWriter tar(sink, options, path);
  if (Status s = tar.open(); !s) return std::unexpected(std::move(s.error()));
  for (const BundleEntry& entry : entries) {
    if (cancelled(options.cancel)) return std::unexpected(cancel_error());
    if (Status s = tar.add(entry); !s) return std::unexpected(std::move(s.error()));
  }
  if (Status s = tar.close(); !s) return std::unexpected(std::move(s.error()));
  if (!sink.finish()) return std::unexpected(*sink.error());
  return sink.written();
}

}  // namespace gate::bundle
