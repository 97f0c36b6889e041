// The transport side of the controller: the inbox, upload tickets, the request
// calls with their time budgets, and the snapshot queries. Any thread.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/overloaded.h"
#include "controller.h"

namespace gate::controller {
namespace {

// Builds the error text used whenever the controller's reply holds a different alternative than
// the call expects, wrapping the inner unexpected-answer text in the gate-cannot-take message.
std::string unexpected_answer() {
  return session::errors::gate_cannot_take(session::errors::inner::unexpected_answer());
}

}  // namespace

// ---- Budgets and classes ---------------------------------------------------

std::chrono::milliseconds time_budget(RequestClass cls, store::Transport transport) {
  // Only the Bundle class gets the longer bundle budget; every other class shares the ordinary
  // budget for its transport.
  const bool usb = transport == store::Transport::Usb;
  if (cls == RequestClass::Bundle) return usb ? kUsbBundleBudget : kHttpBundleBudget;
  return usb ? kUsbBudget : kHttpBudget;
}

// Classifies a request so that call can choose its time budget. The Destroy and Delete commands
// are NotRunning over USB and Gone over any other transport. A top-level DeleteRequest is Gone on
// every transport.
RequestClass request_class(const Request& request, store::Transport transport) {
  const RequestClass destroy_class =
      transport == store::Transport::Usb ? RequestClass::NotRunning : RequestClass::Gone;
  return std::visit(
      Overloaded{
          [](const CreateRequest&) { return RequestClass::Immediate; },
          [](const UploadBeginRequest&) { return RequestClass::Immediate; },
          [](const UploadDoneRequest&) { return RequestClass::Package; },
          [](const DeleteRequest&) { return RequestClass::Gone; },
          [&](const CommandRequest& c) {
            return std::visit(
                Overloaded{
                    [](const session::Start&) { return RequestClass::Start; },
                    [](const session::UploadBegin&) { return RequestClass::Immediate; },
                    [](const session::Stop&) { return RequestClass::Immediate; },
                    [&](const session::Destroy&) { return destroy_class; },
                    [&](const session::Delete&) { return destroy_class; },
                    [](const session::FetchBundle&) { return RequestClass::Bundle; },
                },
                c.command);
          },
      },
      request);
}

// ---- Views -----------------------------------------------------------------

SessionInfo session_info(const session::SessionData& s) {
  SessionInfo info;
  info.id = s.id;
  info.library_version = s.spec.library_version;
  info.name = s.spec.name;
  // A verified package checksum wins: it is shown in hex and marks the package as present. Without
  // one, the spec's claimed checksum is shown and package_present is left untouched.
  if (std::optional<session::Checksum> verified = session::package_checksum(s)) {
    info.checksum = session::checksum_hex(*verified);
    info.package_present = true;
  } else {
    info.checksum = s.spec.claimed_checksum;
  }
  info.fwp_version = s.spec.fwp_version;
  info.created = s.created;
  info.started = s.started;
  info.stopped = s.stopped;
  info.destroyed = s.destroyed;
  info.in_process = session::in_process(s);
  info.is_protected = s.spec.is_protected;
  info.state = session::public_state(s);
  // Exit status, end time and termination come only from an Ended phase. A Running session with a
  // pending stop reports that stop's reason as its termination before the process has ended. Any
  // other phase leaves these fields untouched.
  if (const auto* ended = std::get_if<session::Ended>(&s.phase)) {
    info.exit = ended->status;
    info.ended = s.ended;
    info.termination = ended->termination;
  } else if (const auto* running = std::get_if<session::Running>(&s.phase);
             running != nullptr && running->stop) {
    info.termination = running->stop->reason;
  }
  return info;
}

// True only when a kill was recorded, at least kStillAliveDelay has passed since it, a process
// object exists, and that process still reports alive. Before the delay runs out the answer is
// false even if the process lives.
bool still_alive_after_kill(const session::Session& s, MonoTime now) {
  if (!s.killed_at || now < *s.killed_at + kStillAliveDelay || s.process == nullptr) return false;
  return s.process->alive();
}

std::string still_alive_text(const session::SessionData& s, MonoTime now) {
  // Without firmware data the pid is reported as 0.
  const std::int64_t pid = s.fw ? s.fw->firmware_pid : 0;
  // If no kill was recorded, the message falls back to the delay length itself.
  std::uint64_t seconds = static_cast<std::uint64_t>(kStillAliveDelay.count());
  if (s.killed_at) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *s.killed_at);
    // Elapsed time is truncated to whole seconds: a kill 7.9 s ago reads as 7. A negative span,
    // where now is earlier than the kill, is clamped to 0.
    seconds = since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
  }
  return session::errors::still_alive_after_kill(s.id, pid, seconds);
}

