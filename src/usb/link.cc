/*
 * Carries framed requests and responses between the host and the daemon over two USB endpoint
 * files, or over FIFOs standing in for them. The `Link` reads "ep2" through its own buffer in
 * whole packets, checks each request header, and lets the executor consume the payload. It then
 * takes a trailing zero-length packet and writes the answer, ending it with a zero-length packet
 * or halting "ep1" when the answer cannot be finished. `FileEndpoint` bounds each blocking call
 * with a deadline shared with its `usb-deadline` companion thread, which interrupts the `usb`
 * thread with SIGUSR1. `run_usb_link` reopens the files whenever `serve` returns a closing error.
 */
#include "usb/link.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/check.h"
#include "log.h"

namespace gate::usb {
namespace {

constexpr std::string_view kLog = "vantic_gate::usb";

// Stores least significant byte first: 0x01020304 becomes 04 03 02 01.
void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Status fills the first four bytes and length the next four; a failure header (status 1, length
// 0) is 01 00 00 00 followed by four zero bytes.
std::array<std::uint8_t, kHeaderSize> response_header(std::uint32_t status, std::uint32_t length) {
  std::array<std::uint8_t, kHeaderSize> h{};
  store_le32(h.data(), status);
  store_le32(h.data() + 4, length);
  return h;
}

// Only Gone keeps its own kind, with no detail; every other status becomes Io with the OS text of
// `r.err`, so callers that treat TimedOut differently test for it before calling this.
LinkError io_failure(const IoResult& r) {
  if (r.status == IoResult::Status::Gone) return LinkError{LinkError::Kind::Gone, {}};
  return LinkError{LinkError::Kind::Io, os_error_reason(r.err).message};
}

// Does nothing on purpose: its only effect is that a SIGUSR1 delivery, which would otherwise end
// the process, makes the blocked system call return EINTR.
void on_wakeup(int /*signo*/) {}

// The same three errno values that classify() turns into Gone, used where a result comes from an
// ioctl and not from classify().
bool gone_errno(int err) { return err == ENODEV || err == EPIPE || err == ESHUTDOWN; }

}  // namespace

std::string_view command_name(Command command) {
  // The kinds beside the enumerated set (proto/usb.h).
  if (command == proto::kUsbGetSessionEnd) return "GetSessionEnd";
  if (command == proto::kUsbGetBoard) return "GetBoard";
  switch (command) {
    case Command::CreateSession:
      return "CreateSession";
    case Command::StartSession:
      return "StartSession";
    case Command::UploadFwp:
      return "UploadFwp";
    case Command::StopSession:
      return "StopSession";
    case Command::DestroySession:
      return "DestroySession";
    case Command::DeleteSession:
      return "DeleteSession";
    case Command::IsOkay:
      return "IsOkay";
    case Command::GetVersion:
      return "GetVersion";
    case Command::GetState:
      return "GetState";
    case Command::GetFile:
      return "GetFile";
    case Command::GetDiscovery:
      return "GetDiscovery";
    case Command::GetFileRaw:
      return "GetFileRaw";
  }
  // Reached only for a value that no branch above names, such as an integer cast to Command.
  GATE_CHECK(false, "unknown USB command");
  return {};
}

std::string link_error_text(const LinkError& error) {
  switch (error.kind) {
    case LinkError::Kind::Gone:
      return "endpoint gone";
    case LinkError::Kind::WriteTimeout:
      return "response write timed out";
    case LinkError::Kind::Io:
      return "endpoint I/O error: " + error.detail;
    case LinkError::Kind::Protocol:
      return "request stream out of sync (" + error.detail + ")";
  }
  GATE_CHECK(false, "unknown link error kind");
  return {};
}

std::uint32_t load_le32(std::span<const std::uint8_t, 4> bytes) {
  // Each byte is widened before it is shifted, so the shift by 24 cannot run into the sign bit of
  // int: 04 03 02 01 loads as 0x01020304.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  // The kind comes from the first four bytes and the length from the last four.
  return Header{load_le32(bytes.first<4>()), load_le32(bytes.last<4>())};
}

std::expected<Command, std::string> check_header(const Header& header) {
  // The range test comes first, so the value is cast to Command only when it lies inside the
  // protocol's kinds.
  if (header.kind < proto::kUsbFirstKind || header.kind > proto::kUsbLastKind) {
    return std::unexpected(fmt::format("UnknownId({})", header.kind));
  }
  const auto command = static_cast<Command>(header.kind);
  // UploadFwp alone gets the larger limit: a length above kMaxPayload but not above
  // kMaxUploadPayload passes for UploadFwp and is Oversize for any other kind. The doubled braces
  // in the format print literal braces.
  const std::uint64_t limit = command == Command::UploadFwp ? kMaxUploadPayload : kMaxPayload;
  if (header.length > limit) {
    return std::unexpected(
        fmt::format("Oversize {{ kind: {}, size: {} }}", command_name(command), header.length));
  }
  return command;
}

IoResult classify(long returned, int err, bool is_read) {
  // A write that returns 0 is a zero-length packet that was sent, so it is Ok; only a read of 0 is
  // a hang-up.
  if (returned > 0 || (returned == 0 && !is_read)) {
    return IoResult{IoResult::Status::Ok, static_cast<std::size_t>(returned), 0};
  }
  if (returned == 0) return IoResult{IoResult::Status::Gone, 0, 0};
  switch (err) {
    case EINTR:
      // EINTR reaches here only after blocking() has checked that the operation's own deadline
      // sent the signal, so it means TimedOut.
      return IoResult{IoResult::Status::TimedOut, 0, 0};
    case ENODEV:
    case EPIPE:
    case ESHUTDOWN:
      return IoResult{IoResult::Status::Gone, 0, err};
    default:
      return IoResult{IoResult::Status::Io, 0, err};
  }
}

// ---- Endpoint files ----------------------------------------------------------

Result<EndpointFiles> open_endpoints(const std::string& dir) {
  // Access modes are chosen before anything is opened; "ep1" is opened first, and a failure of
  // either open returns the OS error naming that path.
  const std::string ep1 = dir + "/ep1";
  const std::string ep2 = dir + "/ep2";
  struct stat st {};
  // lstat: a FIFO reached through a symbolic link is opened like an endpoint
  // file, one direction each, so a test host can hang up by closing its ends.
  const bool fifo = ::lstat(ep2.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  // Read-write by default, because halt_responses() halts "ep1" by reading from it.
  int out_access = O_RDWR;
  // stat() follows links, so an "ep1" that leads to a FIFO is opened write-only even when "ep2"
  // was not found to be one.
  if (!fifo && ::stat(ep1.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) out_access = O_WRONLY;
  const int in_flags = (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  EndpointFiles files;
  // The mode argument has effect only with O_CREAT, which is never passed, so a missing file fails
  // the open instead of being created.
  files.out.reset(::open(ep1.c_str(), out_access | O_CLOEXEC, 0666));
  if (!files.out) return std::unexpected(os_error(ep1, errno));
  files.in.reset(::open(ep2.c_str(), in_flags, 0666));
  if (!files.in) return std::unexpected(os_error(ep2, errno));
  files.in_path = ep2;
  // What the descriptors are decides how reads of 0 bytes and packets are
  // treated, whichever way they were reached.
  for (const UniqueFd* fd : {&files.in, &files.out}) {
    if (::fstat(fd->get(), &st) == 0 && S_ISFIFO(st.st_mode)) files.fifo = true;
  }
  return files;
}

// The mask is per thread and new threads inherit it, which is why this must run before the daemon
// starts any thread.
void block_wakeup_signal() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGUSR1);
  GATE_CHECK(::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0, "cannot block SIGUSR1");
}

void prepare_wakeup_signal() {
  static std::once_flag installed;
  // call_once installs the handler a single time even though run_usb_link calls this on every
  // reopen; the unblock below runs each time because the mask belongs to the calling thread.
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = on_wakeup;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted call must return EINTR
    GATE_CHECK(::sigaction(SIGUSR1, &sa, nullptr) == 0, "cannot install the SIGUSR1 handler");
  });
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGUSR1);
  GATE_CHECK(::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0, "cannot unblock SIGUSR1");
}

