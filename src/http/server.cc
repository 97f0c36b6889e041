#include "http/server.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/utf8.h"
#include "log.h"

namespace gate::http {
namespace {

constexpr std::string_view kLog = "vantic_gate::http";
constexpr std::string_view kConnLog = "vantic_gate::http::conn";
constexpr std::string_view kSysLog = "vantic_gate::sys";

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::size_t kInitialHeadCapacity = 1024;
constexpr std::size_t kHeadChunk = 2048;
constexpr std::size_t kCopyChunk = 8192;
// The most one sendfile or splice call moves (the kernel's own cap).
constexpr std::size_t kMaxTransfer = 0x7ffff000;

constexpr std::size_t kDrainChunk = 16384;
constexpr std::uint64_t kMaxDrainBytes = std::uint64_t{16} << 20;
constexpr std::chrono::seconds kDrainTime{2};

constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kBindRetryDelay{1};
constexpr std::uint64_t kBindWarnEvery = 30;
constexpr std::chrono::milliseconds kAcceptFailurePause{100};
constexpr std::chrono::milliseconds kBusyWriteTimeout{200};
constexpr std::size_t kConnectionStack = 524288;
// Stack kept below the releasing frame: the madvise call's own frame lives
// there while the pages go. Sanitizer builds have larger frames and
// interceptors around the call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uintptr_t kStackMargin = 16384;
#else
constexpr std::uintptr_t kStackMargin = 1024;
#endif
constexpr const char* kConnectionThread = "http-conn";

// TCP keepalive of a follower: a peer that vanished (a board's host asleep or
// unplugged) is noticed within about two minutes even while the log is quiet.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// ---- Routing ----------------------------------------------------------------

using Classified = std::expected<Route, std::uint16_t>;

// A path below the API prefix, segment by segment; "{id}" stands for any one
// segment, the empty one included, and becomes the route's id. A path that
// starts with "/" is a page outside the prefix and is matched whole.
struct RouteRow {
  std::string_view path;
  Method method;
  RouteKind kind;
  bool takes_query = false;
};

constexpr std::string_view kIdSegment = "{id}";
constexpr std::string_view kIndexPath = "/";
constexpr std::string_view kSessionPagePath = "/session";

// Every route the gate serves.
constexpr RouteRow kRoutes[] = {
    {kIndexPath, Method::Get, RouteKind::Index},
    {"status", Method::Get, RouteKind::Status},
    {"version", Method::Get, RouteKind::Version},
    {"sessions", Method::Get, RouteKind::ListSessions},
    {"sessions", Method::Post, RouteKind::CreateSession},
    {"sessions/{id}", Method::Get, RouteKind::ReadSession},
    {"sessions/{id}", Method::Delete, RouteKind::DeleteSession},
    {"sessions/{id}/fwp", Method::Post, RouteKind::SessionFwp},
    {"sessions/{id}/start", Method::Post, RouteKind::SessionStart},
    {"sessions/{id}/stop", Method::Post, RouteKind::SessionStop},
    {"sessions/{id}/destroy", Method::Post, RouteKind::SessionDestroy},
    {"sessions/{id}/core_dump", Method::Get, RouteKind::SessionCoreDump},
    {"update/os", Method::Get, RouteKind::UpdateStatus},
    {"update/os", Method::Post, RouteKind::StartUpdate},
    {"sessions/{id}/log", Method::Get, RouteKind::SessionLog, true},
    {kSessionPagePath, Method::Get, RouteKind::SessionPage},
    {"sessions/{id}/end", Method::Get, RouteKind::SessionEnd},
    {"board", Method::Get, RouteKind::Board},
    {"crashes", Method::Get, RouteKind::ListCrashes},
    {"crashes/{id}", Method::Get, RouteKind::GetCrash},
};

// Whether `rest` (the target after the API prefix) has the shape
// of `path`; the segment standing for "{id}" goes to `id`.
bool path_matches(std::string_view path, std::string_view rest, std::string_view& id) {
  for (;;) {
    const std::size_t want_end = path.find('/');
    const std::size_t got_end = rest.find('/');
    const std::string_view want = path.substr(0, want_end);
    const std::string_view got = rest.substr(0, got_end);
    if (want == kIdSegment) {
      id = got;
    } else if (want != got) {
      return false;
    }
    if (want_end == std::string_view::npos || got_end == std::string_view::npos) {
      return want_end == got_end;
    }
    path.remove_prefix(want_end + 1);
    rest.remove_prefix(got_end + 1);
  }
}

// The bytes a path segment stands for: each "%XX" (two hex digits) becomes
// its byte; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex(segment[i + 1]);
    const int low = hex(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// ---- Writing ------------------------------------------------------------------

bool printable(char c) { return c >= 32 && c <= 126; }

// Appends a header value with every character outside printable ASCII as one
// "_", so that no value can end the header line or the head early.
void append_value(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), printable)) {
    out.append(value);
    return;
  }
  for (std::size_t i = 0; i < value.size();) {
    if (printable(value[i])) {
      out.push_back(value[i]);
      ++i;
      continue;
    }
    out.push_back('_');
    // A well-formed character becomes one "_"; an ill-formed byte is one too.
    const utf8::Decoded d = utf8::decode(value.substr(i));
    i += d.well_formed ? d.length : 1;
  }
}

