// One package on many gates: `run PACKAGE` with --gate more than once, or
// with --all (every gate discovery finds). Each gate's run is this tool run
// again as a child, with --json, through pipes, all at once; the children's
// lines come out prefixed with their gate's serial, and one summary line (or
// one --json record) per gate follows once every run has ended.
#pragma once

#include <string>
#include <vector>

#include "host/transport.h"

namespace gate::host {

// Runs `args` ("run", PACKAGE and run's options) on every gate of `gates`
// (each as --gate takes it) and, with `all`, on every gate discovery finds.
// `self` is this executable. Exits with the worst of the runs' statuses.
[[nodiscard]] Status fan_out_run(const Globals& globals, const std::vector<std::string>& gates,
                                 bool all, const std::vector<std::string>& args,
                                 const std::string& self);

}  // namespace gate::host