FileEndpoint::FileEndpoint(EndpointFiles files) : files_(std::move(files)) {}

Result<std::unique_ptr<FileEndpoint>> FileEndpoint::start(EndpointFiles files) {
  // The companion gets a raw pointer to the endpoint; that pointer stays valid because the
  // destructor joins the thread before any member is destroyed.
  std::unique_ptr<FileEndpoint> ep(new FileEndpoint(std::move(files)));
  // The thread calling start() is the one that will be signalled, so it must be the thread that
  // does the endpoint I/O.
  const pthread_t target = ::pthread_self();
  FileEndpoint* self = ep.get();
  // The companion is born with SIGUSR1 blocked, as every thread but the one
  // it signals, so that a stray SIGUSR1 cannot land on it either.
  sigset_t usr1;
  sigset_t old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  // The caller's previous mask is restored whether or not the spawn succeeded.
  GATE_CHECK(::pthread_sigmask(SIG_BLOCK, &usr1, &old) == 0, "cannot block SIGUSR1");
  Result<std::thread> t =
      log::spawn_thread("usb-deadline", [self, target] { self->companion(target); });
  GATE_CHECK(::pthread_sigmask(SIG_SETMASK, &old, nullptr) == 0, "cannot restore the signal mask");
  // On failure the endpoint is destroyed with no joinable companion, so its destructor only sets
  // `stop`.
  if (!t) return std::unexpected(std::move(t.error()));
  ep->companion_ = std::move(*t);
  return ep;
}