void append_number(std::string& out, std::uint64_t n) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  (void)ec;  // 24 characters hold every 64-bit number
  out.append(digits.data(), end);
}

// The status line and headers up to the blank line, with room reserved for
// `body_bytes` more.
std::string response_head(const Response& response, std::optional<std::uint64_t> length,
                          std::size_t body_bytes, bool chunked = false) {
  std::size_t size = 96 + response.content_type.size() + body_bytes;
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  append_number(out, response.status);
  out.push_back(' ');
  out.append(reason_phrase(response.status));
  out.append("\r\nContent-Type: ");
  append_value(out, response.content_type);
  out.append("\r\n");
  if (length) {
    out.append("Content-Length: ");
    append_number(out, *length);
    out.append("\r\n");
  } else if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  for (const auto& [name, value] : response.headers) {
    out.append(name);
    out.append(": ");
    append_value(out, value);
    out.append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

// Writes all of `data`, waiting at most `timeout` each time the peer has left
// no room for more; `more` tells the kernel that more bytes follow at once.
// The send does not block, so that the socket needs no write timeout of its
// own: an answer that fits the socket's buffer, which is nearly every answer,
// goes out with the one call.
Status write_all(int socket, std::string_view data, std::chrono::milliseconds timeout,
                 bool more = false) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(os_error_reason(err));
    pollfd room{.fd = socket, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&room, 1, poll_millis(timeout));
    if (ready == 0) {
      return std::unexpected(make_error(ErrorCode::Timeout, "the client stopped reading"));
    }
    // A reset or hang-up shows in the next send's error.
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error_reason(errno));
  }
  return {};
}

Error file_shorter() {
  return make_error(ErrorCode::Io, "the file is shorter than its announced length");
}

enum class Transfer { Sendfile, Splice, Copy };

Transfer transfer_for(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return Transfer::Copy;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Transfer::Sendfile;
  if (S_ISFIFO(st.st_mode)) return Transfer::Splice;
  return Transfer::Copy;
}

// Copies one buffer's worth of `file` to `socket`; the count copied, 0 at the
// end of the file.
Result<std::size_t> copy_chunk(int socket, int file, std::uint64_t left,
                               std::chrono::milliseconds timeout) {
  std::array<char, kCopyChunk> chunk;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
  ssize_t n;
  do {
    n = ::read(file, chunk.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(os_error_reason(errno));
  const std::size_t got = static_cast<std::size_t>(n);
  Status written = write_all(socket, std::string_view(chunk.data(), got), timeout);
  if (!written) return std::unexpected(std::move(written.error()));
  return got;
}

// Sends `length` bytes of `file` from its current position; the kernel
// transfer blocks, bounded by the socket's write timeout.
Status send_file(int socket, int file, std::uint64_t length, std::chrono::milliseconds timeout) {
  Transfer way = transfer_for(file);
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxTransfer));
    ssize_t n = 0;
    if (way == Transfer::Copy) {
      Result<std::size_t> copied = copy_chunk(socket, file, left, timeout);
      if (!copied) return std::unexpected(std::move(copied.error()));
      n = static_cast<ssize_t>(*copied);
    } else {
      n = way == Transfer::Sendfile ? ::sendfile(socket, file, nullptr, want)
                                    : ::splice(file, nullptr, socket, nullptr, want, SPLICE_F_MOVE);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // Files of filesystems without the kernel transfer still read.
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
          way = Transfer::Copy;
          continue;
        }
        return std::unexpected(os_error_reason(err));
      }
    }
    if (n == 0) return std::unexpected(file_shorter());
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// ---- Connection -----------------------------------------------------------------

