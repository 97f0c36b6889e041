// vantic_gate_host: drives a gate from a host computer. Global options come
// before the subcommand, as with git.
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/commands.h"
#include "version.h"

namespace {

constexpr std::string_view kEnvGate = "VANTIC_GATE";

int usage_error(std::string_view what) {
  fmt::print(stderr, "vantic_gate_host: {}; see vantic_gate_host --help\n", what);
  return static_cast<int>(gate::host::Status::Usage);
}

}  // namespace

int main(int argc, char** argv) {
  // A gate that closes mid-answer must fail a send, not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
  gate::host::Globals globals;
  std::optional<std::string> gate_text;
  if (const char* env = std::getenv(kEnvGate.data()); env != nullptr && *env != '\0')
    gate_text = env;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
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
    } else if (arg.starts_with("--gate=")) {
      gate_text = std::string(arg.substr(7));
    } else if (arg.starts_with("-")) {
      return usage_error(fmt::format("unknown option {}", arg));
    } else {
      break;
    }
  }
  if (i == argc) return usage_error("no command");
  if (gate_text) {
    globals.gate = gate::host::parse_endpoint(*gate_text);
    if (!globals.gate) return usage_error(fmt::format("{} is not HOST[:PORT]", *gate_text));
    globals.gate_text = *gate_text;
  }
  const std::vector<std::string> args(argv + i, argv + argc);
  return static_cast<int>(gate::host::run_command(globals, args));
}
