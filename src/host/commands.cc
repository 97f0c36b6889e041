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

#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr std::chrono::milliseconds kDiscoverTimeout{2000};
constexpr std::chrono::seconds kUpdatePoll{1};
// A follow waits for the firmware as long as it runs.
constexpr std::chrono::seconds kNoTimeout{0};

// ---- Output ------------------------------------------------------------------

Status fail(Status status, std::string_view text) {
  fmt::print(stderr, "vantic_gate_host: {}\n", text);
  return status;
}

Status client_failure(const ClientError& e) {
  switch (e.kind) {
    case Failure::Unreachable:
      return fail(Status::Unreachable, e.message);
    case Failure::Interrupted:
      return Status::Interrupted;
    case Failure::Local:
      return fail(Status::Failed, e.message);
  }
  return Status::Failed;
}

Json parse(std::string_view body) { return Json::parse(body, nullptr, false); }

// A member as text: a string as it is, null or missing as "-", anything else
// as its JSON text.
std::string member(const Json& doc, const char* key) {
  if (!doc.is_object()) return "-";
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The gate's own words for a refused request: its "error" or "message" text.
std::string refusal(const HttpResponse& r) {
  const Json doc = parse(r.body);
  if (doc.is_object()) {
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

// The body as the gate sent it, for --json; it already ends with a line feed.
void print_body(const HttpResponse& r) {
  std::fwrite(r.body.data(), 1, r.body.size(), stdout);
  std::fflush(stdout);
}

// A one-line bar on standard error, drawn only when that is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)), on_(::isatty(2) == 1) {}
  ~ProgressBar() { finish(); }

  void operator()(std::uint64_t done, std::uint64_t total) {
    if (!on_) return;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * kWidth / 100;
    fmt::print(stderr, "\r{:<8} [{}{}] {:3}%", label_,
               std::string(static_cast<std::size_t>(filled), '#'),
               std::string(static_cast<std::size_t>(kWidth - filled), ' '), percent);
    drawn_ = true;
  }
  void finish() {
    if (drawn_) fmt::print(stderr, "\n");
    drawn_ = false;
  }
  Progress callback() {
    return [this](std::uint64_t done, std::uint64_t total) { (*this)(done, total); };
  }

 private:
  static constexpr int kWidth = 30;
  std::string label_;
  bool on_;
  bool drawn_ = false;
  int last_ = -1;
};

// ---- Arguments -----------------------------------------------------------------

// The options and operands of one subcommand.
struct Parsed {
  std::map<std::string, std::string> values;  // options that take a value
  std::map<std::string, bool> flags;
  std::vector<std::string> operands;
  std::string error;  // empty when the line was good
};

Parsed parse_args(const Args& args, std::initializer_list<std::string_view> flags,
                  std::initializer_list<std::string_view> valued) {
  Parsed p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto is = [&](std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) {
        if (a == n) return true;
      }
      return false;
    };
    if (is(flags)) {
      p.flags[a] = true;
    } else if (is(valued)) {
      if (i + 1 == args.size()) {
        p.error = a + " needs a value";
        return p;
      }
      p.values[a] = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      p.error = "unknown option " + a + " for " + args[0];
      return p;
    } else {
      p.operands.push_back(a);
    }
  }
  return p;
}

std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Status usage(std::string_view what) {
  fmt::print(stderr, "vantic_gate_host: {}; see vantic_gate_host --help\n", what);
  return Status::Usage;
}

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
  return request(c.gate, "GET", path, o);
}

ClientResult<HttpResponse> post(const Ctx& c, const std::string& path, RequestOptions o = {}) {
  return request(c.gate, "POST", path, o);
}

std::string session_path(const std::string& id) { return "/api/v1/sessions/" + id; }

// The id given, or the current session's.
std::expected<std::string, Status> session_id(const Ctx& c, const Parsed& p) {
  if (!p.operands.empty()) return p.operands[0];
  ClientResult<HttpResponse> r = get(c, "/api/v1/sessions");
  if (!r) return std::unexpected(client_failure(r.error()));
  if (r->status != 200) return std::unexpected(refused(*r));
  const Json doc = parse(r->body);
  if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) {
    return std::unexpected(fail(Status::Failed, "the gate's session list is not readable"));
  }
  if (doc["sessions"].empty()) {
    return std::unexpected(fail(Status::Refused, "the gate has no session"));
  }
  return member(doc["sessions"][0], "id");
}

