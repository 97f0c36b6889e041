/*
 * An HTTP/1.1 client for the gate over TCP, and a UDP query that finds gates. `request` opens one
 * connection per call (connect_to tries each resolved address with a bounded non-blocking
 * connect), sends a head and either an in-memory body or a multipart frame around a file streamed
 * in chunks, then hands the socket to `read_answer`. `read_answer` reads through a Reader that
 * enforces a per-read wait and an overall deadline, checks the head with parse_head, and finds the
 * body's end by Content-Length, chunked coding or the close. The body goes to the caller's sink
 * for a 200 answer, else into memory under a size cap. While streaming, a silent connection is
 * checked by Reader::probe, which issues a status read through `request` itself.
 */
#include "host/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"

namespace gate::host {
namespace {

// The connect wait is the smaller of this and the caller's io limit, so a short io limit also
// shortens the connect.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
// The size of each file read during an upload and of each recv into the Reader's stack buffer.
constexpr std::size_t kChunk = 65536;
// A chunk-size line with its extensions, and a trailer line.
constexpr std::size_t kMaxChunkLine = 1024;
// A download to a sink gets the answer deadline plus its length at this rate.
constexpr std::uint64_t kSlowestBytesPerSecond = 64 * 1024;
// The most time a download gets for its length: a day, far below what the
// steady clock's nanosecond time point holds, so that a length near 2^64 in
// a hostile answer cannot overflow the deadline.
constexpr std::chrono::seconds kMaxDownloadExtra{24 * 60 * 60};
// A vanished board is noticed by TCP on an idle connection within
// idle + interval * count seconds.
constexpr int kKeepIdleSeconds = 10;
// With these values a vanished board is noticed within 10 + 5 * 3 = 25 seconds of idleness.
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
// The status read that asks a silent stream's gate whether it is there.
constexpr std::chrono::milliseconds kProbeLimit{10'000};

std::string errno_text(int err) { return std::strerror(err); }

// Whole seconds print as seconds, anything else as milliseconds: 5000 ms gives "5 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

// unreachable and lost both carry Failure::Unreachable; only their wording differs, and each
// message names the gate by Endpoint::text.
ClientError unreachable(const Endpoint& gate, const std::string& why) {
  return ClientError{Failure::Unreachable, "cannot reach the gate at " + gate.text() + ": " + why};
}

ClientError lost(const Endpoint& gate, const std::string& why) {
  return ClientError{Failure::Unreachable,
                     "the gate at " + gate.text() + " stopped answering: " + why};
}

ClientError bad_answer(const Endpoint& gate, const std::string& why) {
  return ClientError{Failure::BadAnswer,
                     "the answer of the gate at " + gate.text() + " cannot be read: " + why};
}

ClientError cut_short(const Endpoint& gate) {
  return ClientError{Failure::CutShort,
                     "the gate at " + gate.text() + " ended its answer before its end"};
}

// SO_SNDTIMEO makes a blocking send fail with EAGAIN after `io`, which send_all reports; for io =
// 2500 ms the timeval is 2 s and 500000 us.
void set_socket_options(int fd, std::chrono::milliseconds io) {
  const auto ms = io.count();
  const timeval tv{.tv_sec = static_cast<time_t>(ms / 1000),
                   .tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000)};
  // Without these a dead gate is noticed later, by the read limits or by TCP
  // itself; nothing else is lost, so their failure is ignored.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                     sizeof kKeepIntervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// A connected socket, trying each address of the host in turn.
ClientResult<UniqueFd> connect_to(const Endpoint& gate, std::chrono::milliseconds io) {
  // getaddrinfo with AF_UNSPEC may return IPv4 and IPv6 addresses; all are tried in its order.
  const std::chrono::milliseconds limit = std::min(kConnectTimeout, io);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(gate.port);
  if (const int rc = ::getaddrinfo(gate.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(unreachable(gate, ::gai_strerror(rc)));
  }
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking so that connect returns EINPROGRESS at once and its wait can be bounded by poll
    // below.
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      why = errno_text(errno);
      continue;
    }
    // Set before connect so the keepalive and send timeout apply from the first byte.
    set_socket_options(fd.get(), io);
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      rc = ::poll(&p, 1, poll_millis(limit));
      // A timed-out address records its reason and the next one is tried; only the last reason
      // reaches the caller.
      if (rc == 0) {
        why = "no answer within " + seconds_text(limit);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A failed poll reports its own errno; a finished poll leaves the connect's outcome in
      // SO_ERROR.
      if (rc < 0)
        err = errno;
      else
        (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why = errno_text(err);
        continue;
      }
      rc = 0;
    }
    if (rc != 0) {
      why = errno_text(errno);
      continue;
    }
    // Back to blocking mode, so send blocks until SO_SNDTIMEO; reads stay bounded because Reader
    // polls first and receives with MSG_DONTWAIT.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  // `why` holds the failure of the last address tried, or "no address" when the lookup returned
  // none.
  return std::unexpected(unreachable(gate, why));
}

ClientResult<void> send_all(const Endpoint& gate, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN on a blocking socket means the SO_SNDTIMEO time passed with no room in the send
      // buffer.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(lost(gate, "it takes no more bytes"));
      }
      return std::unexpected(lost(gate, errno_text(errno)));
    }
    // send may take only part of the data; the rest is sent on the next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header name must be a non-empty run of HTTP token characters; a space or a control byte makes
// it fail.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A decimal number of digits only, as Content-Length must be.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  // Any 19-digit number is below 2^64, so from_chars cannot overflow; 20 digits or more are
  // refused outright. Signs are refused too, since from_chars for unsigned takes none.
  if (text.empty() || text.size() > 19) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two random_device draws in decimal, so each upload gets a fresh boundary.
std::string boundary() {
  std::random_device rd;
  return "----vantic-gate-host-" + std::to_string(rd()) + std::to_string(rd());
}

std::string base_name(const std::string& path) {
  // "dir/sub/pkg.bin" gives "pkg.bin"; a path without a slash is returned whole.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part's file name, with the characters that would end the header quoted
// string replaced.
std::string safe_name(std::string name) {
  for (char& c : name) {
    // A name such as a"b becomes a_b, so the filename parameter cannot close its quotes early or
    // break the header line.
    if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
  }
  return name;
}

// The bytes of one answer as they arrive, within its time limits.
class Reader {
 public:
  // Keeps references to `gate` and `options` and the bare descriptor, so it must not outlive any
  // of them; it does not close `fd`.
  Reader(const Endpoint& gate, int fd, const RequestOptions& options)
      : gate_(gate), fd_(fd), options_(options) {}

  // Bytes received and not yet taken.
  std::string& buffer() { return buffer_; }

  // Sets the time by which the answer (or what is held in memory) must be
  // complete.
  void set_deadline(std::optional<MonoTime> deadline) { deadline_ = deadline; }

  // From here on the bytes may pause for as long as the firmware is silent:
  // no read limit and no deadline, but the gate's presence is checked.
  void start_stream() {
    // Streaming waits in steps of limits.check and probes the gate after each silent step, instead
    // of failing after limits.io.
    streaming_ = true;
    deadline_.reset();
  }

  // Appends what arrives next to the buffer; 0 at the end of the connection.
  ClientResult<std::size_t> fill() {
    for (;;) {
      // The wait per poll is limits.io, or limits.check while streaming, unless the deadline comes
      // sooner.
      std::chrono::milliseconds wait = streaming_ ? options_.limits.check : options_.limits.io;
      bool deadline_first = false;
      if (deadline_) {
        // With io = 5000 ms and 1200 ms left the wait becomes 1200 ms and a timeout counts as the
        // deadline's; a deadline already past gives 0 and an immediate timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - clock_.now());
        if (left <= wait) {
          wait = std::max(left, std::chrono::milliseconds(0));
          deadline_first = true;
        }
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int rc = ::poll(&p, 1, poll_millis(wait));
      if (rc < 0) {
        if (errno != EINTR) return std::unexpected(lost(gate_, errno_text(errno)));
        // On EINTR the poll is retried when there is no on_interrupt or it returns true; when it
        // returns false the request ends as Interrupted.
        if (!options_.on_interrupt || options_.on_interrupt()) continue;
        return std::unexpected(ClientError{Failure::Interrupted, "interrupted"});
      }
      if (rc == 0) {
        // The deadline, not the per-read wait, bounded this poll, so the whole answer took too
        // long.
        if (deadline_first) {
          return std::unexpected(
              lost(gate_, "no whole answer within " + seconds_text(options_.limits.answer)));
        }
        if (!streaming_) {
          return std::unexpected(lost(gate_, "no answer within " + seconds_text(wait)));
        }
        // A streaming silence is not a failure while the gate answers a status read; then the loop
        // keeps waiting with no limit.
        if (auto alive = probe(); !alive) return std::unexpected(alive.error());
        continue;
      }
      char chunk[kChunk];
      // MSG_DONTWAIT keeps a readiness report that finds no data from blocking; EAGAIN just
      // returns to poll.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(lost(gate_, errno_text(errno)));
      }
      // A recv of 0 appends nothing and its 0 tells the caller the connection ended.
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  // The next line ending in CRLF, without it, taken from the buffer.
  ClientResult<std::string> line(std::size_t limit) {
    std::size_t searched = 0;
    for (;;) {
      // The search restarts one byte before the old end, so a CR that arrived last time with its
      // LF arriving now is still found: buffer "1a\r" gives searched 3, and the next search starts
      // at 2.
      const std::size_t eol = buffer_.find("\r\n", searched > 0 ? searched - 1 : 0);
      // The line itself, without its CRLF, may be at most `limit` bytes long.
      if (eol != std::string::npos && eol <= limit) {
        std::string out = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return out;
      }
      // Up to limit + 1 bytes may still be a line of `limit` bytes whose CR arrived without its
      // LF; with limit 1024, 1025 buffered bytes wait for more and 1026 fail.
      if (buffer_.size() > limit + 1) {
        return std::unexpected(
            bad_answer(gate_, "a chunk line longer than " + std::to_string(limit) + " bytes"));
      }
      searched = buffer_.size();
      ClientResult<std::size_t> n = fill();
      if (!n) return std::unexpected(n.error());
      // The connection ended inside a line.
      if (*n == 0) return std::unexpected(cut_short(gate_));
    }
  }

 private:
  // Whether the gate still answers on a connection of its own; any HTTP
  // answer counts, a 503 of a gate at its connection limit too.
  ClientResult<void> probe() {
    // A fresh RequestOptions: no sink, body or upload, and io and answer limits capped at 10 s, so
    // the probe is a short plain GET on a new connection.
    RequestOptions o;
    o.limits.io = std::min(options_.limits.io, kProbeLimit);
    o.limits.answer = std::min(options_.limits.answer, kProbeLimit);
    o.on_interrupt = options_.on_interrupt;
    ClientResult<HttpResponse> r = request(gate_, "GET", "/api/v1/status", o);
    // Any answer that `request` accepts, 200 to 599, proves the gate is there; an interruption is
    // passed on as it is, and every other failure becomes Unreachable with the status read's
    // message.
    if (r || r.error().kind == Failure::Interrupted) {
      if (!r) return std::unexpected(r.error());
      return {};
    }
    return std::unexpected(ClientError{
        Failure::Unreachable, "the gate at " + gate_.text() +
                                  " stopped answering: nothing came for " +
                                  seconds_text(options_.limits.check) +
                                  " and a status read failed (" + r.error().message + ")"});
  }

  const Endpoint& gate_;
  int fd_;
  const RequestOptions& options_;
  // Gives the time for the deadline checks in fill.
  SystemClock clock_;
  // Empty means no overall deadline, only the per-read wait.
  std::optional<MonoTime> deadline_;
  bool streaming_ = false;
  std::string buffer_;
};

// The status line and headers of an answer, checked.
ClientResult<HttpResponse> parse_head(const Endpoint& gate, std::string_view head_text) {
  // Only the text before the blank line is given, without its final CRLF.
  HttpResponse response;
  const std::size_t line_end = head_text.find("\r\n");
  const std::string_view status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200 OK" passes with code "200"; "HTTP/1.1 204" passes with no reason phrase;
  // "HTTP/1.1 2000" fails because byte 12 is not a space.
  const bool http =
      (status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) &&
      status_line.size() >= 12 && (status_line.size() == 12 || status_line[12] == ' ');
  const std::string_view code = http ? status_line.substr(9, 3) : std::string_view();
  if (!http ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(bad_answer(gate, "it is not HTTP"));
  }
  (void)std::from_chars(code.data(), code.data() + code.size(), response.status);
  // 1xx interim answers are outside this range and are taken as unreadable.
  if (response.status < 200 || response.status > 599) {
    return std::unexpected(bad_answer(gate, "status " + std::string(code)));
  }
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon, with a space before the colon, or starting with whitespace as a
    // folded continuation does, has no token name and is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return std::unexpected(bad_answer(gate, "a header line is not a header"));
    }
    std::string name = lower(line.substr(0, colon));
    // These headers decide where the body ends or what it is called, so a second copy is refused;
    // a repeat of any other header replaces the earlier value.
    const bool framing =
        name == "content-length" || name == "transfer-encoding" || name == "x-filename";
    if (framing && response.headers.contains(name)) {
      return std::unexpected(bad_answer(gate, "the header " + name + " appears twice"));
    }
    // Names are stored lowercased and values with their spaces and tabs trimmed, so lookups use
    // lowercase names.
    response.headers[std::move(name)] = std::string(trim(line.substr(colon + 1)));
  }
  return response;
}

}  // namespace

std::string Endpoint::text() const {
  // A host with a colon is an IPv6 literal and is bracketed: "fe80::1" and 8080 give
  // "[fe80::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // A URL of the gate as a browser shows it: the scheme and a bare "/" path
  // go; anything else in the path is not a gate's address.
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.find('/') != std::string_view::npos) return std::nullopt;
  }
  Endpoint e;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = text.find(':');
    // Two or more colons outside brackets can only be an IPv6 address, which then carries no port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      e.host = std::string(text);  // a bare IPv6 address
    } else {
      e.host = std::string(text.substr(0, colon));
      if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (port.empty()) return std::nullopt;
      }
    }
  }
  if (e.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Only 1 to 65535 with nothing after the digits is a port.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    e.port = static_cast<std::uint16_t>(value);
  }
  return e;
}

