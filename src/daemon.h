// The daemon mode and the kill-sessions maintenance command. Both run on the
// main thread of their process.
//
// Daemon start-up runs alone on the main thread in one fixed order: log level,
// board, directory locks, directory tree, /tmp left-overs, budgets, crash
// store, package cache, session load and adoption, then the service threads,
// "READY=1" and the `sd-notify` thread. Every failure before the threads exist
// is one ERROR line and an exit status; nothing is undone. The runtime and data
// locks are held on descriptors that stay open for the life of the process, so
// the kernel releases them only when the gate ends.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "config.h"
#include "exit_code.h"

namespace gate::daemon {

// Starts the gate. Returns only when start-up fails (Failure or Locked); once
// started the main thread parks for good and the process ends by a signal. A
// daemon thread that cannot be created ends the process with ThreadSpawn.
[[nodiscard]] ExitCode run_daemon(std::shared_ptr<const config::Config> config);

// Kills firmware left behind by an earlier gate and empties the session
// directory, provided no gate runs.
[[nodiscard]] ExitCode run_kill_sessions(std::shared_ptr<const config::Config> config);

// ---- Start-up pieces, exposed for tests -------------------------------------

// Where the earlier implementation left its package directories.
inline constexpr std::string_view kSystemTmp = "/tmp";
inline constexpr std::string_view kOwnerLockFile = ".gate_owner.lock";

// Opens (creating with mode 0666) the file `lock` in `dir` and places a
// non-blocking exclusive flock on it. Fails with the reason alone; the code is
// Busy when another process holds the lock.
[[nodiscard]] Result<UniqueFd> lock_dir(const std::string& dir);

// Whether `path` lies under `dir` component by component ("/tmp/x" and "/tmp"
// lie under "/tmp", "/tmpx" does not; repeated slashes and "." are skipped).
[[nodiscard]] bool path_under(std::string_view path, std::string_view dir);

// Removes the directories named "gate_fw_*" or "gate_package_*" in `tmp_dir`
// whose ".gate_owner.lock" is missing or not locked by a live process; returns
// how many are gone afterwards. Does nothing when `runtime_dir` lies under
// `tmp_dir` or `tmp_dir` cannot be listed. Removal failures are WARN lines of
// the quiet removal.
[[nodiscard]] std::size_t remove_tmp_leftovers(std::string_view runtime_dir,
                                               const std::string& tmp_dir);

// The value of the first VERSION_ID line of an os-release text, quotes kept,
// without its line end; "unknown" when there is none.
[[nodiscard]] std::string os_version_from(std::string_view os_release);

// os_version_from the file at `path`; "unknown" when it cannot be read as text.
[[nodiscard]] std::string read_os_version(const std::string& path);

// The data directory in use and its held lock.
struct DataDir {
  std::string path;
  UniqueFd lock;
};

// Takes `dataDir` (created without parents, then locked), or else the
// fallback `data` inside the runtime directory after a WARN line. Logs the
// ERROR line of a failure and gives its status: Locked when another gate holds
// the lock, Failure when no data directory is usable.
[[nodiscard]] std::expected<DataDir, ExitCode> take_data_dir(const config::Config& config);

// The target of /proc/self/exe. Fails with the reason alone.
[[nodiscard]] Result<std::string> own_executable();

}  // namespace gate::daemon
