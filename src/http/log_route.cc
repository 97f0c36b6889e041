#include "http/log_route.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"
#include "controller.h"
#include "http/registry.h"
#include "log.h"
#include "session.h"
#include "store.h"

namespace gate::http {
namespace {

constexpr std::string_view kLog = "vantic_gate::http";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kLogName = "stdout.log";
constexpr std::size_t kChunk = 16384;

// What happens in the session directory that a follower must see: the log
// appearing or being replaced, and the directory itself going. The firmware's
// end comes from the controller's snapshot, not from the records: the
// controller writes its record before it publishes, so a follower woken by the
// record would still read the old state.
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Writes and both kinds of trims (a punched hole and a truncation are
// modifications too).
constexpr std::uint32_t kLogEvents = IN_MODIFY;

std::optional<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The first offset of the log that holds data: the end of the hole a trim
// punched over its start. A file system that cannot tell has no holes either.
std::uint64_t data_start(int fd, std::uint64_t size) {
  const off_t at = ::lseek(fd, 0, SEEK_DATA);
  if (at < 0) return errno == ENXIO ? size : 0;  // ENXIO: no data at all
  return static_cast<std::uint64_t>(at);
}

// Where a reader stands in the log, and what it has seen of the trims.
struct Cursor {
  std::uint64_t pos = 0;   // the next byte to send
  std::uint64_t hole = 0;  // the data start when last looked at
  bool line_start = true;  // the last byte sent ended a line (or none was sent)
  bool started = false;    // the first look at the log is done
};

// Sends the marker on a line of its own.
Status send_marker(StreamOut& out, Cursor& cursor, std::uint64_t bytes) {
  std::string text = cursor.line_start ? std::string() : std::string("\n");
  text += trim_marker(bytes);
  cursor.line_start = true;
  return out.send(text);
}

// Takes in a data start that may have moved: a marker for the bytes the trim
// removed, and the read position moved past them. The first look only skips: a
// reader that starts in the kept tail has lost nothing.
Status note_hole(StreamOut& out, Cursor& cursor, std::uint64_t hole) {
  if (hole > cursor.hole) {
    const bool lost = cursor.started || cursor.pos < hole;
    const std::uint64_t trimmed = hole - cursor.hole;
    cursor.hole = hole;
    if (lost) {
      if (Status s = send_marker(out, cursor, cursor.started ? trimmed : hole); !s) return s;
    }
  }
  cursor.pos = std::max(cursor.pos, cursor.hole);
  return {};
}

// Sends what the log holds beyond the cursor: up to `limit` for a plain read,
// whose length is announced and whose trims were looked at when it began, or to
// the log's end for a follower, which takes in the trims on the way.
Status pump(StreamOut& out, int log, Cursor& cursor, std::optional<std::uint64_t> limit) {
  std::optional<std::uint64_t> size = file_size(log);
  if (!size) return std::unexpected(os_error_reason(errno));
  if (!limit) {
    if (*size < cursor.pos) {
      // A truncating trim restarted the log: the bytes before were cut away.
      if (Status s = send_marker(out, cursor, cursor.pos); !s) return s;
      cursor.pos = 0;
      cursor.hole = 0;
    }
    if (Status s = note_hole(out, cursor, data_start(log, *size)); !s) return s;
    cursor.started = true;
  }
  const std::uint64_t end = limit.value_or(*size);
  std::array<char, kChunk> chunk;
  while (cursor.pos < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - cursor.pos, kChunk));
    const ssize_t n = ::pread(log, chunk.data(), want, static_cast<off_t>(cursor.pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_reason(errno));
    if (n == 0) break;  // shorter than it was: a trim truncated it meanwhile
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (!limit) {
      // A hole punched between the look above and this read reads as zeros.
      const std::uint64_t before = cursor.pos;
      if (Status s = note_hole(out, cursor, data_start(log, *size)); !s) return s;
      got.remove_prefix(
          static_cast<std::size_t>(std::min<std::uint64_t>(cursor.pos - before, got.size())));
      cursor.pos = before;
    }
    if (!got.empty()) {
      if (Status s = out.send(got); !s) return s;
      cursor.line_start = got.back() == '\n';
    }
    cursor.pos += static_cast<std::uint64_t>(n);
  }
  if (limit && cursor.pos < *limit) {
    return std::unexpected(make_error(ErrorCode::Io, "the log was trimmed while it was read"));
  }
  return {};
}

// Whether the session's firmware has ended for good: the session is no longer
// the current one, or it is stopped, crashed or destroyed (a crashed one only
// once its bundle is done, so that the host reads the final state next).
bool firmware_ended(const controller::Channels& channels, const std::string& id) {
  auto info = controller::get_session(channels, id);
  if (!info) return true;
  using session::SessionState;
  return info->state == SessionState::Stopped || info->state == SessionState::Crashed ||
         info->state == SessionState::Destroyed;
}

UniqueFd open_log(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Reads and drops what the host sends after its request; false once it has
// closed or failed.
bool host_still_there(int socket) {
  std::array<char, 512> sink;
  for (;;) {
    const ssize_t n = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void drain_events(int inotify) {
  alignas(inotify_event) std::array<char, 4096> events;
  while (::read(inotify, events.data(), events.size()) > 0) {
  }
}

struct Follow {
  controller::Channels channels;
  std::string id;
  std::string dir;
  std::optional<std::uint64_t> tail;
  std::chrono::milliseconds idle_lifetime;
};

Error host_gone() { return make_error(ErrorCode::Io, "the host closed the connection"); }

// Whether the files a follower reads are still the session's: the session
// directory exists, and the log path names the file the follower has open. A
// follower whose files went away would otherwise wait, on a log that can no
// longer grow, for a firmware that still runs.
Status still_in_place(const Follow& f, const std::string& path, const UniqueFd& log) {
  struct stat st {};
  if (::stat(f.dir.c_str(), &st) != 0) {
    return std::unexpected(make_error(
        ErrorCode::Io,
        fmt::format("the session directory {} is gone: {}", f.dir, os_error_text(errno))));
  }
  if (!log) return {};
  struct stat named {};
  struct stat opened {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(log.get(), &opened) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::unexpected(make_error(ErrorCode::Io, fmt::format("the log {} was replaced", path)));
  }
  return {};
}

// Follows the log until the firmware has ended and the log is drained (success:
// the server ends the body with its last chunk), or fails: the host closed or
// was evicted, the idle lifetime passed without a byte sent, or the session's
// files failed the follower.
Status follow_log(const Follow& f, StreamOut& out) {
  const int socket = out.socket();
  Result<controller::SnapshotWatch> state_changes = controller::watch_snapshot(f.channels);
  if (!state_changes) return std::unexpected(std::move(state_changes.error()));
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(os_error_reason(errno));
  if (::inotify_add_watch(inotify.get(), f.dir.c_str(), kDirEvents) < 0) {
    return std::unexpected(os_error_reason(errno));
  }
  // The session directory's own deletion is reported only once nothing holds
  // it (the session runner's working directory does); its removal from the
  // sessions directory is reported at once. Without this watch the periodic
  // wake-up still notices.
  if (const std::size_t slash = f.dir.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)::inotify_add_watch(inotify.get(), f.dir.substr(0, slash).c_str(),
                              IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  const std::string path = store::join_path(f.dir, kLogName);
  UniqueFd log;
  Cursor cursor;
  MonoTime last_sent = MonoClock::now();
  const auto gate_side = [&](Error e) -> Status {
    GATE_LOG(Warn, kLog, "session {}: the log follower ends: {}", f.id, e.message);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    // The state is read before the log, so the read that follows the end
    // drains everything the firmware wrote; the watch is cleared before the
    // state is read, so a change after the read wakes the poll below.
    state_changes->clear();
    const bool ended = firmware_ended(f.channels, f.id);
    if (!log) {
      log = open_log(path);
      if (log) {
        struct stat st {};
        if (::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          return gate_side(
              make_error(ErrorCode::Io, fmt::format("the log {} is not a regular file", path)));
        }
        if (::inotify_add_watch(inotify.get(), path.c_str(), kLogEvents) < 0) {
          return gate_side(os_error_reason(errno));
        }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (f.tail && *f.tail < size) cursor.pos = size - *f.tail;
      }
    }
    if (log) {
      const std::uint64_t before = cursor.pos;
      const bool was_started = cursor.started;
      if (Status s = pump(out, log.get(), cursor, std::nullopt); !s) {
        // A send that failed is the host's doing (it stopped reading, left, or
        // was evicted); anything else is the gate's.
        if (s.error().code == ErrorCode::Timeout || !host_still_there(socket)) return s;
        return gate_side(std::move(s.error()));
      }
      if (cursor.pos != before || (!was_started && cursor.started)) last_sent = MonoClock::now();
    }
    if (ended) return {};
    if (Status s = still_in_place(f, path, log); !s) return gate_side(std::move(s.error()));
    const MonoTime idle_end = last_sent + f.idle_lifetime;
    const auto left = idle_end - MonoClock::now();
    if (left <= MonoClock::duration::zero()) {
      return std::unexpected(
          make_error(ErrorCode::Timeout,
                     fmt::format("nothing was sent for {} ms; the host resumes with ?tail=",
                                 f.idle_lifetime.count())));
    }
    std::array<pollfd, 3> fds{pollfd{.fd = inotify.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = socket, .events = POLLIN | POLLRDHUP, .revents = 0},
                              pollfd{.fd = state_changes->fd(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds.data(), fds.size(),
                             poll_millis(std::min<MonoClock::duration>(left, kFollowWake)));
    if (ready < 0 && errno != EINTR) return gate_side(os_error_reason(errno));
    if (fds[1].revents & (POLLHUP | POLLERR | POLLRDHUP)) return std::unexpected(host_gone());
    if ((fds[1].revents & POLLIN) && !host_still_there(socket)) {
      return std::unexpected(host_gone());
    }
    if (fds[0].revents & POLLIN) drain_events(inotify.get());
  }
}

}  // namespace

std::optional<LogQuery> parse_log_query(std::string_view query) {
  LogQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (name == "tail") {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
      out.tail = n;
    } else if (name == "follow") {
      if (value != "0" && value != "1") return std::nullopt;
      out.follow = value == "1";
    }
  }
  return out;
}

std::string trim_marker(std::uint64_t bytes) { return fmt::format("[{} bytes trimmed]\n", bytes); }

Response session_log(const ApiContext& context, const std::string& id, std::string_view query) {
  if (auto known = controller::get_session(context.channels, id); !known) {
    return error_response(known.error());
  }
  const std::optional<LogQuery> q = parse_log_query(query);
  if (!q) return server_error_response(400);
  const std::string dir =
      store::join_path(store::join_path(context.runtime_dir, store::kSessionsDir), id);
  Response response{
      .status = 200, .content_type = std::string(kTextType), .headers = {}, .body = std::string()};
  if (q->follow) {
    auto f = std::make_shared<const Follow>(Follow{.channels = context.channels,
                                                   .id = id,
                                                   .dir = dir,
                                                   .tail = q->tail,
                                                   .idle_lifetime = context.follow_idle_lifetime});
    response.body = StreamBody{.length = std::nullopt,
                               .write = [f](StreamOut& out) { return follow_log(*f, out); },
                               .follower = true};
    return response;
  }
  auto log = std::make_shared<UniqueFd>(open_log(store::join_path(dir, kLogName)));
  if (!*log) {
    response.body = std::string();
    return response;
  }
  // The answer is the log as it stands now; what the firmware writes later is
  // for a follower.
  const std::uint64_t size = file_size(log->get()).value_or(0);
  Cursor cursor;
  if (q->tail && *q->tail < size) cursor.pos = size - *q->tail;
  const std::uint64_t hole = data_start(log->get(), size);
  std::string marker;
  if (cursor.pos < hole) {
    marker = trim_marker(hole);
    cursor.pos = hole;
  }
  response.body = StreamBody{.length = marker.size() + (size - cursor.pos),
                             .write = [log, cursor, size, marker](StreamOut& out) mutable {
                               if (Status s = out.send(marker); !s) return s;
                               return pump(out, log->get(), cursor, size);
                             }};
  return response;
}

}  // namespace gate::http

namespace gate::http {
namespace {

// The page polls the session list once a second (each poll is one short
// request) and follows the log with one streaming request per run of the
// firmware: a new session, or the same one started again, restarts the view,
// and a follow that ends early is resumed.
constexpr std::string_view kSessionPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Session</title>
<style>
body { font-family: sans-serif; }
th { text-align: left; padding-right: 1em; }
#log { background: #111; color: #eee; padding: 0.5em; min-height: 10em; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>Session</h1>
<p id="none">No session.</p>
<table id="session" hidden>
<tr><th>Id</th><td id="id"></td></tr>
<tr><th>Name</th><td id="name"></td></tr>
<tr><th>State</th><td id="state"></td></tr>
<tr><th>Package checksum</th><td id="checksum"></td></tr>
<tr><th>Created</th><td id="created"></td></tr>
<tr><th>Started</th><td id="started"></td></tr>
<tr><th>Stopped</th><td id="stopped"></td></tr>
</table>
<h3>Firmware log</h3>
<pre id="log"></pre>
<script>
(function () {
  var api = "/api/v1";
  // The page keeps the last MiB of the log: a firmware that runs for days
  // must not grow the tab without bound. A (re)started follow asks for no more.
  var keep = 1048576;
  var followed = null;  // "id start" of the run whose log is followed
  var shown = null;     // "id start" of the run whose log is shown
  var streaming = false;
  var retryAt = 0;      // a follow that ended early is resumed after this time
  function text(id, value) {
    document.getElementById(id).textContent = value === null ? "-" : value;
  }
  function append(log, more) {
    var all = log.textContent + more;
    if (all.length > keep) {
      all = all.slice(all.length - keep);
      var line = all.indexOf("\n");
      if (line >= 0) all = all.slice(line + 1);
    }
    log.textContent = all;
  }
  // The answer is chunked and ends with its last chunk only when the firmware
  // has ended and the log is drained; any other end (the gate's idle lifetime
  // of a follower, an eviction, a failure) rejects the read, and the follow
  // is resumed with the log's last MiB.
  function follow(s, key) {
    followed = key;
    streaming = true;
    var log = document.getElementById("log");
    var decoder = new TextDecoder();
    // A resumed follow starts again from the last MiB, which replaces what is
    // shown once it arrives; another run's log goes at once.
    var first = true;
    if (key !== shown) log.textContent = "";
    shown = key;
    fetch(api + "/sessions/" + encodeURIComponent(s.id) + "/log?follow=1&tail=" + keep,
          { cache: "no-store" })
      .then(function (response) {
        if (!response.ok || !response.body) throw new Error("no log");
        var reader = response.body.getReader();
        function more() {
          return reader.read().then(function (chunk) {
            if (chunk.done) return;
            if (first) {
              log.textContent = "";
              first = false;
            }
            append(log, decoder.decode(chunk.value, { stream: true }));
            return more();
          });
        }
        return more();
      })
      .catch(function () {
        followed = null;
        retryAt = Date.now() + 5000;
      })
      .then(function () { streaming = false; });
  }
  function show(s) {
    document.getElementById("none").hidden = s !== null;
    document.getElementById("session").hidden = s === null;
    if (s === null) return;
    text("id", s.id);
    text("name", s.name);
    text("state", s.state);
    text("checksum", s.fwp_checksum);
    text("created", s.create_datetime);
    text("started", s.start_datetime);
    text("stopped", s.stop_datetime);
    var key = s.id + " " + s.start_datetime;
    if (s.start_datetime !== null && key !== followed && !streaming && Date.now() >= retryAt) {
      follow(s, key);
    }
  }
  function poll() {
    fetch(api + "/sessions", { cache: "no-store" })
      .then(function (response) { return response.json(); })
      .then(function (list) { show(list.sessions.length > 0 ? list.sessions[0] : null); })
      .catch(function () {})
      .then(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
</script>
</body>
</html>
)";

}  // namespace

std::string session_page() { return std::string(kSessionPage); }

}  // namespace gate::http
