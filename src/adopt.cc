/*
 * Rebuilds the controller's sessions from the session directories a previous run left on disk,
 * then lets the controller finish any launches that were still in flight. build_controller runs
 * adopt on each loaded session and passes one shared Now to every call. adopt sorts each directory
 * into one of four cases: live firmware (its recorded identity still names a process), ended
 * (run.json or exit.json present), launch in flight (only the launch file), or removable. It then
 * fills a Session to match. The session from the newest directory becomes current and the rest are
 * retired. Log reservations made during adoption reach the controller through InitialState.
 */
#include "adopt.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/check.h"
#include "jobs.h"
#include "log.h"

namespace gate::adopt {
namespace {

constexpr std::string_view kLog = "vantic_gate::controller";
constexpr std::string_view kRunnerFlag = "--session-runner";

using session::HookState;
using session::Session;
using store::Termination;

// lstat does not follow links, so a dangling symlink still counts as present; any lstat failure,
// permission errors included, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Trailing slashes are dropped first, so "/a/12//" gives "12" and a path without a slash comes
// back whole; a lone "/" gives an empty view.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Values above WallMs's maximum are clamped to that maximum instead of wrapping in the cast.
session::WallMs to_wall(std::uint64_t unix_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<session::WallMs>::max());
  return static_cast<session::WallMs>(unix_ms > kMax ? kMax : unix_ms);
}

std::optional<session::WallMs> to_wall(std::optional<std::uint64_t> unix_ms) {
  if (!unix_ms) return std::nullopt;
  return to_wall(*unix_ms);
}

// The package a launch ran from: the firmware's working directory is the
// package's cache entry directory, named after its checksum.
std::optional<session::Checksum> launch_checksum(const std::string& dir) {
  // A missing or unreadable launch spec gives no checksum; otherwise the last component of the
  // spec's cwd is parsed, and parse_checksum decides whether that name counts as a checksum.
  Result<firmware::LaunchSpec> spec =
      firmware::read_launch_spec(store::join_path(dir, firmware::kLaunchFile));
  if (!spec) return std::nullopt;
  return session::parse_checksum(last_component(spec->cwd));
}

// The hooks a recorded stop had already asked for before the restart; they
// ran then and do not run again.
void mark_stop_hooks_done(Session& s, Termination reason) {
  // Watchdog leaves both hook states as they were, because only Stop and Destroy mark hooks as
  // already run.
  switch (reason) {
    case Termination::Stop:
      s.on_stop_hook = HookState::Done;
      return;
    case Termination::Destroy:
      s.on_stop_hook = HookState::Done;
      s.on_destroy_hook = HookState::Done;
      return;
    case Termination::Watchdog:
      return;
  }
}

// Walks a NUL-separated argument list as found in /proc/<pid>/cmdline. For
// "prog\0--session-runner\0/s/7\0", the arguments are "prog", the flag, then "/s/7", which matches
// dir; after_flag is reset on every argument, so only the argument right after the flag is
// compared, and it must match exactly ("/s/7/" does not).
bool has_flag_then(std::string_view cmdline, std::string_view dir) {
  bool after_flag = false;
  while (!cmdline.empty()) {
    const std::size_t nul = cmdline.find('\0');
    const std::string_view arg = cmdline.substr(0, nul);
    if (after_flag && arg == dir) return true;
    after_flag = arg == kRunnerFlag;
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return false;
}

// The runner of a launch in flight: runner.json when it identifies the
// runner, else the process scan. A record without start ticks never matches
// a live process, so it does not count.
std::optional<firmware::ProcIdent> runner_of(const std::string& dir, const firmware::ProcFs& proc) {
  Result<firmware::RunnerRecord> record =
      firmware::read_runner_record(store::join_path(dir, firmware::kRunnerFile));
  // A record that cannot be read, or that lacks a positive pid or nonzero start ticks, falls back
  // to the process scan.
  if (record && record->runner_pid > 0 && record->start_ticks != 0) {
    return firmware::ProcIdent{static_cast<std::uint32_t>(record->runner_pid), record->start_ticks};
  }
  return find_session_runner(dir, proc);
}

}  // namespace

std::optional<firmware::ProcIdent> find_session_runner(std::string_view session_dir,
                                                       const firmware::ProcFs& proc) {
  Result<std::vector<std::string>> names = store::list_names(proc.root);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    const std::optional<std::uint64_t> pid = store::parse_u64(name);
    // Skips names that are not numbers (such as "self"), pid 0, and values too large for the
    // 32-bit pid in ProcIdent.
    if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max()) continue;
    const firmware::ProcIdent candidate{static_cast<std::uint32_t>(*pid), 0};
    // The start time is read before the command line and confirmed after it,
    // so a pid reused in between is not taken for the runner.
    std::optional<firmware::ProcStat> before = firmware::read_proc_stat(candidate.pid, proc);
    if (!before) continue;
    Result<std::string> cmdline = store::read_capped(
        store::join_path(store::join_path(proc.root, name), "cmdline"), store::kSystemFileCap);
    if (!cmdline || !has_flag_then(*cmdline, session_dir)) continue;
    // The identity carries the start ticks read before the cmdline; same_process confirms them
    // after the read, and the first process in list_names order that passes is returned.
    const firmware::ProcIdent ident{candidate.pid, before->start_ticks};
    if (firmware::same_process(ident, proc)) return ident;
  }
  return std::nullopt;
}