// An absent header and an empty one both give an empty string; `headers.contains` tells them
// apart.
std::string HttpResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

ClientResult<HttpResponse> request(const Endpoint& gate, std::string_view method,
                                   std::string_view path, const RequestOptions& options) {
  // The connect and every later send are bounded by limits.io.
  ClientResult<UniqueFd> conn = connect_to(gate, options.limits.io);
  if (!conn) return std::unexpected(conn.error());
  const int fd = conn->get();

  // The head, then the body: the bytes in memory, or the multipart frame
  // around the file, which is streamed and never held whole.
  std::string head = std::string(method) + " " + std::string(path) +
                     " HTTP/1.1\r\nHost: " + gate.text() + "\r\nConnection: close\r\n";
  std::string preamble;
  std::string epilogue;
  UniqueFd file;
  std::uint64_t file_size = 0;
  if (!options.upload_path.empty()) {
    file = UniqueFd(::open(options.upload_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // errno here comes from whichever of open and fstat failed.
    if (!file || ::fstat(file.get(), &st) != 0) {
      return std::unexpected(ClientError{
          Failure::Local, "cannot read " + options.upload_path + ": " + errno_text(errno)});
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          ClientError{Failure::Local, "cannot read " + options.upload_path + ": not a file"});
    }
    // The size is fixed at fstat: the Content-Length promises exactly this many file bytes, and
    // the loop below sends exactly that many.
    file_size = static_cast<std::uint64_t>(st.st_size);
    const std::string b = boundary();
    preamble = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               safe_name(base_name(options.upload_path)) +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    epilogue = "\r\n--" + b + "--\r\n";
    head += "Content-Type: multipart/form-data; boundary=" + b + "\r\n";
    // A 150-byte preamble, a 1000-byte file and a 50-byte epilogue give Content-Length 1200.
    head +=
        "Content-Length: " + std::to_string(preamble.size() + file_size + epilogue.size()) + "\r\n";
  } else if (!options.body.empty() || method == "POST") {
    if (!options.content_type.empty()) head += "Content-Type: " + options.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (file) {
    if (auto s = send_all(gate, fd, head + preamble); !s) return std::unexpected(s.error());
    std::vector<char> chunk(kChunk);
    std::uint64_t done = 0;
    while (done < file_size) {
      const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // End of file before file_size bytes: the file shrank and the promised length cannot be met.
      if (n <= 0) {
        return std::unexpected(ClientError{
            Failure::Local, "cannot read " + options.upload_path + ": " +
                                (n < 0 ? errno_text(errno) : std::string("it became shorter"))});
      }
      // A file that grew sends only its stat'ed size: with file_size 100000 and done 65536, a
      // 65536-byte read sends 34464.
      const std::size_t got = static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(n), file_size - done));
      if (auto s = send_all(gate, fd, std::string_view(chunk.data(), got)); !s) {
        return std::unexpected(s.error());
      }
      done += got;
      // The observer sees each chunk only after it was sent, in file order, which lets
      // SentChecksum hash exactly the bytes sent.
      if (options.upload_observe) {
        options.upload_observe(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), got));
      }
      if (options.upload_progress) options.upload_progress(done, file_size);
    }
    if (auto s = send_all(gate, fd, epilogue); !s) return std::unexpected(s.error());
  } else if (auto s = send_all(gate, fd, head + options.body); !s) {
    return std::unexpected(s.error());
  }
  // The answer is read on the same connection, which `conn` holds open until this function
  // returns.
  return read_answer(gate, fd, options);
}

