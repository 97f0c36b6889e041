/*
 * Runs the one thread that owns every session and turns inbox messages into session transitions,
 * job dispatches and replies. `run` waits on the inbox until `next_wakeup`, and each `pass` then
 * handles at most one message. After that it polls adopted launches, checks the current session's
 * expiry, fires timers, hands the device over, resolves parked requests, publishes the snapshot,
 * sends queued replies and writes the heartbeat, in that order. `apply` feeds one input to
 * `session::transition`, writes the session record when it changed and hands the resulting actions
 * to `perform`, which starts jobs on `JobRunner`. Jobs post their results back through the inbox
 * for a later pass.
 */
#include "controller.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/check.h"
#include "base/overloaded.h"
#include "log.h"

namespace gate::controller {
namespace {

constexpr std::string_view kLog = "vantic_gate::controller";

// Shorthand for std::holds_alternative, used on the phase, package and command variants below.
template <typename T, typename V>
bool is(const V& v) {
  return std::holds_alternative<T>(v);
}

using session::Session;
using session::SessionEvent;

// True for every phase other than Created, Starting and Running; NotRunning and Gone requests are
// answered once this holds.
bool firmware_not_running(const session::SessionData& s) {
  return !is<session::Created>(s.phase) && !is<session::Starting>(s.phase) &&
         !is<session::Running>(s.phase);
}

// The transport the firmware's environment and hooks are told about: that of
// the start, else that of the create.
store::Transport firmware_transport(const session::SessionData& s) {
  return s.start_transport.value_or(s.transport);
}

// A session without a lease gives launches, hooks and bundles no entry directory.
std::optional<std::string> entry_dir_of(const Session& s) {
  if (s.lease == nullptr) return std::nullopt;
  return s.lease->entry_dir();
}

// The current session holds the device against a create: protected, not
// destroyed, starting or running, and its firmware not already going away.
bool holds_device(const Session& s) {
  // An absent protection flag counts as unprotected, so such a session never blocks a create.
  if (!s.spec.is_protected.value_or(false) || s.destroyed) return false;
  if (!is<session::Created>(s.phase) && !is<session::Starting>(s.phase) &&
      !is<session::Running>(s.phase)) {
    return false;
  }
  // Created or Starting with no process yet still holds the device; once a process exists, it
  // holds it only while alive and not dumping core.
  if (s.process == nullptr) return true;
  return s.process->alive() && !s.process->dumping_core();
}

// `wake` lowered to deadline `d` when the last pass, which acted on
// everything up to `handled`, has not seen it yet; a `d` that has passed
// since means at once.
MonoTime earliest(MonoTime wake, std::optional<MonoTime> d, MonoTime handled, MonoTime now) {
  // Example: with handled = 10 s and now = 11 s, a deadline of 9 s was already acted on and leaves
  // wake as is. A deadline of 10.5 s becomes max(10.5, 11) = 11 s, at once. A deadline of 12 s
  // lowers wake to 12 s when wake was later.
  if (!d || *d <= handled) return wake;
  return std::min(wake, std::max(*d, now));
}

}  // namespace

// ---- Construction and the loop ---------------------------------------------

Controller::Controller(Setup setup, Channels channels, InitialState initial)
    : setup_(std::move(setup)),
      channels_(std::move(channels)),
      current_(std::move(initial.current)),
      retired_(std::move(initial.retired)),
      log_reservations_(std::move(initial.log_reservations)) {
  // Both are dereferenced without further checks throughout the controller.
  GATE_CHECK(setup_.clock != nullptr && setup_.jobs != nullptr, "controller without clock or jobs");
  // Generations handed out later must be newer than any an adopted session holds.
  if (current_) {
    // Seeding the counter with the highest adopted generation makes the next ++ in on_upload_begin
    // unique, so results and tickets from before start-up cannot match a new upload.
    upload_counter_ = std::max({current_->upload_generation, current_->extract_generation});
  }
  for (const Session& s : retired_) {
    upload_counter_ = std::max({upload_counter_, s.upload_generation, s.extract_generation});
  }
  // Readers and the watchdog see the adopted state and a heartbeat before the first pass runs.
  publish();
  beat();
}

Controller::~Controller() {
  // Parked and queued callers learn at once that nobody will answer.
  channels_.inbox->close();
}

void Controller::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const MonoTime now = setup_.clock->now();
    // The wake-up is computed before waiting, from the state the last pass left.
    const MonoTime wake = next_wakeup(now);
    // The injected clock decides the wake-up; the wait itself is real time.
    const auto real_deadline = std::chrono::steady_clock::now() + (wake - now);
    // A timeout, stop or closed inbox yields no message; the pass still runs so timers and parked
    // deadlines are acted on.
    std::optional<InboxMessage> message = channels_.inbox->wait_pop(real_deadline, stop);
    // Checked after the wait so a stop never starts another pass.
    if (stop.stop_requested()) return;
    pass(std::move(message));
  }
}

