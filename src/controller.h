// The controller: the one thread that owns every session, and the request
// interface the transports use to reach it. Logs under vantic_gate::controller.
//
// Ownership: sessions, their timers, cancel flags, staged uploads, cache leases
// and log reservations belong to the `Controller` and are touched only by the
// thread that runs it. Every other thread talks to it through `Channels`:
//   - transports post a request with a one-shot reply slot and wait for the
//     answer for the request's time budget plus kCallerSlack;
//   - jobs, watchers and dropped upload tickets post their results;
//   - state queries read the published snapshot and never wait for the
//     controller.
// The inbox is unbounded, so posting never blocks.
//
// Use: build `Channels`, start the watchers and jobs of adopted sessions with
// them, construct the `Controller` from the initial sessions and hand them over
// with `take_over_adopted` (adopt::build_controller does these), then run `run`
// on the controller thread. Tests drive `run_once` with a FakeClock instead.
//
// Invariant: a reply of a pass is sent only after the snapshot of that pass is
// published, so a caller never reads a snapshot older than its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/reply.h"
#include "budget.h"
#include "crashes.h"
#include "session.h"
#include "store.h"

namespace gate::controller {

// ---- Limits ----------------------------------------------------------------

inline constexpr std::chrono::milliseconds kHttpBudget{30000};
inline constexpr std::chrono::milliseconds kUsbBudget{1200};
inline constexpr std::chrono::milliseconds kHttpBundleBudget{45000};
inline constexpr std::chrono::milliseconds kUsbBundleBudget{1000};
// The caller waits this much longer than the controller's own deadline, so a
// request answered at its deadline still reaches its caller.
inline constexpr std::chrono::milliseconds kCallerSlack{150};
// A firmware alive this long after SIGKILL is reported as surviving it.
inline constexpr std::chrono::seconds kStillAliveDelay{5};
// The loop wakes at least this often.
inline constexpr std::chrono::milliseconds kIdleWake{1000};
// How often a launch adopted in flight at start-up is polled.
inline constexpr std::chrono::milliseconds kAdoptedLaunchPoll{100};

// ---- Request classes -------------------------------------------------------

// What a parked request waits for.
enum class RequestClass : std::uint8_t {
  Immediate = 0,   // answered in the pass that handled it
  Package = 1,     // the uploaded package is ready or unusable
  Start = 2,       // the firmware runs or the start ended
  NotRunning = 3,  // the firmware is not running
  Gone = 4,        // as NotRunning; a firmware surviving SIGKILL is reported
  Bundle = 5,      // the crash bundle exists or failed
};

// The controller's deadline for a request of this class and transport.
[[nodiscard]] std::chrono::milliseconds time_budget(RequestClass cls, store::Transport transport);

// ---- Views -----------------------------------------------------------------

// A value copy of a session as hosts see it.
struct SessionInfo {
  std::string id;
  std::string library_version;
  std::optional<std::string> name;
  // The verified checksum while the package is extracting or ready, else the
  // claimed one.
  std::optional<std::string> checksum;
  std::optional<std::string> fwp_version;
  session::WallMs created = 0;
  std::optional<session::WallMs> started;
  std::optional<session::WallMs> stopped;
  std::optional<session::WallMs> destroyed;
  bool package_present = false;
  bool in_process = false;
  std::optional<bool> is_protected;  // none when the host never gave the flag
  session::SessionState state = session::SessionState::Created;
  // How the firmware ended and when, once it has (phase Ended).
  std::optional<session::ExitStatus> exit;
  std::optional<session::WallMs> ended;
  // The stop reason the session records: the ended firmware's, or that of a
  // stop asked for while it runs. None: no stop was asked for.
  std::optional<store::Termination> termination;

  bool operator==(const SessionInfo&) const = default;
};

[[nodiscard]] SessionInfo session_info(const session::SessionData& s);

struct Snapshot {
  std::optional<SessionInfo> current;
  bool busy = false;  // a retired session is still in process

  bool operator==(const Snapshot&) const = default;
};

// ---- Upload ticket ---------------------------------------------------------

class Inbox;

// Held by a transport while it receives a package. Dropping it tells the
// controller the upload ended (TicketReleased), so an upload that fails at any
// point, or whose ticket never reached its caller, is noticed.
class UploadTicket {
 public:
  UploadTicket(std::shared_ptr<Inbox> inbox, std::string id, session::CancelFlag cancel,
               std::uint64_t generation)
      : inbox_(std::move(inbox)),
        id_(std::move(id)),
        cancel_(std::move(cancel)),
        generation_(generation) {}
  UploadTicket(const UploadTicket&) = delete;
  UploadTicket& operator=(const UploadTicket&) = delete;
  UploadTicket(UploadTicket&& other) noexcept = default;
  UploadTicket& operator=(UploadTicket&& other) noexcept;
  ~UploadTicket() { release(); }

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // Set when a newer upload, a destroy or a delete abandons this upload.
  [[nodiscard]] bool cancelled() const { return cancel_ && cancel_->load(); }
  [[nodiscard]] const session::CancelFlag& cancel_flag() const { return cancel_; }

