// The firmware log route and the session page. The log route answers the
// current session's stdout.log as text, its last bytes only (?tail=N), or
// followed as the firmware writes it (?follow=1). A follow is a follower
// stream of the server (chunked, under the follower quota): it succeeds, and
// so ends with the last chunk, only when the firmware has ended and the file
// is drained; the host closing, an eviction, the idle lifetime passing without
// a byte sent, or the session's files failing the follower (logged at WARN)
// end it without.
//
// Trims: the session watcher either punches a hole over the log's start (the
// file keeps its length and reads as zeros there) or, where the file system
// cannot, copies the kept tail to stdout.log.1 and truncates the log to zero.
// A reader sees the first as the log's first data offset moving forward and the
// second as the file becoming shorter than what it has already read. Either
// way it skips what is gone, never sends a byte twice, and sends the marker
// line "[N bytes trimmed]" at that point of the stream: N is the number of bytes
// the trim removed from the log (for a truncation, the length the reader had
// reached). A reader that starts inside the trimmed part gets the marker first.
//
// Threads: runs on connection threads. A follower holds no lock: it reads the
// controller's published snapshot and waits on a watch of that snapshot (the
// firmware's end), on inotify (the log's writes and trims, the log appearing,
// the session directory going) and on the socket, at most kFollowWake at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/api.h"
#include "http/server.h"

namespace gate::http {

// A follower looks at its files and the session's state at least this often
// even when nothing wakes it: the watchdog period, so a follower never wakes
// more often than the watcher does on its own.
inline constexpr std::chrono::seconds kFollowWake{8};

struct LogQuery {
  std::optional<std::uint64_t> tail;  // at most this many of the last bytes
  bool follow = false;
};

// The parameters of a log request ("tail=N", "follow=0|1", joined by "&");
// unknown names are ignored. Nothing when a known one has a bad value.
[[nodiscard]] std::optional<LogQuery> parse_log_query(std::string_view query);

// The marker line for `bytes` trimmed bytes.
[[nodiscard]] std::string trim_marker(std::uint64_t bytes);

// GET of a session's log. 401 with the session read's text when the session is
// not the current one; 400 for a bad query; an empty text when the firmware has
// written no log yet (a follow then waits for it).
[[nodiscard]] Response session_log(const ApiContext& context, const std::string& id,
                                   std::string_view query);

// The page that shows the current session and follows its log.
[[nodiscard]] std::string session_page();

}  // namespace gate::http