// A zero timeval means "no timeout" to the kernel, so a positive time is
// rounded up to at least a microsecond.
void set_timeout(int socket, int option, std::chrono::nanoseconds time) {
  auto micros = std::chrono::ceil<std::chrono::microseconds>(time).count();
  micros = std::max<decltype(micros)>(micros, 1);
  const timeval tv{.tv_sec = static_cast<time_t>(micros / 1000000),
                   .tv_usec = static_cast<suseconds_t>(micros % 1000000)};
  // Without it the read or write is bounded only by the peer; nothing better
  // can be done about a socket that refuses the option.
  (void)::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

// A follower's socket: keepalive, so that a vanished peer ends it while the
// log is quiet, and no Nagle delay, so that each line the firmware writes goes
// out at once rather than behind the last one's acknowledgement. Best effort:
// without them a follower still ends at its idle lifetime.
void set_follower_options(int socket) {
  const int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                     sizeof kKeepIntervalSeconds);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

// Reads and discards the announced body bytes the handler left in the socket:
// closing a socket with unread bytes resets the connection, and the reset can
// destroy the part of the answer the peer has not read yet.
void drain(int socket, std::uint64_t unread) {
  const MonoTime deadline = MonoClock::now() + kDrainTime;
  std::uint64_t left = std::min(unread, kMaxDrainBytes);
  std::array<char, kDrainChunk> chunk;
  while (left > 0) {
    const auto time_left = deadline - MonoClock::now();
    if (time_left <= MonoClock::duration::zero()) return;
    set_timeout(socket, SO_RCVTIMEO, time_left);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t n = ::recv(socket, chunk.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

// Steps after the answer is chosen: write it, end the sending side, let the
// peer finish sending the body it announced.
void deliver(int socket, Response& response, std::uint64_t unread,
             std::chrono::milliseconds send_timeout, bool http10 = false) {
  Status written = write_response(socket, response, send_timeout, http10);
  if (!written) {
    GATE_LOG(Debug, kConnLog, "response not delivered: {}", written.error().message);
    return;
  }
  // With nothing left to read, the close that follows ends the stream after
  // the answer just as the shutdown would.
  if (unread == 0) return;
  // A failure means the peer is gone; the close follows either way.
  (void)::shutdown(socket, SHUT_WR);
  drain(socket, unread);
}

// The outcome of reading the head: the parsed head, a status to refuse it
// with, or 0 to close without an answer.
struct HeadOutcome {
  std::optional<ParsedHead> head;
  std::uint16_t refusal = 0;
};

HeadOutcome read_head(int socket, std::string& buffer, MonoTime deadline,
                      std::size_t max_head_bytes) {
  std::array<char, kHeadChunk> chunk;
  const auto timed_out = [&] {
    return HeadOutcome{.head = std::nullopt,
                       .refusal = static_cast<std::uint16_t>(buffer.empty() ? 0 : 408)};
  };
  for (;;) {
    const auto left = deadline - MonoClock::now();
    if (left <= MonoClock::duration::zero()) return timed_out();
    // The connection is handed over as soon as it is accepted, mostly before
    // its request arrives, so the wait comes first. Waiting in poll rather
    // than under a read timeout spares a setsockopt per wait.
    pollfd in{.fd = socket, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&in, 1, poll_millis(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return timed_out();
    if (ready < 0) return HeadOutcome{};
    const ssize_t n = ::recv(socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return HeadOutcome{};
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    HeadParse parsed = parse_head(buffer, max_head_bytes);
    if (auto* head = std::get_if<ParsedHead>(&parsed)) return HeadOutcome{.head = *head};
    if (auto* error = std::get_if<HeadError>(&parsed)) {
      return HeadOutcome{.head = std::nullopt, .refusal = error->status};
    }
  }
}

struct ConnectionStart {
  // Destroyed in reverse order: the entry leaves the registry, then the
  // socket closes.
  UniqueFd socket;
  ConnectionTicket ticket;
  const ServerLimits* limits = nullptr;
  const Handler* handler = nullptr;
};

// Gives the kernel back the pages of the calling thread's stack below its
// live frames (and a margin for the calls still to come), which a request
// deep in the handlers may have dirtied; they fault in again, zeroed, when
// a later connection needs them. Best effort: a failure keeps the pages.
__attribute__((noinline)) void release_stack_below_here() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &base, &size);
  (void)::pthread_attr_destroy(&attr);
  if (got != 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < low + kStackMargin) return;
  const std::uintptr_t high = (here - kStackMargin) & ~(page - 1);
  if (high > low) (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// Connection threads that have answered their connection park here for the
// next one instead of ending: creating a thread (its task, its stack mapping
// and the faults of a fresh stack, its name) costs more than answering a small
// request. The hand-over is one futex wake: the accepting thread takes the
// most recently parked thread, whose stack is the warmest, puts the start in
// its slot and wakes it; no lock is held while either side sleeps or wakes.
// A thread parked past the warm spell gives its stack and the free heap back,
// and one that gets no connection for a while ends, so an idle gate keeps no
// stacks. Shared by every listener; it lives as long as the process, since
// parked threads are never joined.
class ParkedThreads {
 public:
  // Hands `start` to a parked thread; false (with `start` untouched) when no
  // thread is free to take it.
  bool hand_over(std::unique_ptr<ConnectionStart>& start) {
    Slot* slot = nullptr;
    {
      MutexLock lock(mu_);
      if (idle_.empty()) return false;
      slot = idle_.back();
      idle_.pop_back();
    }
    slot->start = start.release();
    slot->handed.store(1, std::memory_order_release);
    // The slot may be gone already (its thread saw the store first); a wake
    // on its address then wakes nobody or a waiter that checks its own word.
    futex(&slot->handed, FUTEX_WAKE_PRIVATE, 1, nullptr);
    return true;
  }

  // Parks the calling thread until a connection is handed over; nullptr when
  // the thread is to end instead.
  std::unique_ptr<ConnectionStart> next() {
    Slot self;
    {
      MutexLock lock(mu_);
      if (idle_.size() >= kMaxParked) return nullptr;
      idle_.push_back(&self);
    }
    if (wait(self, kParkedWarm)) return take(self);
    release_stack_below_here();
    (void)::malloc_trim(0);
    if (wait(self, kParkedIdle - kParkedWarm)) return take(self);
    {
      MutexLock lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {
        idle_.erase(it);
        return nullptr;
      }
    }
    // Taken just now: the start is on its way.
    while (!wait(self, kParkedIdle)) {
    }
    return take(self);
  }

 private:
  static constexpr std::size_t kMaxParked = 32;
  static constexpr std::chrono::seconds kParkedIdle{10};
  static constexpr std::chrono::milliseconds kParkedWarm{250};

  // A parked thread's mailbox, on its own stack while it waits.
  struct Slot {
    std::atomic<std::uint32_t> handed{0};
    ConnectionStart* start = nullptr;  // written before `handed` is set
  };

  static long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
                    const timespec* timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr,
                     0);
  }

  // Whether a start was handed over within `time`.
  static bool wait(Slot& slot, std::chrono::nanoseconds time) {
    const MonoTime deadline = MonoClock::now() + time;
    while (slot.handed.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - MonoClock::now();
      if (left <= MonoClock::duration::zero()) return false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec ts{.tv_sec = static_cast<time_t>(secs.count()),
                        .tv_nsec = static_cast<long>((left - secs).count())};
      // Returns at once when the word is already set; wakes early on a signal
      // or a stray wake, both of which the loop absorbs.
      (void)futex(&slot.handed, FUTEX_WAIT_PRIVATE, 0, &ts);
    }
    return true;
  }

  static std::unique_ptr<ConnectionStart> take(Slot& slot) {
    return std::unique_ptr<ConnectionStart>(slot.start);
  }

  Mutex mu_;  // leaf lock: guards idle_; held for list operations only
  // Parked threads' slots, the most recently parked last.
  std::vector<Slot*> idle_ GATE_GUARDED_BY(mu_);
};

ParkedThreads& parked_threads() {
  static auto* threads = new ParkedThreads;  // never destroyed: parked threads outlive main
  return *threads;
}

void* connection_thread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  (void)pthread_setname_np(pthread_self(), kConnectionThread);  // cosmetic only
  log::thread_guard(kConnectionThread, [&start] {
    while (start) {
      serve_connection(std::move(start->socket), std::move(start->ticket), *start->limits,
                       *start->handler);
      start = parked_threads().next();
    }
  });
  // The C library caches the stack of an ended thread with the pages near its
  // last frame still dirty; the frames of the connection are gone by now.
  release_stack_below_here();
  return nullptr;
}

// Starts the detached connection thread; false (with `start` untouched) when
// it cannot be created.
bool start_connection_thread(std::unique_ptr<ConnectionStart>& start) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) {
    GATE_LOG(Warn, kLog, "http cannot start a connection thread: {}", os_error_text(err));
    return false;
  }
  (void)::pthread_attr_setstacksize(&attr, kConnectionStack);  // valid size: cannot fail
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = ::pthread_create(&thread, &attr, connection_thread, start.get());
  (void)::pthread_attr_destroy(&attr);
  if (err != 0) {
    GATE_LOG(Warn, kLog, "http cannot start a connection thread: {}", os_error_text(err));
    return false;
  }
  (void)start.release();  // the thread owns it now
  return true;
}

void accept_failed(int err) {
  GATE_LOG(Warn, kLog, "http accept failed: {}", os_error_text(err));
  // Keeps a persistent failure (no descriptors left) from spinning the thread.
  std::this_thread::sleep_for(kAcceptFailurePause);
}

Result<UniqueFd> listen_on(std::string_view host, std::uint16_t port) {
  const std::optional<net::Endpoint> e = net::parse_endpoint(host, port);
  if (!e) return std::unexpected(make_error(ErrorCode::Invalid, "not an IP address"));
  UniqueFd sock(::socket(e->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(Error{ErrorCode::Io, os_error_text(errno)});
  const int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&e->addr), e->len) != 0 ||
      ::listen(sock.get(), kListenBacklog) != 0) {
    return std::unexpected(Error{ErrorCode::Io, os_error_text(errno)});
  }
  return sock;
}

}  // namespace