// Test driver: never waits; the returned time tells a fake clock how far to advance.
MonoTime Controller::run_once() {
  pass(channels_.inbox->try_pop());
  return next_wakeup(setup_.clock->now());
}

void Controller::drain() {
  // The do-while makes at least one pass even on an empty inbox, and keeps going while passes post
  // further messages, such as the failed LaunchResult of a log reservation.
  do {
    run_once();
  } while (channels_.inbox->size() > 0);
}

MonoTime Controller::next_wakeup(MonoTime now) const {
  // The idle cap; every candidate below can only lower it.
  MonoTime wake = now + kIdleWake;
  // Measured against the last pass, not against `now`: a deadline that fell
  // between that pass's clock reading and this call is still due, and a
  // caller waiting on it (1.2 s over USB) must not sleep through it.
  const MonoTime handled = last_pass_;
  auto consider = [&](const Session& s) {
    wake = earliest(wake, s.kill_timer, handled, now);
    wake = earliest(wake, s.bundle_timer, handled, now);
    if (s.killed_at) wake = earliest(wake, *s.killed_at + kStillAliveDelay, handled, now);
    // An adopted launch has no known deadline, so it is polled at a fixed interval instead of
    // through `earliest`.
    if (s.adopted_launch) wake = std::min(wake, now + kAdoptedLaunchPoll);
    if (const auto* created = std::get_if<session::Created>(&s.phase)) {
      wake = earliest(wake, created->expiry, handled, now);
    }
  };
  if (current_) consider(*current_);
  for (const Session& s : retired_) consider(s);
  for (const Parked& p : parked_) wake = earliest(wake, p.deadline, handled, now);
  return wake;
}

// Both clocks are read together so a transition sees one consistent moment.
session::Now Controller::now() const {
  return session::Now{setup_.clock->now(), setup_.clock->wall_now_ms()};
}

void Controller::pass(std::optional<InboxMessage> message) {
  // The message gets its own reading; a second one follows so the rest of the pass sees time after
  // the handling.
  if (message) handle(std::move(*message), now());
  const session::Now t = now();
  // Recorded before the timers run: next_wakeup treats every deadline up to this point as handled.
  last_pass_ = t.mono;
  poll_adopted_launches(t);
  if (current_) {
    // Only the current session in phase Created is checked for expiry; retired sessions never are.
    if (const auto* created = std::get_if<session::Created>(&current_->phase);
        created != nullptr && created->expiry && *created->expiry <= t.mono) {
      (void)apply(*current_, SessionEvent{session::ExpiryCheck{}}, t, false);
    }
  }
  // Resolving parked requests comes after timers and hand-over so waiting callers are answered
  // from the state this pass produced.
  run_timers(t);
  hand_over(t);
  resolve_parked(t.mono);
  // Publish before answering: a caller that reads the snapshot right after
  // its answer must see the state the answer came from, or a create followed
  // at once by an upload or a read would find no session.
  if (dirty_) {
    publish();
    dirty_ = false;
  }
  send_replies();
  beat();
}

// ---- Message handling ------------------------------------------------------

void Controller::handle(InboxMessage message, session::Now now) {
  // Set for every message, even one later found stale, so the pass always republishes.
  dirty_ = true;
  std::visit(Overloaded{
                 [&](RequestMessage& m) { handle_request(std::move(m), now); },
                 [&](JobMessage& m) { handle_job(std::move(m.result), now); },
                 [&](RunnerReport& m) {
                   Session* s = find(m.id);
                   // Reports for a session no longer known are dropped.
                   if (s == nullptr) return;
                   std::visit(Overloaded{
                                  [&](const WatchdogExpiry&) {
                                    apply_event(m.id, session::WatchdogExpired{}, now);
                                  },
                                  [&](const session::ExitStatus& status) {
                                    // Cleared so run_timers never fires a KillTimer for firmware
                                    // that has already exited.
                                    s->kill_timer.reset();
                                    GATE_LOG(Info, kLog, "session {}: firmware exited {}", m.id,
                                             status);
                                    const session::FirmwareExited exited{status, m.ended_unix_ms};
                                    apply_event(m.id, exited, now);
                                  },
                              },
                              m.report);
                 },
                 [&](TicketReleased& m) {
                   // Only the current session's upload counts; a ticket dropped after its session
                   // was retired is ignored.
                   Session* s = current_with(m.id);
                   if (s == nullptr || s->upload_token == nullptr ||
                       s->upload_generation != m.generation) {
                     return;  // a finished or superseded upload
                   }
                   // Clearing the token first makes a later upload-done with this generation fail
                   // as a newer upload.
                   s->upload_token.reset();
                   (void)apply(*s, SessionEvent{session::UploadAbandoned{}}, now, false);
                 },
             },
             message.kind);
}

