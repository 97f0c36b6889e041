#include "host/commands.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "host/args.h"
#include "host/checksum.h"
#include "host/download.h"
#include "host/progress.h"
#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr std::chrono::milliseconds kDiscoverTimeout{2000};
constexpr std::chrono::seconds kUpdatePoll{1};
// The gate's bodies nest three deep; a deeper one is refused before it is
// parsed, so that no recursion over it can run out of stack.
constexpr int kMaxJsonDepth = 32;

// ---- Output ------------------------------------------------------------------

}  // namespace

// Every line the tool writes about its work goes through here; what the gate
// sent may be part of `text`, so its control characters are escaped.
Status fail(Status status, std::string_view text) {
  fmt::print(stderr, "vantic_gate_host: {}\n", escape_control(text));
  return status;
}

Status client_failure(const ClientError& e) {
  switch (e.kind) {
    case Failure::Unreachable:
    case Failure::CutShort:
      return fail(Status::Unreachable, e.message);
    case Failure::Interrupted:
      return Status::Interrupted;
    case Failure::Local:
    case Failure::BadAnswer:
      return fail(Status::Failed, e.message);
  }
  return Status::Failed;
}

namespace {

Status unreadable(std::string_view what) {
  return fail(Status::Failed, fmt::format("the gate's {} is not readable", what));
}

// Whether the arrays and objects of `text` nest at most kMaxJsonDepth deep.
bool shallow(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The body as JSON; a discarded value when it is not JSON, nests too deep or
// holds text that is not UTF-8.
Json parse(std::string_view body) {
  if (!shallow(body)) return Json(Json::value_t::discarded);
  return Json::parse(body, nullptr, false);
}

// A member that is text or absent: a string as it is, null or missing as
// "-"; nothing when it is of another type.
std::optional<std::string> text_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The "id" member of a session view, checked.
std::optional<std::string> session_id_of(const Json& view) {
  if (!view.is_object()) return std::nullopt;
  const auto it = view.find("id");
  if (it == view.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (!is_session_id(id)) return std::nullopt;
  return id;
}

// The gate's own words for a refused request: its "error" or "message" text.
std::string refusal(const HttpResponse& r) {
  const Json doc = parse(r.body);
  if (!doc.is_discarded() && doc.is_object()) {
    if (const auto it = doc.find("error"); it != doc.end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (const auto it = doc.find("message"); it != doc.end()) {
      return it->is_string() ? it->get<std::string>() : it->dump();
    }
    if (const auto it = doc.find("result"); it != doc.end() && it->is_null()) {
      return "there is no crash bundle (yet)";
    }
  }
  return "status " + std::to_string(r.status);
}

Status refused(const HttpResponse& r) {
  return fail(Status::Refused, fmt::format("the gate refused ({}): {}", r.status, refusal(r)));
}

// JSON text in printable ASCII: everything else escaped. JSON escapes C0 in
// strings and ensure_ascii the rest above DEL; DEL itself, which can only be
// in a string, is escaped here.
std::string ascii_json(const Json& doc) {
  std::string text = doc.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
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

// The body for --json: as the gate sent it (it already ends with a line
// feed) when it is JSON in printable ASCII, as the gate writes it; other JSON
// is written again with everything outside printable ASCII escaped.
Status print_body(const HttpResponse& r) {
  const Json doc = parse(r.body);
  if (doc.is_discarded()) return unreadable("answer");
  const bool plain = std::all_of(r.body.begin(), r.body.end(), [](char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t';
  });
  if (plain) {
    std::fwrite(r.body.data(), 1, r.body.size(), stdout);
  } else {
    fmt::print("{}\n", ascii_json(doc));
  }
  std::fflush(stdout);
  return Status::Ok;
}

// ---- Arguments -----------------------------------------------------------------

}  // namespace

bool confirm_stop(const std::string& id, const std::string& stop_hint) {
  if (::isatty(0) != 1) {
    fmt::print(stderr, "\nvantic_gate_host: session {} keeps running; stop it with: {}\n", id,
               stop_hint);
    return false;
  }
  fmt::print(stderr, "\nStop session {}? [y/N] ", id);
  std::fflush(stderr);
  char line[16] = {};
  const bool yes =
      std::fgets(line, sizeof line, stdin) != nullptr && (line[0] == 'y' || line[0] == 'Y');
  if (!yes) {
    fmt::print(stderr, "session {} keeps running; stop it with: {}\n", id, stop_hint);
    return false;
  }
  return true;
}

Status usage(std::string_view what) {
  fmt::print(stderr, "vantic_gate_host: {}; see vantic_gate_host --help\n", what);
  return Status::Usage;
}

namespace {

// ---- Requests ------------------------------------------------------------------

struct Ctx {
  const Globals& g;
  const Endpoint& gate;

  // How to name the gate in a hint the user may copy.
  [[nodiscard]] std::string gate_option() const {
    return g.gate_text.empty() ? std::string() : " --gate " + g.gate_text;
  }
};

ClientResult<HttpResponse> get(const Ctx& c, const std::string& path, RequestOptions o = {}) {
  o.limits = c.g.limits;
  return request(c.gate, "GET", path, o);
}

ClientResult<HttpResponse> post(const Ctx& c, const std::string& path, RequestOptions o = {}) {
  o.limits = c.g.limits;
  return request(c.gate, "POST", path, o);
}

std::string session_path(const std::string& id) { return "/api/v1/sessions/" + id; }

// The sessions of a session list, or nothing when it is not one. The pointer
// points into `doc`.
const Json* sessions_of(const Json& doc) {
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  const auto it = doc.find("sessions");
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}
const Json* sessions_of(Json&&) = delete;

// The id given, or the current session's.
std::expected<std::string, Status> session_id(const Ctx& c, const Parsed& p) {
  if (!p.operands.empty()) {
    if (p.operands.size() > 1) return std::unexpected(usage("give one session ID"));
    if (!is_session_id(p.operands[0])) {
      return std::unexpected(usage("a session ID is a decimal number"));
    }
    return p.operands[0];
  }
  ClientResult<HttpResponse> r = get(c, "/api/v1/sessions");
  if (!r) return std::unexpected(client_failure(r.error()));
  if (r->status != 200) return std::unexpected(refused(*r));
  const Json doc = parse(r->body);
  const Json* sessions = sessions_of(doc);
  if (sessions == nullptr) return std::unexpected(unreadable("session list"));
  if (sessions->empty()) {
    return std::unexpected(fail(Status::Refused, "the gate has no session"));
  }
  std::optional<std::string> id = session_id_of((*sessions)[0]);
  if (!id) return std::unexpected(unreadable("session list"));
  return *id;
}

// Prints a session view, its texts escaped; fails when a member is not what
// the gate sends.
Status print_session(const Json& s) {
  if (!session_id_of(s)) return unreadable("session view");
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"id", "id"},
      {"name", "name"},
      {"state", "state"},
      {"package", "fwp_checksum"},
      {"created", "create_datetime"},
      {"started", "start_datetime"},
      {"stopped", "stop_datetime"},
      {"destroyed", "destroy_datetime"},
  };
  std::string out;
  for (const auto& [label, key] : kRows) {
    const std::optional<std::string> value = text_member(s, key);
    if (!value) return unreadable("session view");
    out += fmt::format("{:<10} {}\n", label, escape_control(*value));
  }
  fmt::print("{}", out);
  return Status::Ok;
}

// ---- Ctrl-C ----------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};

void on_sigint(int /*signo*/) { g_interrupted.store(true); }

// SIGINT interrupts the blocked read instead of ending the tool, so that the
// follow can ask what to do with the session.
void catch_sigint() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read must return
  (void)::sigaction(SIGINT, &sa, nullptr);
}

// ---- Commands --------------------------------------------------------------------

// How the firmware's bytes reach the output.
enum class LogOutput {
  Escaped,  // a terminal: control characters escaped, lines and tabs kept
  Raw,      // a pipe or a file, or --raw: the firmware's bytes exactly
};

LogOutput log_output(std::FILE* out, bool raw) {
  return !raw && ::isatty(::fileno(out)) == 1 ? LogOutput::Escaped : LogOutput::Raw;
}

// Whether session `id` is still the gate's and its firmware has not ended,
// read afresh; false when that cannot be told.
bool firmware_runs(const Ctx& c, const std::string& id) {
  ClientResult<HttpResponse> r = get(c, session_path(id));
  if (!r || r->status != 200) return false;
  const std::optional<std::string> state = text_member(parse(r->body), "state");
  return state && (*state == "CREATED" || *state == "RUNNING" || *state == "STOPPING");
}

// Reads the log of session `id` to `out`; with `follow_on` until the gate
// marks its end (the firmware ended and the log is drained). Any other end of
// a followed log is a failure, with one exception: the gate ends a follower
// that had nothing to send for a long time (a quiet firmware) and expects the
// host to follow again from the log's end. So a stream that ran at least the
// check interval and ended early while the firmware still runs is followed
// again, with a line that says so; what the firmware wrote between the two
// may be missing.
Status follow(const Ctx& c, const std::string& id, std::optional<std::uint64_t> tail,
              bool follow_on, std::FILE* out, LogOutput mode,
              std::function<bool()> on_interrupt = {}) {
  StreamEscaper escaper;
  auto put = [out](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
  };
  RequestOptions o;
  o.sink = [&](std::string_view bytes) {
    if (mode == LogOutput::Escaped) {
      put(escaper.feed(bytes));
    } else {
      put(bytes);
    }
    return true;
  };
  o.on_interrupt = std::move(on_interrupt);
  o.stream = follow_on;
  const SystemClock clock;
  for (;;) {
    std::string path = session_path(id) + "/log";
    std::string query;
    if (follow_on) query = "follow=1";
    if (tail) query += (query.empty() ? "" : "&") + std::string("tail=") + std::to_string(*tail);
    if (!query.empty()) path += "?" + query;
    const MonoTime started = clock.now();
    ClientResult<HttpResponse> r = get(c, path, o);
    if (mode == LogOutput::Escaped) put(escaper.finish());
    if (!r && !(follow_on && r.error().kind == Failure::CutShort)) {
      return client_failure(r.error());
    }
    if (r && r->status != 200) return refused(*r);
    if (!follow_on || (r && r->whole)) return Status::Ok;
    if (clock.now() - started >= c.g.limits.check && firmware_runs(c, id)) {
      (void)fail(Status::Ok,
                 "the gate ended the log stream while the firmware runs; following it again "
                 "(what the firmware wrote in between may be missing)");
      tail = 0;
      continue;
    }
    return fail(Status::Unreachable, r ? "the gate ended the log stream early (without the mark "
                                         "of its end)"
                                       : "the gate ended the log stream early");
  }
}

// Saves a session's crash bundle as `file`, or under its own name in `dir`.
// With --json the bundle command prints where it went as JSON; within run,
// whose JSON is the session, it says so in text on standard error.
Status fetch_bundle(const Ctx& c, const std::string& id, const std::string& file,
                    const std::string& dir, bool json_result) {
  std::optional<Download> download;
  std::optional<Status> refusal_status;
  ProgressBar bar("bundle");
  RequestOptions o;
  o.download_progress = bar.callback();
  // Ctrl-C gives up the download; the temporary file goes with it.
  catch_sigint();
  o.on_interrupt = [] { return false; };
  o.on_head = [&](const HttpResponse& head) {
    std::string target = file;
    if (target.empty()) {
      const std::string name = head.header("x-filename");
      if (!is_bundle_name(name)) {
        refusal_status =
            fail(Status::Failed,
                 fmt::format("the gate names the crash bundle \"{}\", which is not a crash bundle "
                             "name; nothing was saved (give -o FILE to save it)",
                             name));
        return false;
      }
      target = dir.empty() ? name : dir + "/" + name;
    }
    ClientResult<Download> started = Download::start(std::move(target));
    if (!started) {
      refusal_status = client_failure(started.error());
      return false;
    }
    download.emplace(std::move(*started));
    return true;
  };
  o.sink = [&](std::string_view bytes) { return download->write(bytes); };
  ClientResult<HttpResponse> r = get(c, session_path(id) + "/core_dump", o);
  bar.finish();
  if (!r && r.error().kind == Failure::Interrupted) {
    (void)fail(Status::Interrupted, "interrupted; no crash bundle was saved");
    return Status::Interrupted;
  }
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  if (refusal_status) return *refusal_status;
  if (!download) return unreadable("crash bundle answer");
  if (!r->whole) {
    // A failed write stops the body early; say why rather than blame the gate.
    if (const int err = download->write_error(); err != 0) {
      return fail(Status::Failed,
                  fmt::format("cannot write {}: {}", download->target(), std::strerror(err)));
    }
    return fail(Status::Failed,
                "the gate's crash bundle answer does not say how long the bundle is; nothing "
                "was saved");
  }
  if (ClientResult<void> done = download->commit(); !done) return client_failure(done.error());
  if (json_result) {
    fmt::print("{}\n",
               ascii_json(Json{{"path", download->target()}, {"bytes", download->written()}}));
  } else {
    fmt::print(stderr, "crash bundle saved as {} ({} bytes)\n", escape_control(download->target()),
               download->written());
  }
  return Status::Ok;
}

Status cmd_discover(const Globals& g, const Args& args) {
  const Parsed p = parse_args(args, {}, {"--timeout", "--port"});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage("discover takes no operands");
  std::chrono::milliseconds timeout = kDiscoverTimeout;
  if (auto it = p.values.find("--timeout"); it != p.values.end()) {
    char* end = nullptr;
    const double seconds = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || !(seconds > 0) || seconds > 3600) {
      return usage("--timeout takes seconds");
    }
    timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  }
  std::uint16_t port = proto::kDefaultDiscoveryPort;
  if (auto it = p.values.find("--port"); it != p.values.end()) {
    const std::optional<std::uint64_t> n = number(it->second);
    if (!n || *n == 0 || *n > 65535) return usage("--port takes a port number");
    port = static_cast<std::uint16_t>(*n);
  }
  // --gate makes it a unicast query to that host; otherwise it is broadcast.
  const std::string host = g.gate ? g.gate->host : "255.255.255.255";
  ClientResult<std::vector<Discovered>> found = discover(host, port, timeout);
  if (!found) return client_failure(found.error());
  if (g.json) {
    Json list = Json::array();
    for (const Discovered& d : *found) {
      list.push_back(Json{{"serial", utf8::replace_invalid(d.answer.serial)},
                          {"address", d.address},
                          {"http_port", d.answer.http_port},
                          {"https_port", d.answer.https_port},
                          {"state", proto::device_state_name(d.answer.state)},
                          {"state_code", d.answer.state},
                          {"platform", d.answer.platform_id}});
    }
    // A serial is whatever bytes the answering device sent: ill-formed UTF-8
    // is replaced and everything outside printable ASCII escaped.
    fmt::print("{}\n", ascii_json(list));
  }
  if (found->empty()) return fail(Status::Unreachable, "no gate answered");
  if (!g.json) {
    fmt::print("{:<32} {:<22} {:<11} {}\n", "SERIAL", "ADDRESS", "STATE", "PLATFORM");
    for (const Discovered& d : *found) {
      fmt::print("{:<32} {:<22} {:<11} {}\n", escape_control(d.answer.serial),
                 d.address + ":" + std::to_string(d.answer.http_port),
                 proto::device_state_name(d.answer.state), d.answer.platform_id);
    }
  }
  return Status::Ok;
}

Status cmd_status(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() > 1) return usage("give one session ID");
  if (!p.operands.empty() && !is_session_id(p.operands[0])) {
    return usage("a session ID is a decimal number");
  }
  const std::string path = p.operands.empty() ? "/api/v1/sessions" : session_path(p.operands[0]);
  ClientResult<HttpResponse> r = get(c, path);
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  if (c.g.json) return print_body(*r);
  const Json doc = parse(r->body);
  if (p.operands.empty()) {
    const Json* sessions = sessions_of(doc);
    if (sessions == nullptr) return unreadable("session list");
    if (sessions->empty()) {
      fmt::print("no session\n");
      return Status::Ok;
    }
    return print_session((*sessions)[0]);
  }
  return print_session(doc);
}