FileEndpoint::~FileEndpoint() {
  {
    // `stop` is set under the mutex so the companion cannot test it and start waiting between the
    // store and the notify, which would make it miss the wakeup and the join would hang.
    MutexLock lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // The join finishes before the members go, so the files are closed only after the companion has
  // stopped.
  if (companion_.joinable()) companion_.join();
}

// Each pass takes one of three paths: a passed deadline is signalled and looked at again after
// kSignalRepeat; a pending deadline or promised instant is slept towards; with neither, the
// companion waits with `watching` cleared, which tells arm() that it must notify.
void FileEndpoint::companion(pthread_t target) {
  Deadline& s = *state_;
  MutexLock lock(s.mu);
  while (!s.stop) {
    const MonoTime now = MonoClock::now();
    if (s.deadline && now >= *s.deadline) {
      // Signalled with the lock held: the operation cannot end and a new one
      // begin in between, so the signal lands in the operation it is meant
      // for, and the interrupted call finds its generation recorded when it
      // looks.
      (void)::pthread_kill(target, SIGUSR1);  // the target outlives its companion
      s.signalled = s.generation;
      ++s.signals;
      // Marks the next look, so that an arm() with a later deadline leaves the companion asleep.
      s.watching = now + kSignalRepeat;
      s.cv.wait_for(lock.native(), kSignalRepeat);
      continue;
    }
    // The armed deadline, or, between two calls, the instant already
    // promised to arm(): the next call's deadline is most often later, and
    // finds the companion awake by then.
    std::optional<MonoTime> next = s.deadline;
    // After disarm(), `watching` still holds the instant arm() was told about; if it has passed,
    // the companion falls through to an untimed wait.
    if (!next && s.watching && now < *s.watching) next = s.watching;
    if (!next) {
      s.watching.reset();
      s.cv.wait(lock.native());
      continue;
    }
    s.watching = *next;
    // Wakes early on any notify; the loop then tests the deadline again.
    s.cv.wait_until(lock.native(), *next);
  }
}

// Each call gets a fresh generation, so a signal meant for an earlier operation never matches a
// later one. For example, with the companion watching until T+2s, a deadline at T+1s wakes it,
// while a deadline at T+3s does not: the companion wakes at T+2s, sees the later deadline and
// sleeps until then.
std::uint64_t FileEndpoint::arm(MonoTime deadline) {
  std::uint64_t generation = 0;
  bool wake = false;
  {
    MutexLock lock(state_->mu);
    state_->deadline = deadline;
    generation = ++state_->generation;
    // A companion that wakes no later than this deadline looks at it then;
    // waking it for every call would cost a thread switch per endpoint call.
    wake = !state_->watching || deadline < *state_->watching;
    if (wake) {
      state_->watching = deadline;  // the companion looks again by then
      ++state_->wakeups;
    }
  }
  // The notify happens after the lock is released, so the woken companion does not block at once
  // on the mutex.
  if (wake) state_->cv.notify_all();
  return generation;
}

bool FileEndpoint::signalled(std::uint64_t generation) {
  MutexLock lock(state_->mu);
  return state_->signalled == generation;
}

void FileEndpoint::disarm() {
  MutexLock lock(state_->mu);
  // `watching` is left as it is, so the companion may still wake once at the instant it promised.
  state_->deadline.reset();
}

std::uint64_t FileEndpoint::signalled_for_test() {
  MutexLock lock(state_->mu);
  return state_->signals;
}

std::uint64_t FileEndpoint::wakeups_for_test() {
  MutexLock lock(state_->mu);
  return state_->wakeups;
}

bool FileEndpoint::watching_for_test() {
  MutexLock lock(state_->mu);
  return state_->watching.has_value();
}

bool FileEndpoint::still_current() {
  struct stat opened {};
  struct stat now {};
  // Device and inode of the open descriptor are compared with those the path now leads to; a path
  // that can no longer be stat'ed also counts as replaced.
  if (::fstat(files_.in.get(), &opened) != 0) return false;
  if (::stat(files_.in_path.c_str(), &now) != 0) return false;
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
}

void FileEndpoint::set_nonblocking(int fd, bool on) {
  // FIFOs keep their flags. The cached flag saves a pair of fcntl calls per operation, and it
  // changes only when F_SETFL succeeds, so a failed attempt is tried again on the next call.
  if (files_.fifo) return;
  bool& now = fd == files_.in.get() ? in_nonblocking_ : out_nonblocking_;
  if (now == on) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  if (::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0) now = on;
}

IoResult FileEndpoint::outcome(long returned, int err, bool is_read) const {
  // Only endpoint files are affected: there, EAGAIN comes from a call with a deadline on a
  // disabled endpoint, while on a FIFO it falls through to classify() as Io.
  if (returned < 0 && err == EAGAIN && !files_.fifo) {
    GATE_LOG(Debug, kLog, "USB function disabled during an endpoint call");
    return IoResult{IoResult::Status::Gone, 0, err};
  }
  return classify(returned, err, is_read);
}

std::pair<long, int> FileEndpoint::blocking(int fd, const std::function<long()>& call,
                                            std::optional<MonoTime> deadline) {
  set_nonblocking(fd, deadline.has_value());
  for (;;) {
    // Without a deadline the call is still bounded by now + kIdleRecheck, so that it wakes up to
    // check still_current().
    const std::uint64_t generation = arm(deadline.value_or(MonoClock::now() + kIdleRecheck));
    long n = 0;
    int err = 0;
    for (;;) {
      n = call();
      // errno is read immediately, before signalled() and disarm() take the mutex, which may
      // overwrite it.
      err = n < 0 ? errno : 0;
      // Only the operation's own deadline ends it; any other signal is stray.
      if (n < 0 && err == EINTR && !signalled(generation)) continue;
      break;
    }
    disarm();
    // With a deadline, any result is final, including the companion's EINTR. Without one, an EINTR
    // is the idle recheck: if "ep2" is unchanged the loop arms again and reissues the call. For
    // example, a request that arrives after 7 s is preceded by checks at about 2, 4 and 6 s.
    if (deadline || !(n < 0 && err == EINTR)) return {n, err};
    if (!still_current()) return {-1, ENODEV};
  }
}

IoResult FileEndpoint::read(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline) {
  for (;;) {
    const auto [n, err] = blocking(
        files_.in.get(), [&] { return ::read(files_.in.get(), buffer.data(), buffer.size()); },
        deadline);
    // A zero-length packet ends a host's transfer; the frame goes on, within
    // the same deadline.
    if (n == 0 && !files_.fifo && !buffer.empty()) {
      if (deadline && MonoClock::now() >= *deadline) return IoResult{IoResult::Status::TimedOut};
      continue;
    }
    return outcome(n, err, true);
  }
}

IoResult FileEndpoint::read_or_zero_length(std::span<std::uint8_t> buffer, MonoTime deadline) {
  // A FIFO has no zero-length packets, so it times out at once, as the base class does.
  if (files_.fifo) return IoResult{IoResult::Status::TimedOut};
  const auto [n, err] = blocking(
      files_.in.get(), [&] { return ::read(files_.in.get(), buffer.data(), buffer.size()); },
      deadline);
  // Unlike read(), which skips a zero-length packet, this returns it as Ok with 0 bytes; data
  // comes back as Ok with its count.
  if (n == 0) return IoResult{IoResult::Status::Ok, 0, 0};
  return outcome(n, err, true);
}

IoResult FileEndpoint::write(std::span<const std::uint8_t> bytes, MonoTime deadline) {
  // An empty `bytes` issues a write of 0 bytes, which is a zero-length packet; classify() counts
  // it as Ok.
  const auto [n, err] = blocking(
      files_.out.get(), [&] { return ::write(files_.out.get(), bytes.data(), bytes.size()); },
      deadline);
  return outcome(n, err, false);
}

LinkResult<PacketSizes> FileEndpoint::packet_sizes() {
  if (files_.fifo) return PacketSizes{};
  PacketSizes sizes;
  const std::pair<int, std::size_t*> files[] = {{files_.in.get(), &sizes.request},
                                                {files_.out.get(), &sizes.response}};
  for (const auto& file : files) {
    const int fd = file.first;
    usb_endpoint_descriptor desc{};
    // Waits, as reads do, until the host has configured the function.
    const auto [r, err] = blocking(
        fd, [fd, &desc] { return long{::ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, &desc)}; },
        std::nullopt);
    if (r < 0 && gone_errno(err)) return std::unexpected(LinkError{LinkError::Kind::Gone, {}});
    const std::size_t packet = desc.wMaxPacketSize & 0x7FF;  // the low 11 bits are the size
    // Not a function file system endpoint: the usual high-speed size.
    *file.second = r < 0 || packet == 0 ? kDefaultPacket : packet;
  }
  return sizes;
}

