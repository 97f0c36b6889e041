// The transport over HTTP: the gate's REST routes, one request per connection.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "host/progress.h"
#include "host/transport.h"
#include "host/transport_internal.h"
#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;

// The gate's words for a start whose package is not in its cache (any more):
// a cached entry can vanish between the create that found it and the start.
constexpr std::string_view kEntryPointMissing =
    "Entry point does not exist, make sure FWP was extracted first";
// The gate's words for a session it does not have.
constexpr std::string_view kNoSessionPrefix = "Session with given id: ";
constexpr std::string_view kNoSessionSuffix = " does not exist";

std::string session_path(const std::string& id) { return "/api/v1/sessions/" + id; }

// A path segment: a bundle name holds the session's name, which may hold
// spaces or '?', so every byte outside the unreserved set is percent-encoded.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// The gate's own words for a refused request: its "error" or "message" text.
std::string refusal_text(const HttpResponse& r) {
  const Json doc = parse_answer(r.body);
  if (!doc.is_discarded() && doc.is_object()) {
    if (const auto it = doc.find("error"); it != doc.end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (const auto it = doc.find("message"); it != doc.end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (const auto it = doc.find("result"); it != doc.end() && it->is_null()) {
      return "there is no crash bundle (yet)";
    }
  }
  return "status " + std::to_string(r.status);
}

Fault refused(const HttpResponse& r) {
  const std::string text = refusal_text(r);
  Fault f{.status = Status::Refused,
          .message = fmt::format("the gate refused ({}): {}", r.status, text)};
  if (text.starts_with(kNoSessionPrefix) && text.ends_with(kNoSessionSuffix)) {
    const std::string id = text.substr(
        kNoSessionPrefix.size(), text.size() - kNoSessionPrefix.size() - kNoSessionSuffix.size());
    f.missing = true;
    f.message = fmt::format("the gate has no session {}", id);
  }
  f.package_gone = text == kEntryPointMissing;
  return f;
}

// A route an older gate does not have.
Fault absent_route(const HttpResponse& r, std::string_view what) {
  Fault f = refused(r);
  if (r.status == 404 && !f.missing) {
    f.unavailable = true;
    f.message = fmt::format("the gate does not tell {} (an older gate)", what);
  }
  return f;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(const Globals& g, Endpoint gate) : g_(g), gate_(std::move(gate)) {}

  std::string option_text() const override {
    return g_.gate_text.empty() ? std::string() : " --gate " + g_.gate_text;
  }

  Outcome<std::optional<SessionView>> current() override {
    auto r = get("/api/v1/sessions");
    if (!r) return std::unexpected(r.error());
    const Json doc = parse_answer(r->body);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("sessions") ||
        !doc["sessions"].is_array()) {
      return std::unexpected(unreadable("session list"));
    }
    if (doc["sessions"].empty()) return std::optional<SessionView>();
    std::optional<SessionView> v = decode_session(doc["sessions"][0].dump());
    if (!v) return std::unexpected(unreadable("session list"));
    return v;
  }

  Outcome<SessionView> session(const std::string& id) override {
    auto r = get(session_path(id));
    if (!r) return std::unexpected(r.error());
    std::optional<SessionView> v = decode_session(r->body);
    if (!v) return std::unexpected(unreadable("session view"));
    return *v;
  }

  Outcome<SessionView> create(const CreateSpec& spec) override {
    Json body{{"library_version", kGateVersion}};
    if (spec.name) body["name"] = *spec.name;
    if (spec.is_protected) body["protected"] = true;
    if (!spec.checksum.empty()) body["fwp_checksum"] = spec.checksum;
    RequestOptions o;
    o.content_type = "application/json";
    o.body = body.dump() + "\n";
    auto r = send("POST", "/api/v1/sessions", std::move(o));
    if (!r) return std::unexpected(r.error());
    std::optional<SessionView> v = decode_session(r->body);
    if (!v) return std::unexpected(Fault{.message = "the gate's answer names no session"});
    return *v;
  }

  Outcome<void> upload(const std::string& id, const std::string& package,
                       const Observe& sent) override {
    ProgressBar bar("upload");
    RequestOptions o;
    o.upload_path = package;
    o.upload_progress = bar.callback();
    o.upload_observe = sent;
    auto r = send("POST", session_path(id) + "/fwp", std::move(o));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Outcome<void> act(const std::string& id, Act act) override {
    static constexpr std::string_view kPaths[] = {"start", "stop", "destroy", "delete"};
    const std::string path =
        session_path(id) + "/" + std::string(kPaths[static_cast<std::size_t>(act)]);
    auto r = send(act == Act::Delete ? "DELETE" : "POST",
                  act == Act::Delete ? session_path(id) : path, {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Outcome<SessionEnd> end(const std::string& id) override {
    ClientResult<HttpResponse> r = request(gate_, "GET", session_path(id) + "/end", options({}));
    if (!r) return std::unexpected(fault_of(r.error()));
    if (r->status != 200) return std::unexpected(absent_route(*r, "how a session ended"));
    std::optional<SessionEnd> e = decode_end(r->body);
    if (!e) return std::unexpected(unreadable("session end"));
    return *e;
  }

  Outcome<BoardInfo> board() override {
    ClientResult<HttpResponse> r = request(gate_, "GET", "/api/v1/board", options({}));
    if (!r) return std::unexpected(fault_of(r.error()));
    if (r->status != 200) return std::unexpected(absent_route(*r, "its board"));
    std::optional<BoardInfo> b = decode_board(r->body);
    if (!b) return std::unexpected(unreadable("board view"));
    return *b;
  }

  Outcome<std::vector<CrashEntry>> crashes() override {
    ClientResult<HttpResponse> r = request(gate_, "GET", "/api/v1/crashes", options({}));
    if (!r) return std::unexpected(fault_of(r.error()));
    if (r->status != 200) return std::unexpected(absent_route(*r, "the crash bundles it keeps"));
    std::optional<std::vector<CrashEntry>> list = decode_crashes(r->body);
    if (!list) return std::unexpected(unreadable("crash bundle list"));
    return *list;
  }

  // Reads the log; with `follow` until the gate marks its end. Any other end
  // of a followed log is a failure, with one exception: the gate ends a
  // follower that had nothing to send for a long time (a quiet firmware) and
  // expects the host to follow again from the log's end. So a stream that ran
  // at least the check interval and ended early while the firmware still runs
  // is followed again, with a line that says so; what the firmware wrote
  // between the two may be missing.
  Outcome<void> log(const std::string& id, const LogRequest& request_in, const LogSink& sink,
                    const Interrupt& on_interrupt) override {
    std::optional<std::uint64_t> tail = request_in.tail;
    const bool follow_on = request_in.follow;
    RequestOptions o;
    o.sink = [&](std::string_view bytes) {
      sink(bytes);
      return true;
    };
    o.on_interrupt = on_interrupt;
    o.stream = follow_on;
    const SystemClock clock;
    for (;;) {
      std::string path = session_path(id) + "/log";
      std::string query;
      if (follow_on) query = "follow=1";
      if (tail) query += (query.empty() ? "" : "&") + std::string("tail=") + std::to_string(*tail);
      if (!query.empty()) path += "?" + query;
      const MonoTime started = clock.now();
      ClientResult<HttpResponse> r = request(gate_, "GET", path, options(o));
      if (!r && !(follow_on && r.error().kind == Failure::CutShort)) {
        return std::unexpected(fault_of(r.error()));
      }
      if (r && r->status != 200) return std::unexpected(refused(*r));
      if (!follow_on || (r && r->whole)) return {};
      if (clock.now() - started >= g_.limits.check && firmware_runs(id)) {
        notices_.push_back(
            "the gate ended the log stream while the firmware runs; following it again "
            "(what the firmware wrote in between may be missing)");
        flush_notices();
        tail = 0;
        continue;
      }
      return std::unexpected(
          Fault{.status = Status::Unreachable,
                .message = r ? "the gate ended the log stream early (without the mark of its end)"
                             : "the gate ended the log stream early"});
    }
  }

  Outcome<std::string> wait_end(const std::string& id, const LogSink& sink,
                                const Interrupt& on_interrupt) override {
    if (auto followed = log(id, LogRequest{.follow = true}, sink, on_interrupt); !followed) {
      return std::unexpected(followed.error());
    }
    auto v = session(id);
    if (!v) return std::unexpected(v.error());
    return v->state;
  }

  Outcome<Saved> session_bundle(const std::string& id, const std::string& file,
                                const std::string& dir, const Interrupt& on_interrupt) override {
    BundleSaver saver(file, dir);
    return download(session_path(id) + "/core_dump", saver, on_interrupt);
  }

  Outcome<Saved> crash_bundle(const std::string& name, const std::string& dir,
                              const Interrupt& on_interrupt) override {
    BundleSaver saver("", dir, name);
    return download("/api/v1/crashes/" + path_segment(name), saver, on_interrupt);
  }

 private:
  RequestOptions options(RequestOptions o) const {
    o.limits = g_.limits;
    return o;
  }

  // A request whose answer must be 200.
  Outcome<HttpResponse> send(std::string_view method, const std::string& path, RequestOptions o) {
    ClientResult<HttpResponse> r = request(gate_, method, path, options(std::move(o)));
    if (!r) return std::unexpected(fault_of(r.error()));
    if (r->status != 200) return std::unexpected(refused(*r));
    return std::move(*r);
  }
  Outcome<HttpResponse> get(const std::string& path) { return send("GET", path, {}); }

  // Whether session `id` is still the gate's and its firmware has not ended,
  // read afresh; false when that cannot be told.
  bool firmware_runs(const std::string& id) {
    auto v = session(id);
    return v && !v->state.empty() && !is_end_state(v->state);
  }

  // Lines that are no failure, said on standard error as they happen.
  void flush_notices() {
    for (const std::string& n : notices_) fmt::print(stderr, "vantic_gate_host: {}\n", n);
    notices_.clear();
  }

  Outcome<Saved> download(const std::string& path, BundleSaver& saver,
                          const Interrupt& on_interrupt) {
    ProgressBar bar("bundle");
    RequestOptions o;
    o.download_progress = bar.callback();
    o.on_interrupt = on_interrupt;
    o.on_head = [&](const HttpResponse& head) { return saver.start(head.header("x-filename")); };
    o.sink = [&](std::string_view bytes) { return saver.write(bytes); };
    ClientResult<HttpResponse> r = request(gate_, "GET", path, options(std::move(o)));
    bar.finish();
    if (!r && r.error().kind == Failure::Interrupted) {
      return std::unexpected(Fault{.status = Status::Interrupted,
                                   .message = "interrupted; no crash bundle was saved"});
    }
    if (!r) return std::unexpected(fault_of(r.error()));
    if (r->status != 200) {
      Fault f = refused(*r);
      if (r->status == 404 && refusal_text(*r).starts_with("there is no crash bundle")) {
        f.missing = true;
      }
      return std::unexpected(std::move(f));
    }
    return saver.finish(r->whole);
  }

  const Globals& g_;
  Endpoint gate_;
  std::vector<std::string> notices_;
};

}  // namespace

std::unique_ptr<Transport> http_transport(const Globals& globals, const Endpoint& gate) {
  return std::make_unique<HttpTransport>(globals, gate);
}

}  // namespace gate::host