// ---- Inbox -----------------------------------------------------------------

Inbox::Inbox() = default;
Inbox::~Inbox() = default;

// Returns false once the inbox is closed, so callers can tell that no controller will see the
// message. notify_one wakes a single waiting consumer.
bool Inbox::post(InboxMessage message) {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(message));
      cv_.notify_one();
      return true;
    }
  }
  // `message` is destroyed here, outside the lock: it may hold an upload
  // ticket whose drop posts again.
  return false;
}

// Never blocks: an empty queue gives nullopt at once.
std::optional<InboxMessage> Inbox::try_pop() {
  MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  InboxMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::optional<InboxMessage> Inbox::wait_pop(MonoTime deadline, std::stop_token stop) {
  MutexLock lock(mu_);
  // Wakes on a message, on close, at the deadline, or when stop is requested. The predicate guards
  // against spurious wakeups.
  cv_.wait_until(lock.native(), stop, deadline,
                 [&]() GATE_REQUIRES(mu_) { return !queue_.empty() || closed_; });
  // Timeout, stop and close all end here with an empty queue, because close drains the queue and
  // post refuses later messages.
  if (queue_.empty()) return std::nullopt;
  InboxMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void Inbox::close() {
  // Queued messages are swapped into this local so they are destroyed after the lock is released.
  // A ticket dropped here posts again, and that post finds the inbox closed and returns false
  // instead of deadlocking.
  std::deque<InboxMessage> dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    // notify_all wakes every waiter so each can return nullopt.
    cv_.notify_all();
  }
}

std::size_t Inbox::size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

// Each call yields a fresh inbox, a fresh snapshot cell and a counter starting at zero, shared by
// every holder of the Channels.
Channels make_channels() {
  return Channels{std::make_shared<Inbox>(), std::make_shared<SnapshotCell>(),
                  std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// ---- Upload ticket ---------------------------------------------------------

UploadTicket& UploadTicket::operator=(UploadTicket&& other) noexcept {
  if (this != &other) {
    // The ticket this object already holds is released first, so its TicketReleased is posted
    // before it takes over the other one. The self-move guard keeps a ticket from releasing
    // itself.
    release();
    inbox_ = std::move(other.inbox_);
    id_ = std::move(other.id_);
    cancel_ = std::move(other.cancel_);
    generation_ = other.generation_;
  }
  return *this;
}

void UploadTicket::release() {
  // A ticket that was moved from or already released has no inbox, so release runs at most once
  // per ticket.
  if (inbox_ == nullptr) return;
  std::shared_ptr<Inbox> inbox = std::move(inbox_);
  inbox_.reset();
  // A closed inbox means no controller is left to care.
  (void)inbox->post(InboxMessage{TicketReleased{id_, generation_}});
}

// ---- Calls -----------------------------------------------------------------

std::expected<ReplyReceiver<Reply>, std::string> post_request(const Channels& channels,
                                                              Request request,
                                                              store::Transport transport) {
  // If the inbox is closed, the message, including its reply sender, is destroyed and the caller
  // gets a controller-not-running error instead of a receiver.
  auto [sender, receiver] = make_reply<Reply>();
  if (!channels.inbox->post(
          InboxMessage{RequestMessage{std::move(sender), std::move(request), transport}})) {
    return std::unexpected(
        session::errors::gate_cannot_take(session::errors::inner::controller_not_running()));
  }
  return std::move(receiver);
}

std::expected<Reply, std::string> call(const Channels& channels, Request request,
                                       store::Transport transport) {
  const auto budget = time_budget(request_class(request, transport), transport);
  // The caller's own wait is real time, independent of the controller's clock.
  const auto deadline = std::chrono::steady_clock::now() + budget + kCallerSlack;
  auto receiver = post_request(channels, std::move(request), transport);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  // An empty result is reported as the controller giving no answer.
  std::optional<Reply> reply = receiver->wait_until(deadline);
  if (!reply) {
    return std::unexpected(
        session::errors::gate_cannot_take(session::errors::inner::controller_no_answer()));
  }
  return std::move(*reply);
}

// A transport error passes through unchanged. A Failure reply becomes its own text. Any
// alternative other than Done becomes the unexpected-answer error.
std::expected<void, std::string> expect_done(std::expected<Reply, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* failure = std::get_if<Failure>(&*r)) return std::unexpected(std::move(failure->text));
  if (!std::holds_alternative<Done>(*r)) return std::unexpected(unexpected_answer());
  return {};
}

std::expected<SessionInfo, std::string> create(const Channels& channels, store::SessionSpec spec,
                                               store::Transport transport) {
  // Same unwrapping as expect_done, except that success must carry a SessionInfo.
  auto r = call(channels, CreateRequest{std::move(spec)}, transport);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* failure = std::get_if<Failure>(&*r)) return std::unexpected(std::move(failure->text));
  auto* info = std::get_if<SessionInfo>(&*r);
  if (info == nullptr) return std::unexpected(unexpected_answer());
  return std::move(*info);
}

std::expected<UploadTicket, std::string> upload_begin(const Channels& channels, std::string id,
                                                      store::Transport transport) {
  // The returned ticket posts TicketReleased to the inbox when it is dropped or overwritten.
  auto r = call(channels, UploadBeginRequest{std::move(id)}, transport);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* failure = std::get_if<Failure>(&*r)) return std::unexpected(std::move(failure->text));
  auto* ticket = std::get_if<UploadTicket>(&*r);
  if (ticket == nullptr) return std::unexpected(unexpected_answer());
  return std::move(*ticket);
}