bool FileEndpoint::halt_responses() {
  if (files_.fifo) return false;
  // One deadline covers the flush and every retry of the halting read.
  const MonoTime deadline = MonoClock::now() + kHaltTime;
  const int out = files_.out.get();
  // Whatever an interrupted write left in the controller's FIFO must not
  // reach the host after the halt is cleared.
  (void)blocking(
      out, [out] { return long{::ioctl(out, FUNCTIONFS_FIFO_FLUSH)}; }, deadline);
  // A read on the device-to-host endpoint file does not read: it sets the
  // endpoint's halt and fails with EBADMSG.
  std::uint8_t byte = 0;
  for (;;) {
    const auto [n, err] = blocking(
        out, [out, &byte] { return ::read(out, &byte, 1); }, deadline);
    if (n < 0 && err == EBADMSG) return true;
    // A controller refuses to halt while a request is still queued on the
    // endpoint; the one just cancelled leaves its queue a moment later.
    if (n < 0 && err == EAGAIN && MonoClock::now() + kHaltRetry < deadline) {
      std::this_thread::sleep_for(kHaltRetry);
      continue;
    }
    GATE_LOG(Debug, kLog, "USB response endpoint not halted: {}",
             n < 0 ? os_error_text(err) : std::string("the read returned data"));
    return false;
  }
}

