/*
 * Runs each command of the host tool and prints its outcome, as aligned text or as JSON records.
 * run_command finds args[0] in kCommands. The session commands go through on_transport, which
 * opens the HTTP or USB transport the globals name and hands it to run_on; run_on looks the name
 * up in kTransportCommands and calls it with a Ctx of globals and transport. discover, update,
 * version and ok work from the globals alone. The only shared state is g_interrupted: set by the
 * SIGINT handler that catch_sigint installs, and read and cleared by take_interrupt. Under --json,
 * standard output carries records only; followed logs and notes go to standard error.
 */
#include "host/commands.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "host/args.h"
#include "host/backtrace.h"
#include "host/checksum.h"
#include "host/package.h"
#include "host/progress.h"
#include "host/transport_internal.h"
#include "host/unwind.h"
#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

// The UDP discovery wait when --timeout is not given; discover_udp replaces it with the given
// seconds.
constexpr std::chrono::milliseconds kDiscoverTimeout{2000};
// The pause between reads of the update status while the gate reports the install as still in
// process.
constexpr std::chrono::seconds kUpdatePoll{1};
// How long `run --bundle` waits for the crash bundle of a crashed session:
// the gate builds it (core dump included) after the crash.
constexpr std::chrono::seconds kBundleWait{120};
// The pause between tries while the gate reports the bundle missing. With kBundleWait this allows
// at most about 120 tries, and fewer when each try itself takes time.
constexpr std::chrono::seconds kBundleRetry{1};

// The words end_words gives for the termination "Watchdog".
constexpr std::string_view kWatchdogWords =
    "stopped by the watchdog: the firmware stopped writing to its watchdog descriptor "
    "(see the firmware contract in the README)";

// ---- Ctrl-C ----------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};

// The handler only stores to the atomic flag. The flag stays set until take_interrupt clears it,
// so a Ctrl-C that arrives between reads is still seen by the next on_interrupt call.
void on_sigint(int /*signo*/) { g_interrupted.store(true); }

// ---- Output ------------------------------------------------------------------

// JSON text in printable ASCII: everything else escaped. JSON escapes C0 in
// strings and ensure_ascii the rest above DEL; DEL itself, which can only be
// in a string, is escaped here. The dump iterates, so the record's own depth
// (a few levels, built here) is all it walks.
std::string ascii_json(const Json& doc) {
  // An indent of -1 gives one line. ensure_ascii escapes everything above DEL, and
  // error_handler_t::replace turns ill-formed UTF-8 into U+FFFD instead of throwing, so a
  // gate-sent string cannot stop a record.
  std::string text = doc.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out{};
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

// One record per line, flushed at once, so a program reading a pipe gets each record as it is
// printed rather than when the buffer fills or the tool exits.
void print_record(const Json& record) {
  fmt::print("{}\n", ascii_json(record));
  std::fflush(stdout);
}

// "-" (the gate sent nothing) as null.
Json text_or_null(const std::string& text) { return text == "-" ? Json(nullptr) : Json(text); }

// An empty optional becomes null, so every record keeps all its members, with null where the value
// is unknown.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// null unless the gate reported an ended session. Empty signal and termination strings also become
// null, while words is end_words' text, which may be empty.
Json end_record(const std::optional<SessionEnd>& end) {
  if (!end || !end->ended) return nullptr;
  return Json{{"exit_code", optional_json(end->exit_code)},
              {"signal", end->signal.empty() ? Json(nullptr) : Json(end->signal)},
              {"core_dumped", optional_json(end->core_dumped)},
              {"termination", end->termination.empty() ? Json(nullptr) : Json(end->termination)},
              {"ended_unix_ms", optional_json(end->ended_unix_ms)},
              {"words", end_words(*end)}};
}

// The session record of --json: the same members over either transport,
// null where the transport does not tell.
Json session_record(const SessionView& v, const std::optional<SessionEnd>& end = std::nullopt) {
  // Every text member the transport left as "-" becomes null through text_or_null, so HTTP and USB
  // records differ only in values, never in keys.
  return Json{{"id", v.id},
              {"name", text_or_null(v.name)},
              {"state", v.state},
              {"package", text_or_null(v.package)},
              {"protected", optional_json(v.is_protected)},
              {"created", text_or_null(v.created)},
              {"started", text_or_null(v.started)},
              {"stopped", text_or_null(v.stopped)},
              {"destroyed", text_or_null(v.destroyed)},
              {"end", end_record(end)}};
}

// " (exit code 0)" after an end state, or nothing.
std::string end_suffix(const std::optional<SessionEnd>& end) {
  // For example, exit code 0 with the termination "Stop" gives " (exit code 0; stopped on
  // request)"; an end with no words gives nothing, not "()".
  if (!end || !end->ended) return "";
  const std::string words = end_words(*end);
  return words.empty() ? "" : " (" + words + ")";
}

// The local time of a Unix time in milliseconds.
std::string local_time(std::int64_t unix_ms) {
  // Integer division truncates toward zero, so the milliseconds are dropped and 1500 ms becomes
  // second 1. localtime_r keeps no shared state between calls.
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  // When the time cannot be converted, the raw milliseconds are printed instead, so the row never
  // goes blank.
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unix_ms);
  // "YYYY-MM-DD HH:MM:SS" is 19 characters for a four-digit year, which fits with its NUL and
  // matches the 19-wide TIME column of crashes.
  char text[32] = {};
  (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// ---- Commands ----------------------------------------------------------------------

struct Ctx {
  // Ctx holds references only; run_on builds it for one command call, so the globals and the
  // transport must outlive that call.
  const Globals& g;
  Transport& t;

  // fail prints the fault through report and hands back its status, so a command can end with
  // `return c.fail(...)`.
  Status fail(const Fault& f) const { return report(g, f); }
};

// How the firmware's bytes reach the output.
enum class LogOutput {
  Escaped,  // a terminal: control characters escaped, lines and tabs kept
  Raw,      // a pipe or a file, or --raw: the firmware's bytes exactly
};

// The output is Escaped only when --raw is absent and `out` is a terminal (isatty returns 1). For
// example, `log > file` writes the raw bytes even without --raw.
LogOutput log_output(std::FILE* out, bool raw) {
  return !raw && ::isatty(::fileno(out)) == 1 ? LogOutput::Escaped : LogOutput::Raw;
}

// Writes log bytes to `out` as `mode` says; finish() ends a sequence cut in two.
class LogWriter {
 public:
  // The writer keeps `out` without owning it. In escaped mode the StreamEscaper carries state from
  // one chunk to the next.
  LogWriter(std::FILE* out, LogOutput mode) : out_(out), mode_(mode) {}
  // In escaped mode the escaper may hold back the end of a sequence split across two chunks and
  // give it out with a later feed or with finish.
  void operator()(std::string_view bytes) {
    put(mode_ == LogOutput::Escaped ? escaper_.feed(bytes) : std::string(bytes));
  }
  // This must follow the last chunk, or held-back bytes are lost. The commands call it right after
  // the transport returns, whether the read failed or not.
  void finish() {
    if (mode_ == LogOutput::Escaped) put(escaper_.finish());
  }
  // The lambda captures `this`, so the writer must stay alive and unmoved for as long as the
  // transport may call the sink.
  LogSink sink() {
    return [this](std::string_view bytes) { (*this)(bytes); };
  }

 private:
  // A flush after each chunk makes the log appear as it arrives, even on a pipe.
  void put(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), out_);
    std::fflush(out_);
  }
  std::FILE* out_;
  LogOutput mode_;
  StreamEscaper escaper_;
};