std::expected<void, std::string> upload_done(const Channels& channels, std::string id,
                                             session::StagedUpload staged, std::uint64_t generation,
                                             store::Transport transport) {
  // The generation is passed back to the controller alongside the staged upload.
  return expect_done(
      call(channels, UploadDoneRequest{std::move(id), std::move(staged), generation}, transport));
}

std::expected<void, std::string> start(const Channels& channels, std::string id,
                                       store::Transport transport) {
  // Start carries the caller's transport inside the command as well as alongside the request.
  return expect_done(
      call(channels, CommandRequest{std::move(id), session::Start{transport}}, transport));
}

std::expected<void, std::string> stop(const Channels& channels, std::string id,
                                      store::Transport transport) {
  return expect_done(call(channels, CommandRequest{std::move(id), session::Stop{}}, transport));
}

std::expected<void, std::string> destroy(const Channels& channels, std::string id,
                                         store::Transport transport) {
  return expect_done(call(channels, CommandRequest{std::move(id), session::Destroy{}}, transport));
}

std::expected<crashes::BundleHandle, std::string> fetch_bundle(const Channels& channels,
                                                               std::string id,
                                                               store::Transport transport) {
  // A successful reply must be a File, whose bundle handle is moved out to the caller.
  auto r = call(channels, CommandRequest{std::move(id), session::FetchBundle{}}, transport);
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* failure = std::get_if<Failure>(&*r)) return std::unexpected(std::move(failure->text));
  auto* file = std::get_if<File>(&*r);
  if (file == nullptr) return std::unexpected(unexpected_answer());
  return std::move(file->bundle);
}

std::expected<void, std::string> delete_session(const Channels& channels, std::string id,
                                                store::Transport transport) {
  // This uses DeleteRequest rather than the Delete command, so it is classed Gone on every
  // transport.
  return expect_done(call(channels, DeleteRequest{std::move(id)}, transport));
}