std::size_t FileEndpoint::stream_chunk() const { return files_.fifo ? kPipeChunk : kChunk; }

// ---- Link --------------------------------------------------------------------

std::size_t Link::read_size(std::size_t needed) const {
  // max(…, 1) guards the divisions against a packet size of 0.
  const std::size_t packet = std::max<std::size_t>(packets_.request, 1);
  // The largest whole number of packets that fits in kChunk, and never less than one packet: with
  // 512 that is 1048576, with 1000 it is 1048000.
  const std::size_t most = std::max(kChunk - kChunk % packet, packet);
  const std::size_t packets = (needed + packet - 1) / packet;
  // With packets of 512, a need of 8 gives 512, a need of 1000 gives 1024, and a need of 2 MiB is
  // capped at `most`.
  return packets > most / packet ? most : packets * packet;
}

IoResult Link::fill(std::size_t size, std::optional<MonoTime> deadline) {
  // A read over unread input would lose bytes the host already sent.
  GATE_CHECK(input_at_ == input_end_, "an endpoint read over unread input");
  input_at_ = input_end_ = 0;
  // The buffer grows once to kChunk; read_size() never asks for more than that.
  if (input_.size() < size) input_.resize(kChunk);
  const IoResult r = endpoint_.read(std::span(input_.data(), size), deadline);
  if (r.status == IoResult::Status::Ok) input_end_ = r.bytes;
  // A short read means the host's transfer ended with a short packet; only an exact fill can still
  // be followed by a zero-length packet.
  at_packet_edge_ = r.status == IoResult::Status::Ok && r.bytes == size;
  return r;
}

LinkResult<void> Link::settle() {
  // Nothing to do when the last read was short or left bytes unread: unread bytes belong to the
  // next request.
  if (!at_packet_edge_ || input_at_ != input_end_) return {};
  at_packet_edge_ = false;
  if (input_.size() < kChunk) input_.resize(kChunk);
  const std::size_t packet = std::max<std::size_t>(packets_.request, 1);
  // Asks for exactly one packet, so that a following request is read without EOVERFLOW. For
  // example, an 8-byte header plus a 504-byte payload fill one 512-byte packet; the host's
  // zero-length packet is taken here before the answer is written.
  const IoResult r = endpoint_.read_or_zero_length(std::span(input_.data(), packet),
                                                   clock_.now() + kZeroLengthWait);
  input_at_ = input_end_ = 0;
  if (r.status == IoResult::Status::TimedOut) return {};  // no packet followed
  if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
  input_end_ = r.bytes;  // a pipelined request, kept
  at_packet_edge_ = r.bytes == packet;
  return {};
}

