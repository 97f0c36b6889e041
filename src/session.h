// The session state machine: one run (or attempted run) of one firmware package
// as the controller keeps it in memory, the host commands and job events that
// move it, the follow-up actions each transition asks for, the public state a
// host sees, and the catalogue of every error text a request can get back.
//
// Pure logic: nothing here reads a clock, runs a process, touches a file, takes
// a lock or logs. Time enters only as the `Now` argument. Sessions are owned and
// changed by the controller thread alone.
//
// Use: for each message the controller calls `apply`, and after a successful
// `apply` it calls `reconcile` (or `transition` for both), writes the record when
// `to_record` changed, and carries out the returned actions in order.
//
// Invariants kept here:
//   - a rejected command leaves the session unchanged and yields no action;
//   - `launched`, `lease_released` and `cleanup_started` are one-shot, so the
//     launch, lease release and clean-up are each issued at most once;
//   - `started`, `stopped` and `destroyed` are set at most once, `destroyed`
//     and `detached` never go back;
//   - each of the on_stop and on_destroy hooks runs at most once, one at a time.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "firmware_proc.h"
#include "firmware_records.h"
#include "firmware_watch.h"
#include "store.h"

namespace gate::session {

// ---- Time and limits -------------------------------------------------------

// Wall-clock instant in Unix milliseconds; may lie before 1970 on a board whose
// clock is unset.
using WallMs = std::int64_t;

// The controller's current step: both clocks, read once by the caller.
struct Now {
  MonoTime mono;
  WallMs wall_ms = 0;
};

// A created session that is neither given a package nor started is lost after
// this long; any package event restarts the wait.
inline constexpr std::chrono::seconds kExpiryDelay{15};
// A crashed session shows STOPPING while its bundle builds, at most this long.
inline constexpr std::chrono::seconds kBundleGrace{60};
// SIGTERM to SIGKILL for a stop of reason Watchdog and Destroy.
inline constexpr std::chrono::seconds kWatchdogKillDelay{10};
inline constexpr std::chrono::seconds kDestroyKillDelay{1};
// SIGKILL waits while the firmware writes a core dump, checked this often.
inline constexpr std::chrono::seconds kCoreDumpRecheck{1};

// ---- Package checksum ------------------------------------------------------

// SHA-256 of a package file.
using Checksum = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits, most significant nibble first.
[[nodiscard]] std::string checksum_hex(const Checksum& checksum);

// The checksum of exactly 64 characters of 0-9 and a-f; anything else
// (upper case included) gives nothing.
[[nodiscard]] std::optional<Checksum> parse_checksum(std::string_view text);

// ---- Exit status -----------------------------------------------------------

// How the firmware ended, as the session watcher saw it.
struct ExitStatus {
  struct Code {
    std::int32_t code = 0;
    bool operator==(const Code&) const = default;
  };
  struct Signal {
    std::int32_t signo = 0;
    bool core_dumped = false;
    bool operator==(const Signal&) const = default;
  };
  // The end was noticed but its status could not be read.
  struct Lost {
    bool operator==(const Lost&) const = default;
  };

  std::variant<Code, Signal, Lost> kind = Lost{};

