#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace gate {
namespace {

// Owns the posix_spawn attribute and file-action objects, so every exit path
// of a start destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) (void)::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) (void)::posix_spawnattr_destroy(&attr_);
  }

  [[nodiscard]] bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// The empty mask, the chosen defaults and the process group. The error
// number, or 0.
int set_signals_and_group(SpawnSetup& setup, SignalDefaults signals, bool own_group) {
  sigset_t empty;
  sigset_t defaults;
  (void)::sigemptyset(&empty);
  if (signals == SignalDefaults::All) {
    (void)::sigfillset(&defaults);
  } else {
    (void)::sigemptyset(&defaults);
    (void)::sigaddset(&defaults, SIGPIPE);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = ::posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (rc == 0 && own_group) {
    rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  return rc;
}

// Connects `target` (1 or 2) as `output` says; a pipe's read end goes to
// `read_end` and its write end to `write_end`, which the caller closes once
// the child holds its copy. The error number, or 0.
int connect_output(SpawnSetup& setup, int target, const ChildOutput& output, UniqueFd& read_end,
                   UniqueFd& write_end) {
  switch (output.kind) {
    case ChildOutput::Kind::Inherit:
      return 0;
    case ChildOutput::Kind::Null:
      return ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", O_WRONLY, 0);
    case ChildOutput::Kind::Pipe: {
      std::array<int, 2> ends{};
      if (::pipe2(ends.data(), O_CLOEXEC) != 0) return errno;
      read_end.reset(ends[0]);
      write_end.reset(ends[1]);
      // dup2 clears close-on-exec on the child's copy.
      return ::posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), target);
    }
    case ChildOutput::Kind::Fd:
      return ::posix_spawn_file_actions_adddup2(setup.actions(), output.fd, target);
    case ChildOutput::Kind::AppendFile:
      return ::posix_spawn_file_actions_addopen(setup.actions(), target, output.path.c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  return EINVAL;
}

// Null-terminated pointers into `strings`, which must outlive them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<SpawnedChild, int> spawn_child(const SpawnOptions& options) {
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(ENOMEM);
  int rc = set_signals_and_group(setup, options.signals, options.own_group);
  if (rc == 0) {
    rc =
        ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  SpawnedChild child;
  UniqueFd out_write;
  UniqueFd err_write;
  if (rc == 0) rc = connect_output(setup, STDOUT_FILENO, options.out, child.out, out_write);
  if (rc == 0) rc = connect_output(setup, STDERR_FILENO, options.err, child.err, err_write);
  // Last, so that relative output paths name files in this process's
  // working directory.
  if (rc == 0 && options.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), options.cwd->c_str());
  }
  if (rc != 0) return std::unexpected(rc);

  std::vector<std::string> args = options.args;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env_copy = options.env.value_or(std::vector<std::string>());
  std::vector<char*> envp = pointers(env_copy);
  char** child_env = options.env ? envp.data() : environ;
  rc = ::posix_spawn(&child.pid, options.program.c_str(), setup.actions(), setup.attr(),
                     argv.data(), child_env);
  if (rc != 0) return std::unexpected(rc);
  return child;
}

}  // namespace gate
