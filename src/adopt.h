// Adoption of the sessions a previous run of the gate left on disk: each
// session directory is taken over with its live firmware, settled from the
// files its session runner wrote, or removed; the newest adoptable session
// becomes current and every other one is torn down. Runs once at start-up,
// before the controller thread exists. Logs under vantic_gate::controller.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "controller.h"
#include "crashes.h"
#include "firmware.h"
#include "store.h"

namespace gate::adopt {

// How long a launch that was in flight at the restart may take to settle.
inline constexpr std::chrono::seconds kAdoptedLaunchDeadline{60};

// The shared objects adoption uses besides the controller's own setup.
struct AdoptSetup {
  std::shared_ptr<crashes::CrashStore> crashes;  // to take over recorded bundles
  firmware::ProcFs proc;
};

// Adopts one loaded session as of `now`: a session ready for the controller,
// or nothing when its directory was removed. A live firmware gets its process
// handle, its log reservation (in `reservations`) and its watcher.
[[nodiscard]] std::optional<session::Session> adopt(
    const controller::Setup& setup, const AdoptSetup& adopt_setup,
    const controller::Channels& channels, store::LoadedSession loaded, session::Now now,
    std::map<std::string, budget::Reservation>& reservations);

// Adopts every loaded session (ascending ids) and builds the controller over
// them: the newest adoptable, not detached session becomes current, every other
// one is retired with Delete.
[[nodiscard]] std::unique_ptr<controller::Controller> build_controller(
    controller::Setup setup, const AdoptSetup& adopt_setup, controller::Channels channels,
    std::vector<store::LoadedSession> loaded);

}  // namespace gate::adopt
