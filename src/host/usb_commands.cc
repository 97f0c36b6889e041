// The subcommands of vantic_gate_host over USB: the same names, options and
// exit statuses as over HTTP where the USB command set carries them. A USB
// failure answer carries no reason (the gate logs it), and the set has no
// session list and no firmware log, so a session is always named by its id
// and `run` follows the session's public state instead of its log.

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/fd.h"
#include "host/args.h"
#include "host/commands.h"
#include "host/download.h"
#include "host/progress.h"
#include "proto/datagram.h"
#include "proto/usb.h"
#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;
using proto::UsbCommand;

// How often `run` reads the session's state while the firmware runs.
constexpr std::chrono::milliseconds kStatePoll{500};
// How long `run --bundle` waits for the crash bundle of a crashed session:
// the gate builds it (core dump included) after the crash.
constexpr std::chrono::seconds kBundleWait{120};
constexpr std::chrono::seconds kBundleRetry{1};
// Where the gate keeps a session's firmware log on the board (its runtime
// directory's default).
constexpr std::string_view kBoardLog = "/run/vantic-gate/sessions/{}/stdout.log";

// A failure answer has no text: the gate writes its reason to its journal.
Status refused(std::string_view what) {
  // Every refusal maps to Status::Refused. The message names only what was asked, e.g.
  // refused("the version"), and points the user to the gate's journal for the reason.
  return fail(Status::Refused,
              fmt::format("the gate refused {} (a USB answer carries no reason; the gate's "
                          "journal has it at DEBUG)",
                          what));
}

// The gate's JSON answer, checked to be an object.
std::optional<Json> object_of(std::string_view payload) {
  // Parsing with exceptions off returns a discarded value on malformed text. So both bad JSON and
  // a non-object answer, such as an array or a number, come back as nullopt instead of throwing.
  Json doc = Json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The gate's JSON as the gate wrote it, printable ASCII only.
void print_json(const Json& doc) {
  fmt::print("{}\n", doc.dump(-1, ' ', true, Json::error_handler_t::replace));
  std::fflush(stdout);
}

std::string option_text(const Globals& g) {
  // The --usb option as the user would retype it in a hint. An empty serial gives " --usb"; serial
  // ABC gives " --usb=ABC".
  return g.usb->empty() ? std::string(" --usb") : " --usb=" + *g.usb;
}

// ---- Ctrl-C ----------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};

// Only sets the flag. The wait loops in cmd_run read and clear it between requests.
void on_sigint(int /*signo*/) { g_interrupted.store(true); }

// SIGINT ends a wait between two requests instead of the tool, so that `run`
// can ask what becomes of the session; a transfer in flight finishes first.
void catch_sigint() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep must end
  (void)::sigaction(SIGINT, &sa, nullptr);
}

// Sleeps `d`, or less when SIGINT arrives.
void pause_for(std::chrono::milliseconds d) {
  // Splits milliseconds into seconds and nanoseconds, since tv_nsec must stay below one second:
  // 1500 ms gives {1, 500000000}.
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  (void)::nanosleep(&ts, nullptr);  // an interruption is what ends it early
}

// ---- Requests ----------------------------------------------------------------------

struct Ctx {
  // Borrowed from run_usb_command, which owns the client and the device behind it. A Ctx must not
  // outlive that call.
  const Globals& g;
  usb::Client& client;
};

// The answer of a request, or the exit status of a failed transfer.
std::expected<usb::Answer, Status> ask(const Ctx& c, UsbCommand command, std::string_view payload) {
  // Only a failed transfer becomes an exit status here. A gate's refusal is still a successful
  // call whose answer has ok false, so callers check both.
  ClientResult<usb::Answer> a = c.client.call(command, payload);
  if (!a) return std::unexpected(client_failure(a.error()));
  return *a;
}

// The session's public state, or nothing when the gate has no such session.
std::expected<std::optional<std::string>, Status> session_state(const Ctx& c,
                                                                const std::string& id) {
  auto a = ask(c, UsbCommand::GetState, id);
  if (!a) return std::unexpected(a.error());
  // Only a failed transfer or an unreadable answer is an error. A refusal becomes the empty
  // optional, which cmd_run reads as a retired session.
  if (!a->ok) return std::optional<std::string>();
  const std::optional<Json> doc = object_of(a->payload);
  if (!doc || !doc->contains("state") || !(*doc)["state"].is_string()) {
    return std::unexpected(fail(Status::Failed, "the gate's session state is not readable"));
  }
  return std::optional<std::string>((*doc)["state"].get<std::string>());
}