 private:
  void release();

  std::shared_ptr<Inbox> inbox_;  // empty once released or moved from
  std::string id_;
  session::CancelFlag cancel_;
  std::uint64_t generation_ = 0;
};

// ---- Requests and replies --------------------------------------------------

struct CreateRequest {
  store::SessionSpec spec;
};
struct UploadBeginRequest {
  std::string id;
};
struct UploadDoneRequest {
  std::string id;
  session::StagedUpload staged;
  std::uint64_t generation = 0;
};
struct CommandRequest {
  std::string id;
  session::SessionCommand command;
};
struct DeleteRequest {
  std::string id;
};
using Request = std::variant<CreateRequest, UploadBeginRequest, UploadDoneRequest, CommandRequest,
                             DeleteRequest>;

[[nodiscard]] RequestClass request_class(const Request& request, store::Transport transport);

struct Done {
  bool operator==(const Done&) const = default;
};
struct File {
  crashes::BundleHandle bundle;
};
// One text of the session error catalogue.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};
using Reply = std::variant<SessionInfo, UploadTicket, Done, File, Failure>;

// ---- Job results -----------------------------------------------------------

// Why an extraction failed, in the two forms the controller needs.
struct ExtractProblem {
  std::string log_form;  // for the WARN line, such as NoSpace or BadPackage("...")
  std::string message;   // the text a waiting start or upload gets
};
struct ExtractResult {
  std::string id;
  std::uint64_t generation = 0;
  std::expected<std::unique_ptr<session::PackageLease>, ExtractProblem> result;
};
struct CameraResult {
  std::string id;
};
struct LaunchedFirmware {
  firmware::FwIdent fw;
  std::unique_ptr<session::ProcessHandle> process;
};
struct LaunchResult {
  std::string id;
  std::expected<LaunchedFirmware, std::string> result;
};
struct HookResult {
  std::string id;
  session::Hook hook = session::Hook::OnStop;
};
struct BundleResult {
  std::string id;
  std::expected<crashes::BundleHandle, std::string> result;
};
struct CleanupResult {
  std::string id;
};
using JobResult = std::variant<ExtractResult, CameraResult, LaunchResult, HookResult, BundleResult,
                               CleanupResult>;

// ---- Inbox messages --------------------------------------------------------

struct RequestMessage {
  ReplySender<Reply> reply;
  Request request;
  store::Transport transport = store::Transport::Http;
};
struct JobMessage {
  JobResult result;
};
struct WatchdogExpiry {
  bool operator==(const WatchdogExpiry&) const = default;
};
struct RunnerReport {
  std::string id;
  std::variant<session::ExitStatus, WatchdogExpiry> report;
  // With an exit: when the exit record says the end was observed.
  std::optional<session::WallMs> ended_unix_ms{};
};
struct TicketReleased {
  std::string id;
  std::uint64_t generation = 0;
};

struct InboxMessage {
  std::variant<RequestMessage, JobMessage, RunnerReport, TicketReleased> kind;
};

// ---- Shared handles --------------------------------------------------------

// The unbounded multi-producer queue of the controller.
class Inbox {
 public:
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues a message; false (the message dropped) once the inbox is closed.
  bool post(InboxMessage message);
  // The oldest message, if any, without waiting.
  [[nodiscard]] std::optional<InboxMessage> try_pop();
  // The oldest message, waiting on the steady clock until `deadline`, a stop
  // request or closing.
  [[nodiscard]] std::optional<InboxMessage> wait_pop(MonoTime deadline, std::stop_token stop);
  // Refuses further messages; queued ones are dropped.
  void close();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable Mutex mu_;  // leaf lock; messages are destroyed outside it
  std::condition_variable_any cv_;
  std::deque<InboxMessage> queue_ GATE_GUARDED_BY(mu_);
  bool closed_ GATE_GUARDED_BY(mu_) = false;
};

// The published snapshot, and the watchers that learn when it changes. The
// controller is its only writer; any thread reads it or watches it.
class SnapshotCell {
 public:
  SnapshotCell() : current_(std::make_shared<const Snapshot>()) {}
  [[nodiscard]] std::shared_ptr<const Snapshot> get() const {
    ReaderLock lock(mu_);
    return current_;
  }
  // Publishes `next`; when it differs from the snapshot it replaces, every
  // watcher's descriptor becomes readable. The watchers are woken after the
  // swap, so a woken reader finds the new snapshot.
  void set(std::shared_ptr<const Snapshot> next);

