// Exit statuses of the executable, for every process mode.
#pragma once

namespace gate {

enum class ExitCode : int {
  Success = 0,
  Failure = 1,        // daemon start-up failed; kill-sessions could not finish
  RunnerFailure = 2,  // the session runner failed
  Usage = 64,         // unknown first argument, or --session-runner without a directory
  Locked = 75,        // another gate owns the directories, or a gate runs
  ThreadSpawn = 101,  // a daemon thread could not be created
};

}  // namespace gate