// ---- Routes ----------------------------------------------------------------------

std::expected<Route, std::uint16_t> classify(std::string_view target, Method method) {
  // Only the log route reads a query; on every other path it matches nothing.
  std::string_view path = target;
  std::optional<std::string_view> query;
  if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) {
    path = target.substr(0, mark);
    query = target.substr(mark + 1);
  }
  std::optional<std::string_view> rest;
  if (path.starts_with(kApiPrefix)) rest = path.substr(kApiPrefix.size());
  bool known_path = false;
  for (const RouteRow& row : kRoutes) {
    if (query && !row.takes_query) continue;
    std::string_view id;
    const bool matches =
        row.path.starts_with('/') ? path == row.path : rest && path_matches(row.path, *rest, id);
    if (!matches) continue;
    if (row.method == method) {
      // A kept bundle's name is any file name the gate made (spaces and
      // UTF-8 from the session's name included), so a host sends it
      // percent-encoded; session ids are taken as they come.
      std::string route_id(id);
      if (row.kind == RouteKind::GetCrash) {
        std::optional<std::string> name = percent_decoded(id);
        if (!name) return std::unexpected(std::uint16_t{404});
        route_id = std::move(*name);
      }
      return Route{
          .kind = row.kind, .id = std::move(route_id), .query = std::string(query.value_or(""))};
    }
    known_path = true;
  }
  return std::unexpected(known_path ? std::uint16_t{405} : std::uint16_t{404});
}