  bool operator==(const ExitStatus&) const = default;
};

// The log form: "Code(0)", "Signal { signo: 15, core_dumped: false }", "Lost".
[[nodiscard]] std::string to_string(const ExitStatus& status);

// The name hosts see for a signal number: "SIGSEGV", "SIGRTMIN+2", or "SIG"
// and the number for one the C library has no name for.
[[nodiscard]] std::string signal_name(std::int32_t signo);

// The status an exit record describes: Code when a code is recorded, else
// Signal when a signal is, else Lost. A spawn error is the caller's to handle.
[[nodiscard]] ExitStatus exit_status_of(const firmware::ExitRecord& record);

// When the exit record says the end was observed (a time beyond the range of
// WallMs reads as its largest value).
[[nodiscard]] WallMs ended_at(const firmware::ExitRecord& record);

// ---- Sub-states ------------------------------------------------------------

struct NoPackage {
  bool operator==(const NoPackage&) const = default;
};
struct Uploading {
  bool operator==(const Uploading&) const = default;
};
struct Extracting {
  Checksum checksum{};
  bool operator==(const Extracting&) const = default;
};
// The extracted package is held by the session's cache lease.
struct Ready {
  Checksum checksum{};
  bool operator==(const Ready&) const = default;
};
// The extraction failed; the message is what a waiting start or upload gets.
struct Unusable {
  std::string message;
  bool operator==(const Unusable&) const = default;
};
using PackageState = std::variant<NoPackage, Uploading, Extracting, Ready, Unusable>;

// The camera service must be in the wanted state before the launch.
// KeepRunning and StopService are steps still to do (start the service if it is
// not active, stop it if it is).
enum class CameraStep { KeepRunning, StopService, NotNeeded, InProgress, Done };

enum class HookState { NotRun, Running, Done };

// The package hooks the gate runs. on_start runs inside the launch and has no
// state in the session.
enum class Hook { OnStart, OnStop, OnDestroy };

// "on_start", "on_stop", "on_destroy".
[[nodiscard]] std::string_view hook_name(Hook hook);

// AutoBuilding: built right after a crash, within the grace window during
// which the session still shows STOPPING.
enum class BundleState { Eligible, AutoBuilding, Building, Ready, Failed };

// The signals a stop sends to the firmware; "Term" and "Kill" in log lines.
enum class Sig { Term, Kill };
[[nodiscard]] std::string_view sig_name(Sig sig);

// ---- Phase -----------------------------------------------------------------

// A stop asked for while the firmware runs. Requested until its hooks are done
// and SIGTERM went out, then signalled.
struct StopRequest {
  store::Termination reason = store::Termination::Stop;
  bool signalled = false;
  bool operator==(const StopRequest&) const = default;
};

struct Created {
  std::optional<MonoTime> expiry;  // none while an upload is under way
  bool operator==(const Created&) const = default;
};
// Start accepted; waiting for package, camera step and earlier sessions, or
// the launch is in flight.
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Running {
  std::optional<StopRequest> stop;
  bool operator==(const Running&) const = default;
};
struct Ended {
  ExitStatus status;
  std::optional<store::Termination> termination;  // none: it ended by itself
  bool operator==(const Ended&) const = default;
};
struct Expired {
  bool operator==(const Expired&) const = default;
};
struct DestroyedBeforeStart {
  bool operator==(const DestroyedBeforeStart&) const = default;
};
// The start failed; the message is what a waiting start request gets.
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
// Expired, DestroyedBeforeStart, Failed and Ended are final.
using SessionPhase =
    std::variant<Created, Starting, Running, Ended, Expired, DestroyedBeforeStart, Failed>;

// ---- Public state ----------------------------------------------------------

// The names hosts see, with their codes.
enum class SessionState : std::uint8_t {
  Created = 0,
  Running = 1,
  Stopping = 2,
  Stopped = 3,
  Crashed = 4,
  Destroyed = 5,
};

// "CREATED", "RUNNING", "STOPPING", "STOPPED", "CRASHED", "DESTROYED".
[[nodiscard]] std::string_view state_name(SessionState state);
[[nodiscard]] constexpr std::uint8_t state_code(SessionState state) {
  return static_cast<std::uint8_t>(state);
}

// ---- Handles ---------------------------------------------------------------

// A shared boolean: the controller sets it, the job or upload holding it polls
// it and stops early.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline CancelFlag make_cancel_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// The launched firmware, identified by pid and start time. Implemented over the
// firmware module's process handle.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Delivers the signal; a process that is already gone counts as delivered.
  // Fails on a real delivery error.
  [[nodiscard]] virtual Status signal(Sig sig) = 0;
  // The same process still exists and is not a zombie.
  [[nodiscard]] virtual bool alive() const = 0;
  // Some thread of the process is writing a core dump.
  [[nodiscard]] virtual bool dumping_core() const = 0;
  // What the session's watcher follows; the handle holds the only strong
  // reference, so dropping the handle ends the watcher. Empty for handles
  // nothing watches.
  [[nodiscard]] virtual std::weak_ptr<firmware::WatchTarget> watch_target() const { return {}; }
};

