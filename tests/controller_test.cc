/*
 * Tests controller::Controller, the loop that owns the current session and any retired ones,
 * handles requests posted through Channels and job results and runner reports posted to its inbox,
 * and publishes snapshots. The ControllerTest fixture drives it on the test thread: send posts a
 * request, pump drains the queue, advance moves the FakeClock and drains, and post queues a job
 * result. FakeJobs records jobs instead of running them, and FakeProcess records signals and
 * reports liveness and core dumping from a ProcState the test keeps, so each test decides when
 * firmware starts, dies or lingers. The ControllerThreads tests run the loop on its own thread
 * with concurrent callers.
 */
#include "controller.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller_fakes.h"
#include "log.h"
#include "test_util.h"

namespace gate::controller {
namespace {

using namespace std::chrono_literals;
using session::Hook;
using session::SessionState;
using session::Sig;
using testing::FakeCache;
using testing::FakeJobs;
using testing::FakeLease;
using testing::TempDir;
using testing::ThreadedController;

const std::string kSum(64, 'a');       // held by the fake cache
const std::string kOtherSum(64, 'b');  // not cached

// ---- Fakes -----------------------------------------------------------------

struct ProcState {
  // Shared between the test and its FakeProcess, so the test can change these fields after the
  // controller holds the handle.
  bool alive = true;
  bool dumping = false;
  bool survives_kill = false;
  // Every signal sent, in order, whatever its effect.
  std::vector<Sig> signals;
};

class FakeProcess final : public session::ProcessHandle {
 public:
  explicit FakeProcess(std::shared_ptr<ProcState> state) : state_(std::move(state)) {}
  // Every signal succeeds; only Kill changes liveness, and only when survives_kill is false, so
  // Term alone never ends the firmware and its exit comes only from a RunnerReport the test posts.
  Status signal(Sig sig) override {
    state_->signals.push_back(sig);
    if (sig == Sig::Kill && !state_->survives_kill) state_->alive = false;
    return {};
  }
  bool alive() const override { return state_->alive; }
  bool dumping_core() const override { return state_->dumping; }

 private:
  std::shared_ptr<ProcState> state_;
};

class FakeStaged final : public session::StagedPackage {
 public:
  // The flag is set when the staged package is destroyed, which tells a test whether the
  // controller discarded the package or handed it on to a job.
  explicit FakeStaged(std::shared_ptr<bool> removed) : removed_(std::move(removed)) {}
  ~FakeStaged() override { *removed_ = true; }