// Maps STOPPED, CRASHED and DESTROYED to the exit statuses 0, 3 and 4 of the help text. Any other
// state, such as one not yet ended, gives Failed.
Status exit_for_state(const std::string& state) {
  if (state == "STOPPED") return Status::Ok;
  if (state == "CRASHED") return Status::Crashed;
  if (state == "DESTROYED") return Status::Destroyed;
  return Status::Failed;
}

// The id given, or the current session's.
std::expected<std::string, Status> session_id(const Ctx& c, const Parsed& p) {
  // With an operand there is no transport call: there must be exactly one, and it must pass
  // is_session_id.
  if (!p.operands.empty()) {
    if (p.operands.size() > 1) return std::unexpected(usage("give one session ID"));
    if (!is_session_id(p.operands[0])) {
      return std::unexpected(usage("a session ID is a decimal number"));
    }
    return p.operands[0];
  }
  // Without an operand, the transport's current session is used. An `unavailable` error means the
  // transport keeps no list, which the message says is the USB case.
  auto current = c.t.current();
  if (!current && current.error().unavailable) {
    return std::unexpected(usage("over USB, give the session ID (the gate lists no sessions)"));
  }
  if (!current) return std::unexpected(c.fail(current.error()));
  // A successful read with no session is refused rather than treated as a usage mistake.
  if (!*current) {
    return std::unexpected(
        c.fail(Fault{.status = Status::Refused, .message = "the gate has no session"}));
  }
  return (*current)->id;
}

// How session `id` ended, when the gate says; a failure to read it is said
// in one line and is no failure of the command.
std::optional<SessionEnd> read_end(const Ctx& c, const std::string& id) {
  // A read the transport cannot make at all passes silently. Any other failure gets one line on
  // stderr. Both give nullopt, so the caller prints the session without its end.
  auto end = c.t.end(id);
  if (end) return *end;
  if (!end.error().unavailable) {
    fmt::print(stderr, "vantic_gate_host: cannot tell how session {} ended: {}\n", id,
               escape_control(end.error().message));
  }
  return std::nullopt;
}

Status print_session(const Ctx& c, const SessionView& v, const std::optional<SessionEnd>& end) {
  // Under --json the whole answer is one record with the members session_record fixes.
  if (c.g.json) {
    print_record(session_record(v, end));
    return Status::Ok;
  }
  // The labels sit in a 10-wide left column. id, name and state always print; the five detail rows
  // print only when the transport filled them (v.detailed).
  std::string out =
      fmt::format("{:<10} {}\n{:<10} {}\n", "id", v.id, "name", escape_control(v.name));
  out += fmt::format("{:<10} {}\n", "state", escape_control(v.state));
  if (v.detailed) {
    // The pointers refer into `v`, so the rows copy nothing. A "-" value prints as it is.
    const std::pair<const char*, const std::string*> rows[] = {
        {"package", &v.package}, {"created", &v.created},     {"started", &v.started},
        {"stopped", &v.stopped}, {"destroyed", &v.destroyed},
    };
    for (const auto& [label, value] : rows) {
      out += fmt::format("{:<10} {}\n", label, escape_control(*value));
    }
  }
  // The ended row appears only when the gate reported an end, and it holds end_words' text.
  if (end && end->ended)
    out += fmt::format("{:<10} {}\n", "ended", escape_control(end_words(*end)));
  fmt::print("{}", out);
  return Status::Ok;
}

Status cmd_status(const Ctx& c, const Args& args) {
  // status takes no flags and no valued options, only an optional session ID.
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() > 1) return usage("give one session ID");
  std::optional<SessionView> view{};
  if (!p.operands.empty()) {
    if (!is_session_id(p.operands[0])) return usage("a session ID is a decimal number");
    // Unlike session_id, a missing current session is not an error here: status prints "no
    // session" and exits 0.
    auto v = c.t.session(p.operands[0]);
    if (!v) return c.fail(v.error());
    view = *v;
  } else {
    auto current = c.t.current();
    if (!current && current.error().unavailable) {
      return usage(
          "over USB, give the session ID (the gate lists no sessions; discover shows "
          "its state)");
    }
    if (!current) return c.fail(current.error());
    if (!*current) {
      if (c.g.json) {
        // The --json form of "no session" keeps stdout to one record.
        print_record(Json{{"session", nullptr}});
      } else {
        fmt::print("no session\n");
      }
      return Status::Ok;
    }
    view = **current;
  }
  std::optional<SessionEnd> end{};
  // The end is read only for an end state, which saves a request for a running session.
  if (is_end_state(view->state)) end = read_end(c, view->id);
  return print_session(c, *view, end);
}

// Reads session `id`'s state until it ends or `wait` passes; the last view.
Outcome<SessionView> wait_for_end(const Ctx& c, const std::string& id,
                                  std::chrono::milliseconds wait) {
  // Polls the session until a read fails, its state is an end state, or give_up passes, and
  // returns that read. Each sleep is the shorter of the poll interval and the time left, so the
  // last read lands near give_up; with a 500 ms poll and a 2000 ms wait that is about five reads.
  const SystemClock clock;
  const MonoTime give_up = clock.now() + wait;
  for (;;) {
    auto v = c.t.session(id);
    if (!v || is_end_state(v->state) || clock.now() >= give_up) return v;
    std::this_thread::sleep_for(
        std::min(c.g.command_limits.poll,
                 std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock.now())));
  }
}

Status cmd_stop(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  // The stop is asked first; if the request fails, the command ends there and does not wait.
  if (auto done = c.t.act(*id, Act::Stop); !done) return c.fail(done.error());
  auto view = wait_for_end(c, *id, c.g.command_limits.stop_wait);
  if (!view) return c.fail(view.error());
  const bool ended = is_end_state(view->state);
  // The end is read only when the wait ended in an end state.
  const std::optional<SessionEnd> end = ended ? read_end(c, *id) : std::nullopt;
  // The transport's option_text is put into the printed command, so the command the user copies
  // talks to the same gate.
  const std::string destroy_hint =
      fmt::format("vantic_gate_host{} destroy {}", c.t.option_text(), *id);
  if (c.g.json) {
    Json record = session_record(*view, end);
    // true only while the session is still STOPPING after the full stop_wait.
    record["ignores_sigterm"] = view->state == "STOPPING";
    print_record(record);
  }
  if (ended) {
    if (!c.g.json) fmt::print("session {} ended {}{}\n", *id, view->state, end_suffix(end));
  } else if (view->state == "STOPPING") {
    // Under --json this note goes to stderr so stdout keeps just the record, and the exit is still
    // Ok. {:g} prints a stop_wait of 10000 ms as "10 s".
    fmt::print(c.g.json ? stderr : stdout,
               "session {} is still STOPPING {:g} s after the stop: its firmware ignores SIGTERM; "
               "kill it with: {}\n",
               *id, static_cast<double>(c.g.command_limits.stop_wait.count()) / 1000.0,
               destroy_hint);
  } else if (!c.g.json) {
    fmt::print("session {}: stop asked; it is {}\n", *id, escape_control(view->state));
  }
  return Status::Ok;
}

