// Process identity and termination of a firmware.
//
// The gate never acts on a bare pid: a process is its pid plus its start time in
// clock ticks since boot, and every check and signal first confirms that the pid
// still carries that start time, so a reused pid is never mistaken for the
// firmware. Everything here is a stateless read of /proc or a single system
// call, callable from any thread. Unreadable or unparsable /proc files make a
// process count as gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace gate::session {
enum class Sig;
class ProcessHandle;
}  // namespace gate::session

namespace gate::firmware {

// Where /proc lives and whether the kernel offers pidfd_open. Tests point `root`
// at a fake tree, and clear `pidfd` to act as a kernel without it.
struct ProcFs {
  std::string root = "/proc";
  bool pidfd = true;
};

struct ProcIdent {
  std::uint32_t pid = 0;          // 0 is never a valid target
  std::uint64_t start_ticks = 0;  // 0: unknown, never matches a live process

  bool operator==(const ProcIdent&) const = default;
};

// The fields of a /proc/<pid>/stat line the gate uses.
struct ProcStat {
  std::uint64_t flags = 0;        // the kernel's per-process flags (field 9)
  std::uint64_t start_ticks = 0;  // field 22
  bool zombie = false;            // state (field 3) is exactly "Z"

  bool operator==(const ProcStat&) const = default;
};

// The kernel's per-task flag of a process that is writing a core dump.
inline constexpr std::uint64_t kFlagDumpingCore = 0x200;

// A firmware process that no session owns.
struct Stray {
  std::uint64_t start_ticks = 0;
  std::uint32_t pid = 0;

  bool operator==(const Stray&) const = default;
};

// A firmware process by identity, with a pidfd where the kernel has one: the
// pidfd refers to exactly that process and is closed with the handle.
class FirmwareHandle {
 public:
  FirmwareHandle(ProcIdent ident, UniqueFd pidfd) : ident_(ident), pidfd_(std::move(pidfd)) {}

  [[nodiscard]] const ProcIdent& ident() const { return ident_; }
  [[nodiscard]] bool has_pidfd() const { return pidfd_.valid(); }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

 private:
  ProcIdent ident_;
  UniqueFd pidfd_;
};

// Parses one stat line: the command name may hold spaces and parentheses, so the
// fields are counted from the last ")". Nothing when fields are missing or the
// flags or start time are not unsigned decimal numbers.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view line);

// {root}/{pid}/stat parsed; nothing when pid is 0, or it is unreadable or unparsable.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(std::uint32_t pid, const ProcFs& fs = {});

// The stat of `ident.pid` when it still has `ident.start_ticks`; nothing otherwise.
[[nodiscard]] std::optional<ProcStat> same_process(const ProcIdent& ident, const ProcFs& fs = {});

// A handle when the process with that identity lives (a zombie included), with
// a pidfd unless the kernel lacks pidfd_open; nothing when it is gone or replaced.
[[nodiscard]] std::optional<FirmwareHandle> attach(const ProcIdent& ident, const ProcFs& fs = {});

// Delivers SIGTERM or SIGKILL. A process that is gone, replaced or a zombie
// counts as delivered. Fails with "pid 0" for pid 0 without a pidfd, and with
// the OS error of any other delivery failure.
[[nodiscard]] Status signal(const FirmwareHandle& handle, session::Sig sig, const ProcFs& fs = {});

// Some thread of the identified process is writing a core dump; false when the
// process is gone.
[[nodiscard]] bool is_dumping_core(const ProcIdent& ident, const ProcFs& fs = {});

// Processes running the entry binary `entry_name` from inside `cache_dir`
// (working directory at or below it, whole path components), except the pids
// in `excluded` and the caller itself. Unreadable entries are skipped.
[[nodiscard]] std::vector<Stray> find_strays(std::string_view entry_name,
                                             std::string_view cache_dir,
                                             std::span<const std::uint32_t> excluded,
                                             const ProcFs& fs = {});

}  // namespace gate::firmware