void Controller::handle_request(RequestMessage m, session::Now now) {
  std::visit(
      Overloaded{
          [&](CreateRequest& r) { on_create(std::move(m.reply), std::move(r), m.transport, now); },
          [&](UploadBeginRequest& r) { on_upload_begin(std::move(m.reply), r, now); },
          [&](UploadDoneRequest& r) {
            on_upload_done(std::move(m.reply), std::move(r), m.transport, now);
          },
          [&](CommandRequest& r) { on_command(std::move(m.reply), r, m.transport, now); },
          [&](DeleteRequest& r) { on_delete(std::move(m.reply), r, m.transport, now); },
      },
      m.request);
}

void Controller::on_create(ReplySender<Reply> reply, CreateRequest request,
                           store::Transport transport, session::Now now) {
  using session::errors::gate_cannot_take;
  namespace inner = session::errors::inner;

  // A protected, live current session refuses the create outright and names its own id.
  if (current_ && holds_device(*current_)) {
    return answer(std::move(reply), Failure{session::errors::device_in_use(current_->id)});
  }
  // Two or more retired sessions with none quiescent refuse the create, reporting the oldest; with
  // a single busy retired session the create still proceeds.
  if (retired_.size() >= 2 && std::none_of(retired_.begin(), retired_.end(), [](const Session& s) {
        return session::quiescent(s);
      })) {
    return answer(std::move(reply), Failure{still_alive_text(retired_.front(), now.mono)});
  }
  // Allocation failure answers before any state changes.
  Result<std::uint64_t> id = store::allocate_session_id(setup_.runtime_dir);
  if (!id) {
    return answer(std::move(reply),
                  Failure{gate_cannot_take(inner::cannot_allocate_id(id.error().message))});
  }

  session::NewSession params;
  params.id = std::to_string(*id);
  params.transport = transport;
  params.dir =
      store::join_path(store::join_path(setup_.runtime_dir, store::kSessionsDir), params.id);
  params.camera_service = setup_.camera_service;
  // An empty needs_setup function means the device is treated as set up.
  params.needs_setup = setup_.needs_setup && setup_.needs_setup();
  std::unique_ptr<session::PackageLease> lease;
  // A claimed checksum that fails to parse, or has no cache entry, simply leaves the session
  // without a lease; `cached` is set only when a lease was obtained.
  if (request.spec.claimed_checksum && setup_.cache != nullptr) {
    if (auto checksum = session::parse_checksum(*request.spec.claimed_checksum)) {
      lease = setup_.cache->lease(*checksum);
      if (lease != nullptr) params.cached = *checksum;
    }
  }
  // The spec is moved only after its claimed checksum has been read.
  params.spec = std::move(request.spec);
  Session fresh = session::new_session(std::move(params), now);
  fresh.lease = std::move(lease);

  // The record is written before the old session is retired, so on failure the directory is
  // removed and the previous current session stays untouched.
  if (Status written = store::write_session_record(fresh.dir, session::to_record(fresh));
      !written) {
    store::remove_quietly(fresh.dir);
    return answer(std::move(reply),
                  Failure{gate_cannot_take(inner::cannot_record_session(written.error().message))});
  }

  // The replaced session gets Delete without rollback; its rejection is ignored. Its upload is
  // cancelled and it joins the back of retired_, which stays oldest first.
  if (current_) {
    (void)apply(*current_, session::SessionCommand{session::Delete{}}, now, false);
    if (current_->upload_token) current_->upload_token->store(true);
    retired_.push_back(std::move(*current_));
    current_.reset();
  }
  GATE_LOG(Info, kLog, "session {} created over {}", fresh.id,
           store::transport_name(fresh.transport));
  current_.emplace(std::move(fresh));
  answer(std::move(reply), session_info(*current_));
}