Status cmd_destroy(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  if (auto done = c.t.act(*id, Act::Destroy); !done) return c.fail(done.error());
  // After the destroy the session is read again. Any failed read is taken as the session being
  // gone, so the command reports it destroyed and exits Ok.
  auto view = c.t.session(*id);
  if (!view) {
    // A destroyed session may already be gone.
    if (c.g.json) print_record(Json{{"id", *id}, {"state", "DESTROYED"}});
    if (!c.g.json) fmt::print("session {} destroyed\n", *id);
    return Status::Ok;
  }
  // The end is read only for an end state.
  const std::optional<SessionEnd> end = is_end_state(view->state) ? read_end(c, *id) : std::nullopt;
  if (c.g.json) {
    print_record(session_record(*view, end));
  } else {
    fmt::print("session {} destroyed: {}{}\n", *id, escape_control(view->state), end_suffix(end));
  }
  return Status::Ok;
}

// The end of a followed session, said as run says it: the end line (or the
// record under --json) and the exit status of its end state.
Status say_end(const Ctx& c, const std::string& id, const std::string& state,
               const std::optional<SessionView>& view, Json extra = Json::object()) {
  // With a view, the record is the full session record; without one it has only id, state and end.
  // The extra members are added afterwards and replace members of the same name.
  const std::optional<SessionEnd> end = read_end(c, id);
  if (c.g.json) {
    Json record = view ? session_record(*view, end)
                       : Json{{"id", id}, {"state", state}, {"end", end_record(end)}};
    // This copies members such as run's retired, bundle, backtrace and backtrace_error into the
    // record.
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    print_record(record);
  } else {
    // The text end line goes to stderr, so a log printed on stdout ends with the firmware's own
    // bytes.
    fmt::print(stderr, "session {} ended {}{}\n", id, escape_control(state), end_suffix(end));
  }
  return exit_for_state(state);
}

Status cmd_log(const Ctx& c, const Args& args) {
  // -f, --follow and --raw are flags, and --tail takes a value.
  const Parsed p = parse_args(args, {"-f", "--follow", "--raw"}, {"--tail"});
  if (!p.error.empty()) return usage(p.error);
  LogRequest request;
  if (auto it = p.values.find("--tail"); it != p.values.end()) {
    // number() gives no value for a non-number, and that is a usage error.
    request.tail = number(it->second);
    if (!request.tail) return usage("--tail takes a number of bytes");
  }
  request.follow = p.flags.contains("-f") || p.flags.contains("--follow");
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  // Under --json a followed log goes to standard error and its end record to
  // standard output, as with run.
  std::FILE* out = c.g.json && request.follow ? stderr : stdout;
  LogWriter writer(out, log_output(out, p.flags.contains("--raw")));
  // The last argument is empty, so no interrupt handler is given for the log read.
  auto read = c.t.log(*id, request, writer.sink(), {});
  // finish runs before the failure check, so bytes held back by the escaper are printed even when
  // the read broke off.
  writer.finish();
  if (!read) return c.fail(read.error());
  // A log that is not followed ends the command with Ok, whatever the session's state.
  if (!request.follow) return Status::Ok;
  // After a followed log, the state is read again; the command's exit comes from it through
  // say_end, as run's does.
  auto view = c.t.session(*id);
  if (!view) return c.fail(view.error());
  return say_end(c, *id, view->state, *view);
}

// Saves a session's crash bundle; says where it went.
Status save_session_bundle(const Ctx& c, const std::string& id, const std::string& file,
                           const std::string& dir, bool json_result) {
  // The handler is installed before the download so that Ctrl-C interrupts a blocked read. The
  // callback answers false, so the first interrupt gives up the download.
  catch_sigint();
  // Ctrl-C gives up the download; the temporary file goes with it.
  auto saved = c.t.session_bundle(id, file, dir, [] { return false; });
  if (!saved) return c.fail(saved.error());
  // With the result as JSON, the path and size form the record; otherwise one note on stderr.
  if (json_result) {
    print_record(Json{{"path", saved->path}, {"bytes", saved->bytes}});
  } else {
    fmt::print(stderr, "crash bundle saved as {} ({} bytes)\n", escape_control(saved->path),
               saved->bytes);
  }
  return Status::Ok;
}

Status cmd_bundle(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {"-o", "--output"});
  if (!p.error.empty()) return usage(p.error);
  std::string file{};
  // Both spellings are read; when both are given --output wins, because it is read second. An
  // empty file name is passed on as empty.
  if (auto it = p.values.find("-o"); it != p.values.end()) file = it->second;
  if (auto it = p.values.find("--output"); it != p.values.end()) file = it->second;
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  return save_session_bundle(c, *id, file, "", c.g.json);
}

Status cmd_crashes(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {"-o", "--output"});
  if (!p.error.empty()) return usage(p.error);
  // "crashes get NAME" downloads one bundle; any other operand list is rejected further down.
  if (!p.operands.empty() && p.operands[0] == "get") {
    if (p.operands.size() != 2) return usage("crashes get takes one NAME");
    const std::string& name = p.operands[1];
    // The name is checked before any request is sent.
    if (!is_bundle_name(name)) {
      return usage(
          fmt::format("{} is not a crash bundle name (see crashes)", escape_control(name)));
    }
    std::string dir;
    if (auto it = p.values.find("-o"); it != p.values.end()) dir = it->second;
    if (auto it = p.values.find("--output"); it != p.values.end()) dir = it->second;
    // A given directory is checked locally before the download: stat must succeed and the path
    // must be a directory. An empty one is passed on as empty.
    if (!dir.empty()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return c.fail(
            Fault{.status = Status::Failed, .message = fmt::format("{} is not a directory", dir)});
      }
    }
    // As in save_session_bundle, Ctrl-C gives up the download at the first interrupt.
    catch_sigint();
    auto saved = c.t.crash_bundle(name, dir, [] { return false; });
    if (!saved) return c.fail(saved.error());
    if (c.g.json) {
      print_record(Json{{"path", saved->path}, {"bytes", saved->bytes}});
    } else {
      fmt::print("crash bundle saved as {} ({} bytes)\n", escape_control(saved->path),
                 saved->bytes);
    }
    return Status::Ok;
  }
  if (!p.operands.empty()) return usage("crashes takes no operand but get NAME");
  auto list = c.t.crashes();
  if (!list) return c.fail(list.error());
  if (c.g.json) {
    Json bundles = Json::array();
    for (const CrashEntry& e : *list) {
      // The name is bytes the gate sent, so ill-formed UTF-8 is replaced here and print_record
      // escapes the rest.
      bundles.push_back(Json{{"name", utf8::replace_invalid(e.name)},
                             {"session_id", e.session_id},
                             {"created_unix_ms", e.created_unix_ms},
                             {"size", e.size}});
    }
    print_record(Json{{"bundles", bundles}});
    return Status::Ok;
  }
  if (list->empty()) {
    fmt::print("no crash bundle\n");
    return Status::Ok;
  }
  // The columns are 56 for the name, a right-aligned session of 7, the 19 characters of local_time
  // and a right-aligned size of 10. A longer value pushes the later columns right instead of being
  // cut.
  std::string out = fmt::format("{:<56} {:>7} {:<19} {:>10}\n", "NAME", "SESSION", "TIME", "BYTES");
  for (const CrashEntry& e : *list) {
    out += fmt::format("{:<56} {:>7} {:<19} {:>10}\n", escape_control(e.name), e.session_id,
                       local_time(e.created_unix_ms), e.size);
  }
  fmt::print("{}", out);
  return Status::Ok;
}