// ---- Body ------------------------------------------------------------------------

BodyReader::BodyReader(int socket, std::string buffered, std::uint64_t content_length)
    : socket_(socket), buffered_(std::move(buffered)), remaining_(content_length) {}

bool BodyReader::arrived() const { return buffered_.size() - position_ >= remaining_; }

std::uint64_t BodyReader::unreceived() const {
  const std::uint64_t buffered = buffered_.size() - position_;
  return remaining_ > buffered ? remaining_ - buffered : 0;
}

Result<std::size_t> BodyReader::read(std::span<std::uint8_t> buffer) {
  if (remaining_ == 0 || buffer.empty()) return 0;
  const std::uint64_t limit = std::min<std::uint64_t>(remaining_, buffer.size());
  if (position_ < buffered_.size()) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, buffered_.size() - position_));
    std::copy_n(buffered_.data() + position_, n, buffer.data());
    position_ += n;
    remaining_ -= n;
    return n;
  }
  const auto closed_early = [] {
    return make_error(ErrorCode::Io, "the client closed the connection before the end of the body");
  };
  if (socket_ < 0) return std::unexpected(closed_early());
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer.data(), static_cast<std::size_t>(limit), 0);
    if (n > 0) {
      remaining_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return std::unexpected(closed_early());
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return std::unexpected(make_error(ErrorCode::Timeout, "the client stopped sending the body"));
    }
    return std::unexpected(os_error_reason(err));
  }
}

