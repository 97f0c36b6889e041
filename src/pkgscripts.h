// The board-specific rewrite of the board test in a freshly unpacked
// package's shell scripts, so that packages written for a related board run
// unchanged. Logs under vantic_gate::pkgscripts.
//
// Threads: runs on the extraction job thread, inside the extraction's private
// staging directory, which nothing else sees yet.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace gate::board {
struct BoardProfile;
}

namespace gate::pkgscripts {

struct ScriptRule {
  std::string_view test;         // the shell test to find
  std::string_view replacement;  // what replaces it
};

// The profile's rule, or nothing when the board needs none.
[[nodiscard]] std::optional<ScriptRule> rule_for(const board::BoardProfile& profile);

// In every regular file named "*.sh" directly inside `dir`/scripts (symbolic
// links and subdirectories are left alone), replaces each occurrence of the
// test by the replacement, unless the file already holds the replacement.
// Returns the number of files rewritten; 0 when there is no scripts directory
// or when scripts is a symbolic link (never followed; a WARN line says so).
// Fails at the first listing, reading (including text that is not valid UTF-8)
// or writing error, with the system's reason alone; files rewritten before it
// stay rewritten.
[[nodiscard]] Result<std::size_t> rewrite_scripts(const std::filesystem::path& dir,
                                                  const ScriptRule& rule);

}  // namespace gate::pkgscripts