void Controller::on_upload_begin(ReplySender<Reply> reply, const UploadBeginRequest& request,
                                 session::Now now) {
  Session* s = current_with(request.id);
  if (s == nullptr) {
    return answer(std::move(reply), Failure{session::errors::does_not_exist(request.id)});
  }
  // The state machine decides whether an upload may begin; nothing below runs on a rejection.
  if (auto rejected = apply(*s, session::SessionCommand{session::UploadBegin{}}, now, false)) {
    return answer(std::move(reply), Failure{std::move(*rejected)});
  }
  // Both generations get the same fresh value, e.g. 4 to 5: the ticket carries 5, and an
  // ExtractResult still tagged 4 is then ignored as superseded.
  ++upload_counter_;
  session::CancelFlag flag = session::make_cancel_flag();
  // Any earlier ticket's transport sees its cancel flag and stops.
  if (s->upload_token) s->upload_token->store(true);
  s->upload_token = flag;
  s->upload_generation = upload_counter_;
  s->extract_generation = upload_counter_;
  answer(std::move(reply), UploadTicket(channels_.inbox, s->id, std::move(flag), upload_counter_));
}

void Controller::on_upload_done(ReplySender<Reply> reply, UploadDoneRequest request,
                                store::Transport transport, session::Now now) {
  // Returning drops `request`, and with it the staged file, unless it was
  // moved into the session.
  Session* s = current_with(request.id);
  if (s == nullptr) {
    return answer(std::move(reply), Failure{session::errors::does_not_exist(request.id)});
  }
  // A missing token (released, cancelled or consumed) or another generation means this upload was
  // replaced.
  if (s->upload_token == nullptr || s->upload_generation != request.generation) {
    return answer(std::move(reply), Failure{session::errors::newer_fwp_upload(request.id)});
  }
  // Consumed before the phase checks, so even a refused upload-done cannot be completed twice.
  s->upload_token.reset();
  if (is<session::Expired>(s->phase)) {
    return answer(std::move(reply), Failure{session::errors::expired_before_start(request.id)});
  }
  if (!is<session::Created>(s->phase)) {
    return answer(std::move(reply), Failure{session::errors::already_started(request.id)});
  }
  session::StagedUpload& staged = request.staged;
  const bool cached = staged.lease != nullptr;
  GATE_LOG(Info, kLog, "session {}: package {} of {} bytes staged, cached: {}", s->id,
           session::checksum_hex(staged.checksum), staged.bytes, cached);
  // A cached package brings its lease; otherwise the staged file is kept for the Extract action to
  // take.
  if (cached) {
    s->lease = std::move(staged.lease);
  } else {
    s->staged = std::move(staged.file);
  }
  (void)apply(*s, SessionEvent{session::PackageStaged{staged.checksum, cached}}, now, false);
  // Parked until the package is Ready or Unusable; at the deadline the caller is answered Done.
  park(std::move(reply), request.id, now.mono + time_budget(RequestClass::Package, transport),
       RequestClass::Package);
}

void Controller::on_command(ReplySender<Reply> reply, const CommandRequest& request,
                            store::Transport transport, session::Now now) {
  Session* s = current_with(request.id);
  if (s == nullptr) {
    return answer(std::move(reply), Failure{session::errors::does_not_exist(request.id)});
  }
  // Only Stop and Destroy roll back: their failed record write is reported to the caller; for
  // other commands it is only logged.
  const bool rollback = is<session::Stop>(request.command) || is<session::Destroy>(request.command);
  if (auto rejected = apply(*s, session::SessionCommand{request.command}, now, rollback)) {
    return answer(std::move(reply), Failure{std::move(*rejected)});
  }
  const RequestClass cls = request_class(Request{request}, transport);
  park(std::move(reply), request.id, now.mono + time_budget(cls, transport), cls);
}

void Controller::on_delete(ReplySender<Reply> reply, const DeleteRequest& request,
                           store::Transport transport, session::Now now) {
  Session* s = current_with(request.id);
  if (s == nullptr) {
    return answer(std::move(reply), Failure{session::errors::does_not_exist(request.id)});
  }
  // Delete rolls back too, so a failed write leaves the session current and the caller gets the
  // error.
  if (auto rejected = apply(*s, session::SessionCommand{session::Delete{}}, now, true)) {
    return answer(std::move(reply), Failure{std::move(*rejected)});
  }
  // The deleted session keeps running its actions from retired_, and find still reaches it there
  // until its clean-up result removes it.
  if (s->upload_token) s->upload_token->store(true);
  retired_.push_back(std::move(*current_));
  current_.reset();
  // USB callers wait only for the firmware to stop; HTTP callers wait with Gone, which also fails
  // early when the firmware survives SIGKILL.
  const RequestClass cls =
      transport == store::Transport::Usb ? RequestClass::NotRunning : RequestClass::Gone;
  park(std::move(reply), request.id, now.mono + time_budget(cls, transport), cls);
}

