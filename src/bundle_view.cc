// The USB views of a crash bundle: choosing what a JSON download sends,
// writing the reduced "lite-" archive, and streaming a file's JSON view.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "bundle.h"
#include "log.h"
#include "store.h"
#include "wire.h"

namespace gate::bundle {
namespace {

constexpr std::string_view kLog = "vantic_gate::bundle";
constexpr std::string_view kNoteFile = "NOTE.txt";
constexpr std::string_view kFirmwareLog = "vantic-gate-stdout.log";
// The view of a file is read in chunks of this size.
constexpr std::size_t kViewChunk = 65536;

bool on_disk(const BundleEntry& entry) {
  return !std::holds_alternative<std::string>(entry.source);
}

// One attempt at a view: the file when its view fits, else whether it was too
// long (and deleted) or the data budget ran out.
struct Attempt {
  std::optional<crashes::BundleFile> file;
  bool no_room = false;
};

// Writes `entries` as the view file and keeps it when its JSON view fits the
// budget; fails on any write failure but a full data budget.
Result<Attempt> write_view(const UsbViewRequest& r, const std::string& name,
                           const std::vector<BundleEntry>& entries, budget::Reservation& room,
                           const ArchiveOptions& options) {
  const std::string path = store::join_path(r.dir, name);
  auto written = write_archive(path, entries, room, options);
  if (!written) {
    store::remove_quietly(path);
    if (written.error().code == ErrorCode::NoRoom) {
      GATE_LOG(Warn, kLog, "bundle: no USB view: {}", written.error().message);
      return Attempt{.file = std::nullopt, .no_room = true};
    }
    return std::unexpected(std::move(written.error()));
  }
  crashes::BundleFile file{path, name, written->bytes, written->digit_sum};
  if (view_length(file) <= r.budget) {
    room.shrink(written->bytes);
    return Attempt{.file = std::move(file), .no_room = false};
  }
  store::remove_quietly(path);
  return Attempt{};
}

}  // namespace

std::uint64_t view_length(const crashes::BundleFile& file) { return wire::file_view_length(file); }

std::optional<crashes::BundleFile> choose_view(const crashes::BundleSet& set,
                                               std::uint64_t budget) {
  if (view_length(set.full) <= budget) return set.full;
  if (set.lite && view_length(*set.lite) <= budget) return set.lite;
  return std::nullopt;
}

Result<std::optional<crashes::BundleFile>> build_usb_view(const UsbViewRequest& r,
                                                          budget::Reservation& room,
                                                          const ArchiveOptions& options) {
  const std::string name = std::string(kUsbViewPrefix) + r.full_name;

  // First the archive as it is, without the files on disk: what stays is
  // small, and the core is the part a host can still fetch over HTTP.
  std::vector<BundleEntry> entries;
  std::string notes;
  for (const BundleEntry& entry : r.entries) {
    if (entry.name == kNoteFile) {
      notes += std::get<std::string>(entry.source);
    } else if (!on_disk(entry)) {
      entries.push_back(entry);
    } else if (const auto* core = std::get_if<OpenSource>(&entry.source)) {
      notes +=
          fmt::format("core omitted for USB transfer, {} bytes, fetch over HTTP\n", core->bytes);
    }
  }
  if (!notes.empty()) entries.push_back({std::string(kNoteFile), notes});
  auto attempt = write_view(r, name, entries, room, options);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (attempt->file) return std::move(attempt->file);
  if (attempt->no_room) {
    room.reset();
    return std::nullopt;
  }

  // Then only a note and the end of the firmware log, halved until it fits.
  const std::string_view log = r.firmware_log ? std::string_view(*r.firmware_log) : "";
  const std::int64_t prefix = static_cast<std::int64_t>(wire::file_view_prefix(name).size());
  const std::int64_t budget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(r.budget, static_cast<std::uint64_t>(INT64_MAX / 2)));
  const std::int64_t fit = std::max<std::int64_t>(0, (budget - prefix - 2) / 5 - 4096);
  std::uint64_t tail = std::min<std::uint64_t>(log.size(), static_cast<std::uint64_t>(fit));
  for (;;) {
    std::vector<BundleEntry> minimal;
    if (r.firmware_log) {
      minimal.push_back({std::string(kFirmwareLog), std::string(log.substr(log.size() - tail))});
    }
    minimal.push_back(
        {std::string(kNoteFile),
         fmt::format("the crash bundle of {} bytes is too large for one USB transfer, fetch it "
                     "over HTTP; this view holds the last {} bytes of the firmware log\n",
                     r.full_bytes, tail)});
    attempt = write_view(r, name, minimal, room, options);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    if (attempt->file || attempt->no_room || tail == 0) {
      if (!attempt->file) room.reset();
      return std::move(attempt->file);
    }
    tail /= 2;
  }
}

FileViewStream::FileViewStream(UniqueFd file, std::string_view name)
    : file_(std::move(file)), pending_(wire::file_view_prefix(name)) {}

Result<std::size_t> FileViewStream::read(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (offset_ < pending_.size()) {
      const std::size_t n = std::min(out.size() - filled, pending_.size() - offset_);
      std::memcpy(out.data() + filled, pending_.data() + offset_, n);
      offset_ += n;
      filled += n;
      continue;
    }
    if (closed_) break;
    pending_.clear();
    offset_ = 0;
    if (file_done_) {
      pending_.assign(wire::kFileViewEnd);
      closed_ = true;
      continue;
    }
    chunk_.resize(kViewChunk);
    ssize_t n;
    do {
      n = ::read(file_.get(), chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error_reason(errno));
    if (n == 0) {
      file_done_ = true;
      continue;
    }
    pending_.resize(wire::file_bytes_room(static_cast<std::size_t>(n)));
    const std::size_t text = wire::encode_file_bytes(
        pending_.data(), std::span(chunk_.data(), static_cast<std::size_t>(n)), bytes_read_ == 0);
    pending_.resize(text);
    bytes_read_ += static_cast<std::uint64_t>(n);
  }
  return filled;
}

FileViewStream stream_file_view(UniqueFd file, std::string_view name) {
  return FileViewStream(std::move(file), name);
}

}  // namespace gate::bundle
