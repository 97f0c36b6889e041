// Adoption of the sessions a previous run of the gate left on disk: each
// session directory is taken over with its live firmware, settled from the
// files its session runner wrote, or removed; the newest adoptable session
// becomes current and every other one is torn down. Runs once at start-up on
// the start-up thread, before the controller thread exists; launches that were
// in flight keep being polled by the controller afterwards. Logs under
// vantic_gate::controller.
//
// Use: load the sessions (store::load_sessions), remove the directories of its
// removal list, then call build_controller and hand the controller to its
// thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "budget.h"
#include "controller.h"
#include "crashes.h"
#include "firmware_proc.h"
#include "session.h"
#include "store.h"

namespace gate::adopt {

// How long a launch that was in flight at the restart may take to settle.
inline constexpr std::chrono::seconds kAdoptedLaunchDeadline{60};

// The shared objects adoption uses besides the controller's own setup.
struct AdoptSetup {
  // The store whose bundles sessions take over; none: no bundle is taken over.
  std::shared_ptr<crashes::CrashStore> crashes;
  // Where firmware and session runners are looked up; also used by the
  // controller's polling of adopted launches.
  firmware::ProcFs proc;
};

// Adopts one loaded session as of `now`: a session ready for the controller,
// or nothing when its directory was removed (nothing adoptable, or a session
// that never reached a launch). A live firmware gets its process handle, its
// log reservation (added to `reservations` under the session id) and its
// watcher, started through `setup.jobs`. A launch in flight gets its
// `adopted_launch` with the session runner found from runner.json or by a scan
// of the processes. Rewrites session.json when the rebuilt record differs.
[[nodiscard]] std::optional<session::Session> adopt(
    const controller::Setup& setup, const AdoptSetup& adopt_setup, store::LoadedSession loaded,
    session::Now now, std::map<std::string, budget::Reservation>& reservations);

// The session runner started for `session_dir`: the first process whose
// command line holds "--session-runner" immediately followed by exactly that
// path. Nothing when none runs or /proc cannot be listed.
[[nodiscard]] std::optional<firmware::ProcIdent> find_session_runner(std::string_view session_dir,
                                                                     const firmware::ProcFs& proc);

// Adopts every loaded session (ascending ids) and builds the controller over
// them: the session adopted from the highest-numbered directory becomes
// current unless it is detached, every other one is retired with Delete. The
// first snapshot is published before this returns.
[[nodiscard]] std::unique_ptr<controller::Controller> build_controller(
    controller::Setup setup, const AdoptSetup& adopt_setup, controller::Channels channels,
    std::vector<store::LoadedSession> loaded);

}  // namespace gate::adopt