// stop and destroy.
Status cmd_session_command(const Ctx& c, const Args& args, std::string_view action) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  ClientResult<HttpResponse> r = post(c, session_path(*id) + "/" + std::string(action));
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  if (c.g.json) return print_body(*r);
  fmt::print("session {}: {} done\n", *id, action);
  return Status::Ok;
}

Status cmd_log(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {"-f", "--follow", "--raw"}, {"--tail"});
  if (!p.error.empty()) return usage(p.error);
  std::optional<std::uint64_t> tail;
  if (auto it = p.values.find("--tail"); it != p.values.end()) {
    tail = number(it->second);
    if (!tail) return usage("--tail takes a number of bytes");
  }
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  return follow(c, *id, tail, p.flags.contains("-f") || p.flags.contains("--follow"), stdout,
                log_output(stdout, p.flags.contains("--raw")));
}

Status cmd_bundle(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {"-o", "--output"});
  if (!p.error.empty()) return usage(p.error);
  std::string file;
  if (auto it = p.values.find("-o"); it != p.values.end()) file = it->second;
  if (auto it = p.values.find("--output"); it != p.values.end()) file = it->second;
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  return fetch_bundle(c, *id, file, "", c.g.json);
}

Status exit_for_state(const std::string& state) {
  if (state == "STOPPED") return Status::Ok;
  if (state == "CRASHED") return Status::Crashed;
  if (state == "DESTROYED") return Status::Destroyed;
  return Status::Failed;
}