std::expected<std::string, Status> one_session_id(const Parsed& p) {
  // Exactly one operand, which is_session_id must accept. `status 7 8` and `stop` with no operand
  // are usage errors.
  if (p.operands.size() != 1) {
    return std::unexpected(usage("over USB, give the session ID (the gate lists no sessions)"));
  }
  if (!is_session_id(p.operands[0])) {
    return std::unexpected(usage("a session ID is a decimal number"));
  }
  return p.operands[0];
}

std::string core_dump_path(const std::string& id) {
  // For id 7 this gives /api/v1/sessions/7/core_dump, which get_file_raw fetches over USB.
  return "/api/v1/sessions/" + id + "/core_dump";
}

// The GetDiscovery record: serial, device state and platform.
struct Record {
  std::string serial;
  std::uint32_t state = 0;
  std::uint32_t platform = 0;
};

std::optional<Record> decode_record(std::string_view payload) {
  // The record has a fixed size; any other length is unreadable. Bytes 0–31 hold the serial, cut
  // at its first NUL (or all 32 bytes when there is none). Bytes 32–35 hold the state and 40–43
  // the platform, both little-endian. Bytes 36–39 are not read.
  if (payload.size() != proto::kUsbDiscoverySize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  Record r;
  const std::string_view serial = payload.substr(0, 32);
  r.serial = std::string(serial.substr(0, serial.find('\0')));
  r.state = proto::read_le32(std::span(bytes + 32, 4));
  r.platform = proto::read_le32(std::span(bytes + 40, 4));
  return r;
}

// Saves session `id`'s crash bundle as `file`, or under its own name in
// `dir`, as the HTTP download does: a name the gate gives must be one it
// makes, and the bytes go to a temporary file that is renamed into place
// only once all of them arrived. `found` is false when the gate had none.
Status save_bundle(const Ctx& c, const std::string& id, const std::string& file,
                   const std::string& dir, bool json_result, bool& found) {
  std::optional<Download> download;
  std::optional<Status> stopped;
  ProgressBar bar("bundle");
  // Runs once the answer head has arrived, before any content bytes. It picks the target and opens
  // the temporary file. On a bad name or a failed start it records the reason in `stopped` and
  // returns false.
  auto on_head = [&](const usb::RawHead& head) {
    std::string target = file;
    if (target.empty()) {
      if (!is_bundle_name(head.name)) {
        stopped = fail(Status::Failed,
                       fmt::format("the gate names the crash bundle \"{}\", which is not a crash "
                                   "bundle name; nothing was saved (give -o FILE to save it)",
                                   head.name));
        return false;
      }
      // Without -o, the gate's name N is used inside dir: dir "out" gives out/N. An empty dir
      // gives plain N in the current directory.
      target = dir.empty() ? head.name : dir + "/" + head.name;
    }
    ClientResult<Download> started = Download::start(std::move(target));
    if (!started) {
      stopped = client_failure(started.error());
      return false;
    }
    download.emplace(std::move(*started));
    return true;
  };
  auto sink = [&](std::string_view bytes) { return download->write(bytes); };
  ClientResult<usb::RawHead> r =
      c.client.get_file_raw(core_dump_path(id), on_head, sink, bar.callback());
  bar.finish();
  // The checks run in a fixed order. A transfer failure wins first. Next comes a refusal, with
  // found left false. Then a name or open failure from on_head, then a write error. Only after all
  // of these does commit rename the temporary file into place.
  if (!r) return client_failure(r.error());
  found = r->ok;
  if (!r->ok) return Status::Refused;
  if (stopped) return *stopped;
  if (const int err = download->write_error(); err != 0) {
    return fail(Status::Failed,
                fmt::format("cannot write {}: {}", download->target(), std::strerror(err)));
  }
  if (ClientResult<void> done = download->commit(); !done) return client_failure(done.error());
  // JSON mode puts the path and size on stdout. Otherwise the note goes to stderr, leaving stdout
  // empty.
  if (json_result) {
    print_json(Json{{"path", download->target()}, {"bytes", download->written()}});
  } else {
    fmt::print(stderr, "crash bundle saved as {} ({} bytes)\n", escape_control(download->target()),
               download->written());
  }
  return Status::Ok;
}

// ---- Commands ----------------------------------------------------------------------

Status cmd_ok(const Ctx& c, const Args& args) {
  // No flags or valued options are accepted. The gate's status object is printed only with --json;
  // plain mode prints just ok.
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage("ok takes no operands");
  auto a = ask(c, UsbCommand::IsOkay, "");
  if (!a) return a.error();
  if (!a->ok) return refused("the check");
  const std::optional<Json> doc = object_of(a->payload);
  if (!doc) return fail(Status::Failed, "the gate's status is not readable");
  if (c.g.json) {
    print_json(*doc);
  } else {
    fmt::print("ok\n");
  }
  return Status::Ok;
}

Status cmd_version(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage("version takes no operands");
  auto a = ask(c, UsbCommand::GetVersion, "");
  if (!a) return a.error();
  if (!a->ok) return refused("the version");
  const std::optional<Json> doc = object_of(a->payload);
  // A missing key, or one holding anything but a string or null, makes the answer unreadable. JSON
  // null is shown as "-".
  auto text = [&doc](const char* key) -> std::optional<std::string> {
    if (!doc || !doc->contains(key)) return std::nullopt;
    const Json& v = (*doc)[key];
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  const auto gate_version = text("version_gate");
  const auto os_version = text("version_os");
  if (!gate_version || !os_version)
    return fail(Status::Failed, "the gate's version is not readable");
  if (c.g.json) {
    print_json(*doc);
  } else {
    // escape_control keeps control characters sent by the gate from reaching the terminal raw.
    fmt::print("gate {}\nos   {}\n", escape_control(*gate_version), escape_control(*os_version));
  }
  return Status::Ok;
}

Status cmd_status(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() > 1) return usage("give one session ID");
  // Without an id, the device's discovery record stands in, because the USB set cannot list
  // sessions.
  if (p.operands.empty()) {
    // Without an id, what the USB command set tells of the device.
    auto a = ask(c, UsbCommand::GetDiscovery, "");
    if (!a) return a.error();
    // A refusal and a record of the wrong size produce the same message.
    const std::optional<Record> record = a->ok ? decode_record(a->payload) : std::nullopt;
    if (!record) return fail(Status::Failed, "the gate's discovery record is not readable");
    if (c.g.json) {
      print_json(Json{{"serial", record->serial},
                      {"state", proto::device_state_name(record->state)},
                      {"state_code", record->state},
                      {"platform", record->platform}});
    } else {
      fmt::print("gate {}: {} (give a session ID for its state)\n", escape_control(record->serial),
                 proto::device_state_name(record->state));
    }
    return Status::Ok;
  }
  auto id = one_session_id(p);
  if (!id) return id.error();
  auto a = ask(c, UsbCommand::GetState, *id);
  if (!a) return a.error();
  // Here a refusal is read as an unknown session, unlike ok and version, where it is a plain
  // refusal.
  if (!a->ok) return fail(Status::Refused, fmt::format("the gate has no session {}", *id));
  const std::optional<Json> doc = object_of(a->payload);
  if (!doc || !doc->contains("state") || !(*doc)["state"].is_string()) {
    return fail(Status::Failed, "the gate's session state is not readable");
  }
  if (c.g.json) {
    print_json(*doc);
  } else {
    // Both labels are padded to 10 columns. Session 7 in state STOPPED prints "id         7" and
    // "state      STOPPED".
    fmt::print("{:<10} {}\n{:<10} {}\n", "id", *id, "state",
               escape_control((*doc)["state"].get<std::string>()));
  }
  return Status::Ok;
}

// Shared by stop and destroy. `action` is both the word in messages and the JSON "done" value,
// e.g. {"id":"7","done":"stop"}.
Status cmd_session_command(const Ctx& c, const Args& args, UsbCommand command,
                           std::string_view action) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  auto id = one_session_id(p);
  if (!id) return id.error();
  auto a = ask(c, command, *id);
  if (!a) return a.error();
  if (!a->ok) return refused(fmt::format("to {} session {}", action, *id));
  if (c.g.json) {
    print_json(Json{{"id", *id}, {"done", action}});
  } else {
    fmt::print("session {}: {} done\n", *id, action);
  }
  return Status::Ok;
}

