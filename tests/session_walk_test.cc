// Seeded random walks through whole session lives. Each step feeds one command
// or event through transition, the way the controller does, carries out the
// timer and signal bookkeeping the controller does around it, and then checks
// the invariants the session module promises after every single step. The
// walks are deterministic: a failure names the seed, the step and the input,
// and rerunning the same seed replays it exactly.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.h"
#include "session.h"
#include "store.h"

namespace gate::session {
namespace {

using store::Termination;
using store::Transport;

// ---- Readable failure output ----------------------------------------------

constexpr std::array<std::string_view, std::variant_size_v<SessionCommand>> kCommandNames = {
    "Start", "UploadBegin", "Stop", "Destroy", "Delete", "FetchBundle"};
// These name tables are indexed by variant index, so their order must follow the alternatives of
// each variant. The size is taken from the variant, so an extra alternative without a name here
// leaves an empty string_view instead of a compile error.
constexpr std::array<std::string_view, std::variant_size_v<SessionEvent>> kEventNames = {
    "UploadAbandoned", "PackageStaged", "ExtractionDone",  "ExtractionFailed",
    "DeviceFree",      "CameraDone",    "FirmwareStarted", "StartProblem",
    "WatchdogExpired", "KillTimer",     "FirmwareExited",  "HookDone",
    "BundleDone",      "BundleFailed",  "BundleTimer",     "ExpiryCheck"};
// Phase names, used in failure text and in the coverage report at the end of the test.
constexpr std::array<std::string_view, std::variant_size_v<SessionPhase>> kPhaseNames = {
    "Created", "Starting", "Running", "Ended", "Expired", "DestroyedBeforeStart", "Failed"};
// Action names, indexed by Action::index(), used when an action was never issued during the walk.
constexpr std::array<std::string_view, std::variant_size_v<Action>> kActionNames = {
    "cancel-upload", "extract",      "cancel-extraction",
    "camera-step",   "launch",       "watch",
    "signal",        "timer",        "hook",
    "build-bundle",  "bundle-timer", "cancel-bundle",
    "release-lease", "clean-up"};
// Indexed by state_code. check_always requires state_name to equal the entry at that code, and the
// table's size also sizes Coverage::states.
constexpr std::array<std::string_view, 6> kStateNames = {"CREATED", "RUNNING", "STOPPING",
                                                         "STOPPED", "CRASHED", "DESTROYED"};

// An absent termination prints as "none".
std::string_view termination_text(const std::optional<Termination>& t) {
  return t ? store::termination_name(*t) : std::string_view("none");
}

// Only Start carries a payload worth printing, its transport. Every other command prints as its
// bare name.
std::string describe(const SessionCommand& command) {
  std::string payload = std::visit(
      Overloaded{
          [](const Start& s) { return fmt::format("({})", store::transport_name(s.transport)); },
          [](const auto&) { return std::string(); },
      },
      command);
  return std::string(kCommandNames[command.index()]) + payload;
}

std::string describe(const SessionEvent& event) {
  std::string payload = std::visit(
      Overloaded{
          [](const PackageStaged& p) {
            // Only the first eight hex digits of the checksum are printed, followed by "..", which
            // keeps failure lines short.
            return fmt::format("({}.., cached: {})", checksum_hex(p.checksum).substr(0, 8),
                               p.cached);
          },
          [](const ExtractionFailed& f) { return fmt::format("({:?})", f.message); },
          [](const FirmwareStarted& f) {
            return fmt::format("(pid {}, ticks {}, runner {})", f.fw.firmware_pid, f.fw.start_ticks,
                               f.fw.runner_pid);
          },
          [](const StartProblem& p) { return fmt::format("({:?})", p.message); },
          [](const KillTimer& k) { return fmt::format("(dumping core: {})", k.dumping_core); },
          [](const FirmwareExited& e) { return fmt::format("({})", e.status); },
          [](const HookDone& h) { return fmt::format("({})", hook_name(h.hook)); },
          [](const auto&) { return std::string(); },
      },
      event);
  return std::string(kEventNames[event.index()]) + payload;
}

// Forwards to the command or the event overload, depending on which kind of input this is.
std::string describe(const Input& input) {
  return std::visit([](const auto& in) { return describe(in); }, input);
}

// Produces a bracketed list. A size above 1 means something already follows "[", so two actions
// give "[a, b]".
std::string describe(const std::vector<Action>& actions) {
  std::string text = "[";
  for (const Action& action : actions) {
    if (text.size() > 1) text += ", ";
    text += to_string(action);
  }
  return text + "]";
}

// A one-line dump of a session. fail_text prints it for the state before and after the failing
// step.
std::string describe(const SessionData& s) {
  std::string phase = std::visit(
      Overloaded{
          [](const Created& c) { return fmt::format("Created(expiry {})", c.expiry.has_value()); },
          [](const Running& r) {
            if (!r.stop) return std::string("Running(no stop)");
            return fmt::format("Running({} {})", r.stop->signalled ? "signalled" : "requested",
                               store::termination_name(r.stop->reason));
          },
          [](const Ended& e) {
            return fmt::format("Ended({}, {})", e.status, termination_text(e.termination));
          },
          [](const Failed& f) { return fmt::format("Failed({:?})", f.message); },
          [&](const auto&) { return std::string(kPhaseNames[s.phase.index()]); },
      },
      s.phase);
  // These tables are indexed by a variant index or an enum cast, so their order must match how
  // those types are declared.
  constexpr std::array<std::string_view, 5> kPackages = {"NoPackage", "Uploading", "Extracting",
                                                         "Ready", "Unusable"};
  constexpr std::array<std::string_view, 5> kCamera = {"KeepRunning", "StopService", "NotNeeded",
                                                       "InProgress", "Done"};
  constexpr std::array<std::string_view, 3> kHooks = {"NotRun", "Running", "Done"};
  constexpr std::array<std::string_view, 5> kBundles = {"Eligible", "AutoBuilding", "Building",
                                                        "Ready", "Failed"};
  // An unset timestamp prints as "-".
  auto time = [](const std::optional<WallMs>& t) {
    return t ? std::to_string(*t) : std::string("-");
  };
  // The doubled braces are literal braces in fmt.
  return fmt::format(
      "{{{} package {} camera {} on_stop {} on_destroy {} bundle {} started {} stopped {} "
      "destroyed {} detached {} launched {} lease_released {} cleanup_started {}}}",
      phase, kPackages[s.package.index()], kCamera[static_cast<int>(s.camera)],
      kHooks[static_cast<int>(s.on_stop_hook)], kHooks[static_cast<int>(s.on_destroy_hook)],
      kBundles[static_cast<int>(s.bundle)], time(s.started), time(s.stopped), time(s.destroyed),
      s.detached, s.launched, s.lease_released, s.cleanup_started);
}

// ---- Invariant helpers -----------------------------------------------------

int rank(HookState h) { return static_cast<int>(h); }

// Shorthand for holds_alternative, used in the phase rules and on commands.
template <typename T, typename V>
bool is(const V& v) {
  return std::holds_alternative<T>(v);
}

// The phase moves only Created -> Starting | Expired | DestroyedBeforeStart,
// Starting -> Running | Ended | DestroyedBeforeStart | Failed, Running -> Ended;
// a final phase never changes, its data included.
bool phase_move_allowed(const SessionPhase& from, const SessionPhase& to) {
  // Every phase that can still move may also stay where it is, since most steps do not change it.
  // For a final phase the whole value is compared, so Ended with a different status also counts as
  // a broken rule.
  return std::visit(Overloaded{
                        [&](const Created&) {
                          return is<Created>(to) || is<Starting>(to) || is<Expired>(to) ||
                                 is<DestroyedBeforeStart>(to);
                        },
                        [&](const Starting&) {
                          return is<Starting>(to) || is<Running>(to) || is<Ended>(to) ||
                                 is<DestroyedBeforeStart>(to) || is<Failed>(to);
                        },
                        [&](const Running&) { return is<Running>(to) || is<Ended>(to); },
                        [&](const auto&) { return from == to; },
                    },
                    from);
}

// Counts actions equal to the wanted one, payload included. SendSignal{Sig::Term} therefore does
// not match a Kill signal.
int count_of(const std::vector<Action>& actions, const Action& wanted) {
  int n = 0;
  for (const Action& action : actions) n += action == wanted ? 1 : 0;
  return n;
}

// What the walk reached over all its seeds; a walk that stops exploring would
// pass every invariant while testing nothing.
struct Coverage {
  // Set by variant index of each phase seen and of each action issued, and by state code for
  // public states.
  std::bitset<std::variant_size_v<SessionPhase>> phases;
  std::bitset<std::variant_size_v<Action>> actions;
  std::bitset<kStateNames.size()> states;
  // Counts fresh_session calls. rejected counts inputs that transition refused.
  int sessions = 0;
  int rejected = 0;
};

// ---- The walk --------------------------------------------------------------

const MonoTime kMonoStart = MonoTime(std::chrono::hours(2));
// The wall clock baseline in milliseconds. fresh_session replaces it for each new session.
constexpr WallMs kWallStart = 1'700'000'000'000;

// One session at a time, replaced by a fresh one once it has settled. Besides
// random inputs of every kind, the walk keeps the replies the carried-out
// actions would bring (a hook finishing, an extraction ending, a firmware
// dying of its signal) and delivers them in random order, so whole lives are
// reached, not just the first few steps of each.
class Walk {
 public:
  // The seed is kept for failure messages as well as seeding the generator. The coverage object is
  // shared by all walks of the test.
  Walk(std::uint64_t seed, Coverage& coverage) : seed_(seed), rng_(seed), coverage_(coverage) {}