void Controller::handle_job(JobResult result, session::Now now) {
  std::visit(
      Overloaded{
          [&](ExtractResult& r) {
            Session* s = find(r.id);
            if (s == nullptr) return;  // the lease in the result is released here
            // A result tagged with an older generation belongs to a superseded upload and is
            // dropped with its lease.
            if (r.generation != s->extract_generation) {
              GATE_LOG(Debug, kLog, "session {}: the extraction of a superseded upload ended: {}",
                       r.id,
                       r.result ? std::string("None") : "Some(" + r.result.error().log_form + ")");
              return;
            }
            // The token is cleared whatever the outcome, since this extraction is finished.
            s->extract_token.reset();
            if (r.result) {
              s->lease = std::move(*r.result);
              apply_event(r.id, session::ExtractionDone{}, now);
            } else {
              GATE_LOG(Warn, kLog, "session {}: extraction failed: {}", r.id,
                       r.result.error().log_form);
              apply_event(r.id, session::ExtractionFailed{r.result.error().message}, now);
            }
          },
          [&](CameraResult& r) { apply_event(r.id, session::CameraDone{}, now); },
          [&](LaunchResult& r) {
            // A failure is applied through apply_event, which does nothing when the session is
            // gone.
            if (!r.result) {
              GATE_LOG(Warn, kLog, "session {}: start failed: {}", r.id, r.result.error());
              apply_event(r.id, session::StartProblem{r.result.error()}, now);
              return;
            }
            Session* s = find(r.id);
            if (s == nullptr) {
              // Nobody owns this firmware any more.
              if (r.result->process != nullptr) {
                (void)r.result->process->signal(session::Sig::Kill);
              }
              return;
            }
            // Stored before FirmwareStarted is applied, so actions performed for that event can
            // reach the process.
            s->process = std::move(r.result->process);
            GATE_LOG(Info, kLog, "session {}: firmware {} running", r.id,
                     r.result->fw.firmware_pid);
            apply_event(r.id, session::FirmwareStarted{r.result->fw}, now);
          },
          [&](HookResult& r) { apply_event(r.id, session::HookDone{r.hook}, now); },
          [&](BundleResult& r) {
            if (!r.result) {
              GATE_LOG(Warn, kLog, "session {}: crash bundle failed: {}", r.id, r.result.error());
              apply_event(r.id, session::BundleFailed{}, now);
              return;
            }
            Session* s = find(r.id);
            if (s == nullptr) return;
            // Wrapped as StoredBundle; resolve_parked relies on this type when it answers a bundle
            // request.
            s->crash_bundle = std::make_unique<StoredBundle>(std::move(*r.result));
            apply_event(r.id, session::BundleDone{}, now);
          },
          [&](CleanupResult& r) {
            // Clean-up ends a retired session; its log reservation is freed only if no session
            // with this id remains.
            std::erase_if(retired_, [&](const Session& s) { return s.id == r.id; });
            if (find(r.id) == nullptr) log_reservations_.erase(r.id);
          },
      },
      result);
}

// ---- Applying --------------------------------------------------------------

std::optional<std::string> Controller::apply(Session& s, const session::Input& input,
                                             session::Now now, bool rollback) {
  // The record before the transition; the file is rewritten only when it changes.
  const store::SessionRecord before = session::to_record(s);
  std::optional<session::SessionData> saved;
  // Only the SessionData base is saved, so restoring it leaves the controller-held parts of the
  // session in place.
  if (rollback) saved = static_cast<const session::SessionData&>(s);
  session::Applied actions = session::transition(s, input, now);
  // A rejected input writes nothing, performs nothing and leaves dirty_ as it was.
  if (!actions) return std::move(actions.error());
  const store::SessionRecord after = session::to_record(s);
  if (after != before) {
    if (Status written = store::write_session_record(s.dir, after); !written) {
      if (saved) {
        // With rollback the session returns to its state before the transition and no actions run;
        // without it the write failure is logged and the actions still run.
        static_cast<session::SessionData&>(s) = std::move(*saved);
        return session::errors::gate_cannot_take(
            session::errors::inner::cannot_record_request(written.error().message));
      }
      GATE_LOG(Error, kLog, "session {}: cannot write session.json: {}", s.id,
               written.error().message);
    }
  }
  dirty_ = true;
  perform(s.id, std::move(*actions), now);
  return std::nullopt;
}

