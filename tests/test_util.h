// Shared test fixtures: a temporary directory removed with everything in it,
// helpers to read and write whole files, a scoped environment variable, and a
// bounded wait for a process's end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace gate::testing {

// A fresh directory under the system's temporary directory, removed on
// destruction. Never changes the working directory.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() / relative, as a string.
  [[nodiscard]] std::string sub(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// `text` cut at every line feed; a final line feed yields no empty line.
[[nodiscard]] std::vector<std::string> split_lines(const std::string& text);

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Whether process `pid` ends within `bound`, or is gone already. Waits on a
// pidfd, so it works for any process and leaves a child unreaped: the end of
// a zombie counts, and its status stays for waitpid.
[[nodiscard]] bool ends_within(pid_t pid, std::chrono::milliseconds bound);

// Sets the log level for the life of the guard, then puts the old one back.
class LevelGuard {
 public:
  explicit LevelGuard(log::Level level) : saved_(log::max_level_for_test()) {
    log::set_max_level(level);
  }
  ~LevelGuard() { log::set_max_level(saved_); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  log::Level saved_;
};

}  // namespace gate::testing