  // Runs `steps` steps; stops at the first broken invariant.
  void run(int steps) {
    // Runs once per step, one input after another. A session is replaced only after it is
    // quiescent, and then at random (one in six), once clean-up has begun, or after more than 300
    // steps in it. Time advances after every step, including rejected ones.
    fresh_session();
    for (step_ = 0; step_ < steps && !failed_; ++step_) {
      if (settled_ && (chance(1, 6) || s_.cleanup_started || steps_in_session_ > 300)) {
        fresh_session();
      }
      one_step(next_input());
      advance_time();
    }
  }

 private:
  // A value in [0, n). n must not be zero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // For example, chance(1, 4) is true when pick(4) returns 0.
  bool chance(std::uint64_t num, std::uint64_t den) { return pick(den) < num; }
  template <typename T, std::size_t N>
  const T& pick_of(const std::array<T, N>& items) {
    return items[pick(N)];
  }

  // The texts include an empty one, quotes, backslashes, a tab, a newline, a control byte and
  // non-ASCII byte sequences. These exercise describe and the record encoding.
  std::string random_text() {
    static const std::array<std::string, 8> kTexts = {
        "cam-app",
        "",
        "quote \" and backslash \\",
        "tab\tand\nnewline",
        "\xc3\xbcnic\xc3\xb6"
        "de \xe2\x9c\x93",
        "control \x01 byte",
        "camera \xf0\x9f\x93\xb7",
        "Entry point does not exist, make sure FWP was extracted first",
    };
    return pick_of(kTexts);
  }