  // Watchers register the eventfd they poll; SnapshotWatch does both calls.
  void subscribe(std::shared_ptr<const UniqueFd> event);
  void unsubscribe(const UniqueFd* event);

 private:
  mutable SharedMutex mu_;  // "snapshot lock", a leaf: held only to copy or swap the handle
  std::shared_ptr<const Snapshot> current_ GATE_GUARDED_BY(mu_);
  // A leaf, held only to copy or change the list: the wake-up writes happen
  // on a copy, outside it.
  Mutex watch_mu_;
  std::vector<std::shared_ptr<const UniqueFd>> watchers_ GATE_GUARDED_BY(watch_mu_);
};

// One thread's watch on the published snapshot, for a thread that waits on
// descriptors (a log follower). Its descriptor becomes readable once the
// snapshot changes and stays so until `clear`. Use: make the watch, then loop
// over clear, read the snapshot, poll the descriptor; a change between the
// read and the poll leaves the descriptor readable, so none is missed.
// Move-only; dropping it ends the subscription.
class SnapshotWatch {
 public:
  SnapshotWatch(std::shared_ptr<SnapshotCell> cell, std::shared_ptr<const UniqueFd> event)
      : cell_(std::move(cell)), event_(std::move(event)) {}
  SnapshotWatch(const SnapshotWatch&) = delete;
  SnapshotWatch& operator=(const SnapshotWatch&) = delete;
  SnapshotWatch(SnapshotWatch&& other) noexcept = default;
  SnapshotWatch& operator=(SnapshotWatch&& other) noexcept;
  ~SnapshotWatch();

  [[nodiscard]] int fd() const { return event_->get(); }
  // Takes the pending notification, if any, without waiting.
  void clear() const;

