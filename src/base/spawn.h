// Starts the child processes the gate runs: commands (tar, cp, systemctl, the
// hooks' python3, ...), the OS update installer and reboot, the session runner,
// and the runner's firmware. One routine, so that signals, descriptors and the
// process group are set up the same way everywhere and each difference is an
// option a caller names. Any thread may call it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace gate {

// Where a child's standard output or standard error goes.
struct ChildOutput {
  enum class Kind {
    Inherit,     // this process's own stream
    Null,        // /dev/null
    Pipe,        // a new pipe whose read end the caller gets
    Fd,          // `fd`, a descriptor of the caller's
    AppendFile,  // `path`, opened for appending, created with mode 0644 before the umask
  };
  Kind kind = Kind::Inherit;
  int fd = -1;
  std::string path;

  static ChildOutput inherit() { return {}; }
  static ChildOutput null() { return of(Kind::Null); }
  static ChildOutput pipe() { return of(Kind::Pipe); }
  static ChildOutput to_fd(int fd) {
    ChildOutput out = of(Kind::Fd);
    out.fd = fd;
    return out;
  }
  static ChildOutput append_to(std::string path) {
    ChildOutput out = of(Kind::AppendFile);
    out.path = std::move(path);
    return out;
  }

 private:
  static ChildOutput of(Kind kind) {
    ChildOutput out;
    out.kind = kind;
    return out;
  }
};

// Which signal dispositions the child gets back at their defaults. Handled
// signals return to their defaults on exec anyway; these settings are about
// ignored ones, which survive exec.
enum class SignalDefaults {
  // Every signal: a command must behave as from a shell, whatever the gate
  // was started with ignored.
  All,
  // SIGPIPE alone, the one the gate and the session runner ignore
  // themselves; any other disposition passes on unchanged.
  PipeOnly,
};

struct SpawnOptions {
  std::string program;            // the file to execute; PATH is not searched
  std::vector<std::string> args;  // the whole argument vector, program name first
  // "NAME=value" entries, exactly; nullopt passes this process's environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;  // nullopt: this process's working directory
  ChildOutput out;
  ChildOutput err;
  // A new process group led by the child, so that the whole group can be
  // killed and signals meant for the gate's group do not reach it.
  bool own_group = true;
  SignalDefaults signals = SignalDefaults::All;
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd out;  // read end of the standard output pipe, when asked for
  UniqueFd err;  // read end of the standard error pipe, when asked for
};

// Starts a child as `options` say, with standard input from /dev/null and no
// signal blocked. The pipes are close-on-exec at both ends from the start, so
// that a child another thread starts meanwhile never holds a write end (or a
// reader would never see end of file); the child's own copies are its
// standard streams. Fails with the error number of the failing step (ENOENT
// for a missing program, ENOMEM when the set-up cannot be allocated).
[[nodiscard]] std::expected<SpawnedChild, int> spawn_child(const SpawnOptions& options);

}  // namespace gate