void Controller::apply_event(const std::string& id, const SessionEvent& event, session::Now now) {
  if (Session* s = find(id)) (void)apply(*s, session::Input{event}, now, false);
}

void Controller::perform(const std::string& id, std::vector<session::Action> actions,
                         session::Now now) {
  for (session::Action& action : actions) {
    // The session is looked up afresh for each action; if it is no longer found, the remaining
    // actions are skipped.
    Session* s = find(id);
    if (s == nullptr) return;
    GATE_LOG(Debug, kLog, "session {}: {}", id, session::to_string(action));
    std::visit(
        Overloaded{
            [&](const session::CancelUpload&) {
              if (s->upload_token) s->upload_token->store(true);
              s->upload_token.reset();
            },
            [&](const session::Extract&) {
              ExtractJob job;
              job.id = s->id;
              job.dir = s->dir;
              // The staged file moves into the job; an absent checksum is passed as a
              // default-constructed one.
              job.staged = std::move(s->staged);
              job.checksum = session::package_checksum(*s).value_or(session::Checksum{});
              // A fresh flag per extraction, tagged with the current generation so a later upload
              // can supersede it.
              s->extract_token = session::make_cancel_flag();
              job.cancel = s->extract_token;
              job.generation = s->extract_generation;
              setup_.jobs->extract(std::move(job));
            },
            [&](const session::CancelExtraction&) {
              // The token is kept so the stale result still finds it; the ExtractResult handler
              // clears it.
              if (s->extract_token) s->extract_token->store(true);
            },
            [&](const session::RunCameraStep& step) {
              setup_.jobs->camera_step(CameraJob{s->id, step.stop_service});
            },
            [&](const session::Launch&) {
              LaunchJob job;
              auto collect = [&](const Session& other) {
                // Every session with a recorded firmware contributes its pid, current and retired
                // alike.
                if (other.fw) job.firmware_pids.push_back(other.fw->firmware_pid);
              };
              if (current_) collect(*current_);
              for (const Session& other : retired_) collect(other);
              if (setup_.runtime_budget != nullptr) {
                auto reserved = budget::reserve(setup_.runtime_budget, setup_.log_trim_bytes);
                // Without room for the log, no launch is started; a failed LaunchResult is posted
                // instead so the start fails in a later pass like any job result. The return
                // leaves only this action.
                if (!reserved) {
                  (void)channels_.inbox->post(InboxMessage{JobMessage{
                      LaunchResult{s->id, std::unexpected(session::errors::cannot_start(
                                              s->id, session::errors::no_room_for_log()))}}});
                  return;
                }
                // Replaces any earlier reservation held under this id.
                log_reservations_.insert_or_assign(s->id, std::move(*reserved));
              }
              job.id = s->id;
              job.dir = s->dir;
              job.entry_dir = entry_dir_of(*s);
              job.transport = firmware_transport(*s);
              setup_.jobs->launch(std::move(job));
            },
            [&](const session::Watch&) {
              // Watching needs both a process handle and the firmware identity; without either it
              // is skipped.
              if (s->process == nullptr || !s->fw) return;
              setup_.jobs->watch(WatchJob{s->id, s->dir, *s->fw, s->process->watch_target()});
            },
            [&](const session::SendSignal& signal) {
              if (s->process != nullptr) {
                if (Status sent = s->process->signal(signal.sig); !sent) {
                  GATE_LOG(Warn, kLog, "session {}: {} to firmware {} failed: {}", s->id,
                           session::sig_name(signal.sig), s->fw ? s->fw->firmware_pid : 0,
                           sent.error().message);
                }
              }
              // Only the first SIGKILL is timed, even when there is no process to signal; the
              // still-alive delay counts from it.
              if (signal.sig == session::Sig::Kill && !s->killed_at) s->killed_at = now.mono;
            },
            [&](const session::ArmKillTimer& timer) { s->kill_timer = now.mono + timer.delay; },
            [&](const session::RunHook& hook) {
              setup_.jobs->run_hook(
                  HookJob{s->id, hook.hook, entry_dir_of(*s), s->dir, firmware_transport(*s)});
            },
            [&](const session::BuildBundle&) {
              // The package directory falls back from the lease's entry, to the cache entry for
              // the checksum, to the session directory itself.
              s->bundle_token = session::make_cancel_flag();
              std::string package_dir = s->dir;
              if (s->lease != nullptr) {
                package_dir = s->lease->entry_dir();
              } else if (auto checksum = session::package_checksum(*s);
                         checksum && setup_.cache != nullptr) {
                package_dir = setup_.cache->entry_dir(*checksum);
              }
              std::optional<session::ExitStatus> exit;
              // An exit status is passed only once the phase is Ended.
              if (const auto* ended = std::get_if<session::Ended>(&s->phase)) {
                exit = ended->status;
              }
              setup_.jobs->build_bundle(BundleJob{s->id, s->dir, std::move(package_dir),
                                                  s->bundle_token, s->fw, s->spec.name, s->started,
                                                  std::move(exit)});
            },
            [&](const session::ArmBundleTimer& timer) { s->bundle_timer = now.mono + timer.delay; },
            [&](const session::CancelBundle&) {
              if (s->bundle_token) s->bundle_token->store(true);
            },
            [&](const session::ReleaseLease&) { s->lease.reset(); },
            [&](const session::CleanUp&) {
              setup_.jobs->clean_up(CleanupJob{s->id, s->dir});
            },
        },
        action);
  }
}