std::optional<Session> adopt(const controller::Setup& setup, const AdoptSetup& adopt_setup,
                             store::LoadedSession loaded, session::Now now,
                             std::map<std::string, budget::Reservation>& reservations) {
  // dir refers into loaded, which this function owns by value; loaded.dir itself is never moved
  // from.
  const std::string& dir = loaded.dir;

  // The firmware is live when its recorded identity still names a process;
  // the watch target's handle is that proof and stays with the session.
  std::shared_ptr<firmware::WatchTarget> target;
  // Only a run record with no exit record can be live, and even then only when the watch target
  // still resolves to a firmware process.
  if (loaded.run && !loaded.exit) {
    std::shared_ptr<firmware::WatchTarget> t =
        firmware::make_watch_target(*loaded.run, std::nullopt, adopt_setup.proc);
    if (t->firmware() != nullptr) target = std::move(t);
  }
  const bool live = target != nullptr;
  // No run or exit record but a launch file on disk means the runner was started and had recorded
  // nothing yet.
  const bool launch_recorded =
      !loaded.run && !loaded.exit && exists(store::join_path(dir, firmware::kLaunchFile));

  Session s;
  s.dir = dir;
  std::optional<Termination> termination;
  std::optional<session::Checksum> checksum;
  // With no readable record, the directory is kept only when it has live firmware or a launch in
  // flight; its id then comes from the directory name and its creation time is the adoption time.
  if (!loaded.record) {
    if (!live && !launch_recorded) {
      GATE_LOG(Warn, kLog, "removing unreadable session directory {}", dir);
      store::remove_quietly(dir);
      return std::nullopt;
    }
    GATE_LOG(Warn, kLog,
             "{}: session.json is unreadable or from another gate version; restoring its "
             "firmware with default facts",
             dir);
    s.id = std::string(last_component(dir));
    s.created = now.wall_ms;
    checksum = launch_checksum(dir);
  } else {
    store::SessionRecord& r = *loaded.record;
    s.id = r.id;
    s.spec = std::move(r.spec);
    s.transport = r.transport;
    s.created = to_wall(r.created_unix_ms);
    s.started = to_wall(r.started_unix_ms);
    s.stopped = to_wall(r.stopped_unix_ms);
    s.destroyed = to_wall(r.destroyed_unix_ms);
    s.detached = r.detached;
    termination = r.termination;
    if (r.checksum) checksum = session::parse_checksum(*r.checksum);
  }

  if (adopt_setup.crashes != nullptr) {
    if (std::optional<crashes::BundleHandle> bundle =
            crashes::read_session_bundle(dir, adopt_setup.crashes->dir())) {
      s.crash_bundle = std::make_unique<controller::StoredBundle>(std::move(*bundle));
    }
  }

  // Live firmware becomes Running. A recorded destroy time wins over the recorded termination, so
  // Stop plus destroyed gives a Destroy request. Hooks are marked done only when a termination was
  // recorded.
  if (live) {
    s.fw = *loaded.run;
    s.launched = true;
    session::Running running;
    if (termination || s.destroyed) {
      running.stop = session::StopRequest{s.destroyed ? Termination::Destroy : *termination, false};
      if (termination) mark_stop_hooks_done(s, *termination);
    }
    s.phase = running;
  } else if (loaded.run || loaded.exit) {
    std::optional<firmware::ExitRecord> exit = std::move(loaded.exit);
    if (loaded.run) {
      s.fw = *loaded.run;
      // The runner may have recorded the end since the load read the directory.
      if (!exit) {
        if (Result<firmware::ExitRecord> again =
                firmware::read_exit_record(store::join_path(dir, firmware::kExitFile))) {
          exit = std::move(*again);
        }
      }
    }
    if (exit && exit->spawn_error) {
      s.phase =
          session::Failed{session::errors::failed_starting_firmware(s.id, *exit->spawn_error)};
    } else {
      // Without an exit record, for example when run.json exists but the process is gone and
      // exit.json never appeared, the status is the default ExitStatus and no end time is set.
      s.phase = session::Ended{exit ? session::exit_status_of(*exit) : session::ExitStatus{},
                               termination};
      if (exit) s.ended = session::ended_at(*exit);
    }
    s.on_stop_hook = HookState::Done;
    s.on_destroy_hook = HookState::Done;
    s.launched = true;
    s.bundle =
        s.crash_bundle != nullptr ? session::BundleState::Ready : session::BundleState::Eligible;
  } else if (launch_recorded) {
    // The runner may be unknown here; the deadline is the adoption's monotonic time plus
    // kAdoptedLaunchDeadline, which poll_adopted_launches checks.
    s.phase = session::Starting{};
    s.launched = true;
    s.adopted_launch =
        session::AdoptedLaunch{runner_of(dir, adopt_setup.proc), now.mono + kAdoptedLaunchDeadline};
  } else {
    GATE_LOG(Debug, kLog, "removing session directory {}: the session never reached a launch", dir);
    store::remove_quietly(dir);
    return std::nullopt;
  }

  // The package stays at its default state unless the checksum parses, a cache exists and the
  // cache grants a lease.
  s.camera = session::CameraStep::Done;
  if (checksum && setup.cache != nullptr) {
    if (std::unique_ptr<session::PackageLease> lease = setup.cache->lease(*checksum)) {
      s.package = session::Ready{*checksum};
      s.lease = std::move(lease);
    }
  }

  if (live) {
    // The watch target moves into the process handle, which must exist before the watch job is
    // queued because the job takes its target from s.process.
    s.process = firmware::make_process_handle(std::move(target), adopt_setup.proc);
    if (setup.runtime_budget != nullptr) {
      if (auto reserved = budget::reserve(setup.runtime_budget, setup.log_trim_bytes)) {
        reservations.insert_or_assign(s.id, std::move(*reserved));
      } else {
        GATE_LOG(Debug, kLog, "session {}: no room in the runtime budget for its firmware's log",
                 s.id);
      }
    }
    setup.jobs->watch(controller::WatchJob{s.id, s.dir, *s.fw, s.process->watch_target()});
  }

  // session.json is written when it was missing or unreadable, or when the rebuilt record differs
  // from it; a failed write is logged and the session is still adopted.
  const store::SessionRecord rebuilt = session::to_record(s);
  if (!loaded.record || rebuilt != *loaded.record) {
    if (Status written = store::write_session_record(s.dir, rebuilt); !written) {
      GATE_LOG(Error, kLog, "session {}: cannot write session.json: {}", s.id,
               written.error().message);
    }
  }
  return s;
}

