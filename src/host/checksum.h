// The checksum the gate keys its package cache by, computed on the host so
// that `run` can ask whether the gate already holds a package before sending
// it. Single-threaded.
//
// Hashing a 64 MiB package takes longer than the rest of a run from the
// gate's cache, so the checksums of packages hashed before are kept in a memo
// file in the user's cache directory ($XDG_CACHE_HOME, else ~/.cache, under
// vantic_gate_host/), keyed by the file's device, inode, size, modification
// and change times. A checksum is trusted only when the file's last change
// lay kSettled before the hashing began: a change during or after the
// hashing then gives the file a change time the memo does not hold, even on
// file systems with coarse timestamps. A file hashed before it had settled is
// memoised as unsettled: its checksum is not trusted, but the file was sent
// once, so the gate probably holds it and hashing first may spare a sending.
// The memo is best effort: a memo that cannot be read or written costs a
// hashing or a sending, never a failure.
//
// A package the memo does not know is sent at once and hashed as it is sent
// (SentChecksum), since the gate computes the checksum anyway: the first run
// of a package costs no hashing before its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// What the memo knows of the unchanged file at `path`, without hashing it.
struct MemoLookup {
  std::optional<std::string> checksum{};  // trusted
  bool sent_unsettled = false;            // hashed as it was sent, before it had settled
};
[[nodiscard]] MemoLookup look_up_checksum(const std::string& path, const std::string& memo_dir);

// The checksum of a package computed from its bytes as an upload reads them,
// in order, and taught to the memo. Built before the upload opens the file;
// `finish` after the whole file was sent.
class SentChecksum {
 public:
  SentChecksum(std::string path, std::string memo_dir);
  ~SentChecksum();
  SentChecksum(const SentChecksum&) = delete;
  SentChecksum& operator=(const SentChecksum&) = delete;

  void add(std::span<const std::uint8_t> bytes);
  // The checksum of the bytes added. It is memoised (trusted when the file
  // had settled before the upload began) only when the file at `path` is
  // still the one stat'ed at construction and all its bytes were added.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The memo's directory from the environment: $XDG_CACHE_HOME/vantic_gate_host
// or $HOME/.cache/vantic_gate_host; empty when neither is set.
[[nodiscard]] std::string default_memo_dir();

}  // namespace gate::host