// ---- Timers, hand-over, parked requests ------------------------------------

void Controller::run_timers(session::Now now) {
  // Events are collected first and applied afterwards, so applying one cannot disturb the scan
  // over the sessions.
  std::vector<std::pair<std::string, SessionEvent>> due;
  auto check = [&](Session& s) {
    if (s.kill_timer && *s.kill_timer <= now.mono) {
      // Each timer is cleared before its event is queued, so it fires once per arming.
      s.kill_timer.reset();
      // Whether the process is dumping core is read at the moment the timer fires.
      const bool dumping = s.process != nullptr && s.process->dumping_core();
      due.emplace_back(s.id, session::KillTimer{dumping});
    }
    if (s.bundle_timer && *s.bundle_timer <= now.mono) {
      s.bundle_timer.reset();
      due.emplace_back(s.id, session::BundleTimer{});
    }
  };
  if (current_) check(*current_);
  for (Session& s : retired_) check(s);
  for (auto& [id, event] : due) apply_event(id, event, now);
}

void Controller::hand_over(session::Now now) {
  if (!current_) return;
  // Hand-over proceeds only when the current session's camera step is KeepRunning, StopService or
  // NotNeeded.
  const session::CameraStep camera = current_->camera;
  if (camera != session::CameraStep::KeepRunning && camera != session::CameraStep::StopService &&
      camera != session::CameraStep::NotNeeded) {
    return;
  }
  // With no retired sessions, or all of them quiescent, DeviceFree is offered on every such pass;
  // a rejection is ignored.
  if (std::all_of(retired_.begin(), retired_.end(),
                  [](const Session& s) { return session::quiescent(s); })) {
    (void)apply(*current_, SessionEvent{session::DeviceFree{}}, now, false);
    return;
  }
  // While retired sessions are busy, only a Starting session is failed, and only by an old
  // firmware that survived SIGKILL.
  if (!is<session::Starting>(current_->phase)) return;
  for (const Session& old : retired_) {
    if (still_alive_after_kill(old, now.mono)) {
      (void)apply(*current_, SessionEvent{session::StartProblem{still_alive_text(old, now.mono)}},
                  now, false);
      return;
    }
  }
}

