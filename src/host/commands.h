// The subcommands of vantic_gate_host and the exit statuses they end with.
// Each command is written once, against host::Transport (HTTP to --gate, or
// the gate on USB with --usb); discover and update, which only one wire
// carries in its own way, take the globals. A command writes its result to
// standard output (the tool's own JSON records with --json, one schema for
// both transports, documented in the README) and reports its failure once
// through report(). Single-threaded; the commands own SIGINT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/transport.h"

namespace gate::host {

// A command's entry: its arguments start with its name. A command in a module
// of its own is wired in with one line in the table of commands.cc.
using CommandFn = Status (*)(const Globals& globals, const std::vector<std::string>& args);

// Runs the subcommand `args[0]` with its arguments.
[[nodiscard]] Status run_command(const Globals& globals, const std::vector<std::string>& args);

// Reports `fault` once: one line on standard error, its control characters
// escaped (what the gate sent may be part of it), and with --json also the
// record {"error": MESSAGE, "status": N} on standard output. Returns its
// status. An interruption whose message is empty says nothing.
Status report(const Globals& globals, const Fault& fault);
// A bad command line: one line that points to --help; returns Status::Usage.
Status usage(std::string_view what);

// After Ctrl-C during a run: asks on a terminal whether to stop session `id`.
// True when the answer is yes; otherwise, and without a terminal, says that
// the session keeps running and how to stop it (`stop_hint`), and is false.
[[nodiscard]] bool confirm_stop(const std::string& id, const std::string& stop_hint);

// SIGINT interrupts a blocked read or wait instead of ending the tool;
// take_interrupt() says (once) whether it came. The only owner of SIGINT.
void catch_sigint();
[[nodiscard]] bool take_interrupt();

// How a firmware ended, in words: "exit code 7", "killed by SIGSEGV, core
// written; stopped by the watchdog: ...". Empty when nothing is known.
[[nodiscard]] std::string end_words(const SessionEnd& end);

// The --help text.
[[nodiscard]] std::string usage_text();

// The command run over `transport` instead of the one the globals name (the
// unit tests pass a fake).
[[nodiscard]] Status run_on(const Globals& globals, Transport& transport,
                            const std::vector<std::string>& args);

}  // namespace gate::host