// ---- Response --------------------------------------------------------------------

Response page_response(ErrorPage page) {
  return Response{.status = page.status,
                  .content_type = std::move(page.content_type),
                  .headers = {},
                  .body = std::move(page.body)};
}

Response server_error_response(std::uint16_t status) {
  return page_response(server_error_page(status));
}

Response json_response(std::uint16_t status, std::string body) {
  return Response{
      .status = status, .content_type = "application/json", .headers = {}, .body = std::move(body)};
}

namespace {

// A blocking send of all of `data`, bounded by the socket's write timeout.
Status send_blocking(int socket, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return std::unexpected(make_error(ErrorCode::Timeout, "the client stopped reading"));
    }
    return std::unexpected(os_error_reason(err));
  }
  return {};
}

}  // namespace

Status StreamOut::send(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!chunked_) return send_blocking(socket_, bytes);
  // One buffer, so that a chunk goes out in one send: its size line, the
  // bytes and the line end.
  std::array<char, 16> size{};
  const auto [end, ec] = std::to_chars(size.data(), size.data() + size.size(), bytes.size(), 16);
  (void)ec;  // 16 characters hold every 64-bit number in hexadecimal
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(end - size.data()) + bytes.size() + 4);
  chunk.append(size.data(), end);
  chunk.append("\r\n");
  chunk.append(bytes);
  chunk.append("\r\n");
  return send_blocking(socket_, chunk);
}

Status StreamOut::finish() {
  if (!chunked_) return {};
  return send_blocking(socket_, kLastChunk);
}

Status write_response(int socket, Response& response, std::chrono::milliseconds send_timeout,
                      bool http10) {
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    std::string out = response_head(response, bytes->size(), bytes->size());
    out.append(*bytes);
    return write_all(socket, out, send_timeout);
  }
  // The kernel's file transfer and a stream writer's own sends block; only
  // these long answers pay for the socket's write timeout.
  set_timeout(socket, SO_SNDTIMEO, send_timeout);
  if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    const bool chunked = !stream->length && !http10;
    const std::string head = response_head(response, stream->length, 0, chunked);
    Status sent = write_all(socket, head, send_timeout);
    StreamOut out(socket, chunked);
    if (sent) sent = stream->write(out);
    // Only a writer that reached the end of its body gets the last chunk.
    if (sent) sent = out.finish();
    return sent;
  }
  FileBody& file = std::get<FileBody>(response.body);
  const std::string head = response_head(response, file.length, 0);
  Status sent = write_all(socket, head, send_timeout, file.length > 0);
  if (sent) sent = send_file(socket, file.file.get(), file.length, send_timeout);
  file.file.reset();
  return sent;
}

// ---- Serving ---------------------------------------------------------------------

bool version_listener_needed(std::string_view host, std::uint16_t port,
                             std::uint16_t version_port) {
  if (port != version_port) return true;
  return host != "0.0.0.0" && host != "::" && host != kVersionHost;
}

UniqueFd bind_listener(std::string_view name, std::string_view host, std::uint16_t port) {
  const std::string addr = net::address_text(host, port);
  for (std::uint64_t failures = 0;; ++failures) {
    Result<UniqueFd> sock = listen_on(host, port);
    if (sock) {
      GATE_LOG(Info, kSysLog, "{} listening on {}", name, addr);
      return std::move(*sock);
    }
    if (failures % kBindWarnEvery == 0) {
      GATE_LOG(Warn, kSysLog, "{} cannot bind {}: {}; retrying every second", name, addr,
               sock.error().message);
    }
    std::this_thread::sleep_for(kBindRetryDelay);
  }
}