// A cache lease: keeps the extracted package from eviction while held.
class PackageLease {
 public:
  virtual ~PackageLease() = default;
  // The package's entry directory in the cache.
  [[nodiscard]] virtual std::string entry_dir() const = 0;
};

// An uploaded package file waiting for extraction; dropping it removes the file
// and gives its budget back.
class StagedPackage {
 public:
  virtual ~StagedPackage() = default;
};

// A finished upload in the staging area. `lease` is set when the cache already
// held the package; dropping `file` removes the staged file unless the cache
// took it over.
struct StagedUpload {
  Checksum checksum{};
  std::uint64_t bytes = 0;
  std::unique_ptr<StagedPackage> file;
  std::unique_ptr<PackageLease> lease;
};

// The package cache as the controller sees it at create and in the bundle
// action.
class PackageLookup {
 public:
  virtual ~PackageLookup() = default;
  // A lease on the cached package with this checksum, or nothing when the
  // cache does not hold it.
  [[nodiscard]] virtual std::unique_ptr<PackageLease> lease(const Checksum& checksum) = 0;
  // The entry directory the package with this checksum has in the cache.
  [[nodiscard]] virtual std::string entry_dir(const Checksum& checksum) const = 0;
};

// A finished crash bundle in the crash bundle store.
class CrashBundle {
 public:
  virtual ~CrashBundle() = default;
  // The archive file; it may have been deleted for newer bundles.
  [[nodiscard]] virtual std::string path() const = 0;
};

// ---- Session ---------------------------------------------------------------

// Everything the state machine reads and changes: plain copyable data, so the
// controller can keep a copy for roll-back and put it back over a session.
struct SessionData {
  std::string id;
  store::SessionSpec spec;
  WallMs created = 0;
  store::Transport transport = store::Transport::Http;  // of the create request
  SessionPhase phase;
  std::optional<WallMs> started;    // start accepted
  std::optional<WallMs> stopped;    // first stop of the running firmware asked for
  std::optional<WallMs> destroyed;  // destroy or delete accepted
  std::optional<WallMs> ended;      // the firmware's end was observed (phase Ended)
  PackageState package;
  CameraStep camera = CameraStep::NotNeeded;
  HookState on_stop_hook = HookState::NotRun;
  HookState on_destroy_hook = HookState::NotRun;
  bool detached = false;  // the host deleted the session
  bool launched = false;
  std::optional<store::Transport> start_transport;
  BundleState bundle = BundleState::Eligible;
  bool lease_released = false;
  bool cleanup_started = false;
  std::optional<firmware::FwIdent> fw;
  // Set and cleared by the controller as it carries out actions and timers.
  std::optional<MonoTime> kill_timer;
  std::optional<MonoTime> bundle_timer;
  std::optional<MonoTime> killed_at;  // first SIGKILL sent
  std::string dir;

  bool operator==(const SessionData&) const = default;
};

// A launch that was in flight when the gate restarted: polled by the
// controller until the session runner records its outcome, dies, or the
// deadline passes.
struct AdoptedLaunch {
  std::optional<firmware::ProcIdent> runner;  // none: the runner was not found
  MonoTime deadline;
};

// A session as the controller owns it: its data plus the resources it holds,
// which the state machine never touches (actions ask the controller to).
// Dropping a session releases them all.
struct Session : SessionData {
  std::unique_ptr<ProcessHandle> process;
  std::unique_ptr<StagedPackage> staged;
  std::unique_ptr<PackageLease> lease;
  CancelFlag upload_token;
  std::uint64_t upload_generation = 0;
  CancelFlag extract_token;
  std::uint64_t extract_generation = 0;
  CancelFlag bundle_token;
  std::unique_ptr<CrashBundle> crash_bundle;
  std::optional<AdoptedLaunch> adopted_launch;
};