  // Absent one time in three.
  std::optional<std::string> maybe_text() {
    if (chance(1, 3)) return std::nullopt;
    return random_text();
  }

  // Two times in three, every byte is 0x10, 0x20 or 0x30, so the same checksum comes up often and
  // cached packages can match. Otherwise the bytes are random.
  Checksum random_checksum() {
    Checksum c{};
    if (chance(2, 3)) {
      c.fill(static_cast<std::uint8_t>(0x10 * (1 + pick(3))));
    } else {
      for (std::uint8_t& b : c) b = static_cast<std::uint8_t>(rng_());
    }
    return c;
  }

  // Out of five: two pick a common exit code (0 is listed twice to weight success), one an
  // arbitrary 32-bit code, one a signal that dumps core one time in four, and one a lost status.
  ExitStatus random_status() {
    static constexpr std::array<std::int32_t, 5> kCodes = {0, 0, 1, 255, -1};
    static constexpr std::array<std::int32_t, 4> kSignals = {15, 9, 6, 11};
    switch (pick(5)) {
      case 0:
      case 1:
        return ExitStatus{ExitStatus::Code{pick_of(kCodes)}};
      case 2:
        return ExitStatus{ExitStatus::Code{static_cast<std::int32_t>(rng_())}};
      case 3:
        return ExitStatus{ExitStatus::Signal{pick_of(kSignals), chance(1, 4)}};
      default:
        return ExitStatus{ExitStatus::Lost{}};
    }
  }