 private:
  std::shared_ptr<SnapshotCell> cell_;  // empty once moved from
  std::shared_ptr<const UniqueFd> event_;
};

// What every other thread holds to reach the controller (cheap to copy).
struct Channels {
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<SnapshotCell> snapshot;
  // Milliseconds since the process's time origin at the controller's last
  // pass; written by the controller, read by the service watchdog thread.
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
};

[[nodiscard]] Channels make_channels();

// ---- Transport side --------------------------------------------------------

// Any thread. Posts the request and returns the receiver of its reply; fails
// with "Gate cannot take the request: the controller is not running" when the
// inbox is closed.
[[nodiscard]] std::expected<ReplyReceiver<Reply>, std::string> post_request(
    const Channels& channels, Request request, store::Transport transport);

// Any thread. post_request, then waits for the reply until the request's time
// budget plus kCallerSlack; fails with the not-running or the "did not answer
// in time" text. A reply arriving later is dropped.
[[nodiscard]] std::expected<Reply, std::string> call(const Channels& channels, Request request,
                                                     store::Transport transport);

// Typed calls: each fails with the reply's error text, the call's own texts,
// or "Gate cannot take the request: unexpected answer from the controller"
// when the reply has another kind.
[[nodiscard]] std::expected<SessionInfo, std::string> create(const Channels& channels,
                                                             store::SessionSpec spec,
                                                             store::Transport transport);
[[nodiscard]] std::expected<UploadTicket, std::string> upload_begin(const Channels& channels,
                                                                    std::string id,
                                                                    store::Transport transport);
[[nodiscard]] std::expected<void, std::string> upload_done(const Channels& channels, std::string id,
                                                           session::StagedUpload staged,
                                                           std::uint64_t generation,
                                                           store::Transport transport);
[[nodiscard]] std::expected<void, std::string> start(const Channels& channels, std::string id,
                                                     store::Transport transport);
[[nodiscard]] std::expected<void, std::string> stop(const Channels& channels, std::string id,
                                                    store::Transport transport);
[[nodiscard]] std::expected<void, std::string> destroy(const Channels& channels, std::string id,
                                                       store::Transport transport);
[[nodiscard]] std::expected<crashes::BundleHandle, std::string> fetch_bundle(
    const Channels& channels, std::string id, store::Transport transport);
[[nodiscard]] std::expected<void, std::string> delete_session(const Channels& channels,
                                                              std::string id,
                                                              store::Transport transport);

// The reply of a typed call checked for its kind (used by the typed calls).
[[nodiscard]] std::expected<void, std::string> expect_done(std::expected<Reply, std::string> r);

// Any thread; never waits for the controller.
[[nodiscard]] std::shared_ptr<const Snapshot> snapshot(const Channels& channels);
// Any thread. A watch on the snapshot's changes; fails when no eventfd can be
// made.
[[nodiscard]] Result<SnapshotWatch> watch_snapshot(const Channels& channels);
// The current session's view when it has this id, else "Session with given id:
// {id} does not exist".
[[nodiscard]] std::expected<SessionInfo, std::string> get_session(const Channels& channels,
                                                                  std::string_view id);
[[nodiscard]] std::expected<session::SessionState, std::string> get_state(const Channels& channels,
                                                                          std::string_view id);

// ---- Services the controller uses ------------------------------------------

// What each job is started with; copies only, jobs never see controller state.
struct ExtractJob {
  std::string id;
  std::string dir;
  std::unique_ptr<session::StagedPackage> staged;
  session::Checksum checksum{};
  session::CancelFlag cancel;
  std::uint64_t generation = 0;
};
struct CameraJob {
  std::string id;
  bool stop_service = false;
};
struct LaunchJob {
  std::string id;
  std::string dir;
  std::optional<std::string> entry_dir;     // from the session's lease
  std::vector<std::int32_t> firmware_pids;  // of every session with a recorded firmware
  store::Transport transport = store::Transport::Http;
};
struct WatchJob {
  std::string id;
  std::string dir;
  firmware::FwIdent fw;
  std::weak_ptr<firmware::WatchTarget> target;  // from the session's process handle
};
struct HookJob {
  std::string id;
  session::Hook hook = session::Hook::OnStop;
  std::optional<std::string> entry_dir;
  std::string dir;
  store::Transport transport = store::Transport::Http;
};
struct BundleJob {
  std::string id;
  std::string dir;
  std::string package_dir;
  session::CancelFlag cancel;
  std::optional<firmware::FwIdent> fw;  // a firmware was started
  std::optional<std::string> name;      // the session name
  std::optional<session::WallMs> started;
  std::optional<session::ExitStatus> exit{};  // how the firmware ended, when it did
};
struct CleanupJob {
  std::string id;
  std::string dir;
};

// Starts the slow work of the actions; called on the controller thread, must
// not block. Each started job posts exactly one JobResult; the watcher posts
// RunnerReports.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void extract(ExtractJob job) = 0;
  virtual void camera_step(CameraJob job) = 0;
  virtual void launch(LaunchJob job) = 0;
  virtual void watch(WatchJob job) = 0;
  virtual void run_hook(HookJob job) = 0;
  virtual void build_bundle(BundleJob job) = 0;
  virtual void clean_up(CleanupJob job) = 0;
};

// A session's crash bundle as the controller stores it.
class StoredBundle final : public session::CrashBundle {
 public:
  explicit StoredBundle(crashes::BundleHandle handle) : handle_(std::move(handle)) {}
  [[nodiscard]] std::string path() const override { return handle_.set.full.path; }
  [[nodiscard]] const crashes::BundleHandle& handle() const { return handle_; }

 private:
  crashes::BundleHandle handle_;
};

// ---- Controller ------------------------------------------------------------

struct Setup {
  std::string runtime_dir;
  bool camera_service = false;  // the board profile has a camera service
  // Whether the device is not set up yet; asked afresh at every create, since
  // setting the device up takes effect without a restart. None: it is set up.
  std::function<bool()> needs_setup;
  std::uint64_t log_trim_bytes = 8388608;
  std::shared_ptr<budget::Budget> runtime_budget;  // none: logs are not reserved
  std::shared_ptr<const Clock> clock;
  MonoTime time_origin;  // of the heartbeat
  std::shared_ptr<session::PackageLookup> cache;
  std::shared_ptr<JobRunner> jobs;
  firmware::ProcFs proc;  // where adopted runners and firmware are looked up
};

// The sessions the controller starts with (built by adoption).
struct InitialState {
  std::optional<session::Session> current;
  std::vector<session::Session> retired;  // oldest first
  std::map<std::string, budget::Reservation> log_reservations;
};

