/*
 * Runs the backtrace subcommand. It parses the line, builds an unwind request from the operands
 * and the sysroot, unwinds, and prints the result as escaped text or as JSON.
 */
#include "host/backtrace.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "host/args.h"
#include "host/unwind.h"

namespace gate::host {

// An unset or empty variable gives nothing, so the request then carries no sysroot at all rather
// than an empty path.
std::optional<std::string> default_sysroot() {
  const char* env = std::getenv("SDKTARGETSYSROOT");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

// Command-line errors return Usage before any unwinding. An explicit but empty --sysroot is a
// usage error and does not fall back to the environment. An unwind failure goes through report as
// Failed. JSON output is chosen by either the global option or --json.
Status backtrace_command(const Globals& globals, const std::vector<std::string>& args) {
  const Parsed p = parse_args(args, {"--json"}, {"--sysroot"});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.empty() || p.operands.size() > 2) {
    return usage("backtrace takes BUNDLE and an optional PACKAGE");
  }
  unwind::Request request;
  request.core = p.operands[0];
  if (p.operands.size() == 2) request.package = p.operands[1];
  if (auto it = p.values.find("--sysroot"); it != p.values.end()) {
    if (it->second.empty()) return usage("--sysroot takes a directory");
    request.sysroot = it->second;
  } else {
    request.sysroot = default_sysroot();
  }
  auto crash = unwind::unwind(request);
  if (!crash)
    return report(globals, Fault{.status = Status::Failed, .message = crash.error().message});
  const bool json = globals.json || p.flags.contains("--json");
  if (json) {
    // The names come from the core and its files; the JSON writer escapes
    // what the terminal must not see, and replaces bytes that are not UTF-8.
    fmt::print("{}\n", unwind::to_json(*crash).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace));
  } else {
    // The text also comes from the core's names, so control characters are escaped; line breaks
    // are kept so the frames stay one per line.
    fmt::print("{}", escape_control(unwind::format_text(*crash), LineBreaks::Keep));
  }
  return Status::Ok;
}

}  // namespace gate::host
