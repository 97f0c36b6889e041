// Owns the posix_spawn attribute and file-action objects, so every exit path
// of a process start destroys them.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace gate {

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

  // The child starts in its own process group, with no signal blocked and
  // every signal at its default: the gate ignores SIGPIPE (and may have been
  // started with others ignored), and an ignored signal survives exec. The
  // error number of the failing call, or 0.
  [[nodiscard]] int isolate() {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigfillset(&defaults);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int rc = ::posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    return rc;
  }
  // The child gets SIGPIPE back at its default (the gate ignores it, and an
  // ignored signal survives exec) and an empty signal mask; with `own_group`
  // it also starts its own process group. The error number, or 0.
  [[nodiscard]] int restore_signals(bool own_group) {
    sigset_t defaults;
    sigset_t empty;
    (void)::sigemptyset(&defaults);
    (void)::sigaddset(&defaults, SIGPIPE);
    (void)::sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0 && own_group) {
      rc = ::posix_spawnattr_setpgroup(&attr_, 0);
      flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace gate