Status cmd_bundle(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {}, {"-o", "--output"});
  if (!p.error.empty()) return usage(p.error);
  std::string file;
  if (auto it = p.values.find("-o"); it != p.values.end()) file = it->second;
  // If both -o and --output are given, --output wins because it is read last. With neither, file
  // stays empty and the gate's own name is used in the current directory.
  if (auto it = p.values.find("--output"); it != p.values.end()) file = it->second;
  auto id = one_session_id(p);
  if (!id) return id.error();
  bool found = false;
  const Status s = save_bundle(c, *id, file, "", c.g.json, found);
  // A refusal with nothing found is reported as a missing bundle. The "(yet)" is there because the
  // gate builds the bundle only after the crash.
  if (s == Status::Refused && !found) {
    return fail(Status::Refused,
                fmt::format("the gate has no crash bundle of session {} (yet)", *id));
  }
  return s;
}

// Lists every device with the ids and interface, then opens each one again to ask GetDiscovery. A
// device that cannot be opened or does not answer still gets a row showing its problem, and the
// whole command then exits Unreachable.
Status cmd_discover(const Globals& g, const Args& args) {
  const Parsed p = parse_args(args, {}, {});
  if (!p.error.empty()) return usage(p.error);
  if (!p.operands.empty()) return usage("discover takes no operands");
  ClientResult<std::vector<usb::Found>> found = usb::find_gates(g.usb_match);
  if (!found) return client_failure(found.error());
  Json list = Json::array();
  std::vector<std::string> rows;
  Status status = Status::Ok;
  for (const usb::Found& f : *found) {
    // With --usb=SERIAL only that device is listed; a bare --usb lists all of them.
    if (!g.usb->empty() && f.serial != *g.usb) continue;
    const std::string at = fmt::format("{}-{}", f.bus, f.port);
    Json entry{{"serial", f.serial}, {"bus", f.bus}, {"port", f.port}};
    std::optional<Record> record;
    std::string problem = f.problem;
    if (problem.empty()) {
      // Passing `f` makes open_gate choose by bus and port, ignoring the serial, so devices that
      // share a serial each get queried. The device closes at the end of this iteration.
      auto device = usb::open_gate(g.usb_match, f.serial, f);
      if (!device) {
        problem = device.error().message;
      } else {
        usb::Client client(**device, g.usb_limits);
        ClientResult<usb::Answer> a = client.call(UsbCommand::GetDiscovery, "");
        if (!a) {
          problem = a.error().message;
        } else if (a->ok) {
          record = decode_record(a->payload);
          if (!record) problem = "its discovery record is not readable";
        } else {
          problem = "it refused GetDiscovery";
        }
      }
    }
    if (record) {
      entry["gate_serial"] = record->serial;
      entry["state"] = proto::device_state_name(record->state);
      entry["state_code"] = record->state;
      entry["platform"] = record->platform;
      rows.push_back(fmt::format("{:<24} {:<24} {:<10} {:<11} {}", escape_control(f.serial),
                                 escape_control(record->serial), at,
                                 proto::device_state_name(record->state), record->platform));
    } else {
      entry["problem"] = problem;
      rows.push_back(fmt::format("{:<24} {:<24} {:<10} {}", escape_control(f.serial), "-", at,
                                 escape_control(problem)));
      status = Status::Unreachable;
    }
    list.push_back(std::move(entry));
  }
  if (g.json) print_json(list);
  // The JSON list is printed first even when empty, so a script reads [] alongside the Unreachable
  // status.
  if (list.empty()) {
    return fail(
        Status::Unreachable,
        fmt::format("no gate on USB (device {:04x}:{:04x} with the interface \"{}\")",
                    g.usb_match.vendor_id, g.usb_match.product_id, g.usb_match.interface_name));
  }
  if (!g.json) {
    fmt::print("{:<24} {:<24} {:<10} {:<11} {}\n", "SERIAL", "GATE SERIAL", "BUS-PORT", "STATE",
               "PLATFORM");
    for (const std::string& row : rows) fmt::print("{}\n", row);
  }
  return status;
}