ClientResult<HttpResponse> read_answer(const Endpoint& gate, int fd,
                                       const RequestOptions& options) {
  // The answer's head, within its size and its deadline.
  Reader reader(gate, fd, options);
  // Taken once the whole request was sent; the answer deadline and a download's extra time both
  // count from here.
  const MonoTime sent = SystemClock().now();
  reader.set_deadline(sent + options.limits.answer);
  std::string& buffer = reader.buffer();
  std::size_t head_end = std::string::npos;
  std::size_t searched = 0;
  while ((head_end = buffer.find("\r\n\r\n", searched)) == std::string::npos) {
    // The buffer may hold body bytes after the head too; once it passes kMaxHeadBytes with no
    // blank line, the head is too long.
    if (buffer.size() > kMaxHeadBytes) {
      return std::unexpected(bad_answer(
          gate, "its head is larger than " + std::to_string(kMaxHeadBytes / 1024) + " KiB"));
    }
    // The search resumes three bytes before the old end, so a CRLFCRLF split across two reads is
    // still found.
    searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
    ClientResult<std::size_t> n = reader.fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      return std::unexpected(buffer.empty() ? lost(gate, "the connection closed before an answer")
                                            : cut_short(gate));
    }
  }
  // The blank line was found, but only past the head limit, because one read brought it together
  // with more.
  if (head_end + 4 > kMaxHeadBytes) {
    return std::unexpected(bad_answer(
        gate, "its head is larger than " + std::to_string(kMaxHeadBytes / 1024) + " KiB"));
  }
  ClientResult<HttpResponse> parsed =
      parse_head(gate, std::string_view(buffer).substr(0, head_end));
  if (!parsed) return parsed;
  HttpResponse& response = *parsed;
  // What is left in the buffer is the first part of the body.
  buffer.erase(0, head_end + 4);

  // How the body ends: after Content-Length bytes, at the last chunk, or at
  // the close (which cannot tell a whole body from one cut short).
  std::optional<std::uint64_t> length;
  if (response.headers.contains("content-length")) {
    length = decimal(response.header("content-length"));
    if (!length) return std::unexpected(bad_answer(gate, "its Content-Length is not a number"));
  }
  bool chunked = false;
  if (response.headers.contains("transfer-encoding")) {
    // Only "chunked" alone is accepted, in any case; a list such as "gzip, chunked" is refused.
    if (lower(response.header("transfer-encoding")) != "chunked") {
      return std::unexpected(bad_answer(gate, "it has a transfer coding other than chunked"));
    }
    if (length) {
      return std::unexpected(bad_answer(gate, "it has both Content-Length and chunked coding"));
    }
    chunked = true;
  }

  // The body: to the sink for a 200 answer that has one, else into memory.
  const bool to_sink = options.sink && response.status == 200;
  // The cap applies only to bodies held in memory; a sink gets any length.
  if (!to_sink && length && *length > kMaxBodyBytes) {
    return std::unexpected(
        bad_answer(gate, "its body of " + std::to_string(*length) + " bytes is larger than " +
                             std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB"));
  }
  // When on_head declines, the response returns with its head and an empty body, and the body is
  // never read.
  if (to_sink && options.on_head && !options.on_head(response)) return response;
  // A stream has no deadline at all, only the probes between silences.
  if (to_sink && options.stream) {
    reader.start_stream();
  } else if (to_sink && length) {
    // A 64 MiB download gets 67108864 / 65536 = 1024 extra seconds; a length near 2^64 gets at
    // most 86400.
    const auto extra = std::chrono::seconds(std::min<std::uint64_t>(
        *length / kSlowestBytesPerSecond, static_cast<std::uint64_t>(kMaxDownloadExtra.count())));
    reader.set_deadline(sent + options.limits.answer + extra);
  }
  std::uint64_t received = 0;
  bool more = true;
  // Hands `bytes` on; fails when a body held in memory outgrows its limit.
  auto take = [&](std::string_view bytes) -> ClientResult<void> {
    // `received` counts the bytes for progress and for the end test in both modes. A sink that
    // returns false stops the loops below through `more`.
    received += bytes.size();
    if (to_sink) {
      if (!bytes.empty()) more = options.sink(bytes);
    } else {
      if (response.body.size() + bytes.size() > kMaxBodyBytes) {
        return std::unexpected(bad_answer(
            gate,
            "its body is larger than " + std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB"));
      }
      response.body.append(bytes);
    }
    if (options.download_progress && length) options.download_progress(received, *length);
    return {};
  };
  // True when bytes are buffered or a read brought some; false when the connection ended.
  auto next = [&]() -> ClientResult<bool> {
    if (!buffer.empty()) return true;
    ClientResult<std::size_t> n = reader.fill();
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  };

  if (chunked) {
    for (;;) {
      ClientResult<std::string> size_line = reader.line(kMaxChunkLine);
      if (!size_line) return std::unexpected(size_line.error());
      // Extensions after ';' are dropped and the rest trimmed, then read as hexadecimal: "1A;x=y"
      // gives 26.
      std::string_view digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
      std::uint64_t size = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(bad_answer(gate, "a chunk size is not a hexadecimal number"));
      }
      // The last chunk; its trailer follows.
      if (size == 0) break;
      while (size > 0 && more) {
        ClientResult<bool> got = next();
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(cut_short(gate));
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (auto t = take(std::string_view(buffer).substr(0, n)); !t) {
          return std::unexpected(t.error());
        }
        buffer.erase(0, n);
        size -= n;
      }
      // The sink asked to stop: the rest of the answer is not read and the response is not marked
      // whole.
      if (!more) return response;
      while (buffer.size() < 2) {
        ClientResult<std::size_t> n = reader.fill();
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(cut_short(gate));
      }
      // Each chunk's data must be followed by CRLF; anything else means the chunk held more bytes
      // than its size line said.
      if (!buffer.starts_with("\r\n")) {
        return std::unexpected(bad_answer(gate, "a chunk is longer than its size"));
      }
      buffer.erase(0, 2);
    }
    // Trailer fields until the empty line; none of them is used.
    std::size_t trailers = 0;
    for (;;) {
      ClientResult<std::string> trailer = reader.line(kMaxChunkLine);
      if (!trailer) return std::unexpected(trailer.error());
      if (trailer->empty()) break;
      // With 1024-byte lines this keeps the trailer within about kMaxHeadBytes.
      if (++trailers > kMaxHeadBytes / kMaxChunkLine) {
        return std::unexpected(bad_answer(gate, "its trailer has too many lines"));
      }
    }
    // Only a body ended by its last chunk and an empty trailer line is marked whole.
    response.whole = true;
    return response;
  }

  // Reads until the stated length, or until the close when there is none, or until the sink stops.
  while (more && (!length || received < *length)) {
    ClientResult<bool> got = next();
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      if (length) return std::unexpected(cut_short(gate));
      // Without a length, the close is the only end, so such a body is never marked whole.
      return response;  // ended by the close: not whole
    }
    std::string_view bytes = buffer;
    // Bytes past the stated length are never handed on, and the buffer is cleared of them.
    if (length) {
      bytes = bytes.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *length - received)));
    }
    if (auto t = take(bytes); !t) return std::unexpected(t.error());
    buffer.clear();
  }
  // Whole only when a Content-Length was given and all of it arrived; a sink that stopped early
  // leaves it false.
  response.whole = length && received == *length;
  return response;
}