IoResult Link::read_some(std::span<std::uint8_t> out, std::optional<MonoTime> deadline) {
  // The cap keeps each call within the input buffer and the per-call limit.
  out = out.first(std::min(out.size(), kChunk));
  if (out.empty()) return IoResult{IoResult::Status::Ok, 0, 0};
  if (input_at_ == input_end_) {
    const std::size_t packet = std::max<std::size_t>(packets_.request, 1);
    // Asking for a whole number of packets avoids EOVERFLOW, because no packet can be longer than
    // the space it is read into.
    if (out.size() % packet == 0) {
      // Whole packets fill the caller's buffer, and nothing beyond `out` can
      // arrive: the read goes there, without a copy through the input
      // buffer.
      const IoResult r = endpoint_.read(out, deadline);
      at_packet_edge_ = r.status == IoResult::Status::Ok && r.bytes == out.size();
      return r;
    }
    // For example, an 8-byte header with packets of 512 reads 512; if the host sent the header and
    // 100 payload bytes, 8 are copied out and 100 stay buffered.
    const IoResult r = fill(read_size(out.size()), deadline);
    if (r.status != IoResult::Status::Ok) return r;
  }
  const std::size_t n = std::min(out.size(), input_end_ - input_at_);
  std::memcpy(out.data(), input_.data() + input_at_, n);
  input_at_ += n;
  return IoResult{IoResult::Status::Ok, n, 0};
}

LinkResult<void> Link::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(out.size() - done, kChunk);
    // Every chunk gets a fresh deadline, so a host that is slow but keeps sending is not cut off;
    // a 3 MiB payload takes at least three calls of up to 2 s each.
    const IoResult r = read_some(out.subspan(done, want), clock_.now() + kReadChunkTime);
    if (r.status == IoResult::Status::TimedOut) {
      // A stall inside a payload leaves the stream out of sync, so it is a Protocol error, which
      // serve() drains instead of closing the link.
      return std::unexpected(protocol_error(
          fmt::format("payload read timed out after {} of {} bytes", done, out.size())));
    }
    if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
    done += r.bytes;
  }
  return {};
}

LinkResult<void> Link::discard(std::uint64_t n) {
  if (n == 0) return {};
  // The scratch buffer is allocated once and sized for the first step, which is the largest.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk)));
  std::uint64_t left = n;
  while (left > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    if (auto r = read_exact(std::span(buffer.data(), step)); !r) {
      if (r.error().kind != LinkError::Kind::Protocol) return r;
      // The text counts the whole discard, not the chunk that stalled.
      return std::unexpected(
          protocol_error(fmt::format("payload read timed out after {} of {} bytes", n - left, n)));
    }
    left -= step;
  }
  return {};
}

LinkResult<void> Link::write_all(std::span<const std::uint8_t> bytes, MonoTime deadline) {
  while (!bytes.empty()) {
    // The clock is checked before each chunk, so a deadline that passes between chunks ends the
    // loop without one more blocking call.
    if (clock_.now() >= deadline) {
      return std::unexpected(LinkError{LinkError::Kind::WriteTimeout, {}});
    }
    const std::size_t step = std::min(bytes.size(), kChunk);
    const IoResult r = endpoint_.write(bytes.first(step), deadline);
    if (r.status == IoResult::Status::TimedOut) {
      return std::unexpected(LinkError{LinkError::Kind::WriteTimeout, {}});
    }
    if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
    // A partial write advances by what was accepted, and the rest goes in the next call.
    bytes = bytes.subspan(r.bytes);
  }
  return {};
}

LinkResult<void> Link::end_transfer(std::uint64_t total, MonoTime deadline) {
  const std::size_t packet = packets_.response;
  // With packets of 512, a total of 1024 is followed by a zero-length packet, while totals of 1000
  // and 0 are not.
  if (total == 0 || packet == 0 || total % packet != 0) return {};
  // The host's read completes at a short packet or a full buffer; a payload
  // that fills its last packet has no short packet, so it gets an empty one.
  const IoResult r = endpoint_.write({}, deadline);
  if (r.status == IoResult::Status::TimedOut) {
    return std::unexpected(LinkError{LinkError::Kind::WriteTimeout, {}});
  }
  if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
  return {};
}