void print_session(const Json& s) {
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
  for (const auto& [label, key] : kRows) fmt::print("{:<10} {}\n", label, member(s, key));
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

// Writes a followed log to `out` as it arrives.
std::function<bool(std::string_view)> log_sink(std::FILE* out) {
  return [out](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
    return true;
  };
}

Status follow(const Ctx& c, const std::string& id, std::optional<std::uint64_t> tail,
              bool follow_on, std::FILE* out, std::function<bool()> on_interrupt = {}) {
  std::string path = session_path(id) + "/log";
  std::string query;
  if (follow_on) query = "follow=1";
  if (tail) query += (query.empty() ? "" : "&") + std::string("tail=") + std::to_string(*tail);
  if (!query.empty()) path += "?" + query;
  RequestOptions o;
  o.sink = log_sink(out);
  o.on_interrupt = std::move(on_interrupt);
  if (follow_on) o.timeout = kNoTimeout;
  ClientResult<HttpResponse> r = get(c, path, o);
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  return Status::Ok;
}

// Saves a session's crash bundle as `file`, or under its own name in `dir`.
// With --json the bundle command prints where it went as JSON; within run,
// whose JSON is the session, it says so in text on standard error.
Status fetch_bundle(const Ctx& c, const std::string& id, const std::string& file,
                    const std::string& dir, bool json_result) {
  int fd = -1;
  std::string path;
  std::uint64_t written = 0;
  bool write_failed = false;
  int write_err = 0;
  ProgressBar bar("bundle");
  RequestOptions o;
  o.download_progress = bar.callback();
  o.on_head = [&](const HttpResponse& head) {
    std::string name = head.header("x-filename");
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos)
      name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "crash_bundle_" + id + ".tar.gz";
    path = !file.empty() ? file : (dir.empty() ? name : dir + "/" + name);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_failed = fd < 0;
    if (write_failed) write_err = errno;
    return !write_failed;
  };
  o.sink = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_failed = true;
        write_err = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  ClientResult<HttpResponse> r = get(c, session_path(id) + "/core_dump", o);
  if (fd >= 0 && ::close(fd) != 0 && !write_failed) {
    write_failed = true;
    write_err = errno;
  }
  bar.finish();
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  if (write_failed) {
    return fail(Status::Failed, fmt::format("cannot write {}: {}", path, std::strerror(write_err)));
  }
  if (json_result) {
    fmt::print("{}\n", Json{{"path", path}, {"bytes", written}}.dump());
  } else {
    fmt::print(stderr, "crash bundle saved as {} ({} bytes)\n", path, written);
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
      list.push_back(Json{{"serial", d.answer.serial},
                          {"address", d.address},
                          {"http_port", d.answer.http_port},
                          {"https_port", d.answer.https_port},
                          {"state", proto::device_state_name(d.answer.state)},
                          {"state_code", d.answer.state},
                          {"platform", d.answer.platform_id}});
    }
    fmt::print("{}\n", list.dump());
  }
  if (found->empty()) return fail(Status::Unreachable, "no gate answered");
  if (!g.json) {
    fmt::print("{:<32} {:<22} {:<11} {}\n", "SERIAL", "ADDRESS", "STATE", "PLATFORM");
    for (const Discovered& d : *found) {
      fmt::print("{:<32} {:<22} {:<11} {}\n", d.answer.serial,
                 d.address + ":" + std::to_string(d.answer.http_port),
                 proto::device_state_name(d.answer.state), d.answer.platform_id);
    }
  }
  return Status::Ok;
}

Status cmd_status(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  const std::string path = p.operands.empty() ? "/api/v1/sessions" : session_path(p.operands[0]);
  ClientResult<HttpResponse> r = get(c, path);
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  if (c.g.json) {
    print_body(*r);
    return Status::Ok;
  }
  const Json doc = parse(r->body);
  if (p.operands.empty()) {
    if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) {
      return fail(Status::Failed, "the gate's session list is not readable");
    }
    if (doc["sessions"].empty()) {
      fmt::print("no session\n");
      return Status::Ok;
    }
    print_session(doc["sessions"][0]);
  } else {
    print_session(doc);
  }
  return Status::Ok;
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
  if (c.g.json) {
    print_body(*r);
  } else {
    fmt::print("session {}: {} done\n", *id, action);
  }
  return Status::Ok;
}

Status cmd_log(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {"-f", "--follow"}, {"--tail"});
  if (!p.error.empty()) return usage(p.error);
  std::optional<std::uint64_t> tail;
  if (auto it = p.values.find("--tail"); it != p.values.end()) {
    tail = number(it->second);
    if (!tail) return usage("--tail takes a number of bytes");
  }
  std::expected<std::string, Status> id = session_id(c, p);
  if (!id) return id.error();
  return follow(c, *id, tail, p.flags.contains("-f") || p.flags.contains("--follow"), stdout);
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