class Controller {
 public:
  // Publishes the first snapshot and writes the heartbeat.
  Controller(Setup setup, Channels channels, InitialState initial = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The controller thread's body: passes until `stop` is requested (never, in
  // the daemon), each waiting for one message until its wake-up time.
  void run(std::stop_token stop);

  // One pass without waiting: handles the oldest queued message if there is
  // one, then the timers, hand-over, parked requests, snapshot and heartbeat.
  // Returns the wake-up time of the next pass.
  MonoTime run_once();

  // Passes until the inbox is empty (messages posted during a pass included).
  void drain();

  // Start-up only, once, before `run`: hands the adopted sessions their first
  // actions (Delete on every retired session, oldest first; reconcile on the
  // current one), polls the adopted launches once and publishes.
  void take_over_adopted(session::Now now);

  // The wake-up time of the next pass as of `now`: at most kIdleWake ahead,
  // earlier for a due timer, kill check, expiry or parked deadline, and at
  // most kAdoptedLaunchPoll ahead while an adopted launch is polled. A
  // deadline the last pass has not acted on that is at or before `now` (it
  // fell between that pass's clock reading and this call) wakes at once.
  [[nodiscard]] MonoTime next_wakeup(MonoTime now) const;

  // Read-only views for tests and adoption; controller thread only.
  [[nodiscard]] const session::Session* current() const;
  [[nodiscard]] const std::vector<session::Session>& retired() const { return retired_; }
  [[nodiscard]] std::size_t parked_count_for_test() const { return parked_.size(); }
  [[nodiscard]] const Channels& channels() const { return channels_; }

 private:
  struct Parked {
    ReplySender<Reply> reply;
    std::string id;
    MonoTime deadline;
    RequestClass cls = RequestClass::Immediate;
  };
  struct Outgoing {
    ReplySender<Reply> reply;
    Reply value;
  };

  [[nodiscard]] session::Now now() const;
  void pass(std::optional<InboxMessage> message);
  void handle(InboxMessage message, session::Now now);
  void handle_request(RequestMessage message, session::Now now);
  void handle_job(JobResult result, session::Now now);

  void on_create(ReplySender<Reply> reply, CreateRequest request, store::Transport transport,
                 session::Now now);
  void on_upload_begin(ReplySender<Reply> reply, const UploadBeginRequest& request,
                       session::Now now);
  void on_upload_done(ReplySender<Reply> reply, UploadDoneRequest request,
                      store::Transport transport, session::Now now);
  void on_command(ReplySender<Reply> reply, const CommandRequest& request,
                  store::Transport transport, session::Now now);
  void on_delete(ReplySender<Reply> reply, const DeleteRequest& request, store::Transport transport,
                 session::Now now);

  // Applies one command or event to `s` with the record write and the
  // actions; with `rollback` a failed write restores the session. The error
  // text of a rejected command or failed write, else nothing.
  std::optional<std::string> apply(session::Session& s, const session::Input& input,
                                   session::Now now, bool rollback);
  // Applies an event to the session with this id, if one exists.
  void apply_event(const std::string& id, const session::SessionEvent& event, session::Now now);
  void perform(const std::string& id, std::vector<session::Action> actions, session::Now now);

  // Settles every adopted launch whose runner recorded its outcome, died or
  // passed its deadline.
  void poll_adopted_launches(session::Now now);
  void settle_adopted_launch(session::Session& s, std::optional<firmware::FwIdent> run,
                             std::optional<firmware::ExitRecord> exit, session::Now now);

  void run_timers(session::Now now);
  void hand_over(session::Now now);
  void resolve_parked(MonoTime now);
  void publish();
  void send_replies();
  void beat();

  void park(ReplySender<Reply> reply, std::string id, MonoTime deadline, RequestClass cls);
  void answer(ReplySender<Reply> reply, Reply value);

  [[nodiscard]] session::Session* find(const std::string& id);
  [[nodiscard]] session::Session* current_with(const std::string& id);

  Setup setup_;
  Channels channels_;
  std::optional<session::Session> current_;
  std::vector<session::Session> retired_;  // oldest first
  std::map<std::string, budget::Reservation> log_reservations_;
  std::vector<Parked> parked_;
  std::vector<Outgoing> outbox_;
  std::uint64_t upload_counter_ = 0;
  bool dirty_ = false;
  // The monotonic time the last pass acted on: every deadline up to it has
  // been handled (or looked at, for the still-alive check).
  MonoTime last_pass_ = MonoTime::min();
};

// Whether the session's firmware still lives kStillAliveDelay or more after
// its first SIGKILL (false without SIGKILL or a process handle).
[[nodiscard]] bool still_alive_after_kill(const session::Session& s, MonoTime now);

// "Session with given id: {id} process {pid} still alive {n}s after kill" for
// this session as of `now`.
[[nodiscard]] std::string still_alive_text(const session::SessionData& s, MonoTime now);

}  // namespace gate::controller