void Controller::resolve_parked(MonoTime now) {
  std::vector<Parked> waiting;
  for (Parked& p : parked_) {
    const Session* s = find(p.id);
    std::optional<Reply> reply;
    // Once the session is gone, classes that wait for it to stop count as done; classes that need
    // it fail.
    if (s == nullptr) {
      switch (p.cls) {
        case RequestClass::Immediate:
        case RequestClass::NotRunning:
        case RequestClass::Gone:
          reply = Done{};
          break;
        case RequestClass::Package:
        case RequestClass::Start:
        case RequestClass::Bundle:
          reply = Failure{session::errors::does_not_exist(p.id)};
          break;
      }
    } else {
      switch (p.cls) {
        case RequestClass::Immediate:
          reply = Done{};
          break;
        case RequestClass::Package:
          // Neither Ready nor Unusable keeps the request parked.
          if (is<session::Ready>(s->package)) {
            reply = Done{};
          } else if (const auto* unusable = std::get_if<session::Unusable>(&s->package)) {
            reply = Failure{unusable->message};
          }
          break;
        case RequestClass::Start:
          // A failed start reports its message; any phase past Created and Starting counts as
          // done.
          if (const auto* failed = std::get_if<session::Failed>(&s->phase)) {
            reply = Failure{failed->message};
          } else if (!is<session::Created>(s->phase) && !is<session::Starting>(s->phase)) {
            reply = Done{};
          }
          break;
        case RequestClass::NotRunning:
          if (firmware_not_running(*s)) reply = Done{};
          break;
        case RequestClass::Gone:
          if (firmware_not_running(*s)) {
            reply = Done{};
          } else if (still_alive_after_kill(*s, now)) {
            reply = Failure{still_alive_text(*s, now)};
          }
          break;
        case RequestClass::Bundle:
          if (s->crash_bundle != nullptr) {
            std::error_code ec;
            const std::string path = s->crash_bundle->path();
            // The bundle file can be deleted to make room for newer ones, so its presence on disk
            // is checked; the error code keeps exists from throwing.
            if (std::filesystem::exists(path, ec)) {
              const auto* stored = dynamic_cast<const StoredBundle*>(s->crash_bundle.get());
              GATE_CHECK(stored != nullptr, "a crash bundle not stored by the controller");
              reply = File{stored->handle()};
            } else {
              GATE_LOG(Info, kLog, "session {}: its crash bundle {} was deleted for newer ones",
                       p.id, path);
              reply = Failure{session::errors::no_crash_bundle(p.id)};
            }
          } else if (s->bundle == session::BundleState::Failed) {
            reply = Failure{session::errors::no_crash_bundle(p.id)};
          }
          break;
      }
      // At the deadline each class gets a fixed answer: Done for Package, Start and NotRunning,
      // not-ready for Bundle, and the still-alive text for Immediate and Gone.
      if (!reply && now >= p.deadline) {
        switch (p.cls) {
          case RequestClass::Package:
          case RequestClass::Start:
          case RequestClass::NotRunning:
            reply = Done{};
            break;
          case RequestClass::Bundle:
            reply = Failure{session::errors::crash_bundle_not_ready(p.id)};
            break;
          case RequestClass::Immediate:
          case RequestClass::Gone:
            reply = Failure{still_alive_text(*s, now)};
            break;
        }
      }
    }
    if (reply) {
      answer(std::move(p.reply), std::move(*reply));
    } else {
      waiting.push_back(std::move(p));
    }
  }
  // Unanswered requests keep their order for the next pass.
  parked_ = std::move(waiting);
}

// ---- Publishing, replies, heartbeat ----------------------------------------

void Controller::publish() {
  // A fresh snapshot on each publish; per the cell's contract, watchers wake only when it differs
  // from the previous one.
  auto next = std::make_shared<Snapshot>();
  if (current_) next->current = session_info(*current_);
  next->busy = std::any_of(retired_.begin(), retired_.end(),
                           [](const Session& s) { return session::in_process(s); });
  channels_.snapshot->set(std::move(next));
}

void Controller::send_replies() {
  // Moved out and cleared so replies queued later start from an empty outbox.
  std::vector<Outgoing> out = std::move(outbox_);
  outbox_.clear();
  for (Outgoing& o : out) {
    // A caller that gave up gets nothing; a dropped ticket reports itself.
    (void)o.reply.send(std::move(o.value));
  }
}

void Controller::beat() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(setup_.clock->now() -
                                                                             setup_.time_origin);
  // A clock reading before the origin is clamped to 0 rather than wrapping the unsigned value.
  const std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  // Relaxed ordering: the watchdog reads only this one value and no other data is published
  // through it.
  channels_.heartbeat->store(ms, std::memory_order_relaxed);
}

void Controller::park(ReplySender<Reply> reply, std::string id, MonoTime deadline,
                      RequestClass cls) {
  parked_.push_back(Parked{std::move(reply), std::move(id), deadline, cls});
}

void Controller::answer(ReplySender<Reply> reply, Reply value) {
  // Queued only; send_replies delivers it after this pass publishes its snapshot.
  outbox_.push_back(Outgoing{std::move(reply), std::move(value)});
}

// ---- Lookup ----------------------------------------------------------------

const Session* Controller::current() const { return current_ ? &*current_ : nullptr; }

Session* Controller::find(const std::string& id) {
  // The current session is checked first, then the retired ones, oldest first.
  if (current_ && current_->id == id) return &*current_;
  for (Session& s : retired_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Session* Controller::current_with(const std::string& id) {
  // Transport requests can reach only the current session; a retired one answers as nonexistent.
  if (current_ && current_->id == id) return &*current_;
  return nullptr;
}

}  // namespace gate::controller
