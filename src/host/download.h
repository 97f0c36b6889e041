// Where a download lands: a name the gate gave is checked against the names
// the gate makes, and the bytes go to a fresh temporary file beside the
// target that is renamed onto it only when the whole body arrived. So a
// download cut short leaves the target as it was and no partial file, and a
// symbolic link in the target's place is replaced, never followed.
//
// The daemon's own temporary files (its store) live in directories only the
// gate writes, under names fixed by the process id; a download goes to a
// directory anyone may share, so its name is random and opened exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "host/client.h"

namespace gate::host {

// Longest file name the file systems take.
inline constexpr std::size_t kMaxFileName = 255;

// Whether `name` is one the gate makes for a crash bundle or its reduced
// view: "core_dump_{label}_{YYYYMMDD}_{hhmmss}.tar.gz", optionally with
// "lite-" before it, in well-formed UTF-8 without control characters or "/",
// at most kMaxFileName bytes. The label is the session name as the gate sends
// it ("None" when it has none).
[[nodiscard]] bool is_bundle_name(std::string_view name);

// A download in progress into a temporary file of the target's directory.
// Move-only; the destructor removes the temporary file unless commit()
// renamed it.
class Download {
 public:
  // Creates the temporary file for `target`, opened O_CREAT|O_EXCL|O_NOFOLLOW.
  [[nodiscard]] static ClientResult<Download> start(std::string target);

  Download(Download&& other) noexcept;
  Download& operator=(Download&&) = delete;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download();

  // Appends `bytes`; a failure is kept for commit() to report.
  bool write(std::string_view bytes);
  // Syncs and closes the file and renames it onto the target.
  [[nodiscard]] ClientResult<void> commit();

  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] std::uint64_t written() const { return written_; }
  // The errno of the first failed write, or 0.
  [[nodiscard]] int write_error() const { return error_; }

 private:
  Download(std::string target, std::string temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::string target_;
  std::string temp_;  // empty once renamed or handed on
  UniqueFd fd_;
  std::uint64_t written_ = 0;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace gate::host