// The gate's words for a start whose package is not in its cache (any more):
// a cached entry can vanish between the create that found it and the start.
constexpr std::string_view kEntryPointMissing =
    "Entry point does not exist, make sure FWP was extracted first";

// Whether the session view says the gate holds its package: nothing when the
// member has another type.
std::optional<bool> package_present(const Json& view) {
  const auto it = view.find("fwp_exists");
  if (it == view.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Creates a session from `spec`, uploads `package` unless the gate's cache
// already holds it (and `upload` is off), and starts it. A start that finds the
// cached package gone is tried once more with the package uploaded, in a new
// session. The running session's id, or the status to end with.
std::expected<std::string, Status> create_and_start(const Ctx& c, const Json& spec,
                                                    const std::string& package, bool upload) {
  for (;;) {
    RequestOptions create;
    create.content_type = "application/json";
    create.body = spec.dump() + "\n";
    ClientResult<HttpResponse> r = post(c, "/api/v1/sessions", create);
    if (!r) return std::unexpected(client_failure(r.error()));
    if (r->status != 200) return std::unexpected(refused(*r));
    const Json view = parse(r->body);
    const std::optional<std::string> created = session_id_of(view);
    if (!created) {
      return std::unexpected(fail(Status::Failed, "the gate's answer names no session"));
    }
    const std::optional<bool> present = package_present(view);
    if (!present) return std::unexpected(unreadable("session view"));
    const std::string& id = *created;
    const bool cached = *present && !upload;

    if (!cached) {
      ProgressBar bar("upload");
      RequestOptions send;
      send.upload_path = package;
      send.upload_progress = bar.callback();
      r = post(c, session_path(id) + "/fwp", send);
      if (!r) return std::unexpected(client_failure(r.error()));
      if (r->status != 200) return std::unexpected(refused(*r));
    }
    r = post(c, session_path(id) + "/start");
    if (!r) return std::unexpected(client_failure(r.error()));
    if (r->status == 200) return id;
    if (cached && refusal(*r) == kEntryPointMissing) {
      fmt::print(stderr, "vantic_gate_host: the gate no longer holds {}; sending it\n",
                 escape_control(package));
      upload = true;
      continue;
    }
    return std::unexpected(refused(*r));
  }
}

Status cmd_run(const Ctx& c, const Args& args) {
  const Parsed p =
      parse_args(args, {"--protected", "--detach", "--raw", "--upload"}, {"--name", "--bundle"});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("run takes one PACKAGE");
  const std::string& package = p.operands[0];
  if (::access(package.c_str(), R_OK) != 0) {
    return fail(Status::Failed, fmt::format("cannot read {}: {}", package, std::strerror(errno)));
  }

  Json spec{{"library_version", kGateVersion}};
  if (auto it = p.values.find("--name"); it != p.values.end()) spec["name"] = it->second;
  if (p.flags.contains("--protected")) spec["protected"] = true;
  // The gate keys its package cache by checksum and answers whether it holds
  // the package; --upload sends it whatever the cache holds.
  const bool upload = p.flags.contains("--upload");
  if (!upload) {
    ClientResult<std::string> checksum = package_checksum(package, default_memo_dir());
    if (!checksum) return client_failure(checksum.error());
    spec["fwp_checksum"] = *checksum;
  }
  std::expected<std::string, Status> started = create_and_start(c, spec, package, upload);
  if (!started) return started.error();
  const std::string& id = *started;
  ClientResult<HttpResponse> r;

  const std::string stop_hint = fmt::format("vantic_gate_host{} stop {}", c.gate_option(), id);
  if (p.flags.contains("--detach")) {
    r = get(c, session_path(id));
    if (!r) return client_failure(r.error());
    if (r->status != 200) return refused(*r);
    if (c.g.json) {
      return print_body(*r);
    } else {
      fmt::print("session {} runs; follow it with: vantic_gate_host{} log -f {}\n", id,
                 c.gate_option(), id);
    }
    return Status::Ok;
  }

  // In --json mode standard output carries only the final JSON.
  std::FILE* out = c.g.json ? stderr : stdout;
  catch_sigint();
  bool asked_stop = false;
  auto on_interrupt = [&]() {
    if (!g_interrupted.exchange(false)) return true;  // another signal
    if (asked_stop) return true;
    if (!confirm_stop(id, stop_hint)) return false;
    asked_stop = true;
    ClientResult<HttpResponse> stopped = post(c, session_path(id) + "/stop");
    if (!stopped) {
      (void)client_failure(stopped.error());
    } else if (stopped->status != 200) {
      (void)refused(*stopped);
    }
    return true;  // the log ends once the firmware has
  };
  const Status followed = follow(c, id, std::nullopt, true, out,
                                 log_output(out, p.flags.contains("--raw")), on_interrupt);
  if (followed == Status::Unreachable) {
    fmt::print(stderr, "session {} may still run; follow it with: vantic_gate_host{} log -f {}\n",
               id, c.gate_option(), id);
  }
  if (followed != Status::Ok) return followed;

  r = get(c, session_path(id));
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  const Json view = parse(r->body);
  const std::optional<std::string> read_state = text_member(view, "state");
  if (!session_id_of(view) || !read_state) return unreadable("session view");
  const std::string& state = *read_state;
  if (state == "CRASHED" && p.values.contains("--bundle")) {
    if (Status s = fetch_bundle(c, id, "", p.values.at("--bundle"), false); s != Status::Ok) {
      return s;
    }
  }
  if (c.g.json) {
    if (Status s = print_body(*r); s != Status::Ok) return s;
  } else {
    fmt::print(stderr, "session {} ended {}\n", id, escape_control(state));
  }
  return exit_for_state(state);
}

Status cmd_update(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("update takes one IMAGE");
  ClientResult<HttpResponse> r;
  {
    ProgressBar bar("upload");
    RequestOptions upload;
    upload.upload_path = p.operands[0];
    upload.upload_progress = bar.callback();
    r = post(c, "/api/v1/update/os", upload);
  }
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  ProgressBar bar("install");
  for (;;) {
    r = get(c, "/api/v1/update/os");
    if (!r) return client_failure(r.error());
    if (r->status != 200) return refused(*r);
    const Json doc = parse(r->body);
    if (!doc.is_object() || !doc.contains("inprocess") || !doc["inprocess"].is_boolean()) {
      return unreadable("update status");
    }
    const std::optional<std::string> read_message = text_member(doc, "last_message");
    if (!read_message) return unreadable("update status");
    // A fraction from 0 to 1, or null while there is none.
    std::optional<double> progress;
    if (const auto it = doc.find("progress"); it != doc.end() && !it->is_null()) {
      const double value = it->is_number() ? it->get<double>() : -1.0;
      if (!(value >= 0.0 && value <= 1.0)) {
        return fail(Status::Failed,
                    fmt::format("the gate's update progress {} is not a fraction from 0 to 1",
                                ascii_json(*it)));
      }
      progress = value;
    }
    if (doc["inprocess"].get<bool>()) {
      if (progress) bar(static_cast<std::uint64_t>(*progress * 1000), 1000);
      std::this_thread::sleep_for(kUpdatePoll);
      continue;
    }
    bar.finish();
    const std::string& message = *read_message;
    if (c.g.json) {
      if (Status s = print_body(*r); s != Status::Ok) return s;
    }
    // The installer's success text; its failures start with "Error".
    if (message.starts_with("Done")) {
      if (!c.g.json) fmt::print("{}\n", escape_control(message));
      return Status::Ok;
    }
    return fail(Status::Refused, fmt::format("the update failed: {}", message));
  }
}

}  // namespace

Status run_command(const Globals& g, const Args& args) {
  const std::string& name = args[0];
  if (g.usb) return run_usb_command(g, args);
  if (name == "discover") return cmd_discover(g, args);
  static const std::map<std::string, std::function<Status(const Ctx&, const Args&)>> kCommands = {
      {"run", cmd_run},
      {"status", cmd_status},
      {"stop", [](const Ctx& c, const Args& a) { return cmd_session_command(c, a, "stop"); }},
      {"destroy", [](const Ctx& c, const Args& a) { return cmd_session_command(c, a, "destroy"); }},
      {"log", cmd_log},
      {"bundle", cmd_bundle},
      {"update", cmd_update},
  };
  const auto it = kCommands.find(name);
  if (it == kCommands.end()) return usage("unknown command " + name);
  if (!g.gate) return usage("no gate: give --gate HOST[:PORT] or set VANTIC_GATE");
  return it->second(Ctx{g, *g.gate}, args);
}

std::string usage_text() {
  return R"(usage: vantic_gate_host [--gate HOST[:PORT] | --usb[=SERIAL]] [--json] COMMAND [ARGS]

Drives a vantic gate over HTTP. The gate is --gate HOST[:PORT] (port 11492 by
default), or the environment variable VANTIC_GATE.

Commands:
  discover [--timeout SEC] [--port N]
                       ask for gates with a discovery datagram (broadcast, or
                       unicast to --gate) and list serial, address, state and
                       platform; waits --timeout seconds (2), port N (11491)
  run PACKAGE [--name NAME] [--protected] [--detach] [--bundle DIR] [--raw]
      [--upload]       create a session, upload PACKAGE unless the gate's
                       cache holds it (--upload sends it anyway), start it and
                       follow its log until the firmware ends; --detach returns
                       once it runs; --bundle saves the crash bundle in DIR
                       when it crashed. Ctrl-C asks whether to stop the session.
  status [ID]          the session ID, or the current session
  stop [ID]            stop the firmware
  destroy [ID]         destroy the session
  log [-f] [--tail N] [--raw] [ID]
                       print the firmware log (its last N bytes); -f follows it
                       until the firmware ends. On a terminal its control
                       characters are escaped; --raw writes its bytes as they
                       are, as to a pipe or file
  bundle [-o FILE] [ID]
                       download the crash bundle (under its own name by default)
  update IMAGE         install an OS image and follow it until the reboot

Options:
  --gate HOST[:PORT]   the gate to talk to
  --usb[=SERIAL]       talk to the gate on the USB cable (see Over USB)
  --json               print the gate's own JSON instead of text
  --help, --version

Over USB:
  --usb talks to the only gate on the USB buses, --usb=SERIAL to the one with
  that serial; VANTIC_GATE_USB=SERIAL (or "any") does the same. A gate is the
  device 1d6b:0104 (VANTIC_GATE_USB_ID=VID:PID for others) with a
  vendor-specific interface named "vantic-gate" (VANTIC_GATE_USB_INTERFACE).
  discover lists them with bus and port; run, status ID, stop ID, destroy ID
  and bundle [-o FILE] ID work as over HTTP, except that run follows the
  session's state, not its log, which stays on the board; version and ok
  check the gate. log and update need HTTP. A transfer that fails or times
  out clears the endpoint's halt or resets the device, and says so.

Exit status:
  0    done; run: the session ended STOPPED
  1    a local failure (a file that cannot be read or written), or an answer
       of the gate that cannot be read or breaks a limit
  3    run: the session ended CRASHED
  4    run: the session ended DESTROYED
  5    the gate refused a request (its error text is printed)
  6    the gate cannot be reached, stopped answering, or ended an answer (a
       followed log among them) before its end
  64   bad command line
  130  run was interrupted and the session left running
)";
}

}  // namespace gate::host
