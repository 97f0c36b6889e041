// The subcommands of vantic_gate_host and the exit statuses they end with.
// Each command talks to one gate over HTTP (discover over UDP), or over USB
// with --usb, writes its result to standard output (the gate's own JSON with
// --json) and every failure as one line on standard error. Single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/client.h"
#include "host/usb_client.h"
#include "host/usb_libusb.h"

namespace gate::host {

// The exit statuses, documented in --help and the README.
enum class Status : int {
  Ok = 0,             // done; for run and update: the firmware STOPPED, the update is installed
  Failed = 1,         // a local failure: a file that cannot be read or written, an answer
                      // that cannot be read
  Crashed = 3,        // run: the session ended CRASHED
  Destroyed = 4,      // run: the session ended DESTROYED
  Refused = 5,        // the gate answered a request with an error
  Unreachable = 6,    // the gate could not be reached, stopped answering or ended an answer early
  Usage = 64,         // bad command line
  Interrupted = 130,  // Ctrl-C: the session was left running
};

struct Globals {
  std::optional<Endpoint> gate;  // --gate, else VANTIC_GATE
  std::string gate_text;         // as given, for the hints the tool prints
  bool json = false;
  Limits limits;
  // --usb[=SERIAL], else VANTIC_GATE_USB: the gate on USB with that serial,
  // or the only one when it is empty.
  std::optional<std::string> usb;
  usb::Match usb_match;  // VANTIC_GATE_USB_ID, VANTIC_GATE_USB_INTERFACE
  usb::UsbLimits usb_limits;
};

// Runs the subcommand `args[0]` with its arguments.
[[nodiscard]] Status run_command(const Globals& globals, const std::vector<std::string>& args);

// Runs the subcommand `args[0]` over USB (globals.usb is set).
[[nodiscard]] Status run_usb_command(const Globals& globals, const std::vector<std::string>& args);

// Writes one line about a failure to standard error, its control characters
// escaped (what the gate sent may be part of `text`), and returns `status`.
Status fail(Status status, std::string_view text);
// A bad command line: one line that points to --help; returns Status::Usage.
Status usage(std::string_view what);
// The line and exit status of a request the transport could not complete.
Status client_failure(const ClientError& e);

// After Ctrl-C during a run: asks on a terminal whether to stop session `id`.
// True when the answer is yes; otherwise, and without a terminal, says that
// the session keeps running and how to stop it (`stop_hint`), and is false.
[[nodiscard]] bool confirm_stop(const std::string& id, const std::string& stop_hint);

// The --help text.
[[nodiscard]] std::string usage_text();

}  // namespace gate::host
