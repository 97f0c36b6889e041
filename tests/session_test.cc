/*
 * Tests the session state machine with one table per kind of input. `apply` feeds a single command
 * or event into a `SessionData`. It returns either the actions it wants or a rejection text.
 * `reconcile` looks only at the resulting data and asks for follow-up actions. `transition` runs
 * `apply` and then `reconcile`, and the whole-run tests drive it through `Drive` with a hand-moved
 * clock. `Make` builds a session in any state in one expression. The query, record, creation and
 * text tests pin down `public_state`, `in_process`, `crashed`, `quiescent`, `to_record`,
 * `new_session`, checksum text, command codes and exact error strings.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.h"

namespace gate::session {
namespace {

using namespace std::chrono_literals;
using store::Termination;
using store::Transport;

// ---- Readable failure output ----------------------------------------------

const char* name_of(Termination t) {
  // Names each termination reason for failure messages; the case labels cover the three named
  // enumerators.
  switch (t) {
    case Termination::Stop:
      return "Stop";
    case Termination::Watchdog:
      return "Watchdog";
    case Termination::Destroy:
      return "Destroy";
  }
  // Reached only for a value outside the three enumerators, so the function returns a string on
  // every path.
  return "?";
}

// Looks up the name by the enumerator's underlying value. The strings only come out right while
// their order matches the declaration order of `CameraStep`, starting at zero.
const char* name_of(CameraStep c) {
  constexpr const char* kNames[] = {"KeepRunning", "StopService", "NotNeeded", "InProgress",
                                    "Done"};
  return kNames[static_cast<int>(c)];
}

// Indexed by the underlying value like the camera names, so the order must follow `HookState`.
const char* name_of(HookState h) {
  constexpr const char* kNames[] = {"NotRun", "Running", "Done"};
  return kNames[static_cast<int>(h)];
}

// Indexed by the underlying value, so the order must follow `BundleState`, with `AutoBuilding`
// (the grace window) before `Building`.
const char* name_of(BundleState b) {
  constexpr const char* kNames[] = {"Eligible", "AutoBuilding", "Building", "Ready", "Failed"};
  return kNames[static_cast<int>(b)];
}

// Turns a phase into one readable word plus its key detail. `std::visit` needs a handler for every
// alternative of `SessionPhase`, so adding a phase fails to compile until it gets a case here.
std::string describe(const SessionPhase& phase) {
  return std::visit(
      Overloaded{
          [](const Created& c) {
            // Shows only whether an expiry deadline is pending, not its monotonic value.
            // `Created{}` (no deadline) is how an upload in progress looks.
            return fmt::format("Created(expiry: {})", c.expiry ? "set" : "none");
          },
          [](const Starting&) { return std::string("Starting"); },
          [](const Running& r) {
            // A stop request is `requested` until reconcile sends SIGTERM, then `signalled`. The
            // tables move it from the first to the second exactly when `SendSignal{Sig::Term}` is
            // asked for.
            if (!r.stop) return std::string("Running(no stop)");
            return fmt::format("Running({} {})", r.stop->signalled ? "signalled" : "requested",
                               name_of(r.stop->reason));
          },
          [](const Ended& e) {
            // An `Ended` phase without a termination reason prints "by itself": the firmware
            // exited with no stop request of any kind.
            return fmt::format("Ended({}, {})", e.status,
                               e.termination ? name_of(*e.termination) : "by itself");
          },
          [](const Expired&) { return std::string("Expired"); },
          [](const DestroyedBeforeStart&) { return std::string("DestroyedBeforeStart"); },
          [](const Failed& f) { return fmt::format("Failed({})", f.message); },
      },
      phase);
}

// Prints a package state. For the two states that carry a checksum, only a short prefix is shown.
std::string describe(const PackageState& package) {
  return std::visit(
      Overloaded{
          [](const NoPackage&) { return std::string("NoPackage"); },
          [](const Uploading&) { return std::string("Uploading"); },
          [](const Extracting& e) {
            // Keeps the first 8 hex characters. For `kSum` that is "abababab", enough to see which
            // package a failing case holds.
            return "Extracting(" + checksum_hex(e.checksum).substr(0, 8) + ")";
          },
          [](const Ready& r) { return "Ready(" + checksum_hex(r.checksum).substr(0, 8) + ")"; },
          [](const Unusable& u) { return "Unusable(" + u.message + ")"; },
      },
      package);
}

// Prints an optional wall time as its millisecond count, or "-" when unset, so an unexpected
// timestamp stands out.
std::string describe(const std::optional<WallMs>& t) {
  return t ? std::to_string(*t) : std::string("-");
}

}  // namespace

// The primary template is declared but never defined. Only the `std::variant` specialisation below
// can be used, and asking about anything else fails to compile.
template <typename T, typename V>
struct IsAlternative;
// Folds `std::is_same` over every alternative. The result is true when T is exactly one of `Ts`,
// for example `Launch` for `Action`.
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

// Found by the test framework through argument-dependent lookup. It prints a
// variant alternative by alternative, so each action kind gets the log form.
template <typename T>
requires IsAlternative<T, Action>::value void PrintTo(const T& action, std::ostream* os) {
  *os << to_string(Action{action});
}

// Prints a public state by its upper-case name, for example "STOPPING", instead of a raw enum
// value.
void PrintTo(SessionState state, std::ostream* os) { *os << state_name(state); }

// Lays out every field the tables vary on one line. The doubled braces in the format string emit
// literal braces. `id`, `dir` and `created` are left out, so a difference in those shows only as
// an unequal comparison.
void PrintTo(const SessionData& s, std::ostream* os) {
  *os << fmt::format(
      "{{{} package {} camera {} on_stop {} on_destroy {} bundle {} started {} stopped {} "
      "destroyed {} ended {} detached {} launched {} lease_released {} cleanup_started {} "
      "start_transport {} fw {}}}",
      describe(s.phase), describe(s.package), name_of(s.camera), name_of(s.on_stop_hook),
      name_of(s.on_destroy_hook), name_of(s.bundle), describe(s.started), describe(s.stopped),
      describe(s.destroyed), describe(s.ended), s.detached, s.launched, s.lease_released,
      s.cleanup_started,
      s.start_transport ? (*s.start_transport == Transport::Usb ? "usb" : "http") : "-",
      s.fw ? std::to_string(s.fw->firmware_pid) : "-");
}

namespace {

// ---- Fixture ---------------------------------------------------------------

// Every step of a table runs at kNow; times set "earlier" are kEarlier.
const MonoTime kMono = MonoTime(std::chrono::hours(2));
// A fixed wall-clock reading in milliseconds. Every timestamp the code stamps "now" in the apply
// and reconcile tables equals this value.
constexpr WallMs kWall = 1'700'000'000'000;
// One clock reading shared by every table step. `mono` drives expiry deadlines and `wall_ms`
// drives the recorded timestamps.
const Now kNow{kMono, kWall};
// Thirty seconds before `kWall`. A time left at `kEarlier` shows a step kept an old stamp; `kWall`
// shows it stamped a new one, as in "stop keeps the first stop time".
constexpr WallMs kEarlier = kWall - 30'000;
// Four seconds after `kMono`, so an `ExpiryCheck` at `kNow` leaves a default `Make()` session
// created.
const MonoTime kExpiry = kMono + 4s;  // a pending expiry of a created session

// Value-initialises the checksum and then sets every byte to the argument.
Checksum filled(std::uint8_t byte) {
  Checksum c{};
  c.fill(byte);
  return c;
}
// The package checksum used throughout. `ChecksumTextForm` checks that its text form is "ab"
// repeated 32 times.
const Checksum kSum = filled(0xab);
// A firmware identity that `FirmwareStarted` copies into `SessionData::fw`. The tests only compare
// it as a whole.
const firmware::FwIdent kFw{4242, 99887, 4240};

// Builds the status of a normal exit with the given exit code.
ExitStatus code(std::int32_t c) { return ExitStatus{ExitStatus::Code{c}}; }
// Builds the status of death by a signal. `core` says whether a core was dumped and defaults to
// false.
ExitStatus sig(std::int32_t signo, bool core = false) {
  return ExitStatus{ExitStatus::Signal{signo, core}};
}
// Builds the status for an exit whose code and signal are both unknown; `exit_status_of` gives it
// for a record with neither.
ExitStatus lost() { return ExitStatus{ExitStatus::Lost{}}; }
// A stop request whose SIGTERM has not been sent yet. `signalled` marks one where it has.
StopRequest requested(Termination reason) { return StopRequest{reason, false}; }
StopRequest signalled(Termination reason) { return StopRequest{reason, true}; }

// Builds a session in a given state in one line: a created session "7" with
// its camera step done, changed by each call.
class Make {
 public:
  // Starts every case from a created session whose camera step is already `Done`. That way
  // reconcile can launch as soon as the package is ready. Its expiry is the not-yet-due `kExpiry`,
  // and it was created 1 000 ms before `kEarlier`.
  Make() {
    s_.id = "7";
    s_.dir = "/run/gate/sessions/7";
    s_.created = kEarlier - 1'000;
    s_.phase = Created{kExpiry};
    s_.camera = CameraStep::Done;
  }
  // Each setter overwrites one field and returns the builder, so calls chain in any order and a
  // later call wins.
  Make& phase(SessionPhase p) {
    s_.phase = std::move(p);
    return *this;
  }
  // Replaces the package state; `Extracting` and `Ready` carry a checksum, which is normally
  // `kSum`.
  Make& package(PackageState p) {
    s_.package = std::move(p);
    return *this;
  }
  Make& camera(CameraStep c) {
    s_.camera = c;
    return *this;
  }
  // Takes the on_stop state first and the on_destroy state second, matching the order the tables
  // write them in.
  Make& hooks(HookState on_stop, HookState on_destroy) {
    s_.on_stop_hook = on_stop;
    s_.on_destroy_hook = on_destroy;
    return *this;
  }
  Make& bundle(BundleState b) {
    s_.bundle = b;
    return *this;
  }
  // The default `kEarlier` marks a start made before the step under test. Pass `kWall` to expect
  // the step itself to stamp it.
  Make& started(WallMs t = kEarlier) {
    s_.started = t;
    return *this;
  }
  // Defaults to `kEarlier`, so "stop keeps the first stop time" can show a second `Stop` leaving
  // the time alone.
  Make& stopped(WallMs t = kEarlier) {
    s_.stopped = t;
    return *this;
  }
  // Defaults to `kWall` because a `FirmwareExited` without its own time is stamped with now; "exit
  // by itself" passes `kEarlier` to show a given exit time wins.
  Make& ended(WallMs t = kWall) {
    s_.ended = t;
    return *this;
  }
  // Defaults to `kEarlier`; a `Destroy` or `Delete` under test stamps `kWall` instead.
  Make& destroyed(WallMs t = kEarlier) {
    s_.destroyed = t;
    return *this;
  }
  // Set by `Delete`. Reconcile then skips the crash bundle, runs on_destroy first and asks for
  // `CleanUp` once everything else is done.
  Make& detached() {
    s_.detached = true;
    return *this;
  }
  // Set by reconcile when it asks for `Launch`. It keeps reconcile from launching twice and makes
  // a `Stop` before `FirmwareStarted` still count as not started.
  Make& launched() {
    s_.launched = true;
    return *this;
  }
  // Set together with the `ReleaseLease` action, so the lease is released at most once.
  Make& lease_released() {
    s_.lease_released = true;
    return *this;
  }
  // Set together with the `CleanUp` action, so clean-up starts at most once.
  Make& cleanup_started() {
    s_.cleanup_started = true;
    return *this;
  }
  // Set by an accepted `Start` from the transport it names.
  Make& start_transport(Transport t) {
    s_.start_transport = t;
    return *this;
  }
  // Filled by `FirmwareStarted` with `kFw`.
  Make& fw() {
    s_.fw = kFw;
    return *this;
  }
  // The implicit conversion lets a `Make` chain stand wherever a `SessionData` is expected: case
  // tables, `Drive`, `crashed`, `to_record`. Each conversion returns a copy of the built data.
  operator SessionData() const { return s_; }  // NOLINT: the point of a builder

 private:
  // The session under construction, changed in place by each setter.
  SessionData s_;
};

// Short names for the three hook states, so `hooks(on_stop, on_destroy)` calls fit on one line.
constexpr auto kNotRun = HookState::NotRun;
constexpr auto kRunning = HookState::Running;
constexpr auto kDone = HookState::Done;

// ---- Commands --------------------------------------------------------------

TEST(Session, AcceptedCommandsChangeTheSessionAndAskForTheirActions) {
  // One case: a starting session, one command, and the session and ordered actions expected after
  // `apply` alone, with no reconcile.
  struct Case {
    const char* name;
    SessionData start;
    SessionCommand command;
    SessionData want;
    std::vector<Action> actions;
  };
  // Because only `apply` runs, `Start` never asks for `Launch` here. It stamps `started` with
  // `kWall`, records the transport and leaves launching to reconcile. `UploadBegin` drops any
  // deadline and any previous package, and cancels an extraction in flight. `Stop` and `Destroy`
  // of a running firmware only record the request and stamp times; an existing `stopped` time is
  // kept. `Destroy` replaces a Stop or Watchdog request, even one already signalled, with a fresh
  // requested Destroy. `Delete` is `Destroy` plus `detached`, and also cancels a bundle still
  // building.
  const Case cases[] = {
      // Start
      {"start while extracting",
       Make().package(Extracting{kSum}),
       Start{Transport::Http},
       Make()
           .package(Extracting{kSum})
           .phase(Starting{})
           .started(kWall)
           .start_transport(Transport::Http),
       {}},
      {"start over usb with a ready package",
       Make().package(Ready{kSum}),
       Start{Transport::Usb},
       Make().package(Ready{kSum}).phase(Starting{}).started(kWall).start_transport(Transport::Usb),
       {}},
      // UploadBegin
      {"upload begin clears the expiry",
       Make(),
       UploadBegin{},
       Make().package(Uploading{}).phase(Created{}),
       {}},
      {"upload begin during an extraction cancels it",
       Make().package(Extracting{kSum}),
       UploadBegin{},
       Make().package(Uploading{}).phase(Created{}),
       {CancelExtraction{}}},
      {"upload begin drops a stored failure",
       Make().package(Unusable{"bad tar"}),
       UploadBegin{},
       Make().package(Uploading{}).phase(Created{}),
       {}},
      {"upload begin replaces a ready package",
       Make().package(Ready{kSum}),
       UploadBegin{},
       Make().package(Uploading{}).phase(Created{}),
       {}},
      {"upload begin during an upload",
       Make().package(Uploading{}).phase(Created{}),
       UploadBegin{},
       Make().package(Uploading{}).phase(Created{}),
       {}},
      // Stop
      {"stop a running firmware",
       Make().phase(Running{}),
       Stop{},
       Make().phase(Running{requested(Termination::Stop)}).stopped(kWall),
       {}},
      {"stop keeps the first stop time",
       Make().phase(Running{}).stopped(),
       Stop{},
       Make().phase(Running{requested(Termination::Stop)}).stopped(),
       {}},
      {"stop of a stopping firmware changes nothing",
       Make().phase(Running{signalled(Termination::Watchdog)}).stopped(),
       Stop{},
       Make().phase(Running{signalled(Termination::Watchdog)}).stopped(),
       {}},
      {"stop of an ended firmware changes nothing",
       Make().phase(Ended{code(0), std::nullopt}),
       Stop{},
       Make().phase(Ended{code(0), std::nullopt}),
       {}},
      {"stop of an expired session changes nothing",
       Make().phase(Expired{}),
       Stop{},
       Make().phase(Expired{}),
       {}},
      {"stop of a failed session changes nothing",
       Make().phase(Failed{"x"}),
       Stop{},
       Make().phase(Failed{"x"}),
       {}},
      {"stop of a session destroyed before start changes nothing",
       Make().phase(DestroyedBeforeStart{}).destroyed(),
       Stop{},
       Make().phase(DestroyedBeforeStart{}).destroyed(),
       {}},
      // Destroy
      {"destroy a created session",
       Make(),
       Destroy{},
       Make().phase(DestroyedBeforeStart{}).destroyed(kWall),
       {}},
      {"destroy a created session that is uploading",
       Make().package(Uploading{}).phase(Created{}),
       Destroy{},
       Make().package(Uploading{}).phase(DestroyedBeforeStart{}).destroyed(kWall),
       {CancelUpload{}}},
      {"destroy a created session that is extracting",
       Make().package(Extracting{kSum}),
       Destroy{},
       Make().package(Extracting{kSum}).phase(DestroyedBeforeStart{}).destroyed(kWall),
       {CancelExtraction{}}},
      {"destroy a starting session leaves it to reconcile",
       Make().package(Extracting{kSum}).phase(Starting{}),
       Destroy{},
       Make().package(Extracting{kSum}).phase(Starting{}).destroyed(kWall),
       {CancelExtraction{}}},
      {"destroy a running firmware",
       Make().phase(Running{}),
       Destroy{},
       Make().phase(Running{requested(Termination::Destroy)}).stopped(kWall).destroyed(kWall),
       {}},
      {"destroy re-arms a signalled host stop",
       Make().phase(Running{signalled(Termination::Stop)}).stopped().hooks(kDone, kNotRun),
       Destroy{},
       Make()
           .phase(Running{requested(Termination::Destroy)})
           .stopped()
           .hooks(kDone, kNotRun)
           .destroyed(kWall),
       {}},
      {"destroy outranks a watchdog stop",
       Make().phase(Running{signalled(Termination::Watchdog)}).stopped(),
       Destroy{},
       Make().phase(Running{requested(Termination::Destroy)}).stopped().destroyed(kWall),
       {}},
      {"destroy twice changes nothing",
       Make().phase(Running{signalled(Termination::Destroy)}).stopped().destroyed(),
       Destroy{},
       Make().phase(Running{signalled(Termination::Destroy)}).stopped().destroyed(),
       {}},
      {"destroy an ended session only marks it",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::AutoBuilding),
       Destroy{},
       Make()
           .phase(Ended{code(1), std::nullopt})
           .bundle(BundleState::AutoBuilding)
           .destroyed(kWall),
       {}},
      // Delete
      {"delete a crashed session whose bundle builds",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::AutoBuilding),
       Delete{},
       Make()
           .phase(Ended{code(1), std::nullopt})
           .bundle(BundleState::AutoBuilding)
           .destroyed(kWall)
           .detached(),
       {CancelBundle{}}},
      {"delete a destroyed session cancels a requested bundle",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Building).destroyed(),
       Delete{},
       Make()
           .phase(Ended{code(1), std::nullopt})
           .bundle(BundleState::Building)
           .destroyed()
           .detached(),
       {CancelBundle{}}},
      {"delete an uploading session cancels the upload",
       Make().package(Uploading{}).phase(Created{}),
       Delete{},
       Make().package(Uploading{}).phase(DestroyedBeforeStart{}).destroyed(kWall).detached(),
       {CancelUpload{}}},
      {"delete with a finished bundle",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Ready),
       Delete{},
       Make()
           .phase(Ended{code(1), std::nullopt})
           .bundle(BundleState::Ready)
           .destroyed(kWall)
           .detached(),
       {}},
      {"delete a running firmware",
       Make().phase(Running{}),
       Delete{},
       Make()
           .phase(Running{requested(Termination::Destroy)})
           .stopped(kWall)
           .destroyed(kWall)
           .detached(),
       {}},
      // FetchBundle
      {"fetch bundle of an ended session builds it",
       Make().phase(Ended{code(0), std::nullopt}),
       FetchBundle{},
       Make().phase(Ended{code(0), std::nullopt}).bundle(BundleState::Building),
       {BuildBundle{}}},
      {"fetch bundle after a failed build builds again",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Failed),
       FetchBundle{},
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Building),
       {BuildBundle{}}},
      {"fetch bundle of a failed start",
       Make().phase(Failed{"x"}),
       FetchBundle{},
       Make().phase(Failed{"x"}).bundle(BundleState::Building),
       {BuildBundle{}}},
      {"fetch bundle of an expired session",
       Make().phase(Expired{}),
       FetchBundle{},
       Make().phase(Expired{}).bundle(BundleState::Building),
       {BuildBundle{}}},
      {"fetch bundle of a session destroyed before start",
       Make().phase(DestroyedBeforeStart{}).destroyed(),
       FetchBundle{},
       Make().phase(DestroyedBeforeStart{}).destroyed().bundle(BundleState::Building),
       {BuildBundle{}}},
      {"fetch bundle while one builds",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::AutoBuilding),
       FetchBundle{},
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::AutoBuilding),
       {}},
      {"fetch bundle once it is ready",
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Ready),
       FetchBundle{},
       Make().phase(Ended{code(1), std::nullopt}).bundle(BundleState::Ready),
       {}},
  };
  // Every case runs on its own copy, so one case's changes never leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = c.start;
    // `Applied` holds either the ordered action list of an accepted input or the rejection text in
    // `error()`.
    Applied got = apply(s, c.command, kNow);
    // On a rejection the text is printed. `ASSERT` leaves the whole test, so any later cases do
    // not run.
    ASSERT_TRUE(got.has_value()) << got.error();
    // Actions are compared as an ordered vector; the same actions in another order would fail.
    EXPECT_EQ(*got, c.actions);
    // Compares the entire session, so a field changed that the case did not expect fails too.
    EXPECT_EQ(s, c.want);
  }
}

// Every rejected command must leave the session untouched and return an exact error text.
TEST(Session, RejectedCommandsAnswerTheirTextAndLeaveTheSessionUnchanged) {
  // One case: a starting session, a command, and the exact text it must be rejected with.
  struct Case {
    const char* name;
    SessionData start;
    SessionCommand command;
    const char* error;
  };
  // A missing or still-uploading package makes `Start` report the "None" checksum text. An
  // unusable package's own message becomes the error. An expired session reports expiry even when
  // it holds a package. `Stop` before `FirmwareStarted` is "not started" even once launched and
  // destroyed. `FetchBundle` is refused until the phase has ended. Every other start or upload
  // after the start reports "already started".
  const Case cases[] = {
      {"start without any package", Make(), Start{},
       "FWP with a given checksum: None does not exist"},
      {"start while uploading", Make().package(Uploading{}).phase(Created{}), Start{},
       "FWP with a given checksum: None does not exist"},
      {"start with an unusable package", Make().package(Unusable{"not a tar archive"}), Start{},
       "not a tar archive"},
      {"start an expired session", Make().phase(Expired{}), Start{},
       "Session with given id: 7 expired before it was started"},
      {"start an expired session with a package", Make().package(Ready{kSum}).phase(Expired{}),
       Start{Transport::Usb}, "Session with given id: 7 expired before it was started"},
      {"start a starting session", Make().package(Ready{kSum}).phase(Starting{}).started(), Start{},
       "Session with given id: 7 was already started"},
      {"start a running session", Make().package(Ready{kSum}).phase(Running{}).started(), Start{},
       "Session with given id: 7 was already started"},
      {"start an ended session", Make().phase(Ended{code(0), std::nullopt}), Start{},
       "Session with given id: 7 was already started"},
      {"start a failed session", Make().phase(Failed{"x"}), Start{},
       "Session with given id: 7 was already started"},
      {"start a session destroyed before start", Make().phase(DestroyedBeforeStart{}).destroyed(),
       Start{}, "Session with given id: 7 was already started"},
      {"upload to an expired session", Make().phase(Expired{}), UploadBegin{},
       "Session with given id: 7 expired before it was started"},
      {"upload to a starting session", Make().package(Extracting{kSum}).phase(Starting{}),
       UploadBegin{}, "Session with given id: 7 was already started"},
      {"upload to a running session", Make().phase(Running{}), UploadBegin{},
       "Session with given id: 7 was already started"},
      {"upload to a destroyed session", Make().phase(DestroyedBeforeStart{}).destroyed(),
       UploadBegin{}, "Session with given id: 7 was already started"},
      {"stop a created session", Make(), Stop{}, "Session with given id: 7 was not started"},
      {"stop a starting session", Make().package(Ready{kSum}).phase(Starting{}), Stop{},
       "Session with given id: 7 was not started"},
      {"stop a destroyed starting session",
       Make().package(Ready{kSum}).phase(Starting{}).launched().destroyed(), Stop{},
       "Session with given id: 7 was not started"},
      {"fetch bundle of a created session", Make(), FetchBundle{},
       "Session with given id: 7 has not ended, there is no crash bundle yet"},
      {"fetch bundle of a starting session", Make().package(Ready{kSum}).phase(Starting{}),
       FetchBundle{}, "Session with given id: 7 has not ended, there is no crash bundle yet"},
      {"fetch bundle of a running session", Make().phase(Running{requested(Termination::Stop)}),
       FetchBundle{}, "Session with given id: 7 has not ended, there is no crash bundle yet"},
  };
  // Each case checks the in-memory data, the persisted record and the transition path against one
  // unchanged start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = c.start;
    // A snapshot of the persisted form. It shows a rejection changes nothing that would be written
    // out, not just nothing in memory.
    const store::SessionRecord before = to_record(s);
    Applied got = apply(s, c.command, kNow);
    // A rejected case must not succeed here; `ASSERT` stops the test before `got.error()` could be
    // read from a success.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(to_record(s), before);
    // A rejection also stays a rejection through transition, with no reconcile.
    Applied again = transition(s, c.command, kNow);
    // Because `transition` also rejects and leaves the data equal to the start, reconcile actions
    // never follow a rejected command.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(s, c.start);
  }
}

// ---- Events ----------------------------------------------------------------

TEST(Session, EventsChangeTheSessionAndAskForTheirActions) {
  // The deadline an event re-arms, counted from `kMono`. Cases expecting `Created{fresh_expiry}`
  // show the event restarted the expiry wait.
  const MonoTime fresh_expiry = kMono + kExpiryDelay;
  // One case: a starting session, one event, and the session and ordered actions expected after
  // `apply` alone.
  struct Case {
    const char* name;
    SessionData start;
    SessionEvent event;
    SessionData want;
    std::vector<Action> actions;
  };
  // Package events re-arm the expiry only while the phase is `Created`. A staged package that
  // still needs extracting leaves no deadline, because the extraction is still in flight.
  // `ExtractionFailed` without an extraction and package events after the end or expiry change
  // nothing. `DeviceFree` turns a pending camera step into `InProgress` and asks for
  // `RunCameraStep` with whether to stop the service. `NotNeeded` goes straight to `Done`. A
  // firmware that starts after its session failed, ended or was destroyed before start is met with
  // `SendSignal{Sig::Kill}`. `KillTimer{true}` means a core dump is still being written and
  // re-arms for 1 s. The expiry deadline counts as reached when now equals it.
  const Case cases[] = {
      // UploadAbandoned
      {"abandoned upload",
       Make().package(Uploading{}).phase(Created{}),
       UploadAbandoned{},
       Make().package(NoPackage{}).phase(Created{fresh_expiry}),
       {}},
      {"abandoned upload of a replaced package restarts the wait",
       Make().package(Extracting{kSum}).phase(Created{}),
       UploadAbandoned{},
       Make().package(Extracting{kSum}).phase(Created{fresh_expiry}),
       {}},
      {"abandoned upload after the start",
       Make().package(Ready{kSum}).phase(Starting{}),
       UploadAbandoned{},
       Make().package(Ready{kSum}).phase(Starting{}),
       {}},
      // PackageStaged
      {"staged package already cached",
       Make().package(Uploading{}).phase(Created{}),
       PackageStaged{kSum, true},
       Make().package(Ready{kSum}).phase(Created{fresh_expiry}),
       {}},
      {"staged package to extract",
       Make().package(Uploading{}).phase(Created{}),
       PackageStaged{kSum, false},
       Make().package(Extracting{kSum}).phase(Created{}),
       {Extract{}}},
      {"staged cached package while starting",
       Make().package(Uploading{}).phase(Starting{}),
       PackageStaged{kSum, true},
       Make().package(Ready{kSum}).phase(Starting{}),
       {}},
      {"staged package while running",
       Make().phase(Running{}),
       PackageStaged{kSum, false},
       Make().package(Extracting{kSum}).phase(Running{}),
       {Extract{}}},
      {"staged package after the end",
       Make().phase(Ended{code(0), std::nullopt}),
       PackageStaged{kSum, false},
       Make().phase(Ended{code(0), std::nullopt}),
       {}},
      {"staged package after expiry",
       Make().phase(Expired{}),
       PackageStaged{kSum, true},
       Make().phase(Expired{}),
       {}},
      // ExtractionDone / ExtractionFailed
      {"extraction done",
       Make().package(Extracting{kSum}).phase(Created{}),
       ExtractionDone{},
       Make().package(Ready{kSum}).phase(Created{fresh_expiry}),
       {}},
      {"extraction done while starting",
       Make().package(Extracting{kSum}).phase(Starting{}),
       ExtractionDone{},
       Make().package(Ready{kSum}).phase(Starting{}),
       {}},
      {"extraction failed",
       Make().package(Extracting{kSum}).phase(Created{}),
       ExtractionFailed{"bad"},
       Make().package(Unusable{"bad"}).phase(Created{fresh_expiry}),
       {}},
      {"extraction failed while starting",
       Make().package(Extracting{kSum}).phase(Starting{}),
       ExtractionFailed{"bad"},
       Make().package(Unusable{"bad"}).phase(Starting{}),
       {}},
      {"extraction failed without an extraction",
       Make().package(Ready{kSum}).phase(Starting{}),
       ExtractionFailed{"bad"},
       Make().package(Ready{kSum}).phase(Starting{}),
       {}},
      // DeviceFree / CameraDone
      {"device free keeps the camera running",
       Make().camera(CameraStep::KeepRunning),
       DeviceFree{},
       Make().camera(CameraStep::InProgress),
       {RunCameraStep{false}}},
      {"device free stops the camera service",
       Make().camera(CameraStep::StopService),
       DeviceFree{},
       Make().camera(CameraStep::InProgress),
       {RunCameraStep{true}}},
      {"device free without a camera step",
       Make().camera(CameraStep::NotNeeded),
       DeviceFree{},
       Make().camera(CameraStep::Done),
       {}},
      {"device free during the camera step",
       Make().camera(CameraStep::InProgress),
       DeviceFree{},
       Make().camera(CameraStep::InProgress),
       {}},
      {"device free after the camera step",
       Make().camera(CameraStep::Done),
       DeviceFree{},
       Make().camera(CameraStep::Done),
       {}},
      {"camera done",
       Make().camera(CameraStep::InProgress),
       CameraDone{},
       Make().camera(CameraStep::Done),
       {}},
      {"camera done before the step began",
       Make().camera(CameraStep::KeepRunning),
       CameraDone{},
       Make().camera(CameraStep::KeepRunning),
       {}},
      // FirmwareStarted
      {"firmware started",
       Make().phase(Starting{}).launched(),
       FirmwareStarted{kFw},
       Make().phase(Running{}).launched().fw(),
       {Watch{}}},
      {"firmware started for a destroyed session",
       Make().phase(Starting{}).launched().destroyed(),
       FirmwareStarted{kFw},
       Make()
           .phase(Running{requested(Termination::Destroy)})
           .launched()
           .destroyed()
           .stopped(kWall)
           .fw(),
       {Watch{}}},
      {"firmware started after the start failed",
       Make().phase(Failed{"x"}),
       FirmwareStarted{kFw},
       Make().phase(Failed{"x"}),
       {SendSignal{Sig::Kill}}},
      {"firmware started after the end",
       Make().phase(Ended{lost(), std::nullopt}),
       FirmwareStarted{kFw},
       Make().phase(Ended{lost(), std::nullopt}),
       {SendSignal{Sig::Kill}}},
      {"firmware started after a destroy before start",
       Make().phase(DestroyedBeforeStart{}).destroyed(),
       FirmwareStarted{kFw},
       Make().phase(DestroyedBeforeStart{}).destroyed(),
       {SendSignal{Sig::Kill}}},
      // StartProblem
      {"start problem",
       Make().phase(Starting{}).launched(),
       StartProblem{"no vpu"},
       Make().phase(Failed{"no vpu"}).launched(),
       {}},
      {"start problem while running",
       Make().phase(Running{}),
       StartProblem{"no vpu"},
       Make().phase(Running{}),
       {}},
      {"start problem while created", Make(), StartProblem{"no vpu"}, Make(), {}},
      // WatchdogExpired
      {"watchdog",
       Make().phase(Running{}),
       WatchdogExpired{},
       Make().phase(Running{requested(Termination::Watchdog)}).stopped(kWall),
       {}},
      {"watchdog re-arms a signalled host stop",
       Make().phase(Running{signalled(Termination::Stop)}).stopped(),
       WatchdogExpired{},
       Make().phase(Running{requested(Termination::Watchdog)}).stopped(),
       {}},
      {"watchdog keeps a destroy",
       Make().phase(Running{requested(Termination::Destroy)}).stopped().destroyed(),
       WatchdogExpired{},
       Make().phase(Running{requested(Termination::Destroy)}).stopped().destroyed(),
       {}},
      {"watchdog twice",
       Make().phase(Running{signalled(Termination::Watchdog)}).stopped(),
       WatchdogExpired{},
       Make().phase(Running{signalled(Termination::Watchdog)}).stopped(),
       {}},
      {"watchdog after the end",
       Make().phase(Ended{code(0), std::nullopt}),
       WatchdogExpired{},
       Make().phase(Ended{code(0), std::nullopt}),
       {}},
      // KillTimer
      {"kill timer",
       Make().phase(Running{signalled(Termination::Destroy)}),
       KillTimer{false},
       Make().phase(Running{signalled(Termination::Destroy)}),
       {SendSignal{Sig::Kill}}},
      {"kill timer during a core dump",
       Make().phase(Running{signalled(Termination::Watchdog)}),
       KillTimer{true},
       Make().phase(Running{signalled(Termination::Watchdog)}),
       {ArmKillTimer{1s}}},
      {"kill timer before SIGTERM",
       Make().phase(Running{requested(Termination::Destroy)}),
       KillTimer{false},
       Make().phase(Running{requested(Termination::Destroy)}),
       {}},
      {"kill timer after the end",
       Make().phase(Ended{sig(9), Termination::Destroy}),
       KillTimer{false},
       Make().phase(Ended{sig(9), Termination::Destroy}),
       {}},
      // FirmwareExited
      {"exit before the start was reported",
       Make().phase(Starting{}).launched(),
       FirmwareExited{code(3)},
       Make().phase(Ended{code(3), std::nullopt}).launched().ended(),
       {}},
      {"exit by itself",
       Make().phase(Running{}),
       FirmwareExited{sig(11, true), kEarlier},
       Make().phase(Ended{sig(11, true), std::nullopt}).ended(kEarlier),
       {}},
      {"exit during a requested stop",
       Make().phase(Running{requested(Termination::Stop)}),
       FirmwareExited{code(0)},
       Make().phase(Ended{code(0), Termination::Stop}).ended(),
       {}},
      {"exit after a signalled destroy",
       Make().phase(Running{signalled(Termination::Destroy)}),
       FirmwareExited{sig(9)},
       Make().phase(Ended{sig(9), Termination::Destroy}).ended(),
       {}},
      {"exit after the end",
       Make().phase(Ended{code(0), std::nullopt}),
       FirmwareExited{code(1)},
       Make().phase(Ended{code(0), std::nullopt}),
       {}},
      {"exit after a failed start",
       Make().phase(Failed{"x"}),
       FirmwareExited{code(1)},
       Make().phase(Failed{"x"}),
       {}},
      // HookDone
      {"on_stop done",
       Make().hooks(kRunning, kNotRun),
       HookDone{Hook::OnStop},
       Make().hooks(kDone, kNotRun),
       {}},
      {"on_destroy done",
       Make().hooks(kNotRun, kRunning),
       HookDone{Hook::OnDestroy},
       Make().hooks(kNotRun, kDone),
       {}},
      {"hook done for a hook that never ran",
       Make().hooks(kNotRun, kNotRun),
       HookDone{Hook::OnStop},
       Make().hooks(kNotRun, kNotRun),
       {}},
      {"on_start done",
       Make().hooks(kRunning, kRunning),
       HookDone{Hook::OnStart},
       Make().hooks(kRunning, kRunning),
       {}},
      // Bundle
      {"bundle done",
       Make().bundle(BundleState::AutoBuilding),
       BundleDone{},
       Make().bundle(BundleState::Ready),
       {}},
      {"bundle failed",
       Make().bundle(BundleState::Building),
       BundleFailed{},
       Make().bundle(BundleState::Failed),
       {}},
      {"bundle timer ends the grace window",
       Make().bundle(BundleState::AutoBuilding),
       BundleTimer{},
       Make().bundle(BundleState::Building),
       {}},
      {"bundle timer after the bundle",
       Make().bundle(BundleState::Ready),
       BundleTimer{},
       Make().bundle(BundleState::Ready),
       {}},
      // ExpiryCheck
      {"expiry at the deadline",
       Make().phase(Created{kMono}),
       ExpiryCheck{},
       Make().phase(Expired{}),
       {}},
      {"expiry before the deadline",
       Make().phase(Created{kMono + 1ns}),
       ExpiryCheck{},
       Make().phase(Created{kMono + 1ns}),
       {}},
      {"expiry during an upload",
       Make().package(Uploading{}).phase(Created{}),
       ExpiryCheck{},
       Make().package(Uploading{}).phase(Created{}),
       {}},
      {"expiry after the start",
       Make().phase(Starting{}),
       ExpiryCheck{},
       Make().phase(Starting{}),
       {}},
  };
  // Events are never rejected, so each case only checks the actions and the resulting session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = c.start;
    Applied got = apply(s, c.event, kNow);
    // Every event is accepted, even one that changes nothing, such as a late `FirmwareExited`
    // after the end.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.actions);
    EXPECT_EQ(s, c.want);
  }
}

// ---- Reconcile -------------------------------------------------------------

TEST(Session, ReconcileAppliesItsRulesInOrder) {
  // Two exits with no stop request: by the crash rule, code 1 is a crash and code 0 is not.
  const auto crash = Ended{code(1), std::nullopt};
  const auto clean = Ended{code(0), std::nullopt};
  // One case: a session, the session after reconcile, and the actions reconcile asks for, in
  // order.
  struct Case {
    const char* name;
    SessionData start;
    SessionData want;
    std::vector<Action> actions;
  };
  // The numbered groups follow the order reconcile applies its rules, and one run can return
  // actions from several rules in that order. Example: a crash asks for `BuildBundle`, then a 60 s
  // `ArmBundleTimer`, then `RunHook{Hook::OnStop}`. Only one hook runs at a time; a destroy runs
  // on_destroy before on_stop. A host stop waits for on_stop and sends SIGTERM with no kill timer.
  // A destroy waits for both hooks and arms 1 s. A watchdog stop signals at once, even past a
  // running hook, and arms 10 s. The lease is released after the hooks and any building bundle
  // finish, and `CleanUp` follows only when `detached`.
  const Case cases[] = {
      // 1. Start progress
      {"launch once package and camera are ready",
       Make().package(Ready{kSum}).phase(Starting{}),
       Make().package(Ready{kSum}).phase(Starting{}).launched(),
       {Launch{}}},
      {"no second launch",
       Make().package(Ready{kSum}).phase(Starting{}).launched(),
       Make().package(Ready{kSum}).phase(Starting{}).launched(),
       {}},
      {"wait for the camera step",
       Make().package(Ready{kSum}).phase(Starting{}).camera(CameraStep::InProgress),
       Make().package(Ready{kSum}).phase(Starting{}).camera(CameraStep::InProgress),
       {}},
      {"wait for the extraction",
       Make().package(Extracting{kSum}).phase(Starting{}),
       Make().package(Extracting{kSum}).phase(Starting{}),
       {}},
      {"an unusable package fails the start and frees the lease",
       Make().package(Unusable{"bad"}).phase(Starting{}),
       Make().package(Unusable{"bad"}).phase(Failed{"bad"}).lease_released(),
       {ReleaseLease{}}},
      {"destroyed before the launch",
       Make().package(Ready{kSum}).phase(Starting{}).destroyed(),
       Make().package(Ready{kSum}).phase(DestroyedBeforeStart{}).destroyed().lease_released(),
       {ReleaseLease{}}},
      {"deleted before the launch",
       Make().package(Ready{kSum}).phase(Starting{}).destroyed().detached(),
       Make()
           .package(Ready{kSum})
           .phase(DestroyedBeforeStart{})
           .destroyed()
           .detached()
           .lease_released()
           .cleanup_started(),
       {ReleaseLease{}, CleanUp{}}},
      {"destroyed while the launch is in flight",
       Make().package(Ready{kSum}).phase(Starting{}).launched().destroyed(),
       Make().package(Ready{kSum}).phase(Starting{}).launched().destroyed(),
       {}},
      // 2. Crash bundle, then 3. hooks
      {"a crash builds a bundle, then runs on_stop",
       Make().phase(crash),
       Make().phase(crash).bundle(BundleState::AutoBuilding).hooks(kRunning, kNotRun),
       {BuildBundle{}, ArmBundleTimer{60s}, RunHook{Hook::OnStop}}},
      {"a clean end builds no bundle",
       Make().phase(clean),
       Make().phase(clean).hooks(kRunning, kNotRun),
       {RunHook{Hook::OnStop}}},
      {"a detached crash builds no bundle and runs on_destroy first",
       Make().phase(crash).destroyed().detached(),
       Make().phase(crash).destroyed().detached().hooks(kNotRun, kRunning),
       {RunHook{Hook::OnDestroy}}},
      {"a crash with a fetched bundle builds no second one",
       Make().phase(crash).bundle(BundleState::Ready).hooks(kDone, kNotRun),
       Make().phase(crash).bundle(BundleState::Ready).hooks(kDone, kNotRun),
       {}},
      {"a destroyed crash whose hooks are done keeps its lease while the bundle builds",
       Make().phase(crash).destroyed().hooks(kDone, kDone),
       Make().phase(crash).destroyed().hooks(kDone, kDone).bundle(BundleState::AutoBuilding),
       {BuildBundle{}, ArmBundleTimer{60s}}},
      // 3. Hooks, 4. SIGTERM
      {"a host stop runs on_stop before SIGTERM",
       Make().phase(Running{requested(Termination::Stop)}),
       Make().phase(Running{requested(Termination::Stop)}).hooks(kRunning, kNotRun),
       {RunHook{Hook::OnStop}}},
      {"a host stop signals once on_stop is done, with no kill timer",
       Make().phase(Running{requested(Termination::Stop)}).hooks(kDone, kNotRun),
       Make().phase(Running{signalled(Termination::Stop)}).hooks(kDone, kNotRun),
       {SendSignal{Sig::Term}}},
      {"a destroy runs on_destroy first",
       Make().phase(Running{requested(Termination::Destroy)}),
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kNotRun, kRunning),
       {RunHook{Hook::OnDestroy}}},
      {"a destroy runs on_stop second",
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kNotRun, kDone),
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kRunning, kDone),
       {RunHook{Hook::OnStop}}},
      {"one hook at a time",
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kNotRun, kRunning),
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kNotRun, kRunning),
       {}},
      {"a destroy signals with a 1 s kill timer once both hooks are done",
       Make().phase(Running{requested(Termination::Destroy)}).hooks(kDone, kDone),
       Make().phase(Running{signalled(Termination::Destroy)}).hooks(kDone, kDone),
       {SendSignal{Sig::Term}, ArmKillTimer{1s}}},
      {"a watchdog stop signals at once with a 10 s kill timer",
       Make().phase(Running{requested(Termination::Watchdog)}),
       Make().phase(Running{signalled(Termination::Watchdog)}),
       {SendSignal{Sig::Term}, ArmKillTimer{10s}}},
      {"a watchdog stop does not wait for a running hook",
       Make().phase(Running{requested(Termination::Watchdog)}).hooks(kRunning, kNotRun),
       Make().phase(Running{signalled(Termination::Watchdog)}).hooks(kRunning, kNotRun),
       {SendSignal{Sig::Term}, ArmKillTimer{10s}}},
      {"a signalled stop asks for nothing",
       Make().phase(Running{signalled(Termination::Stop)}).hooks(kDone, kNotRun),
       Make().phase(Running{signalled(Termination::Stop)}).hooks(kDone, kNotRun),
       {}},
      {"a running firmware without a stop asks for nothing",
       Make().phase(Running{}),
       Make().phase(Running{}),
       {}},
      // 5. Lease release, 6. clean-up
      {"an ended session keeps its lease until destroyed",
       Make().phase(clean).hooks(kDone, kNotRun),
       Make().phase(clean).hooks(kDone, kNotRun),
       {}},
      {"a destroyed ended session runs on_destroy",
       Make().phase(clean).destroyed().hooks(kDone, kNotRun),
       Make().phase(clean).destroyed().hooks(kDone, kRunning),
       {RunHook{Hook::OnDestroy}}},
      {"a destroyed ended session releases its lease after its hooks",
       Make().phase(clean).destroyed().hooks(kDone, kDone),
       Make().phase(clean).destroyed().hooks(kDone, kDone).lease_released(),
       {ReleaseLease{}}},
      {"a deleted ended session is cleaned up after its hooks",
       Make().phase(clean).destroyed().detached().hooks(kDone, kDone),
       Make()
           .phase(clean)
           .destroyed()
           .detached()
           .hooks(kDone, kDone)
           .lease_released()
           .cleanup_started(),
       {ReleaseLease{}, CleanUp{}}},
      {"no clean-up while a hook runs",
       Make().phase(clean).destroyed().detached().hooks(kRunning, kDone),
       Make().phase(clean).destroyed().detached().hooks(kRunning, kDone),
       {}},
      {"no clean-up while the bundle builds",
       Make().phase(crash).destroyed().detached().hooks(kDone, kDone).bundle(BundleState::Building),
       Make().phase(crash).destroyed().detached().hooks(kDone, kDone).bundle(BundleState::Building),
       {}},
      {"an expired session releases its lease",
       Make().phase(Expired{}),
       Make().phase(Expired{}).lease_released(),
       {ReleaseLease{}}},
      {"the lease is released once",
       Make().phase(Expired{}).lease_released(),
       Make().phase(Expired{}).lease_released(),
       {}},
      {"clean-up starts once",
       Make()
           .phase(DestroyedBeforeStart{})
           .destroyed()
           .detached()
           .lease_released()
           .cleanup_started(),
       Make()
           .phase(DestroyedBeforeStart{})
           .destroyed()
           .detached()
           .lease_released()
           .cleanup_started(),
       {}},
      {"a failed start keeps nothing in flight",
       Make().phase(Failed{"x"}).camera(CameraStep::InProgress),
       Make().phase(Failed{"x"}).camera(CameraStep::InProgress),
       {}},
      {"a destroyed session waits for its extraction",
       Make().package(Extracting{kSum}).phase(DestroyedBeforeStart{}).destroyed().detached(),
       Make().package(Extracting{kSum}).phase(DestroyedBeforeStart{}).destroyed().detached(),
       {}},
  };
  // Each case runs reconcile on a fresh copy, checks the actions and the data, then runs it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s = c.start;
    // Reconcile mutates the session in place and returns the actions matching the flags it set,
    // such as `launched` with `Launch`.
    EXPECT_EQ(reconcile(s), c.actions);
    EXPECT_EQ(s, c.want);
    // Reconcile settles everything at once: a second run asks for nothing.
    EXPECT_EQ(reconcile(s), std::vector<Action>{});
  }
}

// ---- Queries ---------------------------------------------------------------

TEST(Session, PublicStateAndInProcessFollowPhaseDestroyAndBundle) {
  // An exit by itself with code 1, which the crash rule counts as a crash.
  const auto crash = Ended{code(1), std::nullopt};
  // One case: a session, the public state it should report, and whether `in_process` holds.
  struct Case {
    const char* name;
    SessionData session;
    SessionState state;
    bool in_process;
  };
  // `Starting` still reports `Created`, and any stop request, requested or signalled, reports
  // `Stopping`. The `destroyed` flag makes a session report `Destroyed` even while its firmware
  // still runs. A crash reports `Stopping` only while the bundle is `AutoBuilding` in its grace
  // window, then `Crashed`. A failed start also reports `Crashed`. `in_process` is true for
  // created, starting and running sessions, and for a crash still in its grace window unless it
  // was destroyed.
  const Case cases[] = {
      {"created", Make(), SessionState::Created, true},
      {"starting", Make().phase(Starting{}), SessionState::Created, true},
      {"running", Make().phase(Running{}), SessionState::Running, true},
      {"stop requested", Make().phase(Running{requested(Termination::Stop)}),
       SessionState::Stopping, true},
      {"stop signalled", Make().phase(Running{signalled(Termination::Watchdog)}),
       SessionState::Stopping, true},
      {"expired", Make().phase(Expired{}), SessionState::Destroyed, false},
      {"destroyed before start", Make().phase(DestroyedBeforeStart{}).destroyed(),
       SessionState::Destroyed, false},
      {"failed", Make().phase(Failed{"x"}), SessionState::Crashed, false},
      {"crashed while the bundle builds in its grace window",
       Make().phase(crash).bundle(BundleState::AutoBuilding), SessionState::Stopping, true},
      {"crashed after the grace window", Make().phase(crash).bundle(BundleState::Building),
       SessionState::Crashed, false},
      {"crashed with its bundle", Make().phase(crash).bundle(BundleState::Ready),
       SessionState::Crashed, false},
      {"crashed without a bundle", Make().phase(crash), SessionState::Crashed, false},
      {"stopped", Make().phase(Ended{code(0), std::nullopt}), SessionState::Stopped, false},
      {"stopped by the host with SIGTERM", Make().phase(Ended{sig(15), Termination::Stop}),
       SessionState::Stopped, false},
      {"destroyed while running",
       Make().phase(Running{requested(Termination::Destroy)}).destroyed(), SessionState::Destroyed,
       true},
      {"destroyed while starting", Make().phase(Starting{}).launched().destroyed(),
       SessionState::Destroyed, true},
      {"destroyed after a crash", Make().phase(crash).bundle(BundleState::AutoBuilding).destroyed(),
       SessionState::Destroyed, false},
  };
  // Checks both queries on the same session so their rules stay consistent with each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_state(c.session), c.state);
    EXPECT_EQ(in_process(c.session), c.in_process);
  }
}

// Each public state has an upper-case name and a numeric code from 0 to 5 in the order listed.
TEST(Session, StateNamesAndCodes) {
  struct Case {
    SessionState state;
    const char* name;
    std::uint8_t code;
  };
  const Case cases[] = {
      {SessionState::Created, "CREATED", 0},   {SessionState::Running, "RUNNING", 1},
      {SessionState::Stopping, "STOPPING", 2}, {SessionState::Stopped, "STOPPED", 3},
      {SessionState::Crashed, "CRASHED", 4},   {SessionState::Destroyed, "DESTROYED", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_name(c.state), c.name);
    EXPECT_EQ(state_code(c.state), c.code);
  }
}

// Whether an ended firmware crashed depends on both the stop reason and how it exited.
TEST(Session, CrashRuleByTerminationAndStatus) {
  struct Case {
    const char* name;
    std::optional<Termination> termination;
    ExitStatus status;
    bool crashed;
  };
  // With no stop request, only exit code 0 is clean, so an outside SIGTERM counts as a crash.
  // After a host stop, code 0 or SIGTERM is clean whether or not a core was dumped. SIGKILL, any
  // other code (15 included, since it is a code and not a signal) and a lost status are crashes. A
  // watchdog stop is always a crash. A destroy is never one.
  const Case cases[] = {
      {"by itself, code 0", std::nullopt, code(0), false},
      {"by itself, code 1", std::nullopt, code(1), true},
      {"by itself, SIGTERM from outside", std::nullopt, sig(15), true},
      {"by itself, SIGSEGV with core", std::nullopt, sig(11, true), true},
      {"by itself, lost", std::nullopt, lost(), true},
      {"stop, code 0", Termination::Stop, code(0), false},
      {"stop, code 2", Termination::Stop, code(2), true},
      {"stop, SIGTERM", Termination::Stop, sig(15), false},
      {"stop, SIGTERM with core", Termination::Stop, sig(15, true), false},
      {"stop, SIGKILL", Termination::Stop, sig(9), true},
      {"stop, code 15 is not a signal", Termination::Stop, code(15), true},
      {"stop, lost", Termination::Stop, lost(), true},
      {"watchdog, code 0", Termination::Watchdog, code(0), true},
      {"watchdog, SIGTERM", Termination::Watchdog, sig(15), true},
      {"destroy, code 1", Termination::Destroy, code(1), false},
      {"destroy, SIGKILL", Termination::Destroy, sig(9), false},
      {"destroy, lost", Termination::Destroy, lost(), false},
  };
  // Each rule is checked on a bare `Ended` phase and on a whole session holding it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status comes first and the optional stop reason second, the same order the other tables
    // use.
    const Ended ended{c.status, c.termination};
    EXPECT_EQ(crashed(ended), c.crashed);
    // The session overload must agree with the phase overload. `Make` converts to `SessionData`
    // here.
    EXPECT_EQ(crashed(Make().phase(ended)), c.crashed);
  }
  // Only an ended firmware can have crashed; a failed start shows CRASHED
  // without being one.
  EXPECT_FALSE(crashed(Make().phase(Failed{"x"})));
  // A running firmware has not ended, so it cannot have crashed yet.
  EXPECT_FALSE(crashed(Make().phase(Running{})));
}

// Quiescent means no hook, bundle build, camera step or extraction is still in flight, and the
// phase can no longer change by itself.
TEST(Session, QuiescentOnlyWhenNothingIsLeftInFlight) {
  const auto clean = Ended{code(0), std::nullopt};
  struct Case {
    const char* name;
    SessionData session;
    bool quiescent;
  };
  // An ended session is quiescent once on_stop is done, or both hooks when destroyed, and no
  // bundle is building in either build state. Expired, destroyed-before-start and failed sessions
  // are quiescent unless a camera step, an extraction or a hook is still running. A camera step
  // that has not begun does not block it. Created, starting and running sessions never are, even
  // with both hooks done.
  const Case cases[] = {
      {"ended, on_stop done", Make().phase(clean).hooks(kDone, kNotRun), true},
      {"ended, on_stop due", Make().phase(clean), false},
      {"ended, on_stop running", Make().phase(clean).hooks(kRunning, kNotRun), false},
      {"destroyed ended, on_destroy due", Make().phase(clean).destroyed().hooks(kDone, kNotRun),
       false},
      {"destroyed ended, both hooks done", Make().phase(clean).destroyed().hooks(kDone, kDone),
       true},
      {"bundle building in its grace window",
       Make().phase(clean).hooks(kDone, kNotRun).bundle(BundleState::AutoBuilding), false},
      {"bundle building", Make().phase(clean).hooks(kDone, kNotRun).bundle(BundleState::Building),
       false},
      {"bundle ready", Make().phase(clean).hooks(kDone, kNotRun).bundle(BundleState::Ready), true},
      {"bundle failed", Make().phase(clean).hooks(kDone, kNotRun).bundle(BundleState::Failed),
       true},
      {"expired", Make().phase(Expired{}), true},
      {"expired during the camera step", Make().phase(Expired{}).camera(CameraStep::InProgress),
       false},
      {"expired with the camera step still to do",
       Make().phase(Expired{}).camera(CameraStep::StopService), true},
      {"destroyed before start during an extraction",
       Make().phase(DestroyedBeforeStart{}).destroyed().package(Extracting{kSum}), false},
      {"destroyed before start with an unusable package",
       Make().phase(DestroyedBeforeStart{}).destroyed().package(Unusable{"x"}), true},
      {"failed", Make().phase(Failed{"x"}), true},
      {"failed with a stray running hook", Make().phase(Failed{"x"}).hooks(kNotRun, kRunning),
       false},
      {"created", Make(), false},
      {"starting", Make().phase(Starting{}), false},
      {"running", Make().phase(Running{}).hooks(kDone, kDone), false},
  };
  // The query runs on a copy built from `Make`, so the cases do not depend on one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quiescent(c.session), c.quiescent);
  }
}

// ---- Record ----------------------------------------------------------------

TEST(Session, RecordOfAFreshSession) {
  // A spec with every field the test later compares, so the record must carry it through
  // unchanged.
  store::SessionSpec spec;
  spec.name = "cam";
  spec.claimed_checksum = "abc";
  spec.library_version = "2.1";
  spec.stop_qmmf_server = true;
  // Fields left out of the designated initializer, such as camera_service and cached, keep their
  // defaults.
  Session s =
      new_session({.id = "12", .spec = spec, .transport = Transport::Usb, .dir = "/d/12"}, kNow);
  // `to_record` is the persisted form; a fresh session has only its identity, spec, transport and
  // creation time filled.
  const store::SessionRecord r = to_record(s);
  // The record version written for every session.
  EXPECT_EQ(r.v, 1u);
  EXPECT_EQ(r.id, "12");
  EXPECT_EQ(r.spec, spec);
  EXPECT_EQ(r.transport, Transport::Usb);
  // The creation time comes from the wall clock of the `Now` given to `new_session`.
  EXPECT_EQ(r.created_unix_ms, static_cast<std::uint64_t>(kWall));
  // No package has been staged yet, so no checksum is recorded.
  EXPECT_EQ(r.checksum, std::nullopt);
  EXPECT_EQ(r.started_unix_ms, std::nullopt);
  EXPECT_EQ(r.stopped_unix_ms, std::nullopt);
  EXPECT_EQ(r.destroyed_unix_ms, std::nullopt);
  EXPECT_EQ(r.termination, std::nullopt);
  EXPECT_FALSE(r.detached);
}

// The record names a package only while it is extracting or ready; an upload in progress or an
// unusable package leaves it empty.
TEST(Session, RecordChecksumOnlyWhileExtractingOrReady) {
  struct Case {
    const char* name;
    PackageState package;
    std::optional<std::string> checksum;
  };
  // The expected checksum is the same lower-case hex text that `checksum_hex` produces.
  const Case cases[] = {
      {"no package", NoPackage{}, std::nullopt},
      {"uploading", Uploading{}, std::nullopt},
      {"extracting", Extracting{kSum}, checksum_hex(kSum)},
      {"ready", Ready{kSum}, checksum_hex(kSum)},
      {"unusable", Unusable{"x"}, std::nullopt},
  };
  // Only the package differs between cases; everything else is the `Make` default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_record(Make().package(c.package)).checksum, c.checksum);
  }
}

// The recorded termination comes from a running phase's stop request, whether requested or
// signalled, or from an ended phase's reason; every other phase records none.
TEST(Session, RecordTerminationFollowsThePhase) {
  struct Case {
    const char* name;
    SessionPhase phase;
    std::optional<Termination> termination;
  };
  // "ended by itself" records none even though it crashed: the field holds the stop reason, not
  // the outcome.
  const Case cases[] = {
      {"created", Created{}, std::nullopt},
      {"starting", Starting{}, std::nullopt},
      {"running", Running{}, std::nullopt},
      {"stop requested", Running{requested(Termination::Stop)}, Termination::Stop},
      {"destroy signalled", Running{signalled(Termination::Destroy)}, Termination::Destroy},
      {"ended by itself", Ended{code(1), std::nullopt}, std::nullopt},
      {"ended after a watchdog stop", Ended{code(0), Termination::Watchdog}, Termination::Watchdog},
      {"expired", Expired{}, std::nullopt},
      {"destroyed before start", DestroyedBeforeStart{}, std::nullopt},
      {"failed", Failed{"x"}, std::nullopt},
  };
  // Each case changes only the phase of the default `Make` session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_record(Make().phase(c.phase)).termination, c.termination);
  }
}

// The wall times are copied as unsigned milliseconds, and `detached` is carried as is.
TEST(Session, RecordTimesAndDetached) {
  // Times one millisecond apart show each field is taken from its own source, not shared.
  const store::SessionRecord r =
      to_record(Make().started(kWall - 3).stopped(kWall - 2).destroyed(kWall - 1).detached());
  // Make's default creation time is 1 000 ms before `kEarlier`.
  EXPECT_EQ(r.created_unix_ms, static_cast<std::uint64_t>(kEarlier - 1'000));
  EXPECT_EQ(r.started_unix_ms, static_cast<std::uint64_t>(kWall - 3));
  EXPECT_EQ(r.stopped_unix_ms, static_cast<std::uint64_t>(kWall - 2));
  EXPECT_EQ(r.destroyed_unix_ms, static_cast<std::uint64_t>(kWall - 1));
  EXPECT_TRUE(r.detached);

  // A board clock set before 1970 writes 0 rather than wrapping around.
  SessionData before_1970 = Make().started(-1).stopped(0).destroyed(-86'400'000);
  // `Make` has no setter for `created`, so the field is set directly.
  before_1970.created = -5;
  // Every negative wall time becomes 0 in the record, and exactly 0 stays 0.
  const store::SessionRecord early = to_record(before_1970);
  // -5 ms before the epoch is recorded as 0.
  EXPECT_EQ(early.created_unix_ms, 0u);
  EXPECT_EQ(early.started_unix_ms, 0u);
  EXPECT_EQ(early.stopped_unix_ms, 0u);
  EXPECT_EQ(early.destroyed_unix_ms, 0u);
}

// ---- Creation --------------------------------------------------------------

TEST(Session, NewSessionCameraStep) {
  // The camera step a new session starts with, from whether the camera service exists, whether the
  // device needs setup, and the spec's `stop_qmmf_server`.
  struct Case {
    const char* name;
    bool camera_service;
    bool needs_setup;
    bool stop_qmmf_server;
    CameraStep want;
  };
  // Without a camera service, or on a device still needing setup, no step is needed. Otherwise
  // `stop_qmmf_server` chooses between stopping the service and keeping it running.
  const Case cases[] = {
      {"no camera service", false, false, true, CameraStep::NotNeeded},
      {"device not set up", true, true, true, CameraStep::NotNeeded},
      {"stop the service", true, false, true, CameraStep::StopService},
      {"keep the service running", true, false, false, CameraStep::KeepRunning},
  };
  // Each case builds a new session from its three flags alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::SessionSpec spec;
    // Only this spec field bears on the camera step; the rest keep their defaults.
    spec.stop_qmmf_server = c.stop_qmmf_server;
    Session s = new_session(
        {.id = "1", .spec = spec, .camera_service = c.camera_service, .needs_setup = c.needs_setup},
        kNow);
    EXPECT_EQ(s.camera, c.want);
  }
}

// A new session is created with a deadline 15 s after its creation, no package and no handles.
TEST(Session, NewSessionStartsCreatedWithAFifteenSecondExpiry) {
  // Only id and dir are given; every other option takes its default.
  Session s = new_session({.id = "3", .dir = "/run/gate/sessions/3"}, kNow);
  SessionData want;
  want.id = "3";
  want.dir = "/run/gate/sessions/3";
  want.created = kWall;
  // With `kNow`, the deadline is `kMono` + 15 s; `ExpiresFifteenSecondsAfterTheLastPackageEvent`
  // shows it taking effect.
  want.phase = Created{kMono + 15s};
  // The default options have no camera service, so no camera step is needed.
  want.camera = CameraStep::NotNeeded;
  // Compares only the `SessionData` part; the process, lease and upload-token handles are checked
  // separately below.
  EXPECT_EQ(static_cast<const SessionData&>(s), want);
  EXPECT_EQ(s.process, nullptr);
  EXPECT_EQ(s.lease, nullptr);
  EXPECT_EQ(s.upload_token, nullptr);
  EXPECT_EQ(public_state(s), SessionState::Created);

  // A session created with a cached checksum holds a ready package at once and needs no upload.
  Session cached = new_session({.id = "4", .cached = kSum}, kNow);
  EXPECT_EQ(cached.package, PackageState{Ready{kSum}});
}

// ---- Whole runs ------------------------------------------------------------

// Drives one session through transition (apply, then reconcile) with a clock
// that moves only when told.
class Drive {
 public:
  // Takes the session by value; every step changes this private copy.
  explicit Drive(SessionData s) : s_(std::move(s)) {}

  // Wraps the command in an `Input` and steps it through `transition`, returning apply's and then
  // reconcile's actions.
  std::vector<Action> operator()(const SessionCommand& command) { return step(Input{command}); }
  std::vector<Action> operator()(const SessionEvent& event) { return step(Input{event}); }
  // Expects a rejection and returns its text. An accepted command records a test failure and
  // yields an empty string so the caller's comparison fails too.
  std::string rejected(const SessionCommand& command) {
    Applied got = transition(s_, command, now_);
    EXPECT_FALSE(got.has_value());
    return got ? std::string() : got.error();
  }
  // Moves both clocks by the same amount so they stay in step. For example, `advance(14'999ms)`
  // adds 14 999 to `wall_ms` and the same duration to `mono`.
  void advance(std::chrono::milliseconds d) {
    now_.mono += d;
    now_.wall_ms += d.count();
  }
  SessionState state() const { return public_state(s_); }
  const SessionData& session() const { return s_; }
  // Returned by value, so callers compare against the time a step would stamp, as in the last run
  // test.
  Now now() const { return now_; }

 private:
  // An unexpected rejection records a failure with its text and returns no actions, so the run
  // continues and the next check points at the cause.
  std::vector<Action> step(const Input& input) {
    Applied got = transition(s_, input, now_);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : std::vector<Action>{};
  }

  SessionData s_;
  // Every run starts at the same instant as the tables.
  Now now_ = kNow;
};

using Actions = std::vector<Action>;

// Launch needs the package extracted, a `Start`, and the camera step finished. The test shows
// `Launch` arriving with whichever of these comes last.
TEST(SessionRun, StartNeedsAnExtractedPackageAndTheCameraStep) {
  store::SessionSpec spec;
  spec.stop_qmmf_server = true;
  Drive d(new_session({.id = "5", .spec = spec, .camera_service = true}, kNow));
  // No upload yet, so the start is refused with the "None" checksum text.
  EXPECT_EQ(d.rejected(Start{}), "FWP with a given checksum: None does not exist");
  // `stop_qmmf_server` set with a camera service gives `StopService`, so the step asks to stop the
  // service.
  EXPECT_EQ(d(DeviceFree{}), (Actions{RunCameraStep{true}}));
  EXPECT_EQ(d(UploadBegin{}), Actions{});
  EXPECT_EQ(d(PackageStaged{kSum, false}), Actions{Extract{}});
  // Accepted while extracting; nothing launches yet.
  EXPECT_EQ(d(Start{Transport::Usb}), Actions{});
  // The package is ready now, but the camera step is still `InProgress`, so there is still no
  // launch and the state shows `Created`.
  EXPECT_EQ(d(ExtractionDone{}), Actions{});
  EXPECT_EQ(d.state(), SessionState::Created);
  // The camera step was the last missing piece, so reconcile launches at once.
  EXPECT_EQ(d(CameraDone{}), Actions{Launch{}});
  // The firmware reported its start: the phase becomes `Running` and watching begins.
  EXPECT_EQ(d(FirmwareStarted{kFw}), Actions{Watch{}});
  EXPECT_EQ(d.state(), SessionState::Running);
  EXPECT_EQ(d.session().start_transport, Transport::Usb);
  // The record names the extracted package by its hex checksum.
  EXPECT_EQ(to_record(d.session()).checksum, checksum_hex(kSum));
}

// A cached package needs only `Start` and a free device.
TEST(SessionRun, CachedPackageStartsWithoutAnUpload) {
  Drive d(new_session({.id = "6", .cached = kSum}, kNow));
  // The package is ready, but the camera step is still `NotNeeded` rather than `Done`, so nothing
  // launches yet.
  EXPECT_EQ(d(Start{}), Actions{});
  // `DeviceFree` turns `NotNeeded` into `Done`, which completes the start.
  EXPECT_EQ(d(DeviceFree{}), Actions{Launch{}});
  // `launched` is already set, so a repeated `DeviceFree` asks for nothing.
  EXPECT_EQ(d(DeviceFree{}), Actions{});
}

// Traces the expiry clock: a new session, an upload that pauses expiry, and an abandoned upload
// that restarts it.
TEST(SessionRun, ExpiresFifteenSecondsAfterTheLastPackageEvent) {
  Drive d(new_session({.id = "8"}, kNow));
  // 14 999 ms is 1 ms short of the 15 s deadline, so the check finds nothing due.
  d.advance(14'999ms);
  EXPECT_EQ(d(ExpiryCheck{}), Actions{});
  EXPECT_EQ(d.state(), SessionState::Created);

  // An upload in progress never expires; abandoning it restarts the wait.
  EXPECT_EQ(d(UploadBegin{}), Actions{});
  // An upload in progress has no deadline, so a minute later the check still asks for nothing.
  d.advance(60s);
  EXPECT_EQ(d(ExpiryCheck{}), Actions{});
  // Abandoning re-arms the deadline from the current time, 74 999 ms into the run.
  EXPECT_EQ(d(UploadAbandoned{}), Actions{});
  d.advance(14s);
  EXPECT_EQ(d(ExpiryCheck{}), Actions{});
  EXPECT_EQ(d.state(), SessionState::Created);
  // 14 s + 1 s reaches the re-armed deadline exactly, and reaching it counts as expired.
  d.advance(1s);
  // `apply` moves the phase to `Expired`, and reconcile then releases the lease in the same
  // transition.
  EXPECT_EQ(d(ExpiryCheck{}), Actions{ReleaseLease{}});
  EXPECT_EQ(d.state(), SessionState::Destroyed);
  // An expired session refuses a start with the expiry text rather than "already started".
  EXPECT_EQ(d.rejected(Start{}), "Session with given id: 8 expired before it was started");
}

// A host stop never escalates on its own. Only a later `Destroy` brings in the kill timer and
// SIGKILL.
TEST(SessionRun, HostStopWaitsForeverThenDestroyKills) {
  Drive d(Make().package(Ready{kSum}).phase(Running{}).launched().fw());
  // A host stop first runs on_stop, with no signal yet.
  EXPECT_EQ(d(Stop{}), Actions{RunHook{Hook::OnStop}});
  // With on_stop done, SIGTERM is sent with no kill timer.
  EXPECT_EQ(d(HookDone{Hook::OnStop}), Actions{SendSignal{Sig::Term}});
  EXPECT_EQ(d.state(), SessionState::Stopping);
  // No kill timer: a firmware that ignores SIGTERM stays STOPPING.
  EXPECT_EQ(d(Stop{}), Actions{});

  // `Destroy` replaces the signalled host stop with a requested destroy. on_stop is already done,
  // so only on_destroy runs, and the state shows `Destroyed` from the flag.
  EXPECT_EQ(d(Destroy{}), Actions{RunHook{Hook::OnDestroy}});
  EXPECT_EQ(d.state(), SessionState::Destroyed);
  // Both hooks done: SIGTERM again, now with a 1 s kill timer.
  EXPECT_EQ(d(HookDone{Hook::OnDestroy}), (Actions{SendSignal{Sig::Term}, ArmKillTimer{1s}}));
  // `true` means a core dump is still being written, so the timer is re-armed instead of killing.
  EXPECT_EQ(d(KillTimer{true}), Actions{ArmKillTimer{1s}});
  // The timer fired with no dump in progress, so the firmware is killed.
  EXPECT_EQ(d(KillTimer{false}), Actions{SendSignal{Sig::Kill}});
  // The exit ends the phase. The session is destroyed with both hooks done and no bundle, so the
  // lease is released.
  EXPECT_EQ(d(FirmwareExited{sig(9)}), Actions{ReleaseLease{}});
  // A destroy never counts as a crash, even after SIGKILL.
  EXPECT_FALSE(crashed(d.session()));
  EXPECT_EQ(to_record(d.session()).termination, Termination::Destroy);
}

// A watchdog stop ends as a crash, even when the firmware exits with code 0, so a crash bundle is
// built.
TEST(SessionRun, WatchdogEndsCrashedAndShowsStoppingWhileTheBundleBuilds) {
  Drive d(Make().package(Ready{kSum}).phase(Running{}).launched().fw());
  // A watchdog stop skips the hooks: SIGTERM at once with a 10 s kill timer.
  EXPECT_EQ(d(WatchdogExpired{}), (Actions{SendSignal{Sig::Term}, ArmKillTimer{10s}}));
  // Code 0 after a watchdog stop is still a crash, so the bundle, its 60 s grace timer and on_stop
  // all start.
  EXPECT_EQ(d(FirmwareExited{code(0)}),
            (Actions{BuildBundle{}, ArmBundleTimer{60s}, RunHook{Hook::OnStop}}));
  // While the bundle builds in its grace window, the crash still shows as `Stopping`.
  EXPECT_EQ(d.state(), SessionState::Stopping);
  // The session is not destroyed, so with on_stop done there is no on_destroy and no lease
  // release.
  EXPECT_EQ(d(HookDone{Hook::OnStop}), Actions{});
  EXPECT_EQ(d(BundleDone{}), Actions{});
  // With the bundle ready, the crash shows as `Crashed`.
  EXPECT_EQ(d.state(), SessionState::Crashed);
  // Nothing is left in flight: the hook is done and the bundle is ready.
  EXPECT_TRUE(quiescent(d.session()));
}

// The grace timer can end `Stopping` before the bundle is done.
TEST(SessionRun, CrashShowsCrashedWhenTheGraceWindowEnds) {
  Drive d(Make().package(Ready{kSum}).phase(Running{}).launched().fw());
  EXPECT_EQ(d(FirmwareExited{code(1)}),
            (Actions{BuildBundle{}, ArmBundleTimer{60s}, RunHook{Hook::OnStop}}));
  EXPECT_EQ(d.state(), SessionState::Stopping);
  // The timer moves the bundle from `AutoBuilding` to `Building`, which reports `Crashed` while
  // the build goes on.
  EXPECT_EQ(d(BundleTimer{}), Actions{});
  EXPECT_EQ(d.state(), SessionState::Crashed);
  // A bundle finishing after the grace window changes the bundle state only; the public state
  // stays `Crashed`.
  EXPECT_EQ(d(BundleDone{}), Actions{});
  EXPECT_EQ(d.state(), SessionState::Crashed);
}

// Deleting a crash mid-build cancels the bundle and holds clean-up until the cancelled build
// reports back.
TEST(SessionRun, DeleteDuringTheBundleCancelsItAndCleansUp) {
  Drive d(Make().package(Ready{kSum}).phase(Running{}).launched().fw());
  EXPECT_EQ(d(FirmwareExited{code(1)}),
            (Actions{BuildBundle{}, ArmBundleTimer{60s}, RunHook{Hook::OnStop}}));
  // `Delete` asks to cancel the bundle. on_stop is still running, so no other hook starts yet.
  EXPECT_EQ(d(Delete{}), Actions{CancelBundle{}});
  // Once on_stop is done, the now-destroyed session runs on_destroy.
  EXPECT_EQ(d(HookDone{Hook::OnStop}), Actions{RunHook{Hook::OnDestroy}});
  // Both hooks are done, but the cancelled build has not reported, so lease and clean-up still
  // wait.
  EXPECT_EQ(d(HookDone{Hook::OnDestroy}), Actions{});
  // The cancelled build reports failure; with nothing else in flight, the lease goes and clean-up
  // starts because the session is detached.
  EXPECT_EQ(d(BundleFailed{}), (Actions{ReleaseLease{}, CleanUp{}}));
  // A grace timer arriving after the bundle finished is ignored.
  EXPECT_EQ(d(BundleTimer{}), Actions{});
}

// Destroying a session that is only uploading ends it in a single transition.
TEST(SessionRun, DestroyOfAnUploadingSessionIsImmediate) {
  Drive d(new_session({.id = "9"}, kNow));
  EXPECT_EQ(d(UploadBegin{}), Actions{});
  // `apply` cancels the upload and `transition` appends reconcile's lease release after it, in
  // that order.
  EXPECT_EQ(d(Destroy{}), (Actions{CancelUpload{}, ReleaseLease{}}));
  EXPECT_EQ(d.state(), SessionState::Destroyed);
  // A destroyed-before-start session has nothing in process.
  EXPECT_FALSE(in_process(d.session()));
}

// A destroy that lands between `Launch` and `FirmwareStarted` waits for the firmware. Its stop
// then goes through the hooks like any destroy.
TEST(SessionRun, LaunchedFirmwareOfADestroyedSessionIsStoppedWithItsHooks) {
  Drive d(Make().package(Ready{kSum}).phase(Starting{}).started());
  // The default `Make` camera step is `Done` and the package is ready, so a free device launches
  // at once.
  EXPECT_EQ(d(DeviceFree{}), Actions{Launch{}});
  // The launch is in flight, so the destroy only sets the flag and reconcile waits.
  EXPECT_EQ(d(Destroy{}), Actions{});
  // The session stays in process until the launched firmware is dealt with.
  EXPECT_TRUE(in_process(d.session()));
  // Starting a destroyed session turns it straight into a requested destroy. Watching begins, and
  // on_destroy runs first.
  EXPECT_EQ(d(FirmwareStarted{kFw}), (Actions{Watch{}, RunHook{Hook::OnDestroy}}));
  // The stop time is stamped when the firmware reports its start, not when `Destroy` arrived.
  EXPECT_EQ(d.session().stopped, d.now().wall_ms);
}

// ---- Texts -----------------------------------------------------------------

TEST(Session, ExitStatusLogForm) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {code(0), "Code(0)"},
      {code(-1), "Code(-1)"},
      {sig(15), "Signal { signo: 15, core_dumped: false }"},
      {sig(6, true), "Signal { signo: 6, core_dumped: true }"},
      {lost(), "Lost"},
  };
  // Each status is checked through both `to_string` and `fmt` formatting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.status), c.text);
    // Formatting an `ExitStatus` with `fmt` must give the same text as `to_string`.
    EXPECT_EQ(fmt::format("exited {}", c.status), std::string("exited ") + c.text);
  }
}

// Maps a raw exit record to a status: an exit code wins over a signal, and a record with neither,
// including a spawn error, becomes `Lost`.
TEST(Session, ExitStatusOfAnExitRecord) {
  // Builds a record from an optional code and signal, a core flag and an optional spawn error,
  // leaving every other field default.
  auto record = [](std::optional<std::int32_t> c, std::optional<std::int32_t> signal,
                   bool core_dumped = false, std::optional<std::string> spawn_error = {}) {
    firmware::ExitRecord r;
    r.code = c;
    r.signal = signal;
    r.core_dumped = core_dumped;
    r.spawn_error = std::move(spawn_error);
    return r;
  };
  struct Case {
    const char* name;
    firmware::ExitRecord record;
    ExitStatus want;
  };
  // "code wins over signal" holds code 0 together with signal 9 and still yields `Code(0)`.
  const Case cases[] = {
      {"code", record(3, {}), code(3)},
      {"signal with core", record({}, 11, true), sig(11, true)},
      {"code wins over signal", record(0, 9), code(0)},
      {"neither", record({}, {}), lost()},
      {"spawn error", record({}, {}, false, "ENOENT"), lost()},
  };
  // Each record is mapped on its own and compared to the expected status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_status_of(c.record), c.want);
  }
}

// Checks the checksum's hex text: two lower-case digits per byte, and a strict parse back.
TEST(Session, ChecksumTextForm) {
  Checksum c{};
  // Each byte is `i*8+1`. Bytes 0, 1 and 2 are 0x01, 0x09 and 0x11, and the last (i = 31) is 249,
  // which is 0xf9, so every byte differs.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string hex = checksum_hex(c);
  // 32 bytes give 64 characters, and the letters come out in lower case.
  EXPECT_EQ(hex, "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
  // Parsing the text gives back the exact bytes.
  EXPECT_EQ(parse_checksum(hex), c);
  std::string ab;
  // 32 copies of "ab", one per byte of `kSum`.
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(checksum_hex(kSum), ab);

  // `parse_checksum` accepts only exactly 64 lower-case hex digits. It rejects an empty string, 63
  // or 65 characters, upper case, a non-hex letter and a "0x" prefix.
  const char* bad[] = {
      "",
      "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f",    // 63
      "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f90",  // 65
      "0109111921293139414951596169717981899199A1A9B1B9C1C9D1D9E1E9F1F9",   // upper case
      "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1fg",
      "0x09111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9",
  };
  // Each bad text must parse to nothing.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_checksum(text), std::nullopt);
  }
}

// Each command has a fixed numeric code, and for `Start` the code depends on the transport.
TEST(Session, CommandCodes) {
  struct Case {
    SessionCommand command;
    std::uint8_t code;
  };
  const Case cases[] = {
      {Start{Transport::Http}, 0},
      {Start{Transport::Usb}, 1},
      {UploadBegin{}, 2},
      {Stop{}, 4},
      {Destroy{}, 5},
      {Delete{}, 6},
      {FetchBundle{}, 7},
  };
  // Every command in the table is checked against its code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(command_code(c.command), c.code);
  }
}

// Pins every error builder to its exact text; the rejection table above compares against some of
// these same strings.
TEST(Session, ErrorTextsAreExact) {
  namespace e = errors;
  struct Case {
    std::string got;
    const char* want;
  };
  // `gate_cannot_take` puts one fixed prefix before an inner reason. Builders with arguments
  // insert them verbatim, such as the id, process number, seconds or byte counts.
  const Case cases[] = {
      {e::does_not_exist("3"), "Session with given id: 3 does not exist"},
      {e::already_started("3"), "Session with given id: 3 was already started"},
      {e::not_started("3"), "Session with given id: 3 was not started"},
      {e::still_alive_after_kill("3", 812, 5),
       "Session with given id: 3 process 812 still alive 5s after kill"},
      {e::failed_booting_vpu("3"), "Session with given id: 3 failed booting VPU"},
      {e::failed_starting_firmware("3", "exec failed"),
       "Session with given id: 3 failed starting the firmware: exec failed"},
      {e::fwp_does_not_exist(e::kNoChecksum), "FWP with a given checksum: None does not exist"},
      {e::device_in_use("3"), "Device is in use by protected session 3"},
      {e::expired_before_start("3"), "Session with given id: 3 expired before it was started"},
      {e::cannot_start("3", e::no_room_for_log()),
       "Session with given id: 3 cannot start: the runtime budget has no room for its log"},
      {e::gate_cannot_take(e::inner::controller_not_running()),
       "Gate cannot take the request: the controller is not running"},
      {e::gate_cannot_take(e::inner::controller_no_answer()),
       "Gate cannot take the request: the controller did not answer in time"},
      {e::gate_cannot_take(e::inner::unexpected_answer()),
       "Gate cannot take the request: unexpected answer from the controller"},
      {e::gate_cannot_take(e::inner::cannot_allocate_id("disk full")),
       "Gate cannot take the request: cannot allocate a session id: disk full"},
      {e::gate_cannot_take(e::inner::cannot_record_session("disk full")),
       "Gate cannot take the request: cannot record the session: disk full"},
      {e::gate_cannot_take(e::inner::cannot_record_request("disk full")),
       "Gate cannot take the request: cannot record the request: disk full"},
      {e::unowned_firmware_running(77),
       "firmware process 77 that no session owns is still running"},
      {e::fwp_too_large(10, 9), "FWP of 10 bytes is larger than the limit of 9 bytes"},
      {e::fwp_upload_failed("reset"), "FWP upload failed: reset"},
      {e::newer_fwp_upload("3"), "Session with given id: 3 received a newer FWP upload"},
      {e::no_crash_bundle("3"), "Session with given id: 3 has no crash bundle"},
      {e::crash_bundle_not_ready("3"), "Session with given id: 3 crash bundle is not ready yet"},
      {e::not_ended_no_bundle("3"),
       "Session with given id: 3 has not ended, there is no crash bundle yet"},
      {e::update_upload_failed("x"), "Update upload failed: x"},
      {e::update_could_not_start("x"), "Update could not start: x"},
      {e::extraction_cancelled(), "Gate cannot take the request: the extraction was cancelled"},
      {e::entry_point_missing(), "Entry point does not exist, make sure FWP was extracted first"},
      {e::extraction_no_space(),
       "Gate cannot take the request: no room to extract the package in the data budget"},
      {e::extraction_disk_error("No space left on device (os error 28)"),
       "Gate cannot take the request: cannot extract the package: No space left on device (os "
       "error 28)"},
  };
  // Each built text must match its expected string exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace gate::session