// What a new session is made from.
struct NewSession {
  std::string id{};
  store::SessionSpec spec{};
  store::Transport transport = store::Transport::Http;
  std::string dir{};
  bool camera_service = false;  // the board profile has a camera service
  bool needs_setup = false;     // the device is not set up yet
  // The claimed checksum when the cache already holds that package; the caller
  // stores the lease it took in the new session.
  std::optional<Checksum> cached{};
};

// The camera step of a new session: NotNeeded without a camera service or on a
// device not yet set up, else StopService or KeepRunning as the host asked.
[[nodiscard]] CameraStep initial_camera_step(bool camera_service, bool needs_setup,
                                             bool stop_qmmf_server);

// A session in phase Created expiring kExpiryDelay after `now`, its package
// Ready when `cached` is given, everything else empty.
[[nodiscard]] Session new_session(NewSession params, Now now);

// ---- Inputs ----------------------------------------------------------------

// Host commands.
struct Start {
  store::Transport transport = store::Transport::Http;
  bool operator==(const Start&) const = default;
};
struct UploadBegin {
  bool operator==(const UploadBegin&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Destroy {
  bool operator==(const Destroy&) const = default;
};
// Destroy, and the host lets go of the session for good.
struct Delete {
  bool operator==(const Delete&) const = default;
};
struct FetchBundle {
  bool operator==(const FetchBundle&) const = default;
};
using SessionCommand = std::variant<Start, UploadBegin, Stop, Destroy, Delete, FetchBundle>;

// The request code of a command: 0 start over HTTP, 1 start over USB, 2 upload
// begin, 4 stop, 5 destroy, 6 delete, 7 fetch bundle.
[[nodiscard]] std::uint8_t command_code(const SessionCommand& command);

// Events from jobs, timers and the session watcher.
// The current upload's ticket was dropped without a finished package.
struct UploadAbandoned {
  bool operator==(const UploadAbandoned&) const = default;
};
// An upload finished; `cached`: the caller already holds a lease on it.
struct PackageStaged {
  Checksum checksum{};
  bool cached = false;
  bool operator==(const PackageStaged&) const = default;
};
struct ExtractionDone {
  bool operator==(const ExtractionDone&) const = default;
};
struct ExtractionFailed {
  std::string message;
  bool operator==(const ExtractionFailed&) const = default;
};
// Every earlier session is quiescent.
struct DeviceFree {
  bool operator==(const DeviceFree&) const = default;
};
struct CameraDone {
  bool operator==(const CameraDone&) const = default;
};
struct FirmwareStarted {
  firmware::FwIdent fw;
  bool operator==(const FirmwareStarted&) const = default;
};
struct StartProblem {
  std::string message;
  bool operator==(const StartProblem&) const = default;
};
struct WatchdogExpired {
  bool operator==(const WatchdogExpired&) const = default;
};
// The kill timer passed; carries the answer of the core-dump test.
struct KillTimer {
  bool dumping_core = false;
  bool operator==(const KillTimer&) const = default;
};
struct FirmwareExited {
  ExitStatus status;
  // When the end was observed, from the exit record; none: the controller's
  // own time of the event stands in.
  std::optional<WallMs> ended_unix_ms{};
  bool operator==(const FirmwareExited&) const = default;
};
struct HookDone {
  Hook hook = Hook::OnStop;
  bool operator==(const HookDone&) const = default;
};
struct BundleDone {
  bool operator==(const BundleDone&) const = default;
};
struct BundleFailed {
  bool operator==(const BundleFailed&) const = default;
};
struct BundleTimer {
  bool operator==(const BundleTimer&) const = default;
};
struct ExpiryCheck {
  bool operator==(const ExpiryCheck&) const = default;
};
using SessionEvent =
    std::variant<UploadAbandoned, PackageStaged, ExtractionDone, ExtractionFailed, DeviceFree,
                 CameraDone, FirmwareStarted, StartProblem, WatchdogExpired, KillTimer,
                 FirmwareExited, HookDone, BundleDone, BundleFailed, BundleTimer, ExpiryCheck>;

using Input = std::variant<SessionCommand, SessionEvent>;

// ---- Actions ---------------------------------------------------------------

// Follow-up work the controller carries out in list order.
struct CancelUpload {
  bool operator==(const CancelUpload&) const = default;
};
struct Extract {
  bool operator==(const Extract&) const = default;
};
struct CancelExtraction {
  bool operator==(const CancelExtraction&) const = default;
};
struct RunCameraStep {
  bool stop_service = false;
  bool operator==(const RunCameraStep&) const = default;
};
struct Launch {
  bool operator==(const Launch&) const = default;
};
struct Watch {
  bool operator==(const Watch&) const = default;
};
struct SendSignal {
  Sig sig = Sig::Term;
  bool operator==(const SendSignal&) const = default;
};
// Sets kill_timer to now + delay.
struct ArmKillTimer {
  std::chrono::seconds delay{0};
  bool operator==(const ArmKillTimer&) const = default;
};
struct RunHook {
  Hook hook = Hook::OnStop;
  bool operator==(const RunHook&) const = default;
};
struct BuildBundle {
  bool operator==(const BuildBundle&) const = default;
};
// Sets bundle_timer to now + delay.
struct ArmBundleTimer {
  std::chrono::seconds delay{0};
  bool operator==(const ArmBundleTimer&) const = default;
};
struct CancelBundle {
  bool operator==(const CancelBundle&) const = default;
};
struct ReleaseLease {
  bool operator==(const ReleaseLease&) const = default;
};
struct CleanUp {
  bool operator==(const CleanUp&) const = default;
};
using Action = std::variant<CancelUpload, Extract, CancelExtraction, RunCameraStep, Launch, Watch,
                            SendSignal, ArmKillTimer, RunHook, BuildBundle, ArmBundleTimer,
                            CancelBundle, ReleaseLease, CleanUp>;

// Short log form of an action, such as "signal(Kill)" or "hook(on_stop)".
[[nodiscard]] std::string to_string(const Action& action);

// ---- Transitions -----------------------------------------------------------

// The actions of a transition, or the error text of a rejected command.
using Applied = std::expected<std::vector<Action>, std::string>;

// Applies one command or event. A rejected command returns its error text from
// the catalogue below and leaves the session exactly as it was; events are
// never rejected.
[[nodiscard]] Applied apply(SessionData& session, const Input& input, Now now);
[[nodiscard]] Applied apply(SessionData& session, const SessionCommand& command, Now now);
[[nodiscard]] Applied apply(SessionData& session, const SessionEvent& event, Now now);

// Settles what follows from the session as it now is (launch, start failure,
// automatic crash bundle, hooks, SIGTERM, lease release, clean-up) and returns
// the actions for it. Run after every successful apply, and on its own after a
// session is rebuilt at start-up.
[[nodiscard]] std::vector<Action> reconcile(SessionData& session);

// apply, then on success reconcile; the actions of both in order.
[[nodiscard]] Applied transition(SessionData& session, const Input& input, Now now);
[[nodiscard]] Applied transition(SessionData& session, const SessionCommand& command, Now now);
[[nodiscard]] Applied transition(SessionData& session, const SessionEvent& event, Now now);

// ---- Queries ---------------------------------------------------------------

[[nodiscard]] SessionState public_state(const SessionData& session);

// Whether an ended firmware counts as crashed; false in every phase but Ended.
[[nodiscard]] bool crashed(const SessionData& session);
[[nodiscard]] bool crashed(const Ended& ended);

// Nothing more happens to the session on its own: a final phase, no hook
// running or due, no bundle building, no camera step or extraction in flight.
[[nodiscard]] bool quiescent(const SessionData& session);

// Reported to USB hosts: CREATED, RUNNING or STOPPING, or a firmware that is
// starting or running (also in a destroyed session).
[[nodiscard]] bool in_process(const SessionData& session);

// The checksum of a package that is Extracting or Ready.
[[nodiscard]] std::optional<Checksum> package_checksum(const SessionData& session);

// The session.json record: times before 1970 become 0.
[[nodiscard]] store::SessionRecord to_record(const SessionData& session);

// ---- Error texts -----------------------------------------------------------

// Every request error that reaches a host is one of these texts.
namespace errors {

// The checksum text of a start without any package.
inline constexpr std::string_view kNoChecksum = "None";

[[nodiscard]] std::string does_not_exist(std::string_view id);
[[nodiscard]] std::string already_started(std::string_view id);
[[nodiscard]] std::string not_started(std::string_view id);
// `pid` is the firmware pid (0 when none is known), `seconds` the whole seconds
// since SIGKILL (5 when none was sent).
[[nodiscard]] std::string still_alive_after_kill(std::string_view id, std::int64_t pid,
                                                 std::uint64_t seconds);
[[nodiscard]] std::string failed_booting_vpu(std::string_view id);
[[nodiscard]] std::string failed_starting_firmware(std::string_view id, std::string_view e);
[[nodiscard]] std::string fwp_does_not_exist(std::string_view checksum);
[[nodiscard]] std::string device_in_use(std::string_view id);
[[nodiscard]] std::string expired_before_start(std::string_view id);
[[nodiscard]] std::string cannot_start(std::string_view id, std::string_view e);
// `inner` is one of the inner texts below.
[[nodiscard]] std::string gate_cannot_take(std::string_view inner);
[[nodiscard]] std::string unowned_firmware_running(std::int64_t pid);
[[nodiscard]] std::string fwp_too_large(std::uint64_t bytes, std::uint64_t limit);
[[nodiscard]] std::string fwp_upload_failed(std::string_view e);
[[nodiscard]] std::string newer_fwp_upload(std::string_view id);
[[nodiscard]] std::string no_crash_bundle(std::string_view id);
[[nodiscard]] std::string crash_bundle_not_ready(std::string_view id);
[[nodiscard]] std::string not_ended_no_bundle(std::string_view id);
[[nodiscard]] std::string update_upload_failed(std::string_view e);
[[nodiscard]] std::string update_could_not_start(std::string_view e);

// The launch found no room in the runtime budget; the inner text of cannot_start.
[[nodiscard]] std::string no_room_for_log();

// Inner texts of gate_cannot_take.
namespace inner {
[[nodiscard]] std::string controller_not_running();
[[nodiscard]] std::string controller_no_answer();
[[nodiscard]] std::string unexpected_answer();
[[nodiscard]] std::string cannot_allocate_id(std::string_view e);
[[nodiscard]] std::string cannot_record_session(std::string_view e);
[[nodiscard]] std::string cannot_record_request(std::string_view e);
[[nodiscard]] std::string extraction_cancelled();
[[nodiscard]] std::string no_room_to_extract();
[[nodiscard]] std::string cannot_extract(std::string_view e);
}  // namespace inner

// Extraction failures, as stored in an Unusable package and returned to a
// waiting start or upload. A bad package keeps the extractor's own message.
[[nodiscard]] std::string extraction_cancelled();
[[nodiscard]] std::string entry_point_missing();
[[nodiscard]] std::string extraction_no_space();
[[nodiscard]] std::string extraction_disk_error(std::string_view io_error);

}  // namespace errors

}  // namespace gate::session

template <>
struct fmt::formatter<gate::session::ExitStatus> : fmt::formatter<std::string_view> {
  auto format(const gate::session::ExitStatus& status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(gate::session::to_string(status), ctx);
  }
};
