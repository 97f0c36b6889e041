/*
 * Implements each session's state machine as pure functions over SessionData. apply handles one
 * command or event and returns the actions it asks for. reconcile then derives the follow-up
 * actions the new state calls for: launch, crash bundle, hooks, SIGTERM, lease release and
 * clean-up. transition chains the two and appends reconcile's actions to apply's only when the
 * input was accepted. Nothing here performs an action; callers carry the actions out and report
 * back with events such as HookDone or FirmwareExited, which drive the next transition. The rest
 * maps checksums, exit statuses and enums to text, derives the public state and the stored record,
 * and formats error messages.
 */
#include "session.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/overloaded.h"

namespace gate::session {
namespace {

// Shorthand for std::holds_alternative, used on both the phase and the package variants.
template <typename T, typename V>
bool is(const V& v) {
  return std::holds_alternative<T>(v);
}

using store::Termination;

// Hook lists never hold on_start, so hook_state of their entries is never null.
constexpr Hook kStopHooks[] = {Hook::OnStop};
// Order matters: due_hook takes the first NotRun entry, so a destroy runs on_destroy first and
// then on_stop only if no earlier stop already ran it.
constexpr Hook kDestroyHooks[] = {Hook::OnDestroy, Hook::OnStop};

// The hooks a stop of this reason runs, in order, before its SIGTERM. A
// watchdog stop runs none: the firmware is already unresponsive.
std::span<const Hook> stop_hooks(Termination reason) {
  // The switch has no default, so every reason must be listed; check_failed catches a value
  // outside the enum.
  switch (reason) {
    case Termination::Stop:
      return kStopHooks;
    case Termination::Destroy:
      return kDestroyHooks;
    case Termination::Watchdog:
      return {};
  }
  check_failed(__FILE__, __LINE__, "unknown termination");
}

// The state of a hook, or null for on_start, which the launch runs and which
// has no state in the session. Serves const and non-const sessions alike.
template <typename S>
auto hook_state(S& s, Hook hook) -> decltype(&s.on_stop_hook) {
  // The returned pointer's constness follows S, so hooks_done and due_hook read through a const
  // session while reconcile and HookDone write through a mutable one.
  switch (hook) {
    case Hook::OnStart:
      return nullptr;
    case Hook::OnStop:
      return &s.on_stop_hook;
    case Hook::OnDestroy:
      return &s.on_destroy_hook;
  }
  check_failed(__FILE__, __LINE__, "unknown hook");
}

// Whether every hook of the list has run.
bool hooks_done(const SessionData& s, std::span<const Hook> hooks) {
  // Dereferences without a null check, which relies on the lists never holding on_start; an empty
  // list, as for a watchdog stop, counts as done.
  for (Hook hook : hooks) {
    if (*hook_state(s, hook) != HookState::Done) return false;
  }
  return true;
}

// Either hook in the Running state blocks every further hook; on_start has no state here and never
// blocks.
bool hook_running(const SessionData& s) {
  return s.on_stop_hook == HookState::Running || s.on_destroy_hook == HookState::Running;
}

// The hooks the session asks for now, in the order they run.
std::span<const Hook> hook_candidates(const SessionData& s) {
  // An Ended session asks for hooks even when the firmware exited on its own, so on_stop then runs
  // after the exit and a later destroy adds on_destroy; a Running session asks only once a stop is
  // requested.
  return std::visit(Overloaded{
                        [&](const Ended&) -> std::span<const Hook> {
                          if (s.destroyed) return kDestroyHooks;
                          return kStopHooks;
                        },
                        [](const Running& r) -> std::span<const Hook> {
                          if (!r.stop) return {};
                          return stop_hooks(r.stop->reason);
                        },
                        [](const Created&) -> std::span<const Hook> { return {}; },
                        [](const Starting&) -> std::span<const Hook> { return {}; },
                        [](const Expired&) -> std::span<const Hook> { return {}; },
                        [](const DestroyedBeforeStart&) -> std::span<const Hook> { return {}; },
                        [](const Failed&) -> std::span<const Hook> { return {}; },
                    },
                    s.phase);
}

// The hook to start next; none while one runs, so at most one runs at a time.
std::optional<Hook> due_hook(const SessionData& s) {
  // Returns the first NotRun candidate in order and skips Done ones, so a destroy after an earlier
  // host stop finds on_stop Done and runs only on_destroy.
  if (hook_running(s)) return std::nullopt;
  for (Hook hook : hook_candidates(s)) {
    if (*hook_state(s, hook) == HookState::NotRun) return hook;
  }
  return std::nullopt;
}

// Final phases are those where the firmware is gone or never came; quiescent and FetchBundle both
// require one.
bool is_final(const SessionPhase& phase) {
  return std::visit(Overloaded{
                        [](const Created&) { return false; },
                        [](const Starting&) { return false; },
                        [](const Running&) { return false; },
                        [](const Ended&) { return true; },
                        [](const Expired&) { return true; },
                        [](const DestroyedBeforeStart&) { return true; },
                        [](const Failed&) { return true; },
                    },
                    phase);
}

// A Created session waits kExpiryDelay after its last package event.
void restart_expiry(SessionData& s, Now now) {
  // Only a Created session has an expiry; in any other phase this does nothing, so events arriving
  // later never re-arm it.
  if (auto* created = std::get_if<Created>(&s.phase)) created->expiry = now.mono + kExpiryDelay;
}

// Keeps the first stop time, so a later Destroy or watchdog stop after a host Stop does not move
// it.
void mark_stopped(SessionData& s, Now now) {
  if (!s.stopped) s.stopped = now.wall_ms;
}

// Shared by Destroy and Delete.
void destroy_rule(SessionData& s, Now now, std::vector<Action>& out) {
  // The destroyed timestamp makes a second Destroy or Delete a no-op; it is also set on a final
  // session, so hook_candidates gives an Ended one the destroy hooks.
  if (s.destroyed) return;
  s.destroyed = now.wall_ms;
  // Cancels an extraction in any phase, since the package will not be used.
  if (is<Extracting>(s.package)) out.emplace_back(CancelExtraction{});
  if (is<Created>(s.phase)) {
    // Only a Created session can have an upload in flight, because UploadBegin is accepted only
    // there.
    if (is<Uploading>(s.package)) out.emplace_back(CancelUpload{});
    s.phase = DestroyedBeforeStart{};
  } else if (auto* running = std::get_if<Running>(&s.phase)) {
    mark_stopped(s, now);
    // A destroy outranks Stop and Watchdog: it runs its own hooks and sends
    // SIGTERM again, this time with a kill timer, even after an earlier SIGTERM.
    if (!running->stop || running->stop->reason != Termination::Destroy) {
      // signalled starts false, so reconcile runs the destroy hooks and then sends SIGTERM and
      // arms kDestroyKillDelay; after a host Stop that was already signalled, this replacement
      // makes a second SIGTERM follow once on_destroy is done.
      running->stop = StopRequest{Termination::Destroy, false};
    }
  }
  // A Starting session is settled by reconcile; final phases stay as they are.
}

using Rejection = std::optional<std::string>;

// Each handler checks first and changes the session only once the command is
// accepted.
Rejection on_command(SessionData& s, const SessionCommand& command, Now now,
                     std::vector<Action>& out) {
  // Handlers run on the copy that apply makes, so on a rejection even the actions pushed to out
  // are dropped with it.
  return std::visit(
      Overloaded{
          [&](const Start& start) -> Rejection {
            // Expired is tested before Created so an expired session gets its own message instead
            // of already_started.
            if (is<Expired>(s.phase)) return errors::expired_before_start(s.id);
            if (!is<Created>(s.phase)) return errors::already_started(s.id);
            // A package still extracting is accepted: the session waits in Starting, and reconcile
            // launches it once the package is Ready or fails it if the package turns Unusable.
            Rejection problem =
                std::visit(Overloaded{
                               [](const NoPackage&) -> Rejection {
                                 return errors::fwp_does_not_exist(errors::kNoChecksum);
                               },
                               [](const Uploading&) -> Rejection {
                                 return errors::fwp_does_not_exist(errors::kNoChecksum);
                               },
                               [](const Extracting&) -> Rejection { return std::nullopt; },
                               [](const Ready&) -> Rejection { return std::nullopt; },
                               [](const Unusable& u) -> Rejection { return u.message; },
                           },
                           s.package);
            if (problem) return problem;
            // The launch itself waits for reconcile, which needs a Ready package and a Done camera
            // step.
            s.phase = Starting{};
            s.started = now.wall_ms;
            s.start_transport = start.transport;
            return std::nullopt;
          },
          [&](const UploadBegin&) -> Rejection {
            if (is<Expired>(s.phase)) return errors::expired_before_start(s.id);
            auto* created = std::get_if<Created>(&s.phase);
            if (created == nullptr) return errors::already_started(s.id);
            // A new upload replaces the package, so the previous extraction is cancelled; its late
            // ExtractionDone then finds no Extracting package and leaves the package alone.
            if (is<Extracting>(s.package)) out.emplace_back(CancelExtraction{});
            s.package = Uploading{};
            // An upload in progress never expires.
            created->expiry.reset();
            return std::nullopt;
          },
          [&](const Stop&) -> Rejection {
            // Stop on a final session is accepted and does nothing, and a Running session that
            // already has any stop request, Destroy or Watchdog included, keeps it.
            if (is<Created>(s.phase) || is<Starting>(s.phase)) return errors::not_started(s.id);
            auto* running = std::get_if<Running>(&s.phase);
            if (running != nullptr && !running->stop) {
              mark_stopped(s, now);
              running->stop = StopRequest{Termination::Stop, false};
            }
            return std::nullopt;
          },
          [&](const Destroy&) -> Rejection {
            destroy_rule(s, now, out);
            return std::nullopt;
          },
          [&](const Delete&) -> Rejection {
            // detached is set before destroy_rule and even when the session was destroyed earlier,
            // so reconcile cleans it up once quiescent.
            s.detached = true;
            destroy_rule(s, now, out);
            // Building and AutoBuilding keep a session from being quiescent, so the build is
            // cancelled rather than awaited.
            if (s.bundle == BundleState::Building || s.bundle == BundleState::AutoBuilding) {
              out.emplace_back(CancelBundle{});
            }
            return std::nullopt;
          },
          [&](const FetchBundle&) -> Rejection {
            // Eligible or Failed start a build or a retry; Building, AutoBuilding and Ready are
            // accepted unchanged, so repeating FetchBundle never starts a second build.
            if (!is_final(s.phase)) return errors::not_ended_no_bundle(s.id);
            if (s.bundle == BundleState::Eligible || s.bundle == BundleState::Failed) {
              s.bundle = BundleState::Building;
              out.emplace_back(BuildBundle{});
            }
            return std::nullopt;
          },
      },
      command);
}

// Events are never rejected: each handler ignores an event that does not fit the current phase or
// package, so late or duplicate reports change nothing.
void on_event(SessionData& s, const SessionEvent& event, Now now, std::vector<Action>& out) {
  std::visit(Overloaded{
                 [&](const UploadAbandoned&) {
                   // Only a Created session has an upload to abandon; its expiry, cleared by
                   // UploadBegin, is armed again from now.
                   if (!is<Created>(s.phase)) return;
                   if (is<Uploading>(s.package)) s.package = NoPackage{};
                   restart_expiry(s, now);
                 },
                 [&](const PackageStaged& staged) {
                   // Staging is taken until a final phase. A cached package is Ready at once;
                   // otherwise Extract is asked for and the expiry is left as it is, so a session
                   // whose expiry UploadBegin cleared cannot expire while extracting.
                   if (!is<Created>(s.phase) && !is<Starting>(s.phase) && !is<Running>(s.phase))
                     return;
                   if (staged.cached) {
                     s.package = Ready{staged.checksum};
                     restart_expiry(s, now);
                   } else {
                     s.package = Extracting{staged.checksum};
                     out.emplace_back(Extract{});
                   }
                 },
                 [&](const ExtractionDone&) {
                   // Only an Extracting package becomes Ready, keeping its checksum; a report
                   // about a package since replaced only restarts the expiry.
                   if (const auto* extracting = std::get_if<Extracting>(&s.package)) {
                     s.package = Ready{extracting->checksum};
                   }
                   restart_expiry(s, now);
                 },
                 [&](const ExtractionFailed& failed) {
                   if (is<Extracting>(s.package)) s.package = Unusable{failed.message};
                   restart_expiry(s, now);
                 },
                 [&](const DeviceFree&) {
                   // The camera step runs once, when the device is free: KeepRunning and
                   // StopService each emit one RunCameraStep whose flag says whether to stop the
                   // service, and NotNeeded becomes Done with no action; reconcile launches only
                   // after Done.
                   switch (s.camera) {
                     case CameraStep::KeepRunning:
                       s.camera = CameraStep::InProgress;
                       out.emplace_back(RunCameraStep{false});
                       return;
                     case CameraStep::StopService:
                       s.camera = CameraStep::InProgress;
                       out.emplace_back(RunCameraStep{true});
                       return;
                     case CameraStep::NotNeeded:
                       s.camera = CameraStep::Done;
                       return;
                     case CameraStep::InProgress:
                     case CameraStep::Done:
                       return;
                   }
                 },
                 [&](const CameraDone&) {
                   // A CameraDone that arrives while no step is running is ignored.
                   if (s.camera == CameraStep::InProgress) s.camera = CameraStep::Done;
                 },
                 [&](const FirmwareStarted& started) {
                   // The session left Starting while its launch was in flight, for example by
                   // failing, so the new process gets SIGKILL at once.
                   if (!is<Starting>(s.phase)) {
                     // Nobody wants this firmware any more.
                     out.emplace_back(SendSignal{Sig::Kill});
                     return;
                   }
                   s.fw = started.fw;
                   Running running;
                   // A destroy that arrived during the launch (reconcile keeps such a session in
                   // Starting) becomes a Destroy stop at once, so reconcile runs the destroy hooks
                   // and sends SIGTERM with a kill timer.
                   if (s.destroyed) {
                     mark_stopped(s, now);
                     running.stop = StopRequest{Termination::Destroy, false};
                   }
                   s.phase = running;
                   out.emplace_back(Watch{});
                 },
                 [&](const StartProblem& problem) {
                   if (is<Starting>(s.phase)) s.phase = Failed{problem.message};
                 },
                 [&](const WatchdogExpired&) {
                   // Only a running firmware can have its watchdog expire.
                   auto* running = std::get_if<Running>(&s.phase);
                   if (running == nullptr) return;
                   mark_stopped(s, now);
                   // Re-armed even after SIGTERM of a host stop: the watchdog stop
                   // brings its own kill timer. A destroy keeps its reason.
                   if (!running->stop || running->stop->reason == Termination::Stop) {
                     running->stop = StopRequest{Termination::Watchdog, false};
                   }
                 },
                 [&](const KillTimer& timer) {
                   const auto* running = std::get_if<Running>(&s.phase);
                   // The timer acts only after SIGTERM went out; a timer that fires after the
                   // exit, or after a replaced stop reset signalled, is ignored.
                   if (running == nullptr || !running->stop || !running->stop->signalled) return;
                   // SIGKILL would cut the core dump short; look again shortly.
                   if (timer.dumping_core) {
                     out.emplace_back(ArmKillTimer{kCoreDumpRecheck});
                   } else {
                     out.emplace_back(SendSignal{Sig::Kill});
                   }
                 },
                 [&](const FirmwareExited& exited) {
                   // A firmware that exits before FirmwareStarted ends with no termination, so
                   // crashed judges it by its status alone.
                   if (is<Starting>(s.phase)) {
                     s.phase = Ended{exited.status, std::nullopt};
                   } else if (const auto* running = std::get_if<Running>(&s.phase)) {
                     std::optional<Termination> termination;
                     if (running->stop) termination = running->stop->reason;
                     s.phase = Ended{exited.status, termination};
                   } else {
                     // Exits in any other phase are ignored, and s.ended stays unset.
                     return;
                   }
                   // Prefers the exit time the report carries and falls back to now when it has
                   // none.
                   s.ended = exited.ended_unix_ms.value_or(now.wall_ms);
                 },
                 [&](const HookDone& done) {
                   // on_start has no state, so its HookDone is ignored; a duplicate HookDone finds
                   // Done and changes nothing.
                   HookState* state = hook_state(s, done.hook);
                   if (state != nullptr && *state == HookState::Running) *state = HookState::Done;
                 },
                 [&](const BundleDone&) { s.bundle = BundleState::Ready; },
                 [&](const BundleFailed&) { s.bundle = BundleState::Failed; },
                 [&](const BundleTimer&) {
                   // The grace timer ends the automatic build's hold on STOPPING: from then on
                   // public_state reads CRASHED even if the build still runs.
                   if (s.bundle == BundleState::AutoBuilding) s.bundle = BundleState::Building;
                 },
                 [&](const ExpiryCheck&) {
                   const auto* created = std::get_if<Created>(&s.phase);
                   // A null expiry, as during an upload, never expires; otherwise, for a session
                   // created at mono t, an ExpiryCheck at exactly t plus kExpiryDelay already
                   // expires it, because the test is less-or-equal.
                   if (created != nullptr && created->expiry && *created->expiry <= now.mono) {
                     s.phase = Expired{};
                   }
                 },
             },
             event);
}

// Negative wall times are stored as 0; for example, -5 becomes 0.
std::uint64_t record_ms(WallMs ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// Keeps an absent time absent instead of writing 0.
std::optional<std::uint64_t> record_ms(const std::optional<WallMs>& ms) {
  if (!ms) return std::nullopt;
  return record_ms(*ms);
}

}  // namespace

// ---- Checksum and names ----------------------------------------------------

std::string checksum_hex(const Checksum& checksum) {
  // Writes two lowercase digits per byte, high nibble first; for example, byte 0xA3 becomes "a3".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(checksum.size() * 2);
  for (std::uint8_t byte : checksum) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// The exact inverse of checksum_hex: the text must be exactly twice the checksum length and
// lowercase, so a pair such as "A3" is rejected.
std::optional<Checksum> parse_checksum(std::string_view text) {
  Checksum checksum{};
  if (text.size() != checksum.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < checksum.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    checksum[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return checksum;
}

// Formats like a debug print, for example Code(0), Signal { signo: 11, core_dumped: true } or
// Lost; the doubled braces are fmt's escape for literal braces.
std::string to_string(const ExitStatus& status) {
  return std::visit(Overloaded{
                        [](const ExitStatus::Code& c) { return fmt::format("Code({})", c.code); },
                        [](const ExitStatus::Signal& s) {
                          return fmt::format("Signal {{ signo: {}, core_dumped: {} }}", s.signo,
                                             s.core_dumped);
                        },
                        [](const ExitStatus::Lost&) { return std::string("Lost"); },
                    },
                    status.kind);
}

// Clamps the unsigned record time to the largest WallMs before the cast, so a huge value cannot
// wrap to a negative time.
WallMs ended_at(const firmware::ExitRecord& record) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<WallMs>::max());
  return static_cast<WallMs>(std::min(record.ended_unix_ms, kMax));
}

// sigabbrev_np gives the name without its SIG prefix; when it knows no name, realtime signals
// print as an offset such as SIGRTMIN+2 and anything else as SIG followed by the number.
std::string signal_name(std::int32_t signo) {
  if (const char* abbrev = ::sigabbrev_np(signo); abbrev != nullptr) {
    return fmt::format("SIG{}", abbrev);
  }
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", signo - SIGRTMIN);
  return fmt::format("SIG{}", signo);
}

// A code wins over a signal, and a record with neither becomes Lost.
ExitStatus exit_status_of(const firmware::ExitRecord& record) {
  if (record.code) return ExitStatus{ExitStatus::Code{*record.code}};
  if (record.signal) return ExitStatus{ExitStatus::Signal{*record.signal, record.core_dumped}};
  return ExitStatus{ExitStatus::Lost{}};
}

// The switches here have no default, so check_failed after each one catches a value outside its
// enum.
std::string_view hook_name(Hook hook) {
  switch (hook) {
    case Hook::OnStart:
      return "on_start";
    case Hook::OnStop:
      return "on_stop";
    case Hook::OnDestroy:
      return "on_destroy";
  }
  check_failed(__FILE__, __LINE__, "unknown hook");
}

std::string_view sig_name(Sig sig) {
  switch (sig) {
    case Sig::Term:
      return "Term";
    case Sig::Kill:
      return "Kill";
  }
  check_failed(__FILE__, __LINE__, "unknown signal");
}

std::string_view state_name(SessionState state) {
  switch (state) {
    case SessionState::Created:
      return "CREATED";
    case SessionState::Running:
      return "RUNNING";
    case SessionState::Stopping:
      return "STOPPING";
    case SessionState::Stopped:
      return "STOPPED";
    case SessionState::Crashed:
      return "CRASHED";
    case SessionState::Destroyed:
      return "DESTROYED";
  }
  check_failed(__FILE__, __LINE__, "unknown session state");
}

// Start maps its transport through the bool conversion, to 1 for USB and 0 otherwise; every other
// command has a fixed code.
std::uint8_t command_code(const SessionCommand& command) {
  return std::visit(
      Overloaded{
          [](const Start& s) -> std::uint8_t { return s.transport == store::Transport::Usb; },
          [](const UploadBegin&) -> std::uint8_t { return 2; },
          [](const Stop&) -> std::uint8_t { return 4; },
          [](const Destroy&) -> std::uint8_t { return 5; },
          [](const Delete&) -> std::uint8_t { return 6; },
          [](const FetchBundle&) -> std::uint8_t { return 7; },
      },
      command);
}

// Short labels for logging action lists, with the parameter some actions carry, for example
// signal(Kill) or hook(on_stop).
std::string to_string(const Action& action) {
  return std::visit(
      Overloaded{
          [](const CancelUpload&) { return std::string("cancel-upload"); },
          [](const Extract&) { return std::string("extract"); },
          [](const CancelExtraction&) { return std::string("cancel-extraction"); },
          [](const RunCameraStep& a) {
            return fmt::format("camera-step(stop: {})", a.stop_service);
          },
          [](const Launch&) { return std::string("launch"); },
          [](const Watch&) { return std::string("watch"); },
          [](const SendSignal& a) { return fmt::format("signal({})", sig_name(a.sig)); },
          [](const ArmKillTimer& a) { return fmt::format("timer({}s)", a.delay.count()); },
          [](const RunHook& a) { return fmt::format("hook({})", hook_name(a.hook)); },
          [](const BuildBundle&) { return std::string("build-bundle"); },
          [](const ArmBundleTimer& a) { return fmt::format("bundle-timer({}s)", a.delay.count()); },
          [](const CancelBundle&) { return std::string("cancel-bundle"); },
          [](const ReleaseLease&) { return std::string("release-lease"); },
          [](const CleanUp&) { return std::string("clean-up"); },
      },
      action);
}

// ---- Creation --------------------------------------------------------------

CameraStep initial_camera_step(bool camera_service, bool needs_setup, bool stop_qmmf_server) {
  // A device that is not set up yet has no camera configuration to protect.
  if (!camera_service || needs_setup) return CameraStep::NotNeeded;
  // Without a camera service, or on a device that still needs setup, the step is NotNeeded and
  // DeviceFree marks it Done at once; otherwise the spec chooses whether the step stops the
  // service.
  return stop_qmmf_server ? CameraStep::StopService : CameraStep::KeepRunning;
}

// camera is computed before params.spec is moved into the session, because initial_camera_step
// reads spec.stop_qmmf_server. The session starts Created with its expiry armed and, when the
// package was already cached, holds a Ready package with that checksum.
Session new_session(NewSession params, Now now) {
  Session s;
  s.id = std::move(params.id);
  s.camera =
      initial_camera_step(params.camera_service, params.needs_setup, params.spec.stop_qmmf_server);
  s.spec = std::move(params.spec);
  s.created = now.wall_ms;
  s.transport = params.transport;
  s.phase = Created{now.mono + kExpiryDelay};
  if (params.cached) s.package = Ready{*params.cached};
  s.dir = std::move(params.dir);
  return s;
}

// ---- Transitions -----------------------------------------------------------

Applied apply(SessionData& session, const SessionCommand& command, Now now) {
  // The command runs on a copy that replaces the session only when accepted,
  // so no rejection can leave a half-made change behind.
  SessionData next = session;
  // On a rejection the copy, its actions included, is dropped and the message returned; on success
  // the copy replaces the session by move.
  std::vector<Action> actions;
  if (Rejection rejected = on_command(next, command, now, actions)) {
    return std::unexpected(std::move(*rejected));
  }
  session = std::move(next);
  return actions;
}

// Events change the session in place; they have no rejection, so the result always holds the
// actions.
Applied apply(SessionData& session, const SessionEvent& event, Now now) {
  std::vector<Action> actions;
  on_event(session, event, now, actions);
  return actions;
}

// Dispatches on the input variant to the command or the event overload.
Applied apply(SessionData& session, const Input& input, Now now) {
  return std::visit([&](const auto& in) { return apply(session, in, now); }, input);
}

// Looks at the state after an input and emits what it now calls for. The flags launched,
// signalled, lease_released and cleanup_started, and the bundle and hook states, make each step
// emit only once, so a second call with nothing changed emits nothing new.
std::vector<Action> reconcile(SessionData& s) {
  std::vector<Action> out;

  // 1. Start progress. A session destroyed before its launch went out never
  // launches; one whose launch is in flight waits for the launch to report.
  if (is<Starting>(s.phase)) {
    // launched separates a launch not yet sent from one in flight; a session whose launch is in
    // flight stays Starting until FirmwareStarted or StartProblem arrives.
    if (s.destroyed && !s.launched) {
      s.phase = DestroyedBeforeStart{};
    } else if (is<Ready>(s.package) && s.camera == CameraStep::Done && !s.launched) {
      s.launched = true;
      out.emplace_back(Launch{});
    } else if (const auto* unusable = std::get_if<Unusable>(&s.package)) {
      s.phase = Failed{unusable->message};
    }
  }

  // 2. Crash bundle right after a crash, unless the host already let go.
  if (is<Ended>(s.phase) && crashed(s) && s.bundle == BundleState::Eligible && !s.detached) {
    s.bundle = BundleState::AutoBuilding;
    out.emplace_back(BuildBundle{});
    out.emplace_back(ArmBundleTimer{kBundleGrace});
  }

  // 3. Hooks, one at a time.
  if (std::optional<Hook> hook = due_hook(s)) {
    *hook_state(s, *hook) = HookState::Running;
    out.emplace_back(RunHook{*hook});
  }

  // 4. SIGTERM once the stop's hooks are done. A host stop arms no kill timer:
  // the firmware gets unlimited time to shut down.
  if (auto* running = std::get_if<Running>(&s.phase);
      running != nullptr && running->stop && !running->stop->signalled) {
    // A watchdog stop has no hooks, so its SIGTERM goes out in the same pass that sees it; Stop
    // and Destroy first wait for the HookDone of each of their hooks.
    if (hooks_done(s, stop_hooks(running->stop->reason))) {
      // signalled prevents a repeated SIGTERM and lets KillTimer act; a later Destroy or watchdog
      // stop resets it by replacing the request.
      running->stop->signalled = true;
      out.emplace_back(SendSignal{Sig::Term});
      switch (running->stop->reason) {
        case Termination::Stop:
          break;
        case Termination::Watchdog:
          out.emplace_back(ArmKillTimer{kWatchdogKillDelay});
          break;
        case Termination::Destroy:
          out.emplace_back(ArmKillTimer{kDestroyKillDelay});
          break;
      }
    }
  }

  // 5. Lease release. An ended session keeps its package in the cache until it
  // is destroyed: a crash bundle asked for later still reads the package.
  if (quiescent(s) && !s.lease_released &&
      (!is<Ended>(s.phase) || s.on_destroy_hook != HookState::NotRun)) {
    s.lease_released = true;
    out.emplace_back(ReleaseLease{});
  }

  // 6. Clean-up of a session the host let go of.
  if (s.detached && quiescent(s) && !s.cleanup_started) {
    s.cleanup_started = true;
    out.emplace_back(CleanUp{});
  }

  return out;
}

// Both overloads wrap their argument in Input, so every path goes through the same
// apply-then-reconcile sequence.
Applied transition(SessionData& session, const SessionCommand& command, Now now) {
  return transition(session, Input{command}, now);
}

Applied transition(SessionData& session, const SessionEvent& event, Now now) {
  return transition(session, Input{event}, now);
}

Applied transition(SessionData& session, const Input& input, Now now) {
  Applied actions = apply(session, input, now);
  // A rejection returns before reconcile runs, so a rejected command changes nothing; otherwise
  // reconcile's actions follow apply's in order.
  if (!actions) return actions;
  for (Action& action : reconcile(session)) actions->push_back(std::move(action));
  return actions;
}

// ---- Queries ---------------------------------------------------------------

bool crashed(const Ended& ended) {
  // Decides by who ended the firmware: a Destroy never counts as a crash, and a watchdog stop
  // always does. After a host Stop, exit code 1 is a crash, while code 0 or death by SIGTERM is
  // not. Without any stop only code 0 is clean, and Lost counts as a crash.
  const auto* code = std::get_if<ExitStatus::Code>(&ended.status.kind);
  const auto* signal = std::get_if<ExitStatus::Signal>(&ended.status.kind);
  const bool clean_exit = code != nullptr && code->code == 0;
  if (!ended.termination) return !clean_exit;  // a SIGTERM from outside is a crash
  switch (*ended.termination) {
    case Termination::Destroy:
      return false;
    case Termination::Watchdog:
      return true;
    case Termination::Stop:
      // The gate sent SIGTERM itself, so dying of it is a clean stop.
      return !(clean_exit || (signal != nullptr && signal->signo == 15));
  }
  check_failed(__FILE__, __LINE__, "unknown termination");
}

// Only Ended phases are judged, so Failed never counts as a crash here and never builds a bundle
// automatically.
bool crashed(const SessionData& session) {
  const auto* ended = std::get_if<Ended>(&session.phase);
  return ended != nullptr && crashed(*ended);
}

// Nothing is left to wait for: a final phase, no hook running or due, a bundle Eligible, Ready or
// Failed, no camera step running and no extraction. Lease release and clean-up both wait for this.
bool quiescent(const SessionData& s) {
  return is_final(s.phase) && !hook_running(s) && !due_hook(s) &&
         (s.bundle == BundleState::Eligible || s.bundle == BundleState::Ready ||
          s.bundle == BundleState::Failed) &&
         s.camera != CameraStep::InProgress && !is<Extracting>(s.package);
}

SessionState public_state(const SessionData& s) {
  // A destroy outranks the phase, so a destroyed session still running hooks or shutting down
  // reads DESTROYED.
  if (s.destroyed) return SessionState::Destroyed;
  // Starting reads CREATED, Running with any stop request reads STOPPING, Failed reads CRASHED and
  // Expired reads DESTROYED.
  return std::visit(
      Overloaded{
          [](const Created&) { return SessionState::Created; },
          [](const Starting&) { return SessionState::Created; },
          [](const Running& r) { return r.stop ? SessionState::Stopping : SessionState::Running; },
          [](const Expired&) { return SessionState::Destroyed; },
          [](const DestroyedBeforeStart&) { return SessionState::Destroyed; },
          [](const Failed&) { return SessionState::Crashed; },
          [&](const Ended& e) {
            // A crash reads STOPPING while its automatic bundle is in its grace period, then
            // CRASHED.
            if (!crashed(e)) return SessionState::Stopped;
            return s.bundle == BundleState::AutoBuilding ? SessionState::Stopping
                                                         : SessionState::Crashed;
          },
      },
      s.phase);
}

// True while the firmware may exist: in every live public state, and in a destroyed session still
// Starting or Running; for example, Destroy on a Running session reads DESTROYED yet stays in
// process until FirmwareExited.
bool in_process(const SessionData& s) {
  switch (public_state(s)) {
    case SessionState::Created:
    case SessionState::Running:
    case SessionState::Stopping:
      return true;
    case SessionState::Stopped:
    case SessionState::Crashed:
    case SessionState::Destroyed:
      return is<Starting>(s.phase) || is<Running>(s.phase);
  }
  check_failed(__FILE__, __LINE__, "unknown session state");
}

// Only Extracting and Ready packages carry a checksum; NoPackage, Uploading and Unusable give
// none.
std::optional<Checksum> package_checksum(const SessionData& s) {
  if (const auto* extracting = std::get_if<Extracting>(&s.package)) return extracting->checksum;
  if (const auto* ready = std::get_if<Ready>(&s.package)) return ready->checksum;
  return std::nullopt;
}

// Flattens the session for the store: times go through record_ms, the checksum is written in hex,
// and the termination comes from the Ended phase or, while the firmware still runs, from its stop
// request.
store::SessionRecord to_record(const SessionData& s) {
  store::SessionRecord record;
  record.v = 1;
  record.id = s.id;
  record.spec = s.spec;
  record.transport = s.transport;
  record.created_unix_ms = record_ms(s.created);
  if (std::optional<Checksum> checksum = package_checksum(s)) {
    record.checksum = checksum_hex(*checksum);
  }
  record.started_unix_ms = record_ms(s.started);
  record.stopped_unix_ms = record_ms(s.stopped);
  record.destroyed_unix_ms = record_ms(s.destroyed);
  if (const auto* ended = std::get_if<Ended>(&s.phase)) {
    record.termination = ended->termination;
  } else if (const auto* running = std::get_if<Running>(&s.phase); running && running->stop) {
    record.termination = running->stop->reason;
  }
  record.detached = s.detached;
  return record;
}

// ---- Error texts -----------------------------------------------------------

namespace errors {

// The per-session texts begin with "Session with given id: " followed by the id.
std::string does_not_exist(std::string_view id) {
  return fmt::format("Session with given id: {} does not exist", id);
}
std::string already_started(std::string_view id) {
  return fmt::format("Session with given id: {} was already started", id);
}
std::string not_started(std::string_view id) {
  return fmt::format("Session with given id: {} was not started", id);
}
std::string still_alive_after_kill(std::string_view id, std::int64_t pid, std::uint64_t seconds) {
  return fmt::format("Session with given id: {} process {} still alive {}s after kill", id, pid,
                     seconds);
}
std::string failed_booting_vpu(std::string_view id) {
  return fmt::format("Session with given id: {} failed booting VPU", id);
}
std::string failed_starting_firmware(std::string_view id, std::string_view e) {
  return fmt::format("Session with given id: {} failed starting the firmware: {}", id, e);
}
std::string fwp_does_not_exist(std::string_view checksum) {
  return fmt::format("FWP with a given checksum: {} does not exist", checksum);
}
std::string device_in_use(std::string_view id) {
  return fmt::format("Device is in use by protected session {}", id);
}
std::string expired_before_start(std::string_view id) {
  return fmt::format("Session with given id: {} expired before it was started", id);
}
std::string cannot_start(std::string_view id, std::string_view e) {
  return fmt::format("Session with given id: {} cannot start: {}", id, e);
}
// Wraps an inner reason; for example, gate_cannot_take(inner::controller_not_running()) gives
// "Gate cannot take the request: the controller is not running".
std::string gate_cannot_take(std::string_view inner) {
  return fmt::format("Gate cannot take the request: {}", inner);
}
std::string unowned_firmware_running(std::int64_t pid) {
  return fmt::format("firmware process {} that no session owns is still running", pid);
}
std::string fwp_too_large(std::uint64_t bytes, std::uint64_t limit) {
  return fmt::format("FWP of {} bytes is larger than the limit of {} bytes", bytes, limit);
}
std::string fwp_upload_failed(std::string_view e) {
  return fmt::format("FWP upload failed: {}", e);
}
std::string newer_fwp_upload(std::string_view id) {
  return fmt::format("Session with given id: {} received a newer FWP upload", id);
}
std::string no_crash_bundle(std::string_view id) {
  return fmt::format("Session with given id: {} has no crash bundle", id);
}
std::string crash_bundle_not_ready(std::string_view id) {
  return fmt::format("Session with given id: {} crash bundle is not ready yet", id);
}
std::string not_ended_no_bundle(std::string_view id) {
  return fmt::format("Session with given id: {} has not ended, there is no crash bundle yet", id);
}
std::string update_upload_failed(std::string_view e) {
  return fmt::format("Update upload failed: {}", e);
}
std::string update_could_not_start(std::string_view e) {
  return fmt::format("Update could not start: {}", e);
}
std::string no_room_for_log() { return "the runtime budget has no room for its log"; }

namespace inner {
// Inner texts are lowercase phrases without the outer prefix, meant to be embedded by outer texts
// such as gate_cannot_take.
std::string controller_not_running() { return "the controller is not running"; }
std::string controller_no_answer() { return "the controller did not answer in time"; }
std::string unexpected_answer() { return "unexpected answer from the controller"; }
std::string cannot_allocate_id(std::string_view e) {
  return fmt::format("cannot allocate a session id: {}", e);
}
std::string cannot_record_session(std::string_view e) {
  return fmt::format("cannot record the session: {}", e);
}
std::string cannot_record_request(std::string_view e) {
  return fmt::format("cannot record the request: {}", e);
}
std::string extraction_cancelled() { return "the extraction was cancelled"; }
std::string no_room_to_extract() { return "no room to extract the package in the data budget"; }
std::string cannot_extract(std::string_view e) {
  return fmt::format("cannot extract the package: {}", e);
}
}  // namespace inner

// Extraction errors reuse the inner phrases through gate_cannot_take; for example,
// extraction_no_space gives "Gate cannot take the request: no room to extract the package in the
// data budget".
std::string extraction_cancelled() { return gate_cannot_take(inner::extraction_cancelled()); }
std::string entry_point_missing() {
  return "Entry point does not exist, make sure FWP was extracted first";
}
std::string extraction_no_space() { return gate_cannot_take(inner::no_room_to_extract()); }
std::string extraction_disk_error(std::string_view io_error) {
  return gate_cannot_take(inner::cannot_extract(io_error));
}

}  // namespace errors

}  // namespace gate::session