// Creates a session from `spec`, uploads `package` unless the gate already
// holds it (and `upload` is off), and starts it. A start that finds the cached
// package gone is tried once more with the package uploaded, in a new
// session. The running session's view, or the status to end with.
std::expected<SessionView, Status> create_and_start(const Ctx& c, CreateSpec spec,
                                                    const std::string& package, bool upload) {
  // The loop repeats only when a cached start finds the package gone, and that sets `upload`,
  // which makes `cached` false on the next pass. So it runs at most twice: cached, start fails
  // with package_gone, new session uploaded, and that start's outcome is final.
  for (;;) {
    auto created = c.t.create(spec);
    if (!created) return std::unexpected(c.fail(created.error()));
    const std::string id = created->id;
    // The upload is skipped only when the gate reports that it holds the package and --upload was
    // not given.
    const bool cached = created->fwp_exists && !upload;
    if (!cached) {
      // Hashed as it is sent: the memo learns the checksum for the next run.
      SentChecksum checksum(package, default_memo_dir());
      auto sent = c.t.upload(id, package,
                             [&](std::span<const std::uint8_t> bytes) { checksum.add(bytes); });
      if (!sent) return std::unexpected(c.fail(sent.error()));
      (void)checksum.finish();  // (void): only the memo needs it
    }
    auto started = c.t.act(id, Act::Start);
    // A successful start returns the create's result; the session is not read again after the
    // start.
    if (started) return *created;
    // The first session is left as it is; the retry creates a new one.
    if (cached && started.error().package_gone) {
      fmt::print(stderr, "vantic_gate_host: the gate no longer holds {}; sending it\n",
                 escape_control(package));
      upload = true;
      continue;
    }
    // Any other start failure, or package_gone on a session that just received the upload, ends
    // the run.
    return std::unexpected(c.fail(started.error()));
  }
}

// The session `run` would retire, said before the create: one line, or with
// --no-retire the refusal. Nothing when no firmware runs or the gate cannot
// tell.
std::expected<std::optional<SessionView>, Status> retirement(const Ctx& c, bool no_retire) {
  // Decides, before anything is created, what run says about a running session.
  auto current = c.t.current();
  // When the current session cannot be read, run goes on silently. With --no-retire it refuses,
  // since it cannot tell that nothing runs.
  if (!current) {
    if (!no_retire) return std::optional<SessionView>();
    return std::unexpected(c.fail(Fault{
        .status = Status::Refused,
        .message = fmt::format("--no-retire: cannot tell whether a session runs ({}); nothing "
                               "was started",
                               current.error().message)}));
  }
  // A protected session is not retired: the gate refuses the create in its
  // own words instead.
  if (!*current || is_end_state((*current)->state) || (*current)->is_protected.value_or(false)) {
    // Nothing is retired when there is no session, when the session has ended, or when it is
    // protected.
    return std::optional<SessionView>();
  }
  const SessionView& s = **current;
  // "-" means the session never started, so its creation time stands in the message.
  const std::string since = s.started != "-" ? s.started : s.created;
  const std::string what =
      fmt::format("session {} \"{}\" {} since {}", s.id, escape_control(s.name),
                  escape_control(s.state), escape_control(since));
  if (no_retire) {
    return std::unexpected(c.fail(
        Fault{.status = Status::Refused,
              .message = fmt::format("{} would be retired; --no-retire refuses (stop it with: "
                                     "vantic_gate_host{} stop {})",
                                     what, c.t.option_text(), s.id)}));
  }
  // The note goes to stderr. The returned view lets run put the retired session's id in its
  // record.
  fmt::print(stderr, "vantic_gate_host: {} will be retired by this run\n", what);
  return *current;
}