LinkResult<std::pair<Command, std::uint32_t>> Link::read_request() {
  // Learnt per request: a host may come back at another speed.
  auto packets = endpoint_.packet_sizes();
  if (!packets) return std::unexpected(std::move(packets.error()));
  packets_ = *packets;
  std::array<std::uint8_t, kHeaderSize> raw{};
  // The host may stay silent as long as it likes before a request.
  const IoResult first = read_some(raw, std::nullopt);
  if (first.status != IoResult::Status::Ok) return std::unexpected(io_failure(first));
  if (first.bytes < kHeaderSize) {
    if (auto rest = read_exact(std::span(raw).subspan(first.bytes)); !rest) {
      return std::unexpected(std::move(rest.error()));
    }
  }
  const Header header = decode_header(raw);
  auto command = check_header(header);
  // A bad header becomes a Protocol error, which serve() answers by draining the stream.
  if (!command) return std::unexpected(protocol_error(std::move(command.error())));
  return std::pair{*command, header.length};
}

LinkResult<void> Link::send_response(Response response) {
  bool unfinished = false;
  auto sent = send_frames(std::move(response), unfinished);
  // The host may be reading already, or read later, and would wait for the
  // rest of an answer that never comes.
  if (unfinished && endpoint_.halt_responses()) {
    GATE_LOG(Info, kLog, "USB response endpoint halted after an unfinished answer ({})",
             link_error_text(sent.error()));
  }
  return sent;
}

LinkResult<void> Link::send_frames(Response response, bool& unfinished) {
  // A write that failed while the endpoint is still there leaves the answer
  // unfinished; a gone endpoint has no host to tell.
  auto written = [&unfinished](LinkResult<void> r) {
    // A failed header write also counts, because the host has begun waiting for an answer.
    if (!r && r.error().kind != LinkError::Kind::Gone) unfinished = true;
    return r;
  };
  auto frame = [&](std::span<const std::uint8_t> bytes, MonoTime deadline) {
    if (auto r = written(write_all(bytes, deadline)); !r) return r;
    return written(end_transfer(bytes.size(), deadline));
  };
  if (auto* bytes = std::get_if<BytesResponse>(&response)) {
    const std::string& p = bytes->payload;
    GATE_CHECK(p.size() <= UINT32_MAX, "an in-memory USB answer beyond 32 bits");
    const auto header = response_header(0, static_cast<std::uint32_t>(p.size()));
    if (auto r = frame(header, clock_.now() + kHeaderWriteTime); !r) return r;
    // An empty payload is the header alone.
    if (p.empty()) return {};
    return frame(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()),
                 clock_.now() + kPayloadWriteTime);
  }
  if (std::holds_alternative<FailureResponse>(response)) {
    return frame(response_header(1, 0), clock_.now() + kHeaderWriteTime);
  }
  auto& stream = std::get<StreamResponse>(response);
  // The reader is never read in this case; the host gets a plain failure answer instead.
  if (stream.length > UINT32_MAX) {
    GATE_LOG(Error, kLog, "a GET_FILE payload of {} bytes does not fit the 32-bit response length",
             stream.length);
    return frame(response_header(1, 0), clock_.now() + kHeaderWriteTime);
  }
  const auto header = response_header(0, static_cast<std::uint32_t>(stream.length));
  if (auto r = frame(header, clock_.now() + kHeaderWriteTime); !r) return r;
  // A single deadline, taken after the header, covers every write of the stream.
  const MonoTime deadline =
      clock_.now() + std::chrono::duration_cast<MonoClock::duration>(stream.budget);
  std::vector<std::uint8_t> buffer(std::clamp<std::size_t>(endpoint_.stream_chunk(), 1, kChunk));
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> n = stream.reader->read(buffer);
    if (!n) {
      // Set directly, because part of the payload may already have been written.
      unfinished = true;
      return std::unexpected(LinkError{LinkError::Kind::Io, n.error().message});
    }
    if (*n == 0) break;
    total += *n;
    // A reader that overruns stops before the excess is written: with a length of 1000, reads of
    // 600 and 600 give a total of 1200, and the second 600 are not sent.
    if (total > stream.length) break;  // the host gets no more than announced
    if (auto r = written(write_all(std::span(buffer.data(), *n), deadline)); !r) return r;
  }
  if (total != stream.length) {
    GATE_LOG(Error, kLog, "a GET_FILE stream produced {} bytes, its header said {}", total,
             stream.length);
    unfinished = true;
    return std::unexpected(LinkError{LinkError::Kind::Gone, {}});
  }
  return written(end_transfer(total, deadline));
}