std::unique_ptr<controller::Controller> build_controller(controller::Setup setup,
                                                         const AdoptSetup& adopt_setup,
                                                         controller::Channels channels,
                                                         std::vector<store::LoadedSession> loaded) {
  // The clock supplies the shared Now and jobs starts the watchers of live sessions, so neither
  // may be null.
  GATE_CHECK(setup.clock != nullptr && setup.jobs != nullptr, "adoption without clock or jobs");
  // The controller's later polling of adopted launches reads processes through the same ProcFs
  // that adoption used.
  setup.proc = adopt_setup.proc;
  const session::Now now{setup.clock->now(), setup.clock->wall_now_ms()};
  // Relies on loaded being in ascending id order, so the last entry is the newest directory.
  const std::optional<std::uint64_t> newest =
      loaded.empty() ? std::nullopt : std::optional<std::uint64_t>(loaded.back().id);

  controller::InitialState initial;
  std::vector<Session> adopted;
  std::optional<std::uint64_t> last_from;  // the directory the last adopted session came from
  for (store::LoadedSession& l : loaded) {
    const std::uint64_t from = l.id;
    if (std::optional<Session> s =
            adopt(setup, adopt_setup, std::move(l), now, initial.log_reservations)) {
      adopted.push_back(std::move(*s));
      last_from = from;
    }
  }
  // Only the newest directory may stay current: an older session that
  // outlived a newer one's failed adoption was already retired by it.
  if (!adopted.empty() && last_from == newest && !adopted.back().detached) {
    initial.current.emplace(std::move(adopted.back()));
    adopted.pop_back();
  }
  initial.retired = std::move(adopted);

  auto controller = std::make_unique<controller::Controller>(std::move(setup), std::move(channels),
                                                             std::move(initial));
  controller->take_over_adopted(now);
  return controller;
}

}  // namespace gate::adopt

