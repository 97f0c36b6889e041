#include "firmware.h"
#include "log.h"

namespace gate::firmware {
namespace {

constexpr std::string_view kLog = "vantic_gate::firmware";

}  // namespace

ExitCode run_session_runner(std::string_view dir) {
  GATE_LOG(Error, kLog, "session runner for {} is not available in this build", dir);
  return ExitCode::RunnerFailure;
}

}  // namespace gate::firmware