LinkResult<std::uint64_t> Link::resync() {
  const MonoTime end = clock_.now() + kResyncTime;
  // Unread buffered bytes count as dropped.
  std::uint64_t dropped = input_end_ - input_at_;
  input_at_ = input_end_ = 0;
  while (clock_.now() < end) {
    // Each read has its own short deadline, and the loop ends at the first one that stays silent:
    // a host that has stopped sending ends the drain after about kResyncQuiet, while one that
    // keeps sending stops it only at kResyncTime.
    const IoResult r = fill(read_size(kResyncRead), clock_.now() + kResyncQuiet);
    input_at_ = input_end_ = 0;
    if (r.status == IoResult::Status::TimedOut) break;
    if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
    dropped += r.bytes;
  }
  return dropped;
}

// ---- Serving -----------------------------------------------------------------

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // For example, 999 ns gives "999ns", 1500 ns gives "1.500us", and 2,500,000 ns gives "2.500ms".
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return fmt::format("{:.3f}us", static_cast<double>(ns) / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

LinkError serve(Link& link, const Executor& execute) {
  for (;;) {
    auto request = link.read_request();
    LinkResult<void> outcome;
    if (request) {
      const auto [command, length] = *request;
      const MonoTime started = link.clock().now();
      // The executor reads the payload itself through `link`; any error it returns goes to the
      // same handling as a failed header, and no answer is written.
      LinkResult<Response> response = execute(command, length, link);
      if (response) {
        // The zero-length packet is taken before the answer, because a host waiting for its
        // transfer to complete reads nothing until then.
        if (auto settled = link.settle(); !settled) response = std::unexpected(settled.error());
      }
      if (response) {
        const MonoTime ready = link.clock().now();
        outcome = link.send_response(std::move(*response));
        GATE_LOG(Debug, kLog,
                 "USB {} with {} payload bytes: read and answered in {}, response {} after {}",
                 command_name(command), length, duration_text(ready - started),
                 outcome ? "sent" : "not sent", duration_text(link.clock().now() - started));
      } else {
        outcome = std::unexpected(std::move(response.error()));
      }
    } else {
      outcome = std::unexpected(std::move(request.error()));
    }
    if (outcome) continue;
    LinkError error = std::move(outcome.error());
    // Gone, WriteTimeout and Io end serving, and the caller reopens the files.
    if (error.closes_link()) return error;
    // No answer for the broken request: the host learns of it by the silence
    // and by the next request being served.
    auto dropped = link.resync();
    // A drain that fails with Gone or Io closes the link as well.
    if (!dropped) return std::move(dropped.error());
    GATE_LOG(Warn, kLog, "USB request stream out of sync ({}), discarded {} bytes", error.detail,
             *dropped);
  }
}

void run_usb_link(const std::string& endpoint_dir, const Executor& execute) {
  // A single clock instance serves every link this thread opens.
  static const SystemClock kClock;
  std::string last_error;
  for (;;) {
    auto files = open_endpoints(endpoint_dir);
    if (!files) {
      // A failure is logged only when its text changes, so endpoints that stay absent do not log
      // every kReopenDelay.
      if (files.error().message != last_error) {
        GATE_LOG(Debug, kLog, "USB endpoints not ready: {}", files.error().message);
        last_error = files.error().message;
      }
      std::this_thread::sleep_for(kReopenDelay);
      continue;
    }
    // Must run on this thread before start(), which records the calling thread as the one to
    // signal.
    prepare_wakeup_signal();
    auto endpoint = FileEndpoint::start(std::move(*files));
    if (!endpoint) {
      const std::string text = "cannot start usb-deadline: " + endpoint.error().message;
      if (text != last_error) {
        GATE_LOG(Debug, kLog, "USB endpoints not ready: {}", text);
        last_error = text;
      }
      std::this_thread::sleep_for(kReopenDelay);
      continue;
    }
    last_error.clear();
    GATE_LOG(Info, kLog, "USB endpoints opened");
    // The link holds a reference to the endpoint, so it is used only until the reset below.
    Link link(**endpoint, kClock);
    const LinkError error = serve(link, execute);
    endpoint->reset();  // stops the companion, then closes the files
    GATE_LOG(Info, kLog, "USB link closed: {}", link_error_text(error));
    std::this_thread::sleep_for(kReopenDelay);
  }
}

}  // namespace gate::usb
