// Firmware supervision: the session runner process.
#pragma once

#include <string_view>

#include "exit_code.h"

namespace gate::firmware {

// The session runner mode: launches and supervises the firmware of the session
// directory `dir`. Success when its work ends normally, RunnerFailure otherwise.
[[nodiscard]] ExitCode run_session_runner(std::string_view dir);

}  // namespace gate::firmware