Status cmd_run(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {"--protected", "--detach"}, {"--name", "--bundle"});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("run takes one PACKAGE");
  const std::string& package = p.operands[0];
  if (::access(package.c_str(), R_OK) != 0) {
    return fail(Status::Failed, fmt::format("cannot read {}: {}", package, std::strerror(errno)));
  }

  Json spec{{"library_version", kGateVersion}};
  if (auto it = p.values.find("--name"); it != p.values.end()) spec["name"] = it->second;
  if (p.flags.contains("--protected")) spec["protected"] = true;
  RequestOptions create;
  create.content_type = "application/json";
  create.body = spec.dump() + "\n";
  ClientResult<HttpResponse> r = post(c, "/api/v1/sessions", create);
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  const std::string id = member(parse(r->body), "id");
  if (id == "-") return fail(Status::Failed, "the gate's answer names no session");

  {
    ProgressBar bar("upload");
    RequestOptions upload;
    upload.upload_path = package;
    upload.upload_progress = bar.callback();
    r = post(c, session_path(id) + "/fwp", upload);
  }
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  r = post(c, session_path(id) + "/start");
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);

  const std::string stop_hint = fmt::format("vantic_gate_host{} stop {}", c.gate_option(), id);
  if (p.flags.contains("--detach")) {
    r = get(c, session_path(id));
    if (!r) return client_failure(r.error());
    if (c.g.json) {
      print_body(*r);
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
    asked_stop = true;
    ClientResult<HttpResponse> stopped = post(c, session_path(id) + "/stop");
    if (!stopped) {
      (void)client_failure(stopped.error());
    } else if (stopped->status != 200) {
      (void)refused(*stopped);
    }
    return true;  // the log ends once the firmware has
  };
  if (Status s = follow(c, id, std::nullopt, true, out, on_interrupt); s != Status::Ok) return s;

  r = get(c, session_path(id));
  if (!r) return client_failure(r.error());
  if (r->status != 200) return refused(*r);
  const std::string state = member(parse(r->body), "state");
  if (state == "CRASHED" && p.values.contains("--bundle")) {
    if (Status s = fetch_bundle(c, id, "", p.values.at("--bundle"), false); s != Status::Ok) {
      return s;
    }
  }
  if (c.g.json) {
    print_body(*r);
  } else {
    fmt::print(stderr, "session {} ended {}\n", id, state);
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
      return fail(Status::Failed, "the gate's update status is not readable");
    }
    if (doc["inprocess"].get<bool>()) {
      if (const auto it = doc.find("progress"); it != doc.end() && it->is_number()) {
        bar(static_cast<std::uint64_t>(it->get<double>() * 1000), 1000);
      }
      std::this_thread::sleep_for(kUpdatePoll);
      continue;
    }
    bar.finish();
    const std::string message = member(doc, "last_message");
    if (c.g.json) print_body(*r);
    // The installer's success text; its failures start with "Error".
    if (message.starts_with("Done")) {
      if (!c.g.json) fmt::print("{}\n", message);
      return Status::Ok;
    }
    return fail(Status::Refused, fmt::format("the update failed: {}", message));
  }
}

}  // namespace

Status run_command(const Globals& g, const Args& args) {
  const std::string& name = args[0];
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
  return R"(usage: vantic_gate_host [--gate HOST[:PORT]] [--json] COMMAND [ARGS]

Drives a vantic gate over HTTP. The gate is --gate HOST[:PORT] (port 11492 by
default), or the environment variable VANTIC_GATE.

Commands:
  discover [--timeout SEC] [--port N]
                       ask for gates with a discovery datagram (broadcast, or
                       unicast to --gate) and list serial, address, state and
                       platform; waits --timeout seconds (2), port N (11491)
  run PACKAGE [--name NAME] [--protected] [--detach] [--bundle DIR]
                       create a session, upload PACKAGE, start it and follow
                       its log until the firmware ends; --detach returns once
                       it runs; --bundle saves the crash bundle in DIR when it
                       crashed. Ctrl-C asks whether to stop the session.
  status [ID]          the session ID, or the current session
  stop [ID]            stop the firmware
  destroy [ID]         destroy the session
  log [-f] [--tail N] [ID]
                       print the firmware log (its last N bytes); -f follows it
                       until the firmware ends
  bundle [-o FILE] [ID]
                       download the crash bundle (under its own name by default)
  update IMAGE         install an OS image and follow it until the reboot

Options:
  --gate HOST[:PORT]   the gate to talk to
  --json               print the gate's own JSON instead of text
  --help, --version

Exit status:
  0    done; run: the session ended STOPPED
  1    a local failure (a file that cannot be read or written, an odd answer)
  3    run: the session ended CRASHED
  4    run: the session ended DESTROYED
  5    the gate refused a request (its error text is printed)
  6    the gate cannot be reached
  64   bad command line
  130  run was interrupted and the session left running
)";
}

}  // namespace gate::host