// One query datagram to `host`, then answers gathered until `timeout` ends; silence gives an empty
// list, not a failure.
ClientResult<std::vector<Discovered>> discover(const std::string& host, std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
  const Endpoint where{.host = host, .port = port};
  addrinfo hints{};
  // IPv4 only, and only the first resolved address is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(unreachable(where, ::gai_strerror(rc)));
  }
  sockaddr_storage target{};
  const socklen_t target_len = found->ai_addrlen;
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(unreachable(where, errno_text(errno)));
  const int on = 1;
  // Only the literal all-ones address counts as a broadcast; it alone gets SO_BROADCAST and
  // gathers many answers.
  const bool broadcast = host == "255.255.255.255";
  if (broadcast) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const proto::RequestDatagram req = proto::discovery_request();
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               target_len) < 0) {
    return std::unexpected(unreachable(where, errno_text(errno)));
  }
  std::vector<Discovered> out;
  const SystemClock clock;
  const auto deadline = clock.now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interruption ends the wait at once, returning the answers already gathered.
    if (rc < 0 && errno == EINTR) break;
    if (rc <= 0) break;
    // 1500 bytes, an Ethernet frame's payload size; a longer datagram is cut to this.
    std::array<std::uint8_t, 1500> buffer;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A unicast query to a closed port reports the ICMP refusal here.
      if (errno == ECONNREFUSED && !broadcast) break;
      continue;
    }
    std::optional<proto::DiscoveryAnswer> answer =
        proto::decode_discovery_answer(std::span(buffer.data(), static_cast<std::size_t>(n)));
    // Datagrams that do not decode as discovery answers are skipped.
    if (!answer) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    // The socket is AF_INET, so every sender address is a sockaddr_in.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
    (void)::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    out.push_back(Discovered{.address = text.data(), .answer = std::move(*answer)});
    // A unicast query has one gate to hear from, so its first answer ends the wait.
    if (!broadcast) break;
  }
  return out;
}

}  // namespace gate::host
