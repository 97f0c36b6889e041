// OS update installation. The HTTP update route stores an uploaded image and
// starts one detached `os-update` thread that runs install_update: the board's
// update tool installs the image while its standard output is watched for
// percentages, and the board reboots when the tool succeeds.
//
// SharedUpdateState is the daemon's one update record, shared between the
// update routes and the installer. Its mutex is held only to copy or change the
// record, never across I/O, a wait on a child or a sleep; no other lock is
// taken while it is held.
//
// Invariants: one installation runs at a time (the route admits an image only
// in phase Idle); the installer leaves Installing for Idle on failure or for
// Rebooting on success, and Rebooting is never left; the image file is removed
// after every attempt, so a retry needs a new upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "ops.h"

namespace gate::osupdate {

enum class Phase : std::uint8_t {
  Idle = 0,
  Receiving = 1,   // the route accepted an upload and copies it to disk
  Installing = 2,  // the image is stored and the installer runs
  Rebooting = 3,   // the install tool succeeded; never left
};

struct UpdateState {
  Phase phase = Phase::Idle;
  double progress = 0.0;     // installer progress fraction, 0.0 when an upload begins
  std::string last_message;  // outcome of the last update; empty while one runs
};

struct SharedUpdateState {
  Mutex mutex;  // leaf lock: guards `state`; held only for a copy or an update
  UpdateState state GATE_GUARDED_BY(mutex);
};

// A copy of the record, taken under its mutex.
[[nodiscard]] UpdateState read_state(SharedUpdateState& shared);

inline constexpr std::string_view kStagingSubdir = "data/tmp/vantic_gate";
inline constexpr std::string_view kImageName = "os_update.mender";

// Fixed when the HTTP thread starts and handed to every installation.
struct UpdateSettings {
  std::string staging_dir;  // where the route stores the image
  std::string image_path;   // the image file in `staging_dir`
  // Program first, then its arguments; the image path is appended at the end.
  std::vector<std::string> install_command{"mender", "-install"};
  std::vector<std::string> reboot_command{"/sbin/reboot"};
  std::chrono::milliseconds reboot_delay{2000};  // lets a polling page show the final message
  ops::EnvVars env;  // the whole environment of both commands; programs are found on its PATH
};

// The production settings for the configured root directory, with the
// daemon's environment snapshot for the commands.
[[nodiscard]] UpdateSettings default_settings(std::string_view root_dir, ops::EnvVars env);

// The body of the `os-update` thread: installs `settings.image_path` with the
// install command, feeding percentages on its output into `state.progress`,
// then removes the image. On success sets Rebooting with "Done! Rebooting...",
// waits the reboot delay and runs the reboot command. Returns nothing: a
// failure (empty command, start failure, read or wait error, unsuccessful
// exit) is logged at ERROR and leaves Idle with "Error updating: {e}"; a
// failed reboot is logged at ERROR and leaves the state as it is.
void install_update(const UpdateSettings& settings, SharedUpdateState& state);

// The progress one output line reports: at the last '%' preceded by a run of
// ASCII digits whose value fits 32 bits, that value capped at 100 as a
// fraction; nothing when no '%' qualifies.
[[nodiscard]] std::optional<double> parse_progress(std::string_view line);

}  // namespace gate::osupdate
