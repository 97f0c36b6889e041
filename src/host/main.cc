// vantic_gate_host: drives a gate from a host computer. The global options
// are parsed here, the one place, wherever they stand on the line: before the
// subcommand, as with git, or after it (`status --json`).
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/commands.h"
#include "host/fanout.h"
#include "version.h"

namespace {

constexpr std::string_view kEnvGate = "VANTIC_GATE";
// The gate on USB: its serial, or "any" for the only one on the bus.
constexpr std::string_view kEnvUsb = "VANTIC_GATE_USB";
constexpr std::string_view kAnyUsbGate = "any";
// What the board's USB function announces, when it was set up with other
// ids ("VID:PID" in hexadecimal) or another interface string.
constexpr std::string_view kEnvUsbId = "VANTIC_GATE_USB_ID";
constexpr std::string_view kEnvUsbInterface = "VANTIC_GATE_USB_INTERFACE";
// Time limits in milliseconds, for tests that must not wait for the defaults.
constexpr std::string_view kEnvIoMs = "VANTIC_GATE_HOST_IO_MS";
constexpr std::string_view kEnvAnswerMs = "VANTIC_GATE_HOST_ANSWER_MS";
constexpr std::string_view kEnvCheckMs = "VANTIC_GATE_HOST_CHECK_MS";
constexpr std::string_view kEnvUsbAnswerMs = "VANTIC_GATE_HOST_USB_ANSWER_MS";
constexpr std::string_view kEnvUsbTransferMs = "VANTIC_GATE_HOST_USB_TRANSFER_MS";
constexpr std::string_view kEnvStopWaitMs = "VANTIC_GATE_HOST_STOP_WAIT_MS";
constexpr std::string_view kEnvPollMs = "VANTIC_GATE_HOST_POLL_MS";

const char* env(std::string_view name) {
  const char* value = std::getenv(name.data());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

int usage_error(std::string_view what) {
  fmt::print(stderr, "vantic_gate_host: {}; see vantic_gate_host --help\n", what);
  return static_cast<int>(gate::host::Status::Usage);
}

// Replaces `limit` with the environment variable `name` when it holds a
// positive number of milliseconds; false when it holds anything else.
bool limit_from_env(std::string_view name, std::chrono::milliseconds& limit) {
  const char* text = std::getenv(name.data());
  if (text == nullptr || *text == '\0') return true;
  const std::string_view value(text);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) return false;
  limit = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A gate that closes mid-answer must fail a send, not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
  gate::host::Globals globals;
  std::optional<std::string> gate_text;
  std::vector<std::string> gate_texts;  // every --gate, for a run on many gates
  bool all_gates = false;               // --all: every gate discovery finds
  std::optional<std::string> usb_text;
  bool chosen = false;  // --gate or --usb on the command line
  // Everything that is not a global option is the command and its arguments.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool before_command = args.empty();
    if (arg == "--help" || (before_command && arg == "-h")) {
      fmt::print("{}", gate::host::usage_text());
      return 0;
    }
    if (arg == "--version") {
      fmt::print("vantic_gate_host {}\n", gate::kGateVersion);
      return 0;
    }
    if (arg == "--json") {
      globals.json = true;
    } else if (arg == "--gate") {
      if (i + 1 == argc) return usage_error("--gate needs HOST[:PORT]");
      gate_text = argv[++i];
      gate_texts.push_back(*gate_text);
      chosen = true;
    } else if (arg.starts_with("--gate=")) {
      gate_text = std::string(arg.substr(7));
      gate_texts.push_back(*gate_text);
      chosen = true;
    } else if (arg == "--all") {
      all_gates = true;
      chosen = true;
    } else if (arg == "--usb") {
      usb_text = "";
      chosen = true;
    } else if (arg.starts_with("--usb=")) {
      usb_text = std::string(arg.substr(6));
      if (usb_text->empty()) return usage_error("--usb= needs a SERIAL");
      chosen = true;
    } else if (before_command && arg.starts_with("-")) {
      return usage_error(fmt::format("unknown option {}", arg));
    } else {
      args.emplace_back(arg);
    }
  }
  if (args.empty()) return usage_error("no command");
  if (gate_text && usb_text) return usage_error("give --gate or --usb, not both");
  if (all_gates && usb_text) return usage_error("give --all or --usb, not both");
  if (!chosen) {
    const char* gate_env = env(kEnvGate);
    const char* usb_env = env(kEnvUsb);
    if (gate_env != nullptr && usb_env != nullptr) {
      return usage_error(
          fmt::format("both {} and {} are set; give --gate or --usb", kEnvGate, kEnvUsb));
    }
    if (gate_env != nullptr) gate_text = gate_env;
    if (usb_env != nullptr) usb_text = usb_env == kAnyUsbGate ? "" : usb_env;
  }
  if (usb_text) {
    globals.usb = *usb_text;
    if (const char* ids = env(kEnvUsbId); ids != nullptr) {
      const auto parsed = gate::host::usb::parse_ids(ids);
      if (!parsed) return usage_error(fmt::format("{} takes VID:PID in hexadecimal", kEnvUsbId));
      globals.usb_match.vendor_id = parsed->first;
      globals.usb_match.product_id = parsed->second;
    }
    if (const char* name = env(kEnvUsbInterface); name != nullptr) {
      globals.usb_match.interface_name = name;
    }
  }
  if (gate_text) {
    globals.gate = gate::host::parse_endpoint(*gate_text);
    if (!globals.gate) {
      return usage_error(
          fmt::format("{} is not HOST, HOST:PORT, [IPV6]:PORT or http://HOST[:PORT]/", *gate_text));
    }
    globals.gate_text = *gate_text;
  }
  for (const auto& [name, limit] :
       {std::pair{kEnvIoMs, &globals.limits.io}, std::pair{kEnvAnswerMs, &globals.limits.answer},
        std::pair{kEnvCheckMs, &globals.limits.check},
        std::pair{kEnvUsbAnswerMs, &globals.usb_limits.answer},
        std::pair{kEnvUsbTransferMs, &globals.usb_limits.transfer},
        std::pair{kEnvStopWaitMs, &globals.command_limits.stop_wait},
        std::pair{kEnvPollMs, &globals.command_limits.poll}}) {
    if (!limit_from_env(name, *limit)) {
      return usage_error(fmt::format("{} takes a number of milliseconds", name));
    }
  }
  if (gate_texts.size() > 1 || all_gates) {
    // The runs on many gates are this executable again, once per gate.
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self = n > 0 && static_cast<std::size_t>(n) < self.size()
               ? self.substr(0, static_cast<std::size_t>(n))
               : std::string(argv[0]);
    return static_cast<int>(gate::host::fan_out_run(globals, gate_texts, all_gates, args, self));
  }
  return static_cast<int>(gate::host::run_command(globals, args));
}
