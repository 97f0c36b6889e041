// The backtrace command: where a crashed firmware was, read from its crash
// bundle (or bare core) on this machine, with no gate involved. Prints the
// unwinder's text, or its JSON record under --json. Single-threaded (the
// unwinder clears DEBUGINFOD_URLS for its call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/commands.h"

namespace gate::host {

// `backtrace BUNDLE [PACKAGE] [--sysroot DIR] [--json]`, `args[0]` being
// "backtrace". The sysroot is --sysroot, else $SDKTARGETSYSROOT when set.
// Returns Status::Usage for a bad command line and Status::Failed, after one
// line on standard error, when the core cannot be read or does not fit the
// package.
// The board's root for an unwind that names none: $SDKTARGETSYSROOT when it is
// set and not empty (a board SDK's environment script exports it).
[[nodiscard]] std::optional<std::string> default_sysroot();

[[nodiscard]] Status backtrace_command(const Globals& globals,
                                       const std::vector<std::string>& args);

}  // namespace gate::host
