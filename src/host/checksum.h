// The checksum the gate keys its package cache by, computed on the host so
// that `run` can ask whether the gate already holds a package before sending
// it. Single-threaded.
//
// Hashing a 64 MiB package takes longer than the rest of a run from the
// gate's cache, so the checksums of packages hashed before are kept in a memo
// file in the user's cache directory ($XDG_CACHE_HOME, else ~/.cache, under
// vantic_gate_host/), keyed by the file's device, inode, size, modification
// and change times. A checksum is memoised only when the file's last change
// lies kSettled before the hashing began: a change during or after the
// hashing then gives the file a change time the memo does not hold, even on
// file systems with coarse timestamps. The memo is best effort: a memo that
// cannot be read or written costs a hashing, never a failure.
#pragma once

#include <chrono>
#include <string>

#include "host/client.h"

namespace gate::host {

inline constexpr std::chrono::seconds kSettled{2};
// The memo keeps the checksums of this many packages, the latest first.
inline constexpr std::size_t kMemoEntries = 32;

// The SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, the
// form of the gate's "fwp_checksum", from the memo in `memo_dir` when it holds
// the unchanged file, else streamed from the file (never held whole) and
// memoised. An empty `memo_dir` means no memo. Fails with Local when the file
// cannot be opened or read.
[[nodiscard]] ClientResult<std::string> package_checksum(const std::string& path,
                                                         const std::string& memo_dir);

// The memo's directory from the environment: $XDG_CACHE_HOME/vantic_gate_host
// or $HOME/.cache/vantic_gate_host; empty when neither is set.
[[nodiscard]] std::string default_memo_dir();

}  // namespace gate::host
