#include "usb/link.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::array<std::uint8_t, kHeaderSize> response_header(std::uint32_t status, std::uint32_t length) {
  std::array<std::uint8_t, kHeaderSize> h{};
  store_le32(h.data(), status);
  store_le32(h.data() + 4, length);
  return h;
}

LinkError io_failure(const IoResult& r) {
  if (r.status == IoResult::Status::Gone) return LinkError{LinkError::Kind::Gone, {}};
  return LinkError{LinkError::Kind::Io, os_error_reason(r.err).message};
}

void on_wakeup(int /*signo*/) {}

}  // namespace

std::string_view command_name(Command command) {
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
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  return Header{load_le32(bytes.first<4>()), load_le32(bytes.last<4>())};
}

std::expected<Command, std::string> check_header(const Header& header) {
  if (header.kind < 2 || header.kind > 13) {
    return std::unexpected(fmt::format("UnknownId({})", header.kind));
  }
  const auto command = static_cast<Command>(header.kind);
  const std::uint64_t limit = command == Command::UploadFwp ? kMaxUploadPayload : kMaxPayload;
  if (header.length > limit) {
    return std::unexpected(
        fmt::format("Oversize {{ kind: {}, size: {} }}", command_name(command), header.length));
  }
  return command;
}

IoResult classify(long returned, int err, bool is_read) {
  if (returned > 0 || (returned == 0 && !is_read)) {
    return IoResult{IoResult::Status::Ok, static_cast<std::size_t>(returned), 0};
  }
  if (returned == 0) return IoResult{IoResult::Status::Gone, 0, 0};
  switch (err) {
    case EINTR:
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
  const std::string ep1 = dir + "/ep1";
  const std::string ep2 = dir + "/ep2";
  struct stat st {};
  // lstat: a FIFO reached through a symbolic link is opened like an endpoint
  // file, one direction each, so a test host can hang up by closing its ends.
  const bool fifo = ::lstat(ep2.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  const int out_flags = (fifo ? O_RDWR : O_WRONLY) | O_CLOEXEC;
  const int in_flags = (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  EndpointFiles files;
  files.out.reset(::open(ep1.c_str(), out_flags, 0666));
  if (!files.out) return std::unexpected(os_error(ep1, errno));
  files.in.reset(::open(ep2.c_str(), in_flags, 0666));
  if (!files.in) return std::unexpected(os_error(ep2, errno));
  return files;
}

void prepare_wakeup_signal() {
  static std::once_flag installed;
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
  std::unique_ptr<FileEndpoint> ep(new FileEndpoint(std::move(files)));
  const pthread_t target = ::pthread_self();
  FileEndpoint* self = ep.get();
  Result<std::thread> t =
      log::spawn_thread("usb-deadline", [self, target] { self->companion(target); });
  if (!t) return std::unexpected(std::move(t.error()));
  ep->companion_ = std::move(*t);
  return ep;
}

FileEndpoint::~FileEndpoint() {
  {
    MutexLock lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (companion_.joinable()) companion_.join();
}

void FileEndpoint::companion(pthread_t target) {
  Deadline& s = *state_;
  MutexLock lock(s.mu);
  while (!s.stop) {
    if (!s.deadline) {
      s.cv.wait(lock.native());
      continue;
    }
    const MonoTime due = *s.deadline;
    if (MonoClock::now() < due) {
      s.cv.wait_until(lock.native(), due);
      continue;
    }
    // Signalled with the lock held: the operation cannot end and a new one
    // begin in between, so the signal lands in the operation it is meant for.
    (void)::pthread_kill(target, SIGUSR1);  // the target outlives its companion
    s.signalled = s.generation;
    ++s.signals;
    s.cv.wait_for(lock.native(), kSignalRepeat);
  }
}

void FileEndpoint::arm(MonoTime deadline) {
  {
    MutexLock lock(state_->mu);
    state_->deadline = deadline;
    ++state_->generation;
  }
  state_->cv.notify_all();
}

void FileEndpoint::disarm() {
  MutexLock lock(state_->mu);
  state_->deadline.reset();
}

std::uint64_t FileEndpoint::signalled_for_test() {
  MutexLock lock(state_->mu);
  return state_->signals;
}

IoResult FileEndpoint::read(std::span<std::uint8_t> buffer, std::optional<MonoTime> deadline) {
  if (!deadline) {
    for (;;) {
      const ssize_t n = ::read(files_.in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      return classify(n, n < 0 ? errno : 0, true);
    }
  }
  arm(*deadline);
  const ssize_t n = ::read(files_.in.get(), buffer.data(), buffer.size());
  const int err = n < 0 ? errno : 0;
  disarm();
  return classify(n, err, true);
}

IoResult FileEndpoint::write(std::span<const std::uint8_t> bytes, MonoTime deadline) {
  arm(deadline);
  const ssize_t n = ::write(files_.out.get(), bytes.data(), bytes.size());
  const int err = n < 0 ? errno : 0;
  disarm();
  return classify(n, err, false);
}

// ---- Link --------------------------------------------------------------------

LinkResult<void> Link::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(out.size() - done, kChunk);
    const IoResult r = endpoint_.read(out.subspan(done, want), clock_.now() + kReadChunkTime);
    if (r.status == IoResult::Status::TimedOut) {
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
    if (clock_.now() >= deadline) {
      return std::unexpected(LinkError{LinkError::Kind::WriteTimeout, {}});
    }
    const std::size_t step = std::min(bytes.size(), kChunk);
    const IoResult r = endpoint_.write(bytes.first(step), deadline);
    if (r.status == IoResult::Status::TimedOut) {
      return std::unexpected(LinkError{LinkError::Kind::WriteTimeout, {}});
    }
    if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
    bytes = bytes.subspan(r.bytes);
  }
  return {};
}

LinkResult<std::pair<Command, std::uint32_t>> Link::read_request() {
  std::array<std::uint8_t, kHeaderSize> raw{};
  // The host may stay silent as long as it likes before a request.
  const IoResult first = endpoint_.read(raw, std::nullopt);
  if (first.status != IoResult::Status::Ok) return std::unexpected(io_failure(first));
  if (first.bytes < kHeaderSize) {
    if (auto rest = read_exact(std::span(raw).subspan(first.bytes)); !rest) {
      return std::unexpected(std::move(rest.error()));
    }
  }
  const Header header = decode_header(raw);
  auto command = check_header(header);
  if (!command) return std::unexpected(protocol_error(std::move(command.error())));
  return std::pair{*command, header.length};
}

LinkResult<void> Link::send_response(Response response) {
  if (auto* bytes = std::get_if<BytesResponse>(&response)) {
    const std::string& p = bytes->payload;
    GATE_CHECK(p.size() <= UINT32_MAX, "an in-memory USB answer beyond 32 bits");
    auto header = response_header(0, static_cast<std::uint32_t>(p.size()));
    if (auto r = write_all(header, clock_.now() + kHeaderWriteTime); !r) return r;
    if (p.empty()) return {};
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()),
                     clock_.now() + kPayloadWriteTime);
  }
  if (std::holds_alternative<FailureResponse>(response)) {
    return write_all(response_header(1, 0), clock_.now() + kHeaderWriteTime);
  }
  auto& stream = std::get<StreamResponse>(response);
  if (stream.length > UINT32_MAX) {
    GATE_LOG(Error, kLog, "a GET_FILE payload of {} bytes does not fit the 32-bit response length",
             stream.length);
    return write_all(response_header(1, 0), clock_.now() + kHeaderWriteTime);
  }
  auto header = response_header(0, static_cast<std::uint32_t>(stream.length));
  if (auto r = write_all(header, clock_.now() + kHeaderWriteTime); !r) return r;
  const MonoTime deadline =
      clock_.now() + std::chrono::duration_cast<MonoClock::duration>(stream.budget);
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> n = stream.reader->read(buffer);
    if (!n) return std::unexpected(LinkError{LinkError::Kind::Io, n.error().message});
    if (*n == 0) break;
    total += *n;
    if (total > stream.length) break;  // the host gets no more than announced
    if (auto r = write_all(std::span(buffer.data(), *n), deadline); !r) return r;
  }
  if (total != stream.length) {
    GATE_LOG(Error, kLog, "a GET_FILE stream produced {} bytes, its header said {}", total,
             stream.length);
    return std::unexpected(LinkError{LinkError::Kind::Gone, {}});
  }
  return {};
}

LinkResult<std::uint64_t> Link::resync() {
  const MonoTime end = clock_.now() + kResyncTime;
  std::vector<std::uint8_t> buffer(kResyncRead);
  std::uint64_t dropped = 0;
  while (clock_.now() < end) {
    const IoResult r = endpoint_.read(buffer, clock_.now() + kResyncQuiet);
    if (r.status == IoResult::Status::TimedOut) break;
    if (r.status != IoResult::Status::Ok) return std::unexpected(io_failure(r));
    dropped += r.bytes;
  }
  return dropped;
}

// ---- Serving -----------------------------------------------------------------

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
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
      LinkResult<Response> response = execute(command, length, link);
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
    if (error.closes_link()) return error;
    // No answer for the broken request: the host learns of it by the silence
    // and by the next request being served.
    auto dropped = link.resync();
    if (!dropped) return std::move(dropped.error());
    GATE_LOG(Warn, kLog, "USB request stream out of sync ({}), discarded {} bytes", error.detail,
             *dropped);
  }
}

void run_usb_link(const std::string& endpoint_dir, const Executor& execute) {
  static const SystemClock kClock;
  std::string last_error;
  for (;;) {
    auto files = open_endpoints(endpoint_dir);
    if (!files) {
      if (files.error().message != last_error) {
        GATE_LOG(Debug, kLog, "USB endpoints not ready: {}", files.error().message);
        last_error = files.error().message;
      }
      std::this_thread::sleep_for(kReopenDelay);
      continue;
    }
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
    Link link(**endpoint, kClock);
    const LinkError error = serve(link, execute);
    endpoint->reset();  // stops the companion, then closes the files
    GATE_LOG(Info, kLog, "USB link closed: {}", link_error_text(error));
    std::this_thread::sleep_for(kReopenDelay);
  }
}

}  // namespace gate::usb