// cmd_run calls this only after `ended` returned true, so only these three states reach it from
// there.
Status exit_for_state(const std::string& state) {
  if (state == "STOPPED") return Status::Ok;
  if (state == "CRASHED") return Status::Crashed;
  if (state == "DESTROYED") return Status::Destroyed;
  return Status::Failed;
}

bool ended(const std::string& state) {
  return state == "STOPPED" || state == "CRASHED" || state == "DESTROYED";
}

// What becomes of session `id` after Ctrl-C: true to follow on (the stop
// was asked for), false when the tool ends and leaves it running.
bool after_interrupt(const Ctx& c, const std::string& id, const std::string& stop_hint) {
  // When confirm_stop says no, this returns false and cmd_run exits with Interrupted. When it says
  // yes, StopSession is sent and the state is followed on.
  if (!confirm_stop(id, stop_hint)) return false;
  auto a = ask(c, UsbCommand::StopSession, id);
  // refused builds its failure, but the status is dropped, and a failed transfer is ignored.
  // Either way the loop keeps reading the state.
  if (a && !a->ok) (void)refused(fmt::format("to stop session {}", id));
  return true;  // the state ends once the firmware has
}

Status cmd_run(const Ctx& c, const Args& args) {
  const Parsed p = parse_args(args, {"--protected", "--detach"}, {"--name", "--bundle"});
  if (!p.error.empty()) return usage(p.error);
  if (p.operands.size() != 1) return usage("run takes one PACKAGE");
  const std::string& package = p.operands[0];
  // The package is opened and checked before CreateSession, so a missing or non-regular path fails
  // without creating a session.
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return fail(Status::Failed, fmt::format("cannot read {}: {}", package, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Status::Failed, fmt::format("{} is not a file", package));
  }

  // name and fwp_version are sent as JSON null unless --name sets the name. protected is true only
  // with --protected.
  Json spec{{"name", nullptr},
            {"fwp_version", nullptr},
            {"library_version", kGateVersion},
            {"protected", p.flags.contains("--protected")}};
  if (auto it = p.values.find("--name"); it != p.values.end()) spec["name"] = it->second;
  auto created = ask(c, UsbCommand::CreateSession, spec.dump());
  if (!created) return created.error();
  if (!created->ok) return refused("to create a session");
  const std::optional<Json> body = object_of(created->payload);
  if (!body || !body->contains("id") || !(*body)["id"].is_string() ||
      !is_session_id((*body)["id"].get<std::string>())) {
    return fail(Status::Failed, "the gate's answer names no session");
  }
  const std::string id = (*body)["id"].get<std::string>();

  ClientResult<usb::Answer> uploaded;
  {
    ProgressBar bar("upload");
    // Streams st.st_size bytes from the open descriptor into session id, reporting progress to the
    // bar.
    uploaded =
        c.client.upload(id, fd.get(), static_cast<std::uint64_t>(st.st_size), bar.callback());
  }
  if (!uploaded) return client_failure(uploaded.error());
  if (!uploaded->ok) return refused(fmt::format("the package for session {}", id));
  auto started = ask(c, UsbCommand::StartSession, id);
  if (!started) return started.error();
  if (!started->ok) return refused(fmt::format("to start session {}", id));

  // For serial ABC and session 7 this gives "vantic_gate_host --usb=ABC stop 7", shown if the user
  // leaves the session running.
  const std::string stop_hint = fmt::format("vantic_gate_host{} stop {}", option_text(c.g), id);
  fmt::print(stderr,
             "session {} started; its firmware log is not carried over USB: on the board it is {}, "
             "over the network: vantic_gate_host --gate BOARD log -f {}\n",
             id, fmt::format(fmt::runtime(kBoardLog), id), id);
  // Detach returns right after the start. Only JSON mode prints the id; the started note has
  // already gone to stderr.
  if (p.flags.contains("--detach")) {
    if (c.g.json) print_json(Json{{"id", id}});
    return Status::Ok;
  }

  // Installed only here, after the start and unless detached, so an earlier Ctrl-C meets SIGINT's
  // prior action.
  catch_sigint();
  bool asked_stop = false;
  std::string state;
  for (;;) {
    // The state is read before each pause, so a session that has already ended is seen without
    // waiting kStatePoll.
    auto read = session_state(c, id);
    if (!read) {
      fmt::print(stderr, "session {} may still run; see it with: vantic_gate_host{} status {}\n",
                 id, option_text(c.g), id);
      // A failed read leaves the session's fate unknown, hence the status hint before returning.
      return read.error();
    }
    if (!*read) {
      // The gate answers for its newest session only: another host's create
      // retires this one.
      return fail(
          Status::Destroyed,
          fmt::format("session {} is no longer the gate's (a newer session retired it)", id));
    }
    state = **read;
    if (ended(state)) break;
    pause_for(kStatePoll);
    // exchange clears the flag, so one Ctrl-C is handled once. A Ctrl-C during a transfer stays
    // set until after the next pause. Once a stop has been asked for, further Ctrl-C are cleared
    // and ignored.
    if (g_interrupted.exchange(false) && !asked_stop) {
      if (!after_interrupt(c, id, stop_hint)) return Status::Interrupted;
      asked_stop = true;
    }
  }

  // Only a crash with --bundle waits for the bundle. STOPPED and DESTROYED go straight to the
  // report.
  if (state == "CRASHED" && p.values.contains("--bundle")) {
    // The bundle is built after the crash; until then the gate refuses it.
    const auto give_up = std::chrono::steady_clock::now() + kBundleWait;
    for (;;) {
      bool found = false;
      const Status s = save_bundle(c, id, "", p.values.at("--bundle"), false, found);
      // Retries only while the gate refuses and has nothing. Once the bundle is found, or on any
      // other status, Ok breaks out and anything else ends the run with that status.
      if (found || s != Status::Refused) {
        if (s != Status::Ok) return s;
        break;
      }
      // The deadline is checked after each attempt, so at least one attempt always runs.
      if (std::chrono::steady_clock::now() >= give_up) {
        return fail(Status::Refused,
                    fmt::format("the gate has no crash bundle of session {} after {} s", id,
                                kBundleWait.count()));
      }
      pause_for(kBundleRetry);
    }
  }
  if (c.g.json) {
    print_json(Json{{"id", id}, {"state", state}});
  } else {
    fmt::print(stderr, "session {} ended {}\n", id, escape_control(state));
  }
  // A crashed or destroyed session keeps its own exit status even when its bundle was saved.
  return exit_for_state(state);
}

}  // namespace