 private:
  std::shared_ptr<bool> removed_;
};

// The reply as one comparable text: "Done", "Session", "Ticket", "File", the
// error text, or "(waiting)".
std::string text_of(const std::optional<Reply>& reply) {
  // No reply yet reads as "(waiting)"; a Failure gives its text; File is the alternative left once
  // the others are ruled out.
  if (!reply) return "(waiting)";
  if (const auto* f = std::get_if<Failure>(&*reply)) return f->text;
  if (std::holds_alternative<Done>(*reply)) return "Done";
  if (std::holds_alternative<SessionInfo>(*reply)) return "Session";
  if (std::holds_alternative<UploadTicket>(*reply)) return "Ticket";
  return "File";
}

// ---- Still-alive rule ------------------------------------------------------

TEST(ControllerStillAlive, OnlyKStillAliveDelayAfterTheKillAndWhileTheProcessLives) {
  // All times are taken relative to a kill sent one hour after the clock's origin.
  const MonoTime kill{std::chrono::hours(1)};
  struct Case {
    const char* name;
    std::optional<MonoTime> killed_at;
    MonoTime now;
    bool has_process;
    bool alive;  // what the process handle reports (a zombie or gone: false)
    bool want;
  };
  // The rule holds only when a kill was sent, a process handle exists and reports alive, and at
  // least kStillAliveDelay has passed since the kill; the boundary itself counts, as the "at the
  // delay" row shows.
  const Case cases[] = {
      {"no kill sent", std::nullopt, kill + 60s, true, true, false},
      {"just under the delay", kill, kill + kStillAliveDelay - 1ms, true, true, false},
      {"at the delay", kill, kill + kStillAliveDelay, true, true, true},
      {"no longer alive", kill, kill + 9s, true, false, false},
      {"no process handle", kill, kill + 9s, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::Session s;
    s.killed_at = c.killed_at;
    if (c.has_process) {
      auto state = std::make_shared<ProcState>();
      state->alive = c.alive;
      s.process = std::make_unique<FakeProcess>(state);
    }
    EXPECT_EQ(still_alive_after_kill(s, c.now), c.want);
  }
}

// ---- Fixture ---------------------------------------------------------------

class ControllerTest : public ::testing::Test {
 protected:
  // Each test starts with a controller; tests that call build() again get a new controller and new
  // channels.
  ControllerTest() { build(); }

  // The old controller is destroyed before its channels are replaced, and the new inbox goes to
  // the same FakeJobs, so its recorded jobs carry over across rebuilds and tests clear them.
  // time_origin lies 5 s before the clock so the heartbeat starts at 5000, and log_trim_bytes of
  // 1000 is what a launch reserves from runtime_budget.
  void build(std::shared_ptr<budget::Budget> runtime_budget = nullptr, bool camera = false,
             std::function<bool()> needs_setup = {}) {
    ctl.reset();
    ch = make_channels();
    jobs->inbox = ch.inbox;
    controller::Setup setup;
    setup.runtime_dir = tmp.sub("run");
    setup.camera_service = camera;
    setup.needs_setup = std::move(needs_setup);
    setup.log_trim_bytes = 1000;
    setup.runtime_budget = std::move(runtime_budget);
    setup.clock = clock;
    setup.time_origin = clock->now() - 5s;
    setup.cache = std::make_shared<FakeCache>(kSum);
    setup.jobs = jobs;
    ctl = std::make_unique<Controller>(std::move(setup), ch);
  }

  // Fails the test when the request cannot be posted, then hands back the receiver that later
  // holds the reply.
  ReplyReceiver<Reply> send(Request request, store::Transport transport = store::Transport::Http) {
    auto receiver = post_request(ch, std::move(request), transport);
    EXPECT_TRUE(receiver.has_value());
    return std::move(*receiver);
  }

  // Handles everything queued, then one pass per step of clock advance.
  void pump() { ctl->drain(); }
  // Timers that fall due at the new time fire during the drain.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    pump();
  }
  void post(JobResult result) {
    // Fails the test when the inbox refuses the message.
    ASSERT_TRUE(ch.inbox->post(InboxMessage{JobMessage{std::move(result)}}));
  }

  // Returns the new session's id, or "" after recording a failure when the reply is not a session.
  std::string create(store::SessionSpec spec = {},
                     store::Transport transport = store::Transport::Http) {
    auto r = send(CreateRequest{std::move(spec)}, transport);
    pump();
    std::optional<Reply> reply = r.try_take();
    EXPECT_EQ(text_of(reply), "Session");
    if (!reply || !std::holds_alternative<SessionInfo>(*reply)) return "";
    return std::get<SessionInfo>(*reply).id;
  }

  // Claims kSum, the package FakeCache holds, so the session has its package at once and Start can
  // launch without an upload.
  static store::SessionSpec cached_spec() {
    store::SessionSpec spec;
    spec.claimed_checksum = kSum;
    spec.library_version = "3.1";
    return spec;
  }

  // A session with a running firmware of pid 4242 whose process the test
  // controls through the returned state.
  std::shared_ptr<ProcState> start_running(const std::string& id) {
    // Start asks for a launch job and its reply waits until the LaunchResult is posted; the first
    // FwIdent field, 4242, is the pid that the still-alive texts below quote.
    auto proc = std::make_shared<ProcState>();
    auto r = send(CommandRequest{id, session::Start{}});
    pump();
    EXPECT_FALSE(jobs->launches.empty());
    post(LaunchResult{id, LaunchedFirmware{firmware::FwIdent{4242, 77, 4200},
                                           std::make_unique<FakeProcess>(proc)}});
    pump();
    EXPECT_EQ(text_of(r.try_take()), "Done");
    return proc;
  }

  // Uploads an uncached package: the session's package is Extracting.
  std::uint64_t upload_uncached(const std::string& id, std::shared_ptr<bool> removed = nullptr) {
    // The ticket's generation identifies this upload; the done request must carry it.
    auto b = send(UploadBeginRequest{id});
    pump();
    std::optional<Reply> ticket = b.try_take();
    EXPECT_EQ(text_of(ticket), "Ticket");
    const std::uint64_t gen = std::get<UploadTicket>(*ticket).generation();
    if (!removed) removed = std::make_shared<bool>(false);
    // The package is given as a staged package with kOtherSum, which FakeCache does not hold, so
    // finishing the upload starts an extract job.
    session::StagedUpload staged{*session::parse_checksum(kOtherSum), 10,
                                 std::make_unique<FakeStaged>(removed), nullptr};
    // The done reply comes only when the extraction ends, so the receiver is kept in
    // done_receivers for tests to read later.
    done_receivers.push_back(send(UploadDoneRequest{id, std::move(staged), gen}));
    pump();
    return gen;
  }

  // Fails the test when there is no current session; dereferencing then still happens, so a
  // failing test may crash here.
  const session::Session& cur() {
    const session::Session* s = ctl->current();
    EXPECT_NE(s, nullptr);
    return *s;
  }

  // Reads the published state rather than the controller's own record, so it shows what callers
  // see; Destroyed stands in when nothing is current, after failing the check.
  SessionState snap_state() {
    auto snap = snapshot(ch);
    EXPECT_TRUE(snap->current.has_value());
    return snap->current ? snap->current->state : SessionState::Destroyed;
  }

  TempDir tmp;
  // Shared with the controller, so advance() moves the time the controller reads.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  Channels ch;
  std::unique_ptr<Controller> ctl;
  // Keeps upload-done receivers alive across pumps so their replies can still be read.
  std::vector<ReplyReceiver<Reply>> done_receivers;
};

// ---- Create ----------------------------------------------------------------

TEST_F(ControllerTest, CreateAnswersWithTheNewSessionRecordedAndPublished) {
  // A single pass is enough for a create to be handled and answered.
  auto r = send(CreateRequest{cached_spec()}, store::Transport::Usb);
  ctl->run_once();
  std::optional<Reply> reply = r.try_take();
  ASSERT_EQ(text_of(reply), "Session");
  const SessionInfo& info = std::get<SessionInfo>(*reply);
  // Ids are decimal counters starting at "1".
  EXPECT_EQ(info.id, "1");
  EXPECT_EQ(info.checksum, kSum);
  EXPECT_TRUE(info.package_present);  // the cache held the claimed package
  EXPECT_EQ(info.state, SessionState::Created);
  // The published session equals the reply, so it is published no later than the answer.
  EXPECT_EQ(get_session(ch, "1"), info);
  EXPECT_EQ(get_state(ch, "1"), SessionState::Created);
  // The session record lives at run/sessions/<id>/session.json and keeps the request's transport.
  auto record = store::read_file(tmp.sub("run/sessions/1/session.json"));
  ASSERT_TRUE(record.has_value());
  auto decoded = store::decode_session_record(*record);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->transport, store::Transport::Usb);
  EXPECT_EQ(decoded->checksum, kSum);
}

// A create while a session runs retires that session: it is detached, reads as Destroyed, is gone
// from lookups, its OnDestroy hook is requested, and the snapshot stays busy until it is cleaned
// up. Its stop then goes on: the two hook results lead to Term, one second later Kill, the exit
// report to a clean-up job, and the CleanupResult empties the retired list.
TEST_F(ControllerTest, CreateRetiresTheRunningSessionAndStopsItForDestroy) {
  const std::string first = create(cached_spec());
  auto proc = start_running(first);
  const std::string second = create();
  ASSERT_EQ(ctl->retired().size(), 1u);
  const session::Session& old = ctl->retired().front();
  EXPECT_EQ(old.id, first);
  EXPECT_TRUE(old.detached);
  EXPECT_EQ(session::public_state(old), SessionState::Destroyed);
  // Only OnDestroy has been asked for at this point.
  EXPECT_EQ(jobs->hooks, std::vector<Hook>{Hook::OnDestroy});
  EXPECT_EQ(cur().id, second);
  EXPECT_EQ(get_session(ch, first).error(), session::errors::does_not_exist(first));
  EXPECT_TRUE(snapshot(ch)->busy);
  // The retired session goes on with its stop sequence.
  post(HookResult{first, Hook::OnDestroy});
  post(HookResult{first, Hook::OnStop});
  pump();
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
  // One second is the destroy kill delay, after which Kill follows Term.
  advance(1s);
  EXPECT_EQ(proc->signals, (std::vector<Sig>{Sig::Term, Sig::Kill}));
  ch.inbox->post(InboxMessage{
      RunnerReport{first, session::ExitStatus{session::ExitStatus::Signal{9, false}}}});
  pump();
  EXPECT_EQ(jobs->cleanups, std::vector<std::string>{first});
  post(CleanupResult{first});
  pump();
  EXPECT_TRUE(ctl->retired().empty());
  EXPECT_FALSE(snapshot(ch)->busy);
}

// Only a protected session that is running, not destroyed and not writing a core dump refuses a
// new create, with device_in_use; in every other row the session is replaced.
TEST_F(ControllerTest, CreateRefusals) {
  struct Case {
    const char* name;
    bool is_protected;
    bool destroy_first;
    bool firmware_dumping_core;
    bool refused;
  };
  const Case cases[] = {
      {"protected running session holds the device", true, false, false, true},
      {"unprotected session is replaced", false, false, false, false},
      {"destroyed protected session is replaced", true, true, false, false},
      {"protected firmware writing a core dump is going away", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    store::SessionSpec spec = cached_spec();
    if (c.is_protected) spec.is_protected = true;
    const std::string id = create(spec);
    auto proc = start_running(id);
    // Set after the start, so the handle reports dumping by the time the create is handled.
    proc->dumping = c.firmware_dumping_core;
    if (c.destroy_first) {
      auto d = send(CommandRequest{id, session::Destroy{}});
      pump();
    }
    auto r = send(CreateRequest{});
    pump();
    const std::string got = text_of(r.try_take());
    if (c.refused) {
      EXPECT_EQ(got, session::errors::device_in_use(id));
      EXPECT_EQ(cur().id, id);
    } else {
      EXPECT_EQ(got, "Session");
      EXPECT_NE(cur().id, id);
    }
  }
}

// A is retired with a live firmware and B is retired with its extraction still open; while both
// tear down a new create is refused with A's text, A being the older. Once B's ExtractResult
// arrives only A is still tearing down and a create succeeds.
TEST_F(ControllerTest, CreateWhileTwoRetiredSessionsTearDownFailsWithTheOlderOnesText) {
  const std::string a = create(cached_spec());
  start_running(a);
  const std::string b = create();
  upload_uncached(b);  // B's extraction keeps it busy once retired
  const std::string c = create();
  ASSERT_EQ(ctl->retired().size(), 2u);
  auto r = send(CreateRequest{});
  pump();
  // No SIGKILL went to A yet: its text says 5 s.
  EXPECT_EQ(text_of(r.try_take()), session::errors::still_alive_after_kill(a, 4242, 5));
  EXPECT_EQ(cur().id, c);
  // Once B's extraction ends B is quiescent and creation works again.
  post(ExtractResult{b, ctl->retired()[1].extract_generation,
                     std::unique_ptr<session::PackageLease>(std::make_unique<FakeLease>("/x"))});
  pump();
  EXPECT_NE(create(), "");
}

// Filesystem failures during a create are answered with gate_cannot_take and leave the current
// session and the published snapshot as they were. Only the reply's prefix is compared, since the
// text goes on past the inner reason.
TEST_F(ControllerTest, CreateFailuresAnswerGateCannotTakeAndKeepTheCurrentSession) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> block;  // puts a file where a directory belongs
    std::string want_prefix;
  };
  const Case cases[] = {
      {"id counter unwritable",
       [](const TempDir& t) {
         // The first create wrote next_id as a file; a directory in its place makes the next write
         // fail with EISDIR.
         std::filesystem::remove(t.sub("run/next_id"));
         testing::write_file(t.sub("run/next_id/x"), "x");
       },
       session::errors::gate_cannot_take(
           session::errors::inner::cannot_allocate_id("Is a directory (os error 21)"))},
      {"session directory unwritable",
       [](const TempDir& t) {
         std::filesystem::remove_all(t.sub("run/sessions"));
         // A file where the sessions directory belongs makes recording the new session fail with
         // ENOTDIR.
         testing::write_file(t.sub("run/sessions"), "x");
       },
       session::errors::gate_cannot_take(
           session::errors::inner::cannot_record_session("Not a directory (os error 20)"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty runtime directory.
    std::filesystem::remove_all(tmp.sub("run"));
    build();
    const std::string id = create();
    c.block(tmp);
    auto r = send(CreateRequest{});
    pump();
    const std::string got = text_of(r.try_take());
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << got;
    EXPECT_EQ(cur().id, id);
    EXPECT_EQ(snapshot(ch)->current->id, id);
  }
}

// ---- Uploads ---------------------------------------------------------------

TEST_F(ControllerTest, SecondUploadCancelsTheFirstTicketAndRefusesItsPackage) {
  // A second upload-begin cancels the first ticket. Finishing the upload under the old ticket's
  // generation is answered with newer_fwp_upload and its staged package is discarded, while the
  // newer upload goes on.
  const std::string id = create();
  auto first = send(UploadBeginRequest{id});
  pump();
  std::optional<Reply> t1 = first.try_take();
  ASSERT_EQ(text_of(t1), "Ticket");
  UploadTicket& ticket1 = std::get<UploadTicket>(*t1);
  auto second = send(UploadBeginRequest{id});
  pump();
  std::optional<Reply> t2 = second.try_take();
  ASSERT_EQ(text_of(t2), "Ticket");
  EXPECT_TRUE(ticket1.cancelled());
  EXPECT_FALSE(std::get<UploadTicket>(*t2).cancelled());

  auto removed = std::make_shared<bool>(false);
  auto done =
      send(UploadDoneRequest{id,
                             session::StagedUpload{*session::parse_checksum(kOtherSum), 1,
                                                   std::make_unique<FakeStaged>(removed), nullptr},
                             ticket1.generation()});
  pump();
  EXPECT_EQ(text_of(done.try_take()), session::errors::newer_fwp_upload(id));
  EXPECT_TRUE(*removed);
  // Dropping the superseded ticket changes nothing: the newer upload goes on.
  { auto gone = std::move(*t1); }
  pump();
  EXPECT_TRUE(std::holds_alternative<session::Uploading>(cur().package));
}

// The receiver is dropped before the controller answers, so the ticket in the reply has no one to
// take it and reports its release. The upload is abandoned: no package, no upload token, and the
// Created expiry starts again from now.
TEST_F(ControllerTest, DroppedTicketAbandonsTheUploadAndRestartsTheExpiry) {
  const std::string id = create();
  {
    auto begin = send(UploadBeginRequest{id});
    // The caller gives up before the controller answers.
  }
  pump();  // the ticket is dropped on send and reports itself
  EXPECT_TRUE(std::holds_alternative<session::NoPackage>(cur().package));
  EXPECT_EQ(cur().upload_token, nullptr);
  const auto* created = std::get_if<session::Created>(&cur().phase);
  ASSERT_NE(created, nullptr);
  // The expiry is counted afresh from the current time, not from the create.
  EXPECT_EQ(created->expiry, clock->now() + session::kExpiryDelay);
}

// The upload-done reply waits for the extraction and is answered with Done or with the
// ExtractProblem's text.
TEST_F(ControllerTest, FinishedUploadIsAnsweredWhenTheExtractionEnds) {
  struct Case {
    const char* name;
    bool fails;
    std::string want;
  };
  const Case cases[] = {
      {"extracted", false, "Done"},
      {"unusable", true, session::errors::entry_point_missing()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    done_receivers.clear();
    const std::string id = create();
    auto removed = std::make_shared<bool>(false);
    upload_uncached(id, removed);
    ASSERT_EQ(jobs->extracts.size(), 1u);
    const ExtractJob& job = jobs->extracts.back();
    EXPECT_EQ(session::checksum_hex(job.checksum), kOtherSum);
    EXPECT_FALSE(*removed);  // handed to the extract job, not discarded
    EXPECT_EQ(text_of(done_receivers.back().try_take()), "(waiting)");
    if (c.fails) {
      // ExtractProblem holds a name and a text; the reply carries the text.
      post(ExtractResult{id, job.generation,
                         std::unexpected(ExtractProblem{"EntryMissing", c.want})});
    } else {
      post(
          ExtractResult{id, job.generation,
                        std::unique_ptr<session::PackageLease>(std::make_unique<FakeLease>("/e"))});
    }
    pump();
    EXPECT_EQ(text_of(done_receivers.back().try_take()), c.want);
    jobs->extracts.clear();
  }
}

// A second upload sets the first extract job's cancel flag, and a result carrying the old
// generation is ignored: the package stays Extracting and no lease is taken.
TEST_F(ControllerTest, SupersededExtractionResultIsDropped) {
  const std::string id = create();
  const std::uint64_t old_gen = upload_uncached(id);
  ASSERT_EQ(jobs->extracts.size(), 1u);
  session::CancelFlag old_cancel = jobs->extracts[0].cancel;
  upload_uncached(id);
  EXPECT_TRUE(old_cancel->load());
  post(ExtractResult{id, old_gen,
                     std::unique_ptr<session::PackageLease>(std::make_unique<FakeLease>("/old"))});
  pump();
  EXPECT_TRUE(std::holds_alternative<session::Extracting>(cur().package));
  EXPECT_EQ(cur().lease, nullptr);
}

// While an upload ticket is outstanding, the Created session does not expire even after the full
// kExpiryDelay. A destroy cancels the ticket, and a later upload-done under that ticket's
// generation is answered with newer_fwp_upload.
TEST_F(ControllerTest, UploadInProgressNeverExpiresAndADestroyCancelsIt) {
  const std::string id = create(cached_spec());
  auto b = send(UploadBeginRequest{id});
  pump();
  std::optional<Reply> ticket = b.try_take();
  ASSERT_EQ(text_of(ticket), "Ticket");
  clock->advance(session::kExpiryDelay);
  pump();
  EXPECT_EQ(snap_state(), SessionState::Created);
  auto destroy = send(CommandRequest{id, session::Destroy{}});
  pump();
  EXPECT_TRUE(std::get<UploadTicket>(*ticket).cancelled());
  // This done request gives a lease for the cached kSum instead of a staged package.
  auto done =
      send(UploadDoneRequest{id,
                             session::StagedUpload{*session::parse_checksum(kSum), 1, nullptr,
                                                   std::make_unique<FakeLease>("/c")},
                             std::get<UploadTicket>(*ticket).generation()});
  pump();
  // The destroy cancelled the upload and dropped its flag.
  EXPECT_EQ(text_of(done.try_take()), session::errors::newer_fwp_upload(id));
}

// ---- Start -----------------------------------------------------------------

TEST_F(ControllerTest, StartWhileExtractingIsAnsweredByTransportAndOutcome) {
  // A start during extraction is parked. Over USB it is answered Done when its 1200 ms budget
  // ends, though the session is still Created; over HTTP it is answered once the firmware runs,
  // when the extraction fails (leaving Crashed), or with Done when its 30000 ms budget ends.
  enum class Then { Nothing, ExtractAndLaunch, ExtractFails };
  struct Case {
    const char* name;
    store::Transport transport;
    Then then;
    std::chrono::milliseconds wait;
    std::string want;
    SessionState state;
  };
  const std::string fail_text = session::errors::extraction_no_space();
  const Case cases[] = {
      {"usb answers Done at its budget although still created", store::Transport::Usb,
       Then::Nothing, 1200ms, "Done", SessionState::Created},
      {"http answers once the firmware runs", store::Transport::Http, Then::ExtractAndLaunch, 0ms,
       "Done", SessionState::Running},
      {"http answers the extraction failure", store::Transport::Http, Then::ExtractFails, 0ms,
       fail_text, SessionState::Crashed},
      {"http answers Done at its budget", store::Transport::Http, Then::Nothing, 30000ms, "Done",
       SessionState::Created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    done_receivers.clear();
    // FakeJobs outlives build(), so extracts from earlier rows are cleared to keep back() pointing
    // at this row's job.
    jobs->extracts.clear();
    const std::string id = create();
    upload_uncached(id);
    auto r = send(CommandRequest{id, session::Start{c.transport}}, c.transport);
    pump();
    EXPECT_EQ(text_of(r.try_take()), "(waiting)");
    const std::uint64_t gen = jobs->extracts.back().generation;
    switch (c.then) {
      case Then::Nothing:
        // One millisecond before the budget the reply still waits, and the next wake-up is that
        // budget's deadline, exactly 1 ms ahead.
        advance(c.wait - 1ms);
        EXPECT_EQ(text_of(r.try_take()), "(waiting)");
        EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + 1ms);
        advance(1ms);
        break;
      case Then::ExtractAndLaunch:
        post(ExtractResult{
            id, gen, std::unique_ptr<session::PackageLease>(std::make_unique<FakeLease>("/e"))});
        pump();
        ASSERT_FALSE(jobs->launches.empty());
        // The launch uses the entry directory of the lease from the extraction result.
        EXPECT_EQ(jobs->launches.back().entry_dir, "/e");
        EXPECT_EQ(text_of(r.try_take()), "(waiting)");
        post(LaunchResult{
            id, LaunchedFirmware{firmware::FwIdent{1, 2, 3},
                                 std::make_unique<FakeProcess>(std::make_shared<ProcState>())}});
        pump();
        ASSERT_EQ(jobs->watches.size(), 1u);
        break;
      case Then::ExtractFails:
        post(ExtractResult{id, gen, std::unexpected(ExtractProblem{"NoSpace", fail_text})});
        pump();
        break;
    }
    EXPECT_EQ(text_of(r.try_take()), c.want);
    EXPECT_EQ(snap_state(), c.state);
    jobs->launches.clear();
    jobs->watches.clear();
  }
}

// A 500-byte budget cannot hold the 1000-byte log reservation, so the start fails before any
// launch job, with cannot_start and a Crashed session.
TEST_F(ControllerTest, StartWithoutRoomForTheLogFailsWithoutLaunching) {
  auto budget = std::make_shared<budget::Budget>(500);  // less than log_trim_bytes
  build(budget);
  const std::string id = create(cached_spec());
  auto r = send(CommandRequest{id, session::Start{}});
  pump();
  EXPECT_TRUE(jobs->launches.empty());
  EXPECT_EQ(text_of(r.try_take()),
            session::errors::cannot_start(id, session::errors::no_room_for_log()));
  EXPECT_EQ(snap_state(), SessionState::Crashed);
}

// The launch takes 1000 bytes from the budget and keeps them through the firmware's exit; they
// return only when the CleanupResult arrives.
TEST_F(ControllerTest, LaunchHoldsTheLogReservationUntilTheSessionIsCleanedUp) {
  auto budget = std::make_shared<budget::Budget>(5000);
  build(budget);
  const std::string id = create(cached_spec());
  start_running(id);
  EXPECT_EQ(budget->used(), 1000u);
  EXPECT_EQ(jobs->launches.back().firmware_pids, std::vector<std::int32_t>{});
  auto d = send(DeleteRequest{id});
  pump();
  post(HookResult{id, Hook::OnDestroy});
  post(HookResult{id, Hook::OnStop});
  pump();
  ch.inbox->post(InboxMessage{RunnerReport{id, session::ExitStatus{session::ExitStatus::Code{0}}}});
  pump();
  EXPECT_EQ(budget->used(), 1000u);
  post(CleanupResult{id});
  pump();
  EXPECT_EQ(text_of(d.try_take()), "Done");
  EXPECT_EQ(budget->used(), 0u);
}

// A launch result for an id that is not current gets its firmware killed, and the current session
// gains no process.
TEST_F(ControllerTest, LaunchResultForASessionThatIsGoneKillsItsFirmware) {
  const std::string id = create();
  auto proc = std::make_shared<ProcState>();
  post(LaunchResult{
      "99", LaunchedFirmware{firmware::FwIdent{9, 9, 9}, std::make_unique<FakeProcess>(proc)}});
  pump();
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Kill});
  EXPECT_EQ(cur().id, id);
  EXPECT_EQ(cur().process, nullptr);
}

// With the camera service, each create asks for a camera step once no retired session is still
// tearing down. B's step waits on A, whose firmware survives Kill: Term, then Kill one second
// later, and 5000 ms after the kill B's start fails with A's still-alive text while B still has no
// camera step.
TEST_F(ControllerTest, CameraStepWaitsForRetiredSessionsAndStartFailsOnASurvivor) {
  build(nullptr, /*camera=*/true);
  const std::string a = create(cached_spec());
  EXPECT_EQ(jobs->cameras.size(), 1u);  // nothing retired: the device is free at once
  post(CameraResult{a});
  pump();
  auto proc = start_running(a);
  proc->survives_kill = true;
  const std::string b = create(cached_spec());
  auto r = send(CommandRequest{b, session::Start{}});
  pump();
  EXPECT_EQ(jobs->cameras.size(), 1u);  // A is not quiescent yet
  post(HookResult{a, Hook::OnDestroy});
  post(HookResult{a, Hook::OnStop});
  pump();
  advance(1s);  // destroy kill delay
  ASSERT_EQ(proc->signals, (std::vector<Sig>{Sig::Term, Sig::Kill}));
  advance(4999ms);
  EXPECT_EQ(text_of(r.try_take()), "(waiting)");
  advance(1ms);
  EXPECT_EQ(text_of(r.try_take()), session::errors::still_alive_after_kill(a, 4242, 5));
  EXPECT_EQ(jobs->cameras.size(), 1u);
}

// needs_setup is called at each create; while it returns true no camera step is asked for.
TEST_F(ControllerTest, SetupMarkersAreAskedAtEveryCreate) {
  // A device that is set up while the gate runs gets its camera step from the
  // next session on, without a restart.
  auto not_set_up = std::make_shared<bool>(true);
  build(nullptr, /*camera=*/true, [not_set_up] { return *not_set_up; });
  const std::string a = create(cached_spec());
  EXPECT_TRUE(jobs->cameras.empty());
  *not_set_up = false;
  auto r = send(DeleteRequest{a});
  pump();
  // The deleted session had no firmware, so its clean-up result completes the delete.
  post(CleanupResult{a});
  pump();
  create(cached_spec());
  EXPECT_EQ(jobs->cameras.size(), 1u);
}

// ---- Snapshot watch --------------------------------------------------------

bool readable(const SnapshotWatch& w) {
  // A zero timeout makes the check immediate: the watch counts as woken when its descriptor is
  // readable now.
  pollfd p{.fd = w.fd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

// A pass whose snapshot equals the published one wakes no watcher; here a release for an unknown
// ticket and the idle wake-up change nothing. A state change wakes every watcher; clear() resets
// one watch's readiness only, and a moved watch keeps its subscription.
TEST_F(ControllerTest, SnapshotWatchesWakeOnceTheChangedStateIsPublished) {
  const std::string id = create(cached_spec());
  start_running(id);
  Result<SnapshotWatch> first = watch_snapshot(ch);
  Result<SnapshotWatch> second = watch_snapshot(ch);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // A pass that publishes what hosts already see wakes nobody.
  ASSERT_TRUE(ch.inbox->post(InboxMessage{TicketReleased{"99", 1}}));
  advance(kIdleWake);
  EXPECT_FALSE(readable(*first));
  EXPECT_FALSE(readable(*second));

  ASSERT_TRUE(ch.inbox->post(
      InboxMessage{RunnerReport{id, session::ExitStatus{session::ExitStatus::Code{0}}}}));
  pump();
  // Every watcher is woken, and the snapshot it then reads is the new one.
  EXPECT_TRUE(readable(*first));
  EXPECT_TRUE(readable(*second));
  EXPECT_NE(snap_state(), SessionState::Running);
  first->clear();
  EXPECT_FALSE(readable(*first));

  // A moved watch keeps the subscription; a dropped one has none left to wake.
  SnapshotWatch moved = std::move(*first);
  // Assigning an error destroys the watch held in `second`.
  second = std::unexpected(make_error(ErrorCode::Io, "dropped"));
  create(cached_spec());
  EXPECT_TRUE(readable(moved));
}

// ---- Stop, destroy, delete -------------------------------------------------

TEST_F(ControllerTest, StopIsAnsweredAtOnceBeforeTheFirmwareEnds) {
  // A host stop is answered Done at once and asks for the OnStop hook; the session reads Stopping,
  // and the hook's result leads to Term.
  const std::string id = create(cached_spec());
  auto proc = start_running(id);
  auto r = send(CommandRequest{id, session::Stop{}});
  pump();
  EXPECT_EQ(text_of(r.try_take()), "Done");
  EXPECT_EQ(jobs->hooks, std::vector<Hook>{Hook::OnStop});
  EXPECT_EQ(snap_state(), SessionState::Stopping);
  post(HookResult{id, Hook::OnStop});
  pump();
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
  // A host stop has no kill timer.
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + kIdleWake);
}

// A destroy runs OnDestroy, then OnStop after its result, then Term, and starts a kill timer of
// kDestroyKillDelay. With a firmware that survives Kill, HTTP is answered with the still-alive
// text 5000 ms after the kill, while USB is answered Done 200 ms after it, when its 1200 ms budget
// ends, since the kill comes 1000 ms after the request.
TEST_F(ControllerTest, DestroyOfAFirmwareSurvivingSigkill) {
  struct Case {
    const char* name;
    store::Transport transport;
    std::chrono::milliseconds answered_after_kill;
    std::string want;
  };
  const Case cases[] = {
      {"http reports the survivor 5 s after the kill", store::Transport::Http, 5000ms,
       session::errors::still_alive_after_kill("1", 4242, 5)},
      {"usb answers Done at its budget", store::Transport::Usb, 200ms, "Done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime directory makes the session id "1" in every row, as the expected text needs.
    std::filesystem::remove_all(tmp.sub("run"));
    build();
    // Hooks recorded in earlier rows would spoil the exact comparisons below.
    jobs->hooks.clear();
    const std::string id = create(cached_spec());
    auto proc = start_running(id);
    proc->survives_kill = true;
    auto r = send(CommandRequest{id, session::Destroy{}}, c.transport);
    pump();
    EXPECT_EQ(jobs->hooks, std::vector<Hook>{Hook::OnDestroy});
    post(HookResult{id, Hook::OnDestroy});
    pump();
    EXPECT_EQ(jobs->hooks, (std::vector<Hook>{Hook::OnDestroy, Hook::OnStop}));
    post(HookResult{id, Hook::OnStop});
    pump();
    EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
    EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + session::kDestroyKillDelay);
    advance(session::kDestroyKillDelay);
    EXPECT_EQ(proc->signals, (std::vector<Sig>{Sig::Term, Sig::Kill}));
    advance(c.answered_after_kill - 1ms);
    EXPECT_EQ(text_of(r.try_take()), "(waiting)");
    advance(1ms);
    EXPECT_EQ(text_of(r.try_take()), c.want);
  }
}

// A watchdog expiry sends Term. After kWatchdogKillDelay the kill is held back while the firmware
// writes a core dump and checked again every kCoreDumpRecheck; the first check after dumping ends
// sends Kill and records killed_at.
TEST_F(ControllerTest, KillWaitsWhileTheFirmwareWritesACoreDump) {
  const std::string id = create(cached_spec());
  auto proc = start_running(id);
  proc->dumping = true;
  ch.inbox->post(InboxMessage{RunnerReport{id, WatchdogExpiry{}}});
  pump();
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
  advance(session::kWatchdogKillDelay);
  advance(session::kCoreDumpRecheck);
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
  proc->dumping = false;
  advance(session::kCoreDumpRecheck);
  EXPECT_EQ(proc->signals, (std::vector<Sig>{Sig::Term, Sig::Kill}));
  EXPECT_EQ(cur().killed_at, clock->now());
}

// A delete retires the session at once: nothing is current or published and lookups fail, but its
// directory stays. The reply comes once the firmware has exited, here by its SIGTERM, followed by
// a clean-up job and no crash bundle.
TEST_F(ControllerTest, DeleteRetiresTheSessionAndIsAnsweredWhenItIsGone) {
  const std::string id = create(cached_spec());
  auto proc = start_running(id);
  auto r = send(DeleteRequest{id});
  pump();
  EXPECT_EQ(ctl->current(), nullptr);
  EXPECT_FALSE(snapshot(ch)->current.has_value());
  EXPECT_EQ(get_state(ch, id).error(), session::errors::does_not_exist(id));
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("run/sessions/" + id)));
  post(HookResult{id, Hook::OnDestroy});
  post(HookResult{id, Hook::OnStop});
  pump();
  // Killed at once by its SIGTERM: the firmware is gone, the request answered.
  ch.inbox->post(
      InboxMessage{RunnerReport{id, session::ExitStatus{session::ExitStatus::Signal{15, false}}}});
  pump();
  EXPECT_EQ(text_of(r.try_take()), "Done");
  EXPECT_EQ(jobs->cleanups, std::vector<std::string>{id});
  EXPECT_TRUE(jobs->bundles.empty());  // a detached session builds no bundle
}

// Making the session's directory a file makes writing session.json fail; stop, destroy and delete
// are then answered with gate_cannot_take and change nothing: the session data, hooks, signals and
// published state all stay as before the request.
TEST_F(ControllerTest, FailedRecordWriteRollsBackStopDestroyAndDelete) {
  struct Case {
    const char* name;
    std::function<Request(const std::string&)> request;
  };
  const Case cases[] = {
      {"stop",
       [](const std::string& id) {
         return Request{CommandRequest{id, session::Stop{}}};
       }},
      {"destroy",
       [](const std::string& id) {
         return Request{CommandRequest{id, session::Destroy{}}};
       }},
      {"delete", [](const std::string& id) { return Request{DeleteRequest{id}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("run"));
    build();
    jobs->hooks.clear();
    const std::string id = create(cached_spec());
    auto proc = start_running(id);
    // The session data as it was before the request, compared afterwards.
    const session::SessionData before = cur();
    std::filesystem::remove_all(tmp.sub("run/sessions/" + id));
    testing::write_file(tmp.sub("run/sessions/" + id), "not a directory");
    auto r = send(c.request(id));
    pump();
    const std::string got = text_of(r.try_take());
    // An empty inner reason gives the text's fixed prefix, which the reply must start with.
    const std::string want =
        session::errors::gate_cannot_take(session::errors::inner::cannot_record_request(""));
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
    ASSERT_NE(ctl->current(), nullptr);
    EXPECT_EQ(static_cast<const session::SessionData&>(cur()), before);
    EXPECT_TRUE(jobs->hooks.empty());
    EXPECT_TRUE(proc->signals.empty());
    EXPECT_EQ(snap_state(), SessionState::Running);
  }
}

// When a runner event changes the session record but the write fails, an error line at level 3 is
// logged and the event is applied anyway: Stopping, a stop time recorded and Term sent.
TEST_F(ControllerTest, FailedRecordWriteOfAnEventIsLoggedAndTheEventStands) {
  const std::string id = create(cached_spec());
  auto proc = start_running(id);
  std::filesystem::remove_all(tmp.sub("run/sessions/" + id));
  testing::write_file(tmp.sub("run/sessions/" + id), "not a directory");
  // The watchdog's stop changes the record (stopped_unix_ms, termination), so
  // it is written; a firmware that exits by itself changes nothing in it.
  testing::LevelGuard level(log::Level::Error);
  ::testing::internal::CaptureStderr();
  ch.inbox->post(InboxMessage{RunnerReport{id, WatchdogExpiry{}}});
  pump();
  const std::vector<std::string> lines =
      testing::split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("<3>vantic_gate::controller: session " + id +
                                   ": cannot write session.json: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("File exists (os error 17)")) << lines[0];
  EXPECT_EQ(snap_state(), SessionState::Stopping);
  EXPECT_TRUE(cur().stopped.has_value());
  EXPECT_EQ(proc->signals, std::vector<Sig>{Sig::Term});
}

// ---- Requests for missing sessions -----------------------------------------

TEST_F(ControllerTest, RequestsForAnIdThatIsNotCurrentAreRefused) {
  // Every request for "77", an id that is not current, is answered does_not_exist, and the current
  // session is unaffected.
  const std::string id = create();
  const std::vector<std::function<Request()>> requests = {
      [] { return Request{UploadBeginRequest{"77"}}; },
      [] {
        return Request{UploadDoneRequest{"77", session::StagedUpload{}, 1}};
      },
      [] {
        return Request{CommandRequest{"77", session::Start{}}};
      },
      [] {
        return Request{CommandRequest{"77", session::Stop{}}};
      },
      [] {
        return Request{CommandRequest{"77", session::Destroy{}}};
      },
      [] {
        return Request{CommandRequest{"77", session::FetchBundle{}}};
      },
      [] { return Request{DeleteRequest{"77"}}; },
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = send(requests[i]());
    pump();
    EXPECT_EQ(text_of(r.try_take()), session::errors::does_not_exist("77"));
  }
  EXPECT_EQ(cur().id, id);
  EXPECT_EQ(get_session(ch, "77").error(), session::errors::does_not_exist("77"));
}

// Without a package Start is refused, and Stop before a start is refused with not_started. Once
// the expiry passes, the session is destroyed on the next pass, and a later Start gets
// expired_before_start.
TEST_F(ControllerTest, StartRejectionsAnswerTheSessionText) {
  const std::string id = create();
  auto r = send(CommandRequest{id, session::Start{}});
  pump();
  EXPECT_EQ(text_of(r.try_take()), session::errors::fwp_does_not_exist("None"));
  auto s = send(CommandRequest{id, session::Stop{}});
  pump();
  EXPECT_EQ(text_of(s.try_take()), session::errors::not_started(id));
  clock->advance(session::kExpiryDelay);
  // The due expiry lies after the given time, one millisecond before now, so the wake-up is the
  // expiry itself, now.
  EXPECT_EQ(ctl->next_wakeup(clock->now() - 1ms), clock->now());
  pump();
  EXPECT_EQ(snap_state(), SessionState::Destroyed);
  auto late = send(CommandRequest{id, session::Start{}});
  pump();
  EXPECT_EQ(text_of(late.try_take()), session::errors::expired_before_start(id));
}

// ---- Crash bundles ---------------------------------------------------------

TEST_F(ControllerTest, CrashBundleRequests) {
  // Exit code 3 starts a bundle job at once, for the lease's "/cache/<checksum>" directory, with
  // the session Stopping. A fetch is parked until the result: File when the archive exists,
  // no_crash_bundle when the build failed or the archive was removed before the result,
  // crash_bundle_not_ready when kHttpBundleBudget runs out; the session turns Crashed on the
  // result, or when kBundleGrace ends with the build unfinished.
  struct Case {
    const char* name;
    bool build_fails;
    bool file_deleted;
    bool never_done;
    std::string want;
  };
  const Case cases[] = {
      {"bundle ready", false, false, false, "File"},
      {"bundle deleted for newer ones", false, true, false, session::errors::no_crash_bundle("1")},
      {"build failed", true, false, false, session::errors::no_crash_bundle("1")},
      {"not ready at the deadline", false, false, true,
       session::errors::crash_bundle_not_ready("1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("run"));
    build();
    // Bundles from earlier rows would break the one-bundle check below.
    jobs->bundles.clear();
    const std::string id = create(cached_spec());
    start_running(id);
    ch.inbox->post(
        InboxMessage{RunnerReport{id, session::ExitStatus{session::ExitStatus::Code{3}}}});
    pump();
    ASSERT_EQ(jobs->bundles.size(), 1u);  // built right after the crash
    EXPECT_EQ(jobs->bundles[0].package_dir, "/cache/" + kSum);
    EXPECT_EQ(snap_state(), SessionState::Stopping);
    auto r = send(CommandRequest{id, session::FetchBundle{}});
    pump();
    EXPECT_EQ(text_of(r.try_take()), "(waiting)");
    const std::string archive = tmp.sub("crashes/b/core.tar.gz");
    if (c.never_done) {
      advance(kHttpBundleBudget - 1ms);
      EXPECT_EQ(text_of(r.try_take()), "(waiting)");
      advance(1ms);
      EXPECT_EQ(text_of(r.try_take()), c.want);
      advance(session::kBundleGrace - kHttpBundleBudget);  // the grace ends while building
      EXPECT_EQ(snap_state(), SessionState::Crashed);
      continue;
    } else if (c.build_fails) {
      post(BundleResult{id, std::unexpected(std::string("no room"))});
      pump();
    } else {
      testing::write_file(archive, "gz");
      crashes::BundleHandle handle{
          tmp.sub("crashes/b"),
          crashes::BundleSet{crashes::BundleFile{archive, "core", 2, 2}, std::nullopt}};
      // The archive is removed after the handle names it and before the result arrives.
      if (c.file_deleted) std::filesystem::remove(archive);
      post(BundleResult{id, std::move(handle)});
      pump();
      EXPECT_EQ(snap_state(), SessionState::Crashed);
    }
    std::optional<Reply> reply = r.try_take();
    EXPECT_EQ(text_of(reply), c.want);
    if (reply && std::holds_alternative<File>(*reply)) {
      EXPECT_EQ(std::get<File>(*reply).bundle.set.full.path, archive);
    }
  }
}

// ---- Loop mechanics --------------------------------------------------------

TEST_F(ControllerTest, ReplyToACallerThatGaveUpIsDroppedWithoutEffect) {
  // A start whose receiver was dropped still proceeds: the launch result makes the session
  // Running, and no reply is left parked.
  const std::string id = create(cached_spec());
  { auto r = send(CommandRequest{id, session::Start{}}); }
  pump();
  EXPECT_TRUE(std::holds_alternative<session::Starting>(cur().phase));
  post(LaunchResult{
      id, LaunchedFirmware{firmware::FwIdent{5, 5, 5},
                           std::make_unique<FakeProcess>(std::make_shared<ProcState>())}});
  pump();
  EXPECT_EQ(ctl->parked_count_for_test(), 0u);
  EXPECT_EQ(snap_state(), SessionState::Running);
}

// The wake-up is the earliest of the idle period and every pending deadline. From t0 + 14500 ms
// the Created expiry at t0 + 15000 ms is earlier than the idle wake-up and wins; after a parked
// USB start sent at t0, its t0 + kUsbBudget deadline is the earliest.
TEST_F(ControllerTest, WakeupIsTheEarliestPendingDeadline) {
  const MonoTime t0 = clock->now();
  EXPECT_EQ(ctl->next_wakeup(t0), t0 + kIdleWake);
  const std::string id = create();
  // The created session's expiry lies 15 s ahead: the idle period wins.
  EXPECT_EQ(ctl->next_wakeup(t0), t0 + kIdleWake);
  EXPECT_EQ(ctl->next_wakeup(t0 + 14500ms), t0 + session::kExpiryDelay);
  upload_uncached(id);
  auto r = send(CommandRequest{id, session::Start{}}, store::Transport::Usb);
  pump();
  // The parked USB start's deadline.
  EXPECT_EQ(ctl->next_wakeup(t0 + 500ms), t0 + kUsbBudget);
}

// The loop reads the clock for its pass and again for the wake-up; a deadline
// that falls in between is due, not "past" and skipped for the idle second.
TEST_F(ControllerTest, DeadlineFallingAfterThePassWakesTheLoopAtOnce) {
  // After the clock reaches the USB deadline with no pass since, the wake-up is now, and one pass
  // answers Done; with nothing left pending, the wake-up returns to the idle period.
  const std::string id = create();
  upload_uncached(id);
  auto start = send(CommandRequest{id, session::Start{}}, store::Transport::Usb);
  pump();
  ASSERT_EQ(text_of(start.try_take()), "(waiting)");
  clock->advance(kUsbBudget);  // the parked USB start's deadline, with no pass since
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now());
  ctl->run_once();
  EXPECT_EQ(text_of(start.try_take()), "Done");
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + kIdleWake);
}

TEST_F(ControllerTest, KillTimerAndStillAliveCheckFallingAfterThePassWakeTheLoopAtOnce) {
  const std::string id = create(cached_spec());
  auto proc = start_running(id);
  proc->survives_kill = true;
  auto r = send(CommandRequest{id, session::Destroy{}});
  pump();
  post(HookResult{id, Hook::OnDestroy});
  pump();
  post(HookResult{id, Hook::OnStop});
  pump();
  ASSERT_EQ(proc->signals, std::vector<Sig>{Sig::Term});

  // One millisecond past the kill deadline still counts as due now.
  clock->advance(session::kDestroyKillDelay + 1ms);  // the kill timer, with no pass since
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now());
  ctl->run_once();
  EXPECT_EQ(proc->signals, (std::vector<Sig>{Sig::Term, Sig::Kill}));
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + kIdleWake);

  // The still-alive check falls due kStillAliveDelay after the kill; once it has been answered it
  // is no longer a deadline.
  clock->advance(kStillAliveDelay + 1ms);  // the still-alive check, with no pass since
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now());
  ctl->run_once();
  EXPECT_EQ(text_of(r.try_take()), session::errors::still_alive_after_kill(id, 4242, 5));
  // The check has been acted on: the loop does not spin on it.
  EXPECT_EQ(ctl->next_wakeup(clock->now()), clock->now() + kIdleWake);
}

// The heartbeat is already 5000 once the controller is built, the origin lying 5 s back; after
// 2500 ms and one pass it reads 7500.
TEST_F(ControllerTest, HeartbeatIsTheMillisecondsSinceTheOriginAtTheLastPass) {
  EXPECT_EQ(ch.heartbeat->load(), 5000u);
  clock->advance(2500ms);
  ctl->run_once();
  EXPECT_EQ(ch.heartbeat->load(), 7500u);
}

// Once the controller is destroyed, calls fail at once with controller_not_running.
TEST_F(ControllerTest, CallsAfterTheControllerIsGoneFailAtOnce) {
  ctl.reset();
  const std::string want =
      session::errors::gate_cannot_take(session::errors::inner::controller_not_running());
  EXPECT_EQ(controller::create(ch, {}, store::Transport::Http).error(), want);
  EXPECT_EQ(stop(ch, "1", store::Transport::Usb).error(), want);
}

// ---- Real threads ----------------------------------------------------------

// The controller on its own thread, with clean-ups answered at once.
std::unique_ptr<ThreadedController> threaded_controller(const std::string& runtime_dir) {
  // Clean-ups are answered at once, so retired sessions finish without the test posting anything.
  auto jobs = std::make_shared<FakeJobs>();
  jobs->auto_cleanup = true;
  return std::make_unique<ThreadedController>(runtime_dir, jobs, std::make_shared<FakeCache>(kSum));
}

// Each answered create must already be visible to get_session and usable by upload_begin, over 100
// rounds.
TEST(ControllerThreads, AnsweredCreateIsNeverFollowedByAnOlderSnapshot) {
  TempDir tmp;
  auto threaded = threaded_controller(tmp.sub("run"));
  ThreadedController& t = *threaded;
  for (int i = 0; i < 100; ++i) {
    auto info = controller::create(t.ch, {}, store::Transport::Http);
    ASSERT_TRUE(info.has_value()) << info.error();
    // What a package upload route does right after the create.
    ASSERT_TRUE(get_session(t.ch, info->id).has_value()) << "round " << i;
    auto ticket = upload_begin(t.ch, info->id, store::Transport::Http);
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
  }
}

// Four producers run 40 rounds each, odd-numbered ones creating over USB. Any other producer may
// replace the session at any moment, so each call must either succeed or fail with does_not_exist.
// A fifth thread posts 200 hook results for ids "0" to "199"; all 160 rounds must be answered.
TEST(ControllerThreads, ManyProducersPostAtOnce) {
  TempDir tmp;
  auto threaded = threaded_controller(tmp.sub("run"));
  ThreadedController& t = *threaded;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> answered{0};
  std::atomic<int> unexpected{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRounds; ++i) {
        auto info = controller::create(t.ch, {},
                                       p % 2 == 1 ? store::Transport::Usb : store::Transport::Http);
        if (!info) {
          ++unexpected;
          continue;
        }
        // Other producers replace the session at any moment: each answer is
        // either a success or the catalogue's text for a session gone.
        const std::string gone = session::errors::does_not_exist(info->id);
        auto state = get_state(t.ch, info->id);
        if (!state && state.error() != gone) ++unexpected;
        auto d = destroy(t.ch, info->id, store::Transport::Http);
        if (!d && d.error() != gone) ++unexpected;
        auto del = delete_session(t.ch, info->id, store::Transport::Usb);
        if (!del && del.error() != gone) ++unexpected;
        (void)snapshot(t.ch);
        ++answered;
      }
    });
  }
  // A job thread reporting for sessions that may or may not exist.
  producers.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)t.ch.inbox->post(InboxMessage{JobMessage{HookResult{std::to_string(i), Hook::OnStop}}});
    }
  });
  // The producers capture `t` and the counters by reference, so they must be joined before the
  // counters are read and before `threaded` is destroyed.
  producers.clear();  // joins
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace gate::controller