void accept_connection(const UniqueFd& listener, ConnectionRegistry& registry,
                       const ServerLimits& limits, const Handler& handler) {
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  UniqueFd socket(
      ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
  if (!socket) {
    const int err = errno;
    if (err != EINTR) accept_failed(err);
    return;
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
    socket.reset();
    accept_failed(EINVAL);
    return;
  }
  // accept4 has already read the peer's address; no getpeername needed.
  Result<ConnectionTicket> ticket = registry.admit(socket, is_loopback(peer, peer_length));
  if (!ticket) {
    // A peer that does not read keeps the accepting thread no longer than
    // kBusyWriteTimeout.
    Response busy = server_error_response(503);
    (void)write_response(socket.get(), busy, kBusyWriteTimeout);  // refused either way
    return;
  }
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{.socket = std::move(socket),
                                                                 .ticket = std::move(*ticket),
                                                                 .limits = &limits,
                                                                 .handler = &handler});
  if (parked_threads().hand_over(start)) return;
  (void)start_connection_thread(start);  // on failure `start` drops the entry and the socket
}

void serve(UniqueFd listener, ConnectionRegistry& registry, const ServerLimits& limits,
           Handler handler) {
  for (;;) accept_connection(listener, registry, limits, handler);
}

void serve_connection(UniqueFd socket, ConnectionTicket ticket, const ServerLimits& limits,
                      const Handler& handler) {
  // The entry leaves the registry before the socket closes, on every path.
  struct Finish {
    UniqueFd& socket;
    ConnectionTicket& ticket;
    ~Finish() {
      ticket = ConnectionTicket();
      socket.reset();
    }
  } finish{socket, ticket};

  const int fd = socket.get();
  const MonoTime deadline = MonoClock::now() + limits.head_timeout;
  // No TCP_NODELAY: every answer ends with the close or shutdown(SHUT_WR),
  // which sends whatever Nagle holds back at once, and the interim 100
  // Continue goes out alone, with nothing in flight for Nagle to wait for.
  // No write timeout either: sends wait for room in poll, bounded by
  // body_idle_timeout.

  std::string buffer;
  buffer.reserve(kInitialHeadCapacity);
  HeadOutcome outcome = read_head(fd, buffer, deadline, limits.max_head_bytes);
  if (!outcome.head) {
    if (outcome.refusal == 0 || !ticket.mark_busy()) return;
    Response refusal = server_error_response(outcome.refusal);
    deliver(fd, refusal, 0, limits.body_idle_timeout);
    return;
  }

  const ParsedHead& head = *outcome.head;
  Request request{
      .content_length = head.content_length,
      .path = std::string(head.target),
      .content_type =
          head.content_type ? std::optional<std::string>(*head.content_type) : std::nullopt,
      .expect_continue = head.expect_continue,
      .method = head.method,
  };
  const bool http10 = head.version == Version::Http10;
  const std::uint64_t content_length = head.content_length.value_or(0);
  const std::size_t arrived = buffer.size() - head.head_bytes;
  const std::size_t kept =
      static_cast<std::size_t>(std::min<std::uint64_t>(arrived, content_length));
  // The head's views are not used past this point; the buffer becomes the
  // body's without a copy.
  buffer.erase(0, head.head_bytes);
  buffer.resize(kept);
  BodyReader body(fd, std::move(buffer), content_length);
  if (!body.arrived()) set_timeout(fd, SO_RCVTIMEO, limits.body_idle_timeout);

  if (!ticket.mark_busy()) return;

  Response response;
  Classified route = classify(request.path, request.method);
  if (!route) {
    response = server_error_response(route.error());
  } else {
    if (request.expect_continue && !body.arrived()) {
      // A peer that is gone fails the answer too.
      (void)write_all(fd, kContinue, limits.body_idle_timeout);
    }
    try {
      response = handler(*route, request, body);
    } catch (...) {
      GATE_LOG(Error, kConnLog, "a handler panicked on {} {}", method_name(request.method),
               request.path);
      response = server_error_response(500);
    }
  }
  if (auto* stream = std::get_if<StreamBody>(&response.body); stream && stream->follower) {
    // Checked before the writer runs, so that a refused follower never takes
    // what a follower holds (an inotify instance, a wake-up every few seconds).
    if (ticket.mark_follower()) {
      set_follower_options(fd);
    } else {
      GATE_LOG(Debug, kConnLog, "{} {}: the follower quota is full", method_name(request.method),
               request.path);
      response = server_error_response(503);
    }
  }
  GATE_LOG(Debug, kConnLog, "{} {} -> {}", method_name(request.method), request.path,
           response.status);
  deliver(fd, response, body.unreceived(), limits.body_idle_timeout, http10);
}

}  // namespace gate::http