// The controller's share of adoption: the first actions of the adopted
// sessions and the polling of launches that were in flight at the restart.
namespace gate::controller {
namespace {

constexpr std::string_view kLog = "vantic_gate::controller";

}  // namespace

using session::Session;

// Takes the first actions of the adopted sessions: it deletes every retired session, reconciles
// the current one and performs the resulting actions, settles or keeps waiting on in-flight
// launches, then publishes a snapshot and clears dirty_.
void Controller::take_over_adopted(session::Now now) {
  // The ids are copied first and each is looked up again with find, so the loop does not depend on
  // retired_ staying the same while apply runs.
  std::vector<std::string> retired_ids;
  for (const Session& s : retired_) retired_ids.push_back(s.id);
  for (const std::string& id : retired_ids) {
    if (Session* s = find(id)) {
      // Delete is never rejected, and without roll-back a failed record write
      // is logged by apply itself.
      (void)apply(*s, session::Input{session::SessionCommand{session::Delete{}}}, now, false);
    }
  }
  if (current_) {
    GATE_LOG(Info, kLog, "recovered session {} reading {}", current_->id,
             session::state_name(session::public_state(*current_)));
    // reconcile may change the session, so its record is compared before and after and rewritten
    // only on a change; the actions are performed after that write.
    const store::SessionRecord before = session::to_record(*current_);
    std::vector<session::Action> actions = session::reconcile(*current_);
    if (const store::SessionRecord after = session::to_record(*current_); after != before) {
      if (Status written = store::write_session_record(current_->dir, after); !written) {
        GATE_LOG(Error, kLog, "session {}: cannot write session.json: {}", current_->id,
                 written.error().message);
      }
    }
    perform(current_->id, std::move(actions), now);
  }
  poll_adopted_launches(now);
  publish();
  dirty_ = false;
}

void Controller::poll_adopted_launches(session::Now now) {
  // The ids are collected first and each session is looked up again, because settling applies
  // events that can change current_ and retired_; a session whose adopted_launch is already
  // cleared is skipped.
  std::vector<std::string> ids;
  if (current_ && current_->adopted_launch) ids.push_back(current_->id);
  for (const Session& s : retired_) {
    if (s.adopted_launch) ids.push_back(s.id);
  }
  for (const std::string& id : ids) {
    Session* s = find(id);
    if (s == nullptr || !s->adopted_launch) continue;
    auto [run, exit] = firmware::read_run_and_exit(s->dir);
    // The launch keeps waiting only while a known runner is alive, not a zombie, and the deadline
    // has not passed. For example, with a deadline 60 s after adoption, a poll at 59 s waits and a
    // poll at 60 s kills the runner. An unknown, dead or zombie runner settles at once.
    if (!run && !exit) {
      const session::AdoptedLaunch& launch = *s->adopted_launch;
      std::optional<firmware::ProcStat> runner;
      if (launch.runner) runner = firmware::same_process(*launch.runner, setup_.proc);
      if (runner && !runner->zombie) {
        if (now.mono < launch.deadline) continue;
        GATE_LOG(Debug, kLog,
                 "session {}: the recovered session runner {} recorded nothing in {}s; killing it",
                 id, launch.runner->pid, adopt::kAdoptedLaunchDeadline.count());
        if (std::optional<firmware::FirmwareHandle> handle =
                firmware::attach(*launch.runner, setup_.proc)) {
          if (Status sent = firmware::signal(*handle, session::Sig::Kill, setup_.proc); !sent) {
            GATE_LOG(Warn, kLog, "session {}: Kill to session runner {} failed: {}", id,
                     launch.runner->pid, sent.error().message);
          }
        }
      }
      // A runner that ended just now may have recorded its outcome first.
      std::tie(run, exit) = firmware::read_run_and_exit(s->dir);
    }
    settle_adopted_launch(*s, std::move(run), std::move(exit), now);
  }
}

// Ends the wait on an in-flight launch: it clears adopted_launch, marks the controller dirty and
// feeds events that match what the runner recorded. A process handle and log reservation are
// opened only when run.json exists without exit.json and its firmware is still a live process.
void Controller::settle_adopted_launch(Session& s, std::optional<firmware::FwIdent> run,
                                       std::optional<firmware::ExitRecord> exit, session::Now now) {
  const std::string id = s.id;
  s.adopted_launch.reset();
  dirty_ = true;
  GATE_LOG(Info, kLog, "session {}: the recovered launch recorded run.json {} and exit.json {}", id,
           run.has_value(), exit.has_value());
  bool opened = false;
  if (run && !exit) {
    std::shared_ptr<firmware::WatchTarget> target =
        firmware::make_watch_target(*run, std::nullopt, setup_.proc);
    if (target->firmware() != nullptr) {
      s.process = firmware::make_process_handle(std::move(target), setup_.proc);
      opened = true;
      if (setup_.runtime_budget != nullptr) {
        if (auto reserved = budget::reserve(setup_.runtime_budget, setup_.log_trim_bytes)) {
          log_reservations_.insert_or_assign(id, std::move(*reserved));
        } else {
          GATE_LOG(Debug, kLog, "session {}: no room in the runtime budget for its firmware's log",
                   id);
        }
      }
    }
  }

  // Reads exit.json again when none was passed in, so an exit that was recorded after the poll
  // still supplies its status.
  auto exit_status = [&] {
    if (!exit) {
      if (Result<firmware::ExitRecord> again =
              firmware::read_exit_record(store::join_path(s.dir, firmware::kExitFile))) {
        exit = std::move(*again);
      }
    }
    return exit ? session::exit_status_of(*exit) : session::ExitStatus{};
  };
  auto exited = [&] {
    // The status is read first so that the end time below comes from an exit record that may have
    // just been read.
    session::ExitStatus status = exit_status();
    std::optional<session::WallMs> at;
    if (exit) at = session::ended_at(*exit);
    return session::FirmwareExited{std::move(status), at};
  };
  // A spawn error turns into a start problem. A run record turns into FirmwareStarted, plus
  // FirmwareExited when no handle was opened. With neither record, FirmwareExited is sent with the
  // default status unless exit.json has appeared by then.
  if (exit && exit->spawn_error) {
    apply_event(
        id,
        session::StartProblem{session::errors::failed_starting_firmware(id, *exit->spawn_error)},
        now);
  } else if (run) {
    apply_event(id, session::FirmwareStarted{*run}, now);
    // Without a process handle nothing watches the firmware, so its end,
    // recorded or not, is taken now; that includes a run.json that came with
    // its exit.json.
    if (!opened) apply_event(id, exited(), now);
  } else {
    apply_event(id, exited(), now);
  }
}

}  // namespace gate::controller