// ---- Snapshot and its watchers ---------------------------------------------

void SnapshotCell::set(std::shared_ptr<const Snapshot> next) {
  // A second reference to the new snapshot is kept because the swap below leaves `next` holding
  // the old one.
  const std::shared_ptr<const Snapshot> published = next;
  {
    WriterLock lock(mu_);
    current_.swap(next);
  }
  // `next` now holds the old snapshot, compared and freed here outside the lock.
  if (next != nullptr && *next == *published) return;
  std::vector<std::shared_ptr<const UniqueFd>> watchers;
  {
    MutexLock lock(watch_mu_);
    // The list is copied so the writes happen without holding watch_mu_. The shared_ptr copies
    // keep each fd open even if unsubscribe runs meanwhile.
    watchers = watchers_;
  }
  const std::uint64_t one = 1;
  for (const std::shared_ptr<const UniqueFd>& event : watchers) {
    // A non-blocking eventfd write fails only when its counter would pass
    // 2^64 - 2, and a counter that full is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(event->get(), &one, sizeof one);
  }
}

void SnapshotCell::subscribe(std::shared_ptr<const UniqueFd> event) {
  MutexLock lock(watch_mu_);
  // Duplicates are not checked: the same event can be pushed twice.
  watchers_.push_back(std::move(event));
}

void SnapshotCell::unsubscribe(const UniqueFd* event) {
  // Declared before the lock, so it is destroyed after the lock is released and the fd closes
  // outside it.
  std::shared_ptr<const UniqueFd> dropped;  // closed outside the lock
  MutexLock lock(watch_mu_);
  // Matches by raw pointer and removes only the first match. An unknown pointer is a no-op.
  const auto it = std::find_if(watchers_.begin(), watchers_.end(),
                               [&](const auto& w) { return w.get() == event; });
  if (it == watchers_.end()) return;
  dropped = std::move(*it);
  watchers_.erase(it);
}

SnapshotWatch& SnapshotWatch::operator=(SnapshotWatch&& other) noexcept {
  if (this != &other) {
    // The watch this object already holds is unsubscribed before it takes over the other's cell
    // and event.
    if (cell_) cell_->unsubscribe(event_.get());
    cell_ = std::move(other.cell_);
    event_ = std::move(other.event_);
  }
  return *this;
}

SnapshotWatch::~SnapshotWatch() {
  // A moved-from watch has no cell, so it skips unsubscribing.
  if (cell_) cell_->unsubscribe(event_.get());
}

void SnapshotWatch::clear() const {
  std::uint64_t count = 0;
  // EAGAIN: nothing was pending.
  [[maybe_unused]] const ssize_t got = ::read(event_->get(), &count, sizeof count);
}

Result<SnapshotWatch> watch_snapshot(const Channels& channels) {
  // The counter starts at zero. Non-blocking mode keeps both the write in set and the read in
  // clear from ever waiting.
  auto event = std::make_shared<const UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // errno is read right after the failed eventfd call.
  if (!*event) return std::unexpected(os_error("eventfd for a snapshot watch", errno));
  // The event is subscribed before the watch is built, so the watch's destructor has something to
  // unsubscribe.
  channels.snapshot->subscribe(event);
  return SnapshotWatch(channels.snapshot, std::move(event));
}

// ---- Snapshot queries ------------------------------------------------------

std::shared_ptr<const Snapshot> snapshot(const Channels& channels) {
  return channels.snapshot->get();
}

std::expected<SessionInfo, std::string> get_session(const Channels& channels, std::string_view id) {
  std::shared_ptr<const Snapshot> snap = snapshot(channels);
  // The snapshot holds at most one current session. A missing session or a different id both give
  // does-not-exist.
  if (!snap->current || snap->current->id != id) {
    return std::unexpected(session::errors::does_not_exist(id));
  }
  return *snap->current;
}

std::expected<session::SessionState, std::string> get_state(const Channels& channels,
                                                            std::string_view id) {
  // The state is read from the same snapshot view, so it shares get_session's errors.
  auto info = get_session(channels, id);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->state;
}

}  // namespace gate::controller