// `word` as one word of a shell command line the user may copy: as it is
// when it holds nothing the shell reads, else in single quotes.
std::string shell_word(std::string_view word) {
  // A word is plain when it is non-empty and every character is alphanumeric or one of
  // `%+,-./:=@_`. An empty word therefore becomes '' and still counts as one word.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 ||
           std::string_view("%+,-./:=@_").find(ch) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  // Each single quote closes the quoted text, adds an escaped quote and reopens it, so it's
  // becomes 'it'\''s' and "my pkg.tar" becomes 'my pkg.tar'.
  for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// What `run` adds to its record about a crash: the saved bundle, and the
// backtrace (the unwinder's record) or why there is none.
struct CrashReport {
  // All null unless run saved a crash bundle with --bundle; the null values stay in run's record
  // as nulls.
  Json bundle = nullptr;
  Json backtrace = nullptr;
  Json backtrace_error = nullptr;
};

// Prints the backtrace of the crash bundle `bundle`, unwound with the
// package that ran and the SDK's sysroot, or, under --json, keeps it for
// the run's record. An unwind that fails is one line; the run's end stays.
void explain_crash(const Ctx& c, const std::string& bundle, const std::string& package,
                   CrashReport& report) {
  // The unwind uses the saved bundle, the package that ran, and default_sysroot() for the board's
  // other libraries.
  auto crash = unwind::unwind({bundle, package, default_sysroot()});
  if (!crash) {
    fmt::print(stderr, "vantic_gate_host: no backtrace: {}\n",
               escape_control(crash.error().message));
    // The reason is printed on stderr even under --json and kept for the record with ill-formed
    // UTF-8 replaced. The run's exit status still comes from its end state.
    report.backtrace_error = utf8::replace_invalid(crash.error().message);
    return;
  }
  if (c.g.json) {
    // Under --json the backtrace goes into the final record and nothing is printed.
    report.backtrace = unwind::to_json(*crash);
    return;
  }
  // LineBreaks::Keep keeps the backtrace's lines while escaping other control characters.
  fmt::print(stderr, "{}", escape_control(unwind::format_text(*crash), LineBreaks::Keep));
}

Status cmd_run(const Ctx& c, const Args& args) {
  // Five flags and two valued options.
  const Parsed p = parse_args(args, {"--protected", "--detach", "--raw", "--upload", "--no-retire"},
                              {"--name", "--bundle"});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("run takes one PACKAGE");
  const std::string& package = p.operands[0];
  // Mistakes of the command line are found before anything is sent.
  std::string bundle_dir{};
  // --bundle is checked before anything is sent: a stat failure is reported with its errno text,
  // and a path that is not a directory is refused.
  if (auto it = p.values.find("--bundle"); it != p.values.end()) {
    bundle_dir = it->second;
    struct stat st {};
    if (::stat(bundle_dir.c_str(), &st) != 0) {
      return c.fail(
          Fault{.message = fmt::format("--bundle {}: {}", bundle_dir, std::strerror(errno))});
    }
    if (!S_ISDIR(st.st_mode)) {
      return c.fail(Fault{.message = fmt::format("--bundle {} is not a directory", bundle_dir)});
    }
  }
  // The package must be readable by this process.
  if (::access(package.c_str(), R_OK) != 0) {
    return c.fail(
        Fault{.message = fmt::format("cannot read {}: {}", package, std::strerror(errno))});
  }
  std::optional<std::string> entry{};
  // The board's entry lets check_package check the package against it. When the transport cannot
  // tell, the entry stays empty and the check runs without it; any other error stops the run.
  if (auto board = c.t.board(); board) {
    entry = board->entry;
  } else if (!board.error().unavailable) {
    return c.fail(board.error());
  }
  if (auto checked = check_package(package, entry); !checked) return c.fail(checked.error());

  CreateSpec spec;
  if (auto it = p.values.find("--name"); it != p.values.end()) spec.name = it->second;
  spec.is_protected = p.flags.contains("--protected");
  // The gate keys its package cache by checksum and answers whether it holds
  // the package. A package the memo knows is asked for by its checksum; one
  // it does not know is sent at once, and hashed as it is sent; one sent
  // before it had settled is hashed first, since the gate probably holds it.
  // --upload sends it whatever the cache holds.
  const bool upload = p.flags.contains("--upload");
  if (!upload) {
    const std::string memo_dir = default_memo_dir();
    const MemoLookup memo = look_up_checksum(package, memo_dir);
    // A checksum the memo knows is put in the create, so the gate can answer whether it already
    // holds that package.
    if (memo.checksum) {
      spec.checksum = *memo.checksum;
    } else if (memo.sent_unsettled) {
      // Hashing here reads the whole file before the create.
      ClientResult<std::string> checksum = package_checksum(package, memo_dir);
      if (!checksum) return c.fail(fault_of(checksum.error()));
      spec.checksum = *checksum;
    }
  }
  // The retirement is settled before the create, so --no-retire refuses while no session exists
  // yet.
  auto retired = retirement(c, p.flags.contains("--no-retire"));
  if (!retired) return retired.error();
  // The retired session's id, or null, for both the --detach record and the final record.
  const Json retired_record = *retired ? Json((*retired)->id) : Json(nullptr);

  std::expected<SessionView, Status> started = create_and_start(c, spec, package, upload);
  if (!started) return started.error();
  const std::string id = started->id;

  if (p.flags.contains("--detach")) {
    if (c.g.json) {
      // The --detach record comes from a fresh read of the session, since create_and_start does
      // not read it after the start.
      auto view = c.t.session(id);
      if (!view) return c.fail(view.error());
      Json record = session_record(*view);
      record["retired"] = retired_record;
      print_record(record);
    } else {
      fmt::print("session {} runs; follow it with: vantic_gate_host{} log -f {}\n", id,
                 c.t.option_text(), id);
    }
    return Status::Ok;
  }

  // In --json mode standard output carries only the final record.
  std::FILE* out = c.g.json ? stderr : stdout;
  // The writer lives until after wait_end returns, as the sink it lends requires.
  LogWriter writer(out, log_output(out, p.flags.contains("--raw")));
  const std::string stop_hint = fmt::format("vantic_gate_host{} stop {}", c.t.option_text(), id);
  // Installed before the wait so that Ctrl-C interrupts the blocked read and reaches on_interrupt.
  catch_sigint();
  bool asked_stop = false;
  // take_interrupt false means some other signal broke the read, so the wait goes on. After one
  // stop has been asked, later Ctrl-Cs keep waiting. A declined stop returns false, and the wait
  // gives up (exit 130 in the help). A stop request that fails is reported, but the wait
  // continues.
  auto on_interrupt = [&]() {
    if (!take_interrupt()) return true;  // another signal
    if (asked_stop) return true;
    if (!confirm_stop(id, stop_hint)) return false;
    asked_stop = true;
    if (auto stopped = c.t.act(id, Act::Stop); !stopped) (void)c.fail(stopped.error());
    return true;  // the wait ends once the firmware has
  };
  // wait_end gives the session's final state text, and the log streams to the writer meanwhile.
  auto waited = c.t.wait_end(id, writer.sink(), on_interrupt);
  writer.finish();
  if (!waited) {
    const Status s = c.fail(waited.error());
    // When the gate stopped answering, the session may still run: over USB the user is pointed to
    // status, over HTTP to log -f.
    if (s == Status::Unreachable) {
      fmt::print(stderr, "session {} may still run; follow it with: vantic_gate_host{} {} {}\n", id,
                 c.t.option_text(), c.g.usb ? "status" : "log -f", id);
    }
    return s;
  }
  const std::string& state = *waited;
  CrashReport crash{};
  // A crash without --bundle prints the two commands that fetch and unwind the bundle. For session
  // 17 the file is crash-17.tar.gz, and the package name is shell-quoted so the line can be
  // pasted.
  if (state == "CRASHED" && bundle_dir.empty()) {
    const std::string file = fmt::format("crash-{}.tar.gz", id);
    fmt::print(stderr,
               "vantic_gate_host: the crash bundle and its backtrace: vantic_gate_host{} bundle -o "
               "{} {} && vantic_gate_host backtrace {} {}\n",
               c.t.option_text(), file, id, file, escape_control(shell_word(package)));
  } else if (state == "CRASHED") {
    // The bundle may be built after the crash; until then the gate has none.
    // A bundle that cannot be saved is said, and the end stays the answer.
    const SystemClock clock;
    // The retry loop ends on a saved bundle, on any error other than `missing`, or once
    // kBundleWait has passed. A failure is reported, and the exit still comes from the end state.
    const MonoTime give_up = clock.now() + kBundleWait;
    for (;;) {
      auto saved = c.t.session_bundle(id, "", bundle_dir, [] { return false; });
      if (saved) {
        fmt::print(stderr, "crash bundle saved as {} ({} bytes)\n", escape_control(saved->path),
                   saved->bytes);
        crash.bundle = Json{{"path", utf8::replace_invalid(saved->path)}, {"bytes", saved->bytes}};
        // The backtrace is made only from a saved bundle.
        explain_crash(c, saved->path, package, crash);
        break;
      }
      if (!saved.error().missing || clock.now() >= give_up) {
        (void)c.fail(saved.error());
        break;
      }
      std::this_thread::sleep_for(kBundleRetry);
    }
  }
  std::optional<SessionView> view{};
  // Under --json the session is read again for the record. If that read fails, say_end writes the
  // shorter id, state and end record.
  if (c.g.json) {
    auto read = c.t.session(id);
    if (read) view = *read;
  }
  // The four extra members always appear in run's record, null when they do not apply.
  return say_end(c, id, state, view,
                 Json{{"retired", retired_record},
                      {"bundle", crash.bundle},
                      {"backtrace", crash.backtrace},
                      {"backtrace_error", crash.backtrace_error}});
}

// ---- Commands that one wire carries in its own way ---------------------------------

// A gate found by discover, over either wire.
struct FoundGate {
  // Filled from a UDP answer or a USB probe. A USB gate has no ports, and a non-empty problem
  // makes its text row show the problem and the exit Unreachable.
  std::string serial{};
  std::string address{};  // "192.168.1.5", or "usb:BUS-PORT"
  std::optional<int> http_port{};
  std::optional<int> https_port{};
  std::string state{};  // "" when it could not be read
  std::optional<std::uint32_t> state_code{};
  std::optional<std::uint32_t> platform{};
  std::string problem{};  // why it could not be read, or ""
};

// The GetDiscovery record: serial, device state and platform.
struct Record {
  // The values as decoded_record reads them from the fixed-size USB payload; state and platform
  // are raw codes.
  std::string serial{};
  std::uint32_t state = 0;
  std::uint32_t platform = 0;
};

std::optional<Record> decode_record(std::string_view payload) {
  // The payload must be exactly kUsbDiscoverySize bytes; any other size yields no record.
  if (payload.size() != proto::kUsbDiscoverySize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  Record r;
  const std::string_view serial = payload.substr(0, 32);
  // The serial is the first 32 bytes up to the first NUL, or all 32 when there is none.
  r.serial = std::string(serial.substr(0, serial.find('\0')));
  // State and platform are little-endian 32-bit values at offsets 32 and 40; bytes 36 to 39 are
  // not read.
  r.state = proto::read_le32(std::span(bytes + 32, 4));
  r.platform = proto::read_le32(std::span(bytes + 40, 4));
  return r;
}

std::expected<std::vector<FoundGate>, Status> discover_udp(const Globals& g, const Parsed& p) {
  std::chrono::milliseconds timeout = kDiscoverTimeout;
  if (auto it = p.values.find("--timeout"); it != p.values.end()) {
    char* end = nullptr;
    const double seconds = std::strtod(it->second.c_str(), &end);
    // strtod must consume the whole text, and the value must be above 0 and at most 3600. NaN
    // fails `!(seconds > 0)`. For example "1.5" gives 1500 ms, and "0" or "2s" is a usage error.
    if (end == it->second.c_str() || *end != '\0' || !(seconds > 0) || seconds > 3600) {
      return std::unexpected(usage("--timeout takes seconds"));
    }
    // The cast truncates, so "0.0004" gives a 0 ms timeout.
    timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  }
  std::uint16_t port = proto::kDefaultDiscoveryPort;
  if (auto it = p.values.find("--port"); it != p.values.end()) {
    const std::optional<std::uint64_t> n = number(it->second);
    // The port must be a number from 1 to 65535.
    if (!n || *n == 0 || *n > 65535) return std::unexpected(usage("--port takes a port number"));
    port = static_cast<std::uint16_t>(*n);
  }
  // --gate makes it a unicast query to that host; otherwise it is broadcast.
  const std::string host = g.gate ? g.gate->host : "255.255.255.255";
  ClientResult<std::vector<Discovered>> found = discover(host, port, timeout);
  // fault_of turns the client's error into a fault, which report prints and turns into a status.
  if (!found) return std::unexpected(report(g, fault_of(found.error())));
  std::vector<FoundGate> out;
  for (const Discovered& d : *found) {
    // A UDP answer always reads; state is the code's name from device_state_name, and problem
    // stays empty.
    out.push_back(FoundGate{.serial = d.answer.serial,
                            .address = d.address,
                            .http_port = d.answer.http_port,
                            .https_port = d.answer.https_port,
                            .state = std::string(proto::device_state_name(d.answer.state)),
                            .state_code = d.answer.state,
                            .platform = d.answer.platform_id});
  }
  return out;
}

std::vector<FoundGate> discover_usb(const Globals& g, const std::vector<usb::Found>& found) {
  std::vector<FoundGate> out;
  for (const usb::Found& f : found) {
    // g.usb is dereferenced here, so this is only called with --usb set, as cmd_discover does. An
    // empty serial keeps every gate; --usb=SERIAL keeps only the matching one.
    if (!g.usb->empty() && f.serial != *g.usb) continue;
    FoundGate gate{.serial = f.serial, .address = fmt::format("usb:{}-{}", f.bus, f.port)};
    std::string problem = f.problem;
    // Each gate is opened and asked for GetDiscovery, and any failure along the way becomes its
    // problem text. A gate that cannot be read is still listed, not dropped.
    if (problem.empty()) {
      auto device = usb::open_gate(g.usb_match, f.serial, f);
      if (!device) {
        problem = device.error().message;
      } else {
        usb::Client client(**device, g.usb_limits);
        ClientResult<usb::Answer> a = client.call(proto::UsbCommand::GetDiscovery, "");
        if (!a) {
          problem = a.error().message;
        } else if (!a->ok) {
          problem = "it refused GetDiscovery";
        } else if (const std::optional<Record> record = decode_record(a->payload); !record) {
          problem = "its discovery record is not readable";
        } else {
          gate.state = std::string(proto::device_state_name(record->state));
          gate.state_code = record->state;
          gate.platform = record->platform;
        }
      }
    }
    gate.problem = problem;
    out.push_back(std::move(gate));
  }
  return out;
}

Status cmd_discover(const Globals& g, const Args& args) {
  const Parsed p = parse_args(args, {}, {"--timeout", "--port"});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage("discover takes no operands");
  std::vector<FoundGate> gates;
  if (g.usb) {
    ClientResult<std::vector<usb::Found>> found = usb::find_gates(g.usb_match);
    if (!found) return report(g, fault_of(found.error()));
    gates = discover_usb(g, *found);
  } else {
    auto found = discover_udp(g, p);
    if (!found) return found.error();
    gates = std::move(*found);
  }
  // Under --json the list is printed even when it is empty, so a reader always gets an array
  // before any error record.
  if (g.json) {
    // A serial is whatever bytes the answering device sent: ill-formed UTF-8
    // is replaced and everything outside printable ASCII escaped.
    Json list = Json::array();
    for (const FoundGate& f : gates) {
      list.push_back(Json{{"serial", utf8::replace_invalid(f.serial)},
                          {"address", f.address},
                          {"http_port", optional_json(f.http_port)},
                          {"https_port", optional_json(f.https_port)},
                          {"state", f.state.empty() ? Json(nullptr) : Json(f.state)},
                          {"state_code", optional_json(f.state_code)},
                          {"platform", optional_json(f.platform)},
                          {"problem", f.problem.empty() ? Json(nullptr) : Json(f.problem)}});
    }
    print_record(list);
  }
  // No gate found is a failure, reported as Unreachable; over USB the message names the device and
  // interface that were looked for.
  if (gates.empty()) {
    if (g.usb) {
      return report(g, Fault{.status = Status::Unreachable,
                             .message = fmt::format("no gate on USB (device {:04x}:{:04x} with the "
                                                    "interface \"{}\")",
                                                    g.usb_match.vendor_id, g.usb_match.product_id,
                                                    g.usb_match.interface_name)});
    }
    return report(g, Fault{.status = Status::Unreachable, .message = "no gate answered"});
  }
  // One row with a problem makes the exit Unreachable, although every row is still printed.
  Status status = Status::Ok;
  std::string out =
      fmt::format("{:<32} {:<22} {:<11} {}\n", "SERIAL", "ADDRESS", "STATE", "PLATFORM");
  for (const FoundGate& f : gates) {
    // The address carries the HTTP port when the answer gave one; USB rows have none.
    const std::string at = f.http_port ? f.address + ":" + std::to_string(*f.http_port) : f.address;
    if (!f.problem.empty()) {
      status = Status::Unreachable;
      out += fmt::format("{:<32} {:<22} {}\n", escape_control(f.serial), at,
                         escape_control(f.problem));
    } else {
      out += fmt::format("{:<32} {:<22} {:<11} {}\n", escape_control(f.serial), at, f.state,
                         f.platform.value_or(0));
    }
  }
  // The table is built in any case but printed only as text.
  if (!g.json) fmt::print("{}", out);
  return status;
}

// update: an OS image goes to the gate over HTTP only.
Status cmd_update(const Globals& g, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("update takes one IMAGE");
  if (g.usb) return usage("update is not carried over USB; use --gate HOST");
  if (!g.gate) return usage("no gate: give --gate HOST[:PORT] or set VANTIC_GATE");
  // Every failure of update goes through report with the globals.
  auto fail = [&g](Fault f) { return report(g, f); };
  // The refusal text comes from the body's "error" string, or else its "message" string, or else
  // just "status N". It is reported as Refused.
  auto refused = [&](const HttpResponse& r) {
    const Json doc = parse_answer(r.body);
    std::string text = "status " + std::to_string(r.status);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
      text = doc["error"].get<std::string>();
    } else if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
      text = doc["message"].get<std::string>();
    }
    return fail(Fault{.status = Status::Refused,
                      .message = fmt::format("the gate refused ({}): {}", r.status, text)});
  };
  ClientResult<HttpResponse> r;
  {
    ProgressBar bar("upload");
    RequestOptions upload;
    upload.upload_path = p.operands[0];
    upload.upload_progress = bar.callback();
    upload.limits = g.limits;
    // The image file is streamed as the multipart part "file" under the globals' time limits.
    r = request(*g.gate, "POST", "/api/v1/update/os", upload);
  }
  if (!r) return fail(fault_of(r.error()));
  if (r->status != 200) return refused(*r);
  ProgressBar bar("install");
  RequestOptions o;
  o.limits = g.limits;
  // The GET is polled every kUpdatePoll until the gate reports the install is no longer in
  // process.
  for (;;) {
    r = request(*g.gate, "GET", "/api/v1/update/os", o);
    if (!r) return fail(fault_of(r.error()));
    if (r->status != 200) return refused(*r);
    const Json doc = parse_answer(r->body);
    // A status without a boolean "inprocess" cannot be followed, so it is reported unreadable.
    if (!doc.is_object() || !doc.contains("inprocess") || !doc["inprocess"].is_boolean()) {
      return fail(unreadable("update status"));
    }
    std::string message = "-";
    // A missing or null last_message leaves "-"; any other non-string is unreadable.
    if (const auto it = doc.find("last_message"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return fail(unreadable("update status"));
      message = it->get<std::string>();
    }
    // A fraction from 0 to 1, or null while there is none.
    std::optional<double> progress;
    if (const auto it = doc.find("progress"); it != doc.end() && !it->is_null()) {
      // A non-number becomes -1.0 and so fails the range check. A value of 0.42 moves the bar to
      // 420 of 1000.
      const double value = it->is_number() ? it->get<double>() : -1.0;
      if (!(value >= 0.0 && value <= 1.0)) {
        return fail(Fault{
            .message = fmt::format("the gate's update progress {} is not a fraction from 0 to 1",
                                   ascii_json(*it))});
      }
      progress = value;
    }
    if (doc["inprocess"].get<bool>()) {
      if (progress) bar(static_cast<std::uint64_t>(*progress * 1000), 1000);
      std::this_thread::sleep_for(kUpdatePoll);
      continue;
    }
    bar.finish();
    // The installer's success text; its failures start with "Error".
    const bool done = message.starts_with("Done");
    // Under --json the installed record is printed for both outcomes; a failure adds the error
    // record from fail.
    if (g.json) print_record(Json{{"installed", done}, {"message", message}});
    if (done) {
      if (!g.json) fmt::print("{}\n", escape_control(message));
      return Status::Ok;
    }
    return fail(
        Fault{.status = Status::Refused, .message = fmt::format("the update failed: {}", message)});
  }
}

// version and ok: what the USB command set tells of the gate itself.
Status usb_check(const Globals& g, const Args& args, proto::UsbCommand command) {
  // version and ok take no operands and only work over --usb.
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage(args[0] + " takes no operands");
  if (!g.usb) return usage(args[0] + " is a USB command; give --usb");
  // The gate is opened with the --usb serial, which may be empty.
  auto device = usb::open_gate(g.usb_match, *g.usb);
  if (!device) return report(g, fault_of(device.error()));
  usb::Client client(**device, g.usb_limits);
  ClientResult<usb::Answer> a = client.call(command, "");
  if (!a) return report(g, fault_of(a.error()));
  // A refusal carries no text over USB, so the message says where the reason can be found.
  if (!a->ok) {
    return report(g, Fault{.status = Status::Refused,
                           .message = fmt::format("the gate refused {} (a USB answer carries no "
                                                  "reason; the gate's journal has it at DEBUG)",
                                                  args[0])});
  }
  // The payload must parse as a JSON object even for IsOkay, whose members are not read.
  const Json doc = parse_answer(a->payload);
  if (doc.is_discarded() || !doc.is_object()) return report(g, unreadable(args[0] + " answer"));
  if (command == proto::UsbCommand::IsOkay) {
    if (g.json) {
      print_record(Json{{"ok", true}});
    } else {
      fmt::print("ok\n");
    }
    return Status::Ok;
  }
  // A missing or non-string member yields nothing, which makes the answer unreadable; a null
  // member becomes "-".
  auto text = [&doc](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_null()) return "-";
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  const auto gate_version = text("version_gate");
  const auto os_version = text("version_os");
  if (!gate_version || !os_version) return report(g, unreadable("version"));
  if (g.json) {
    print_record(Json{{"gate", *gate_version}, {"os", *os_version}});
  } else {
    fmt::print("gate {}\nos   {}\n", escape_control(*gate_version), escape_control(*os_version));
  }
  return Status::Ok;
}

// ---- The table -------------------------------------------------------------------------

using TransportFn = Status (*)(const Ctx&, const Args&);

// Pairs a command name with its function for run_on.
struct TransportCommand {
  std::string_view name{};
  TransportFn fn;
};

// The commands written against the transport.
constexpr TransportCommand kTransportCommands[] = {
    {"run", cmd_run}, {"status", cmd_status}, {"stop", cmd_stop},       {"destroy", cmd_destroy},
    {"log", cmd_log}, {"bundle", cmd_bundle}, {"crashes", cmd_crashes},
};

// A linear search of seven entries; null makes run_on print a usage error.
const TransportCommand* transport_command(std::string_view name) {
  for (const TransportCommand& c : kTransportCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Opens the transport the globals name and runs the transport command `args[0]`.
Status on_transport(const Globals& g, const Args& args) {
  // A Usage error from opening the transport is printed as a usage line; any other error goes
  // through report.
  auto transport = open_transport(g);
  if (!transport) {
    if (transport.error().status == Status::Usage) return usage(transport.error().message);
    return report(g, transport.error());
  }
  return run_on(g, **transport, args);
}

// Pairs a command name with its function for run_command.
struct CommandEntry {
  std::string_view name{};
  CommandFn fn;
};

// Every command; one line each.
constexpr CommandEntry kCommands[] = {
    {"run", on_transport},
    {"status", on_transport},
    {"stop", on_transport},
    {"destroy", on_transport},
    {"log", on_transport},
    {"bundle", on_transport},
    {"crashes", on_transport},
    {"discover", cmd_discover},
    {"update", cmd_update},
    {"backtrace", backtrace_command},
    {"version", [](const Globals& g,
                   const Args& a) { return usb_check(g, a, proto::UsbCommand::GetVersion); }},
    {"ok",
     [](const Globals& g, const Args& a) { return usb_check(g, a, proto::UsbCommand::IsOkay); }},
};

}  // namespace

Status report(const Globals& g, const Fault& fault) {
  // An Interrupted fault with no message prints nothing and just gives its status.
  if (fault.status == Status::Interrupted && fault.message.empty()) return fault.status;
  // The line goes to stderr in both modes. Under --json, stdout also gets {"error", "status"},
  // where the status is the number the process exits with.
  fmt::print(stderr, "vantic_gate_host: {}\n", escape_control(fault.message));
  if (g.json) {
    print_record(Json{{"error", utf8::replace_invalid(fault.message)},
                      {"status", static_cast<int>(fault.status)}});
  }
  return fault.status;
}

Status usage(std::string_view what) {
  // Every usage mistake exits 64, per the help text.
  fmt::print(stderr, "vantic_gate_host: {}; see vantic_gate_host --help\n", what);
  return Status::Usage;
}

void catch_sigint() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART, a blocked read or sleep returns with EINTR instead of resuming, so the
  // client can ask on_interrupt. The commands here install the handler before their downloads and
  // before run's wait.
  sa.sa_flags = 0;  // no SA_RESTART: the read or sleep must return
  (void)::sigaction(SIGINT, &sa, nullptr);
}

// exchange reads and clears in one step, so each Ctrl-C is taken once; this is true only if SIGINT
// came since the last take.
bool take_interrupt() { return g_interrupted.exchange(false); }

bool confirm_stop(const std::string& id, const std::string& stop_hint) {
  // When stdin is not a terminal no question is asked: the session keeps running and the stop
  // command is printed.
  if (::isatty(0) != 1) {
    fmt::print(stderr, "\nvantic_gate_host: session {} keeps running; stop it with: {}\n", id,
               stop_hint);
    return false;
  }
  fmt::print(stderr, "\nStop session {}? [y/N] ", id);
  std::fflush(stderr);
  char line[16] = {};
  // Only the first character counts: "y", "Y" or "yes" stops. An empty line, EOF, a failed read or
  // anything else keeps the session running.
  const bool yes =
      std::fgets(line, sizeof line, stdin) != nullptr && (line[0] == 'y' || line[0] == 'Y');
  if (!yes) {
    fmt::print(stderr, "session {} keeps running; stop it with: {}\n", id, stop_hint);
    return false;
  }
  return true;
}

std::string end_words(const SessionEnd& end) {
  // A signal takes the place of an exit code, and the core note appears only with a signal. The
  // termination's words follow, so SIGSEGV with a core and no termination gives "killed by
  // SIGSEGV, core written".
  std::vector<std::string> parts;
  if (!end.signal.empty()) {
    std::string killed = "killed by " + end.signal;
    if (end.core_dumped) killed += *end.core_dumped ? ", core written" : ", no core written";
    parts.push_back(std::move(killed));
  } else if (end.exit_code) {
    parts.push_back(fmt::format("exit code {}", *end.exit_code));
  }
  if (end.termination == "Watchdog") {
    parts.emplace_back(kWatchdogWords);
  } else if (end.termination == "Stop") {
    parts.emplace_back("stopped on request");
  } else if (end.termination == "Destroy") {
    parts.emplace_back("destroyed on request");
  } else if (!end.termination.empty()) {
    parts.push_back("ended by " + end.termination);
  }
  std::string out{};
  // The parts are joined with "; ", and no parts give "".
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

Status run_on(const Globals& g, Transport& transport, const Args& args) {
  // args[0] is read unchecked, so args must hold at least the command name.
  const TransportCommand* command = transport_command(args[0]);
  if (command == nullptr) return usage("unknown command " + args[0]);
  return command->fn(Ctx{g, transport}, args);
}

Status run_command(const Globals& g, const Args& args) {
  // The first entry with the name wins; args must not be empty here either.
  for (const CommandEntry& c : kCommands) {
    if (c.name == args[0]) return c.fn(g, args);
  }
  return usage("unknown command " + args[0]);
}

std::string usage_text() {
  // The text of --help, printed as is; its exit statuses are the Status values the commands
  // return.
  return R"(usage: vantic_gate_host [--gate GATE | --usb[=SERIAL]] [--json] COMMAND [ARGS]

Drives a vantic gate over HTTP or USB. The gate is --gate GATE: HOST,
HOST:PORT, [IPV6]:PORT or http://HOST[:PORT]/ (port 11492 by default), or the
environment variable VANTIC_GATE. The options above may also follow COMMAND.

Commands:
  discover [--timeout SEC] [--port N]
                       ask for gates with a discovery datagram (broadcast, or
                       unicast to --gate; with --usb the gates on the USB
                       buses) and list serial, address, state and platform;
                       waits --timeout seconds (2), port N (11491)
  run PACKAGE [--name NAME] [--protected] [--no-retire] [--detach]
      [--bundle DIR] [--raw] [--upload]
                       check PACKAGE (a tar archive with the board's entry
                       executable at its root), create a session, upload
                       PACKAGE unless the gate's cache holds it (--upload
                       sends it anyway), start it and follow its log until the
                       firmware ends, then say how it ended. A running session
                       is retired by the new one, and run says so first;
                       --no-retire refuses instead (status 5). --protected asks
                       the gate to keep the session from being retired by
                       others. --detach returns once it runs; --bundle saves
                       the crash bundle in DIR (which must exist) when it
                       crashed and prints its backtrace (with PACKAGE and
                       $SDKTARGETSYSROOT). Ctrl-C asks whether to stop the
                       session.
  status [ID]          the session ID, or the current session, and how it ended
  stop [ID]            stop the firmware, wait for its end and say it; a
                       firmware that ignores SIGTERM is named, with the destroy
                       command that kills it
  destroy [ID]         destroy the session (its firmware is killed)
  log [-f] [--tail N] [--raw] [ID]
                       print the firmware log (its last N bytes); -f follows it
                       until the firmware ends, says how it ended and exits as
                       run does. On a terminal its control characters are
                       escaped; --raw writes its bytes as they are
  bundle [-o FILE] [ID]
                       download the crash bundle (under its own name by default)
  crashes              list the crash bundles the gate keeps
  crashes get NAME [-o DIR]
                       download the kept crash bundle NAME (into DIR)
  update IMAGE         install an OS image and follow it until the reboot
  backtrace BUNDLE [PACKAGE] [--sysroot DIR] [--json]
                       print every thread's stack from a crash bundle or a
                       core, with the package's executable and libraries;
                       the board's other libraries come from DIR (default
                       $SDKTARGETSYSROOT)

Options:
  --gate GATE          the gate to talk to; run takes it more than once, and
                       --all (every gate discovery finds): the package runs on
                       every gate at once, each line prefixed with the gate's
                       serial, then one line (or --json record) per gate; the
                       exit status is the worst of the runs'
  --usb[=SERIAL]       talk to the gate on the USB cable (see Over USB)
  --json               print the tool's JSON records instead of text (see the
                       README); a failure is also {"error": ..., "status": N}
  --help, --version

Over USB:
  --usb talks to the only gate on the USB buses, --usb=SERIAL to the one with
  that serial; VANTIC_GATE_USB=SERIAL (or "any") does the same. A gate is the
  device 1d6b:0104 (VANTIC_GATE_USB_ID=VID:PID for others) with a
  vendor-specific interface named "vantic-gate" (VANTIC_GATE_USB_INTERFACE).
  run, status ID, stop ID, destroy ID and bundle [-o FILE] ID work as over
  HTTP, except that run follows the session's state, not its log, which stays
  on the board; version and ok check the gate. log, crashes and update need HTTP. A transfer that fails or times
  out clears the endpoint's halt or resets the device, and says so.

Exit status:
  0    done; run and log -f: the session ended STOPPED
  1    a local failure (a file that cannot be read or written, a package that
       is not what the board runs), or an answer of the gate that cannot be
       read or breaks a limit
  3    run and log -f: the session ended CRASHED
  4    run and log -f: the session ended DESTROYED
  5    the gate refused a request (its error text is printed), or --no-retire
       refused to retire a running session
  6    the gate cannot be reached, stopped answering, or ended an answer (a
       followed log among them) before its end
  64   bad command line
  130  run was interrupted and the session left running
)";
}

}  // namespace gate::host