Status run_usb_command(const Globals& g, const Args& args) {
  // discover runs before any device is opened, because it enumerates and opens each gate itself.
  const std::string& name = args[0];
  if (name == "discover") return cmd_discover(g, args);
  // Built once, on the first call. Every entry reaches the opened client through Ctx.
  static const std::map<std::string, std::function<Status(const Ctx&, const Args&)>> kCommands = {
      {"run", cmd_run},
      {"status", cmd_status},
      {"stop",
       [](const Ctx& c, const Args& a) {
         return cmd_session_command(c, a, UsbCommand::StopSession, "stop");
       }},
      {"destroy",
       [](const Ctx& c, const Args& a) {
         return cmd_session_command(c, a, UsbCommand::DestroySession, "destroy");
       }},
      {"bundle", cmd_bundle},
      {"version", cmd_version},
      {"ok", cmd_ok},
  };
  const auto it = kCommands.find(name);
  // An unknown name fails before USB is touched. log and update get a hint toward the network
  // transport.
  if (it == kCommands.end()) {
    if (name == "log" || name == "update") {
      return usage(fmt::format("{} is not carried over USB; use --gate HOST", name));
    }
    return usage("unknown command " + name);
  }
  // An empty *g.usb lets open_gate take the single gate present, and it fails when there are
  // several. Otherwise only the gate with that serial is chosen.
  auto device = usb::open_gate(g.usb_match, *g.usb);
  if (!device) return client_failure(device.error());
  // The client is built on the opened device; both live until the command returns.
  usb::Client client(**device, g.usb_limits);
  return it->second(Ctx{g, client}, args);
}

}  // namespace gate::host