  // Mixes the extraction error texts from errors:: with arbitrary texts.
  std::string random_message() {
    switch (pick(4)) {
      case 0:
        return errors::extraction_cancelled();
      case 1:
        return errors::extraction_no_space();
      case 2:
        return errors::extraction_disk_error("No space left on device (os error 28)");
      default:
        return random_text();
    }
  }

  // Both pids fall in [1, 2^22], and the start ticks value can be any 64-bit value.
  firmware::FwIdent random_fw() {
    return firmware::FwIdent{static_cast<std::int32_t>(1 + pick(1 << 22)), rng_(),
                             static_cast<std::int32_t>(1 + pick(1 << 22))};
  }

  // Queues an input as a reply. next_input delivers it at a random later step.
  void later(SessionEvent event) { pending_.emplace_back(std::move(event)); }
  void later(SessionCommand command) { pending_.emplace_back(std::move(command)); }

  // Replaces the session with a freshly created one. The wall clock is negative one time in four,
  // small one time in four, and otherwise after kWallStart.
  void fresh_session() {
    // The board clock may be unset (before 1970) or far in the future.
    switch (pick(4)) {
      case 0:
        now_.wall_ms = -static_cast<WallMs>(pick(10'000'000));
        break;
      case 1:
        now_.wall_ms = static_cast<WallMs>(pick(10'000));
        break;
      default:
        now_.wall_ms = kWallStart + static_cast<WallMs>(pick(1'000'000'000));
        break;
    }
    store::SessionSpec spec;
    spec.name = maybe_text();
    spec.claimed_checksum =
        chance(1, 2) ? std::optional(checksum_hex(random_checksum())) : maybe_text();
    spec.fwp_version = maybe_text();
    spec.library_version = chance(1, 2) ? "1.4.2" : random_text();
    if (chance(2, 3)) spec.is_protected = chance(1, 2);
    spec.stop_qmmf_server = chance(1, 2);
    // The id is either a small number or a full 64-bit value, and the session directory is built
    // from it.
    std::string id = std::to_string(chance(1, 2) ? 1 + pick(1000) : rng_());
    NewSession params{
        .id = id,
        .spec = std::move(spec),
        .transport = chance(1, 2) ? Transport::Http : Transport::Usb,
        .dir = "/run/gate/sessions/" + id,
        .camera_service = chance(2, 3),
        .needs_setup = chance(1, 4),
        .cached = chance(1, 3) ? std::optional(random_checksum()) : std::nullopt,
    };
    // Clearing pending_ keeps replies meant for the old session from reaching the new one.
    s_ = new_session(std::move(params), now_);
    pending_.clear();
    // What a host usually does next: upload unless the package is cached, then
    // start (a start before the package is in answers an error, so try twice).
    if (!std::holds_alternative<Ready>(s_.package)) later(UploadBegin{});
    // If the package is already Ready from the cache, no upload is queued.
    later(Start{chance(1, 2) ? Transport::Http : Transport::Usb});
    later(Start{chance(1, 2) ? Transport::Http : Transport::Usb});
    // The one-shot counters are per session. check_step fails when one of them passes 1.
    launches_ = 0;
    releases_ = 0;
    cleanups_ = 0;
    on_stop_runs_ = 0;
    on_destroy_runs_ = 0;
    steps_in_session_ = 0;
    settled_ = false;
    ++coverage_.sessions;
    // A null input makes any failure read "(new session)". last_record_ is kept, so a record equal
    // to the previous session's last one skips the round trip.
    check_always(s_, nullptr);
  }

  // A due timer first, as the controller's loop fires it before new work;
  // then often a reply the carried-out actions are waiting for; else anything.
  Input next_input() {
    // The walk keeps the timer deadlines in the session itself. Resetting the deadline before
    // returning fires each arm once, and the core-dump flag is set one time in three.
    if (s_.kill_timer && *s_.kill_timer <= now_.mono) {
      s_.kill_timer.reset();
      return SessionEvent{KillTimer{chance(1, 3)}};
    }
    if (s_.bundle_timer && *s_.bundle_timer <= now_.mono) {
      s_.bundle_timer.reset();
      return SessionEvent{BundleTimer{}};
    }
    // Expiry is offered only while Created and due, and then only half the time, so other inputs
    // can still land after the deadline.
    if (const auto* created = std::get_if<Created>(&s_.phase);
        created != nullptr && created->expiry && *created->expiry <= now_.mono && chance(1, 2)) {
      return SessionEvent{ExpiryCheck{}};
    }
    // Half the time a queued reply is delivered. It is taken at a random index, so replies arrive
    // out of order.
    if (!pending_.empty() && chance(1, 2)) {
      const std::size_t i = pick(pending_.size());
      Input input = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return input;
    }
    // Otherwise one time in four a random command, else a random event, even one that does not fit
    // the current phase.
    if (chance(1, 4)) return random_command();
    return random_event();
  }

  SessionCommand random_command() {
    // Weighted so that destroy and delete do not cut most lives short.
    static constexpr std::array<int, 14> kKinds = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 4, 5, 5};
    switch (pick_of(kKinds)) {
      case 0:
        return Start{chance(1, 2) ? Transport::Http : Transport::Usb};
      case 1:
        return UploadBegin{};
      case 2:
        return Stop{};
      case 3:
        return Destroy{};
      case 4:
        return Delete{};
      default:
        return FetchBundle{};
    }
  }

  SessionEvent random_event() {
    // The event kind is uniform over all alternatives, and the cases follow the variant's order.
    // The default slot is index 15.
    switch (pick(std::variant_size_v<SessionEvent>)) {
      case 0:
        return UploadAbandoned{};
      case 1:
        return PackageStaged{random_checksum(), chance(1, 3)};
      case 2:
        return ExtractionDone{};
      case 3:
        return ExtractionFailed{random_message()};
      case 4:
        return DeviceFree{};
      case 5:
        return CameraDone{};
      case 6:
        return FirmwareStarted{random_fw()};
      case 7:
        return StartProblem{random_message()};
      case 8:
        return WatchdogExpired{};
      case 9:
        return KillTimer{chance(1, 2)};
      case 10:
        return FirmwareExited{random_status()};
      case 11:
        // Casts a value from 0 to 2 to Hook, whether or not that hook is running.
        return HookDone{static_cast<Hook>(pick(3))};
      case 12:
        return BundleDone{};
      case 13:
        return BundleFailed{};
      case 14:
        return BundleTimer{};
      default:
        return ExpiryCheck{};
    }
  }

  // Out of 32: 10 add no time, 14 add 1–999 ms, 7 add 1–5000 ms, and 1 adds 5–70 s.
  void advance_time() {
    std::chrono::milliseconds d{0};
    const std::uint64_t kind = pick(32);
    if (kind < 10) {
      // several inputs within one controller step
    } else if (kind < 24) {
      d = std::chrono::milliseconds(1 + pick(999));
    } else if (kind < 31) {
      d = std::chrono::milliseconds(1 + pick(5'000));
    } else {
      d = std::chrono::milliseconds(5'000 + pick(65'000));  // past every timer
    }
    now_.mono += d;
    now_.wall_ms += d.count();
    // Now and then the wall clock is set, either way; monotonic time is not.
    if (chance(1, 100)) now_.wall_ms += static_cast<WallMs>(pick(172'800'000)) - 86'400'000;
  }

  // What the controller does with the actions besides starting jobs: timers,
  // the first SIGKILL, and the replies that come back later.
  void carry_out(const std::vector<Action>& actions) {
    // Marks each issued action in the coverage report, then queues the reply the controller would
    // later receive.
    for (const Action& action : actions) {
      coverage_.actions.set(action.index());
      std::visit(
          Overloaded{
              [&](const CancelUpload&) { later(UploadAbandoned{}); },
              [&](const Extract&) {
                if (chance(3, 4)) {
                  later(ExtractionDone{});
                } else {
                  later(ExtractionFailed{random_message()});
                }
              },
              [&](const CancelExtraction&) {
                // Cancelling an extraction is answered with the cancellation error text.
                later(ExtractionFailed{errors::extraction_cancelled()});
              },
              [&](const RunCameraStep&) { later(CameraDone{}); },
              [&](const Launch&) {
                // Out of six: one start problem, one immediate exit, and four successful starts.
                switch (pick(6)) {
                  case 0:
                    later(StartProblem{random_message()});
                    break;
                  case 1:
                    later(FirmwareExited{random_status()});
                    break;
                  default:
                    later(FirmwareStarted{random_fw()});
                    break;
                }
              },
              [&](const Watch&) {
                // The firmware runs until it exits, misses the watchdog, or the
                // host stops or destroys it.
                switch (pick(5)) {
                  case 0:
                    later(FirmwareExited{random_status()});
                    break;
                  case 1:
                    later(WatchdogExpired{});
                    break;
                  case 2:
                    later(Destroy{});
                    break;
                  default:
                    later(Stop{});
                    break;
                }
              },
              [&](const SendSignal& signal) {
                // killed_at records only the first SIGKILL. A SIGKILL always ends in an exit by
                // signal 9, while a SIGTERM is answered two times in three, so the rest must wait
                // for the kill timer.
                if (signal.sig == Sig::Kill) {
                  if (!s_.killed_at) s_.killed_at = now_.mono;
                  later(FirmwareExited{ExitStatus{ExitStatus::Signal{9, false}}});
                } else if (chance(2, 3)) {
                  later(FirmwareExited{chance(1, 2) ? ExitStatus{ExitStatus::Signal{15, false}}
                                                    : random_status()});
                }
              },
              [&](const ArmKillTimer& timer) { s_.kill_timer = now_.mono + timer.delay; },
              [&](const RunHook& hook) { later(HookDone{hook.hook}); },
              [&](const BuildBundle&) {
                if (chance(3, 4)) {
                  later(BundleDone{});
                } else {
                  later(BundleFailed{});
                }
              },
              [&](const ArmBundleTimer& timer) { s_.bundle_timer = now_.mono + timer.delay; },
              [&](const CancelBundle&) { later(BundleFailed{}); },
              [](const ReleaseLease&) {},
              [](const CleanUp&) {},
          },
          action);
    }
  }

  // Applies one input and checks the step. before is a full copy so the whole session can be
  // compared afterwards.
  void one_step(const Input& input) {
    ++steps_in_session_;
    const SessionData before = s_;
    Applied got = transition(s_, input, now_);
    // Commands may be refused, but only if the session is left untouched. An event must never be
    // refused.
    if (!got) {
      ++coverage_.rejected;
      if (!std::holds_alternative<SessionCommand>(input)) {
        fail(before, input, "an event was rejected: " + got.error());
      }
      if (!(s_ == before)) fail(before, input, "a rejected command changed the session");
      return;
    }
    check_step(before, input, *got);
    // Reconcile settles everything in one pass: run again at once (as after a
    // restart) it finds nothing left to do, so no action is issued twice.
    SessionData again = s_;
    // Runs on a copy so s_ is left alone. Any action produced, or any change made, means the step
    // left work unsettled.
    if (std::vector<Action> more = reconcile(again); !more.empty() || !(again == s_)) {
      fail(before, input,
           fmt::format("reconcile is not settled after the step: it adds {}", describe(more)));
    }
    check_always(before, &input);
    // Once an invariant has failed, no replies are queued, so the first failure stays the one
    // reported.
    if (failed_) return;
    carry_out(*got);
    if (const auto* command = std::get_if<SessionCommand>(&input)) {
      // Replies to accepted commands are queued only after the checks, the same as action replies.
      if (is<UploadBegin>(*command)) {
        // An accepted upload ends in a staged package or an abandoned ticket.
        if (chance(3, 4)) {
          later(PackageStaged{random_checksum(), chance(1, 3)});
        } else {
          later(UploadAbandoned{});
        }
      } else if (is<Start>(*command)) {
        // A start waits for the device, so DeviceFree is queued as its reply.
        later(DeviceFree{});  // once the earlier sessions are quiescent
      }
    }
    // run uses this to decide when the session may be replaced.
    settled_ = quiescent(s_);
  }

  // Checks what must hold between before and after: timestamps once set, phase moves, hook order,
  // signal order and the one-shot actions.
  void check_step(const SessionData& before, const Input& input,
                  const std::vector<Action>& actions) {
    const SessionData& after = s_;
    auto fail_here = [&](const std::string& what) {
      fail(before, input, fmt::format("{}; actions {}", what, describe(actions)));
    };
    // A timestamp may go from unset to set, but once set it must stay.
    auto kept = [](const std::optional<WallMs>& old_time, const std::optional<WallMs>& new_time) {
      return !old_time || old_time == new_time;
    };
    if (after.created != before.created) fail_here("created changed");
    if (!kept(before.started, after.started)) fail_here("started changed once set");
    if (!kept(before.stopped, after.stopped)) fail_here("stopped changed once set");
    if (!kept(before.destroyed, after.destroyed)) fail_here("destroyed changed once set");
    if (before.detached && !after.detached) fail_here("detached went back to false");
    if (!phase_move_allowed(before.phase, after.phase)) {
      fail_here(fmt::format("phase moved {} -> {}", kPhaseNames[before.phase.index()],
                            kPhaseNames[after.phase.index()]));
    }
    // Hook states are compared by declared order, NotRun < Running < Done, as in kHooks.
    if (rank(after.on_stop_hook) < rank(before.on_stop_hook) ||
        rank(after.on_destroy_hook) < rank(before.on_destroy_hook)) {
      fail_here("a hook went back");
    }
    if (after.on_stop_hook == HookState::Running && after.on_destroy_hook == HookState::Running) {
      fail_here("two hooks run at once");
    }
    // SIGTERM goes out only once the hooks of its stop are done: the package's
    // on_destroy and on_stop run while the firmware still lives.
    if (count_of(actions, SendSignal{Sig::Term}) > 0) {
      const auto* running = std::get_if<Running>(&after.phase);
      if (running == nullptr || !running->stop || !running->stop->signalled) {
        fail_here("SIGTERM without a signalled stop");
      } else if (running->stop->reason != Termination::Watchdog &&
                 after.on_stop_hook != HookState::Done) {
        fail_here("SIGTERM before on_stop is done");
      } else if (running->stop->reason == Termination::Destroy &&
                 after.on_destroy_hook != HookState::Done) {
        fail_here("SIGTERM before on_destroy is done");
      }
    }

    // Each one-shot action goes out exactly when its flag is first set, and a
    // hook runs when it leaves NotRun.
    struct OneShot {
      const char* name;
      int emitted;
      bool was_set;
      bool is_set;
      // Refers to the per-session counter, so counts add up across steps.
      int& total;
    };
    // Each entry pairs the number of times an action was issued in this step with how its flag
    // changed.
    const OneShot shots[] = {
        {"launch", count_of(actions, Launch{}), before.launched, after.launched, launches_},
        {"release-lease", count_of(actions, ReleaseLease{}), before.lease_released,
         after.lease_released, releases_},
        {"clean-up", count_of(actions, CleanUp{}), before.cleanup_started, after.cleanup_started,
         cleanups_},
        {"hook(on_stop)", count_of(actions, RunHook{Hook::OnStop}),
         before.on_stop_hook != HookState::NotRun, after.on_stop_hook != HookState::NotRun,
         on_stop_runs_},
        {"hook(on_destroy)", count_of(actions, RunHook{Hook::OnDestroy}),
         before.on_destroy_hook != HookState::NotRun, after.on_destroy_hook != HookState::NotRun,
         on_destroy_runs_},
    };
    // For example, launched going false→true with no Launch fails, and so does a Launch while
    // launched was already true.
    for (const OneShot& shot : shots) {
      shot.total += shot.emitted;
      if (shot.was_set && !shot.is_set) fail_here(fmt::format("{} flag went back", shot.name));
      if (shot.total > 1) fail_here(fmt::format("{} issued {} times", shot.name, shot.total));
      if ((shot.emitted == 1) != (!shot.was_set && shot.is_set)) {
        fail_here(fmt::format("{} issued {} times while its flag went {} -> {}", shot.name,
                              shot.emitted, shot.was_set, shot.is_set));
      }
    }
  }

  // Holds for every session, whatever came before.
  void check_always(const SessionData& before, const Input* input) {
    // Checks that hold for any session on its own: the public state code is known, and the store
    // record survives a round trip.
    const SessionData& s = s_;
    coverage_.phases.set(s.phase.index());
    const SessionState state = public_state(s);
    const std::uint8_t code = state_code(state);
    // A code outside the table would index past it, so the range is checked before the name.
    if (code >= kStateNames.size() || state_name(state) != kStateNames[code]) {
      fail_text(before, input, fmt::format("public state code {} is not a known state", code));
      return;
    }
    coverage_.states.set(code);

    // A record equal to the last one read back needs no second round trip, as
    // the controller writes the record only when it changed.
    store::SessionRecord record = to_record(s);
    if (last_record_ && *last_record_ == record) return;
    const std::string text = store::encode_session_record(record);
    // Encoding and decoding must give an equal record back. Otherwise the encoded text is printed.
    Result<store::SessionRecord> back = store::decode_session_record(text);
    if (!back) {
      fail_text(before, input,
                fmt::format("the record does not read back: {}\n{}", back.error().message, text));
    } else if (!(*back == record)) {
      fail_text(before, input, "the record reads back different:\n" + text);
    }
    // Remembered so the next check can skip an unchanged record.
    last_record_ = std::move(record);
  }

  void fail(const SessionData& before, const Input& input, const std::string& what) {
    fail_text(before, &input, what);
  }

  // `input` is null for a session just created.
  void fail_text(const SessionData& before, const Input* input, const std::string& what) {
    if (failed_) return;  // the first broken invariant is the one worth reading
    failed_ = true;
    // The seed is printed in hex, and the overall step is 1-based, so a rerun with the same seed
    // reaches the same input.
    ADD_FAILURE() << fmt::format(
        "seed {:#x} step {} (step {} of session {:?}) input {}: {}\n  before: {}\n  after:  {}",
        seed_, step_ + 1, steps_in_session_, s_.id, input ? describe(*input) : "(new session)",
        what, describe(before), describe(s_));
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  Coverage& coverage_;
  // The current session. The walk also stores its timer deadlines and killed_at here.
  SessionData s_;
  // Clocks shared across sessions. fresh_session resets only the wall part.
  Now now_{kMonoStart, kWallStart};
  // Replies and follow-up commands still waiting to be delivered.
  std::vector<Input> pending_;
  std::optional<store::SessionRecord> last_record_;
  int launches_ = 0;
  int releases_ = 0;
  int cleanups_ = 0;
  int on_stop_runs_ = 0;
  int on_destroy_runs_ = 0;
  int step_ = 0;
  int steps_in_session_ = 0;
  // True once the session is quiescent after the last step.
  bool settled_ = false;
  bool failed_ = false;
};

TEST(SessionWalk, SeededWalksKeepTheSessionInvariants) {
  // With 1200 steps each, every seed gives one deterministic walk.
  constexpr std::array<std::uint64_t, 4> kSeeds = {0x5eed'0001, 0xdecafbad, 0x0123'4567'89ab,
                                                   0xfeed'face'cafe'beef};
  constexpr int kSteps = 1200;
  Coverage coverage;
  for (std::uint64_t seed : kSeeds) {
    SCOPED_TRACE(fmt::format("seed {:#x}", seed));
    // A new Walk for each seed, all writing into the same coverage.
    Walk(seed, coverage).run(kSteps);
  }

  // Every phase, action and public state was reached, so the invariants above
  // were checked across whole lives and not only around creation.
  for (std::size_t i = 0; i < coverage.phases.size(); ++i) {
    EXPECT_TRUE(coverage.phases.test(i)) << "phase never reached: " << kPhaseNames[i];
  }
  for (std::size_t i = 0; i < coverage.actions.size(); ++i) {
    EXPECT_TRUE(coverage.actions.test(i)) << "action never issued: " << kActionNames[i];
  }
  for (std::size_t i = 0; i < coverage.states.size(); ++i) {
    EXPECT_TRUE(coverage.states.test(i)) << "public state never shown: " << kStateNames[i];
  }
  // More than 100 sessions across the walks shows that lives were carried through to the end, not
  // stuck.
  EXPECT_GT(coverage.sessions, 100);
  // At least one rejected command shows that the rejection path was exercised.
  EXPECT_GT(coverage.rejected, 0);
}

}  // namespace
}  // namespace gate::session
