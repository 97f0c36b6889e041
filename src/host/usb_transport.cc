// The transport over USB: the gate's USB command set. A failure answer
// carries no reason (the gate logs it), and the set has no session list, no
// firmware log and no list of kept crash bundles, so those are unavailable
// and a session is always named by its id; waiting for the end reads the
// session's state. How a session ended and the board come from the
// read-only kinds beside the set (GetSessionEnd, GetBoard), as over HTTP.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "host/progress.h"
#include "host/transport.h"
#include "host/transport_internal.h"
#include "proto/usb.h"
#include "version.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using proto::UsbCommand;

// Where the gate keeps a session's firmware log on the board (its runtime
// directory's default).
constexpr std::string_view kBoardLog = "/run/vantic-gate/sessions/{}/stdout.log";

// A failure answer has no text: the gate writes its reason to its journal.
Fault refused(std::string_view what) {
  // Builds a Refused fault whose message only names what was refused, because a USB answer carries
  // nothing but its ok flag; callers pass phrases such as "to create a session" that read on after
  // "refused".
  return Fault{.status = Status::Refused,
               .message = fmt::format("the gate refused {} (a USB answer carries no reason; the "
                                      "gate's journal has it at DEBUG)",
                                      what)};
}

// Marks the fault unavailable with status Usage and points to the network transport; current,
// crashes, log and crash_bundle answer with it without asking the gate.
Fault not_carried(std::string_view what) {
  return Fault{.status = Status::Usage,
               .message = fmt::format("{} is not carried over USB; use --gate HOST", what),
               .unavailable = true};
}

// Sleeps `d`, or less when SIGINT arrives.
void pause_for(std::chrono::milliseconds d) {
  // Splits the milliseconds into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500 *
  // 1000000 ns. No remainder is kept, so an interrupted sleep is not resumed.
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  (void)::nanosleep(&ts, nullptr);  // an interruption is what ends it early
}

// Each method that the USB command set serves makes at most one request through client_, except
// wait_end, which repeats session until an end state. client_ is built on the device that device_
// owns.
class UsbTransport final : public Transport {
 public:
  // client_ is built from *device_, which is only valid because device_ is declared before client_
  // and so is initialised first; reordering those members would hand the client a null device.
  UsbTransport(const Globals& g, std::unique_ptr<usb::Device> device)
      : g_(g), device_(std::move(device)), client_(*device_, g.usb_limits) {}

  // An empty usb setting means the only gate and is written as a bare --usb; otherwise the serial
  // follows. g_.usb is dereferenced, so it must hold a value whenever this transport exists.
  std::string option_text() const override {
    return g_.usb->empty() ? std::string(" --usb") : " --usb=" + *g_.usb;
  }

  Outcome<std::optional<SessionView>> current() override {
    return std::unexpected(not_carried("the session list"));
  }

  // A not-ok GetState answer is read as an unknown session and flagged missing, which wait_end
  // turns into Destroyed. Only the state is decoded, so the view is never detailed.
  Outcome<SessionView> session(const std::string& id) override {
    auto a = ask(UsbCommand::GetState, id);
    if (!a) return std::unexpected(a.error());
    if (!a->ok) {
      return std::unexpected(Fault{.status = Status::Refused,
                                   .message = fmt::format("the gate has no session {}", id),
                                   .missing = true});
    }
    const Json doc = parse_answer(a->payload);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("state") ||
        !doc["state"].is_string()) {
      return std::unexpected(unreadable("session state"));
    }
    return SessionView{.id = id, .state = doc["state"].get<std::string>(), .detailed = false};
  }

  // name and fwp_version start as JSON null; name is replaced when given, fwp_version stays null,
  // and fwp_checksum is added only when the checksum is non-empty.
  Outcome<SessionView> create(const CreateSpec& spec) override {
    Json body{{"name", nullptr},
              {"fwp_version", nullptr},
              {"library_version", kGateVersion},
              {"protected", spec.is_protected}};
    if (spec.name) body["name"] = *spec.name;
    if (!spec.checksum.empty()) body["fwp_checksum"] = spec.checksum;
    auto a = ask(UsbCommand::CreateSession, body.dump());
    if (!a) return std::unexpected(a.error());
    if (!a->ok) return std::unexpected(refused("to create a session"));
    std::optional<SessionView> v = decode_session(a->payload);
    // An ok answer whose payload decode_session cannot read gives a fault with the default status.
    if (!v) return std::unexpected(Fault{.message = "the gate's answer names no session"});
    v->detailed = false;
    return *v;
  }

  Outcome<void> upload(const std::string& id, const std::string& package,
                       const Observe& sent) override {
    // The size for the upload comes from fstat on the open descriptor; errno in the message is
    // from whichever of open or fstat failed.
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return std::unexpected(
          Fault{.message = fmt::format("cannot read {}: {}", package, std::strerror(errno))});
    }
    ClientResult<usb::Answer> uploaded;
    {
      // The bar lives only for the duration of the transfer; the answer is examined after it is
      // gone.
      ProgressBar bar("upload");
      uploaded = client_.upload(id, fd.get(), static_cast<std::uint64_t>(st.st_size),
                                bar.callback(), sent);
    }
    if (!uploaded) return std::unexpected(fault_of(uploaded.error()));
    if (!uploaded->ok)
      return std::unexpected(refused(fmt::format("the package for session {}", id)));
    return {};
  }

  Outcome<void> act(const std::string& id, Act act) override {
    // Indexed by the Act's numeric value, so entry N must be the command for the Act whose value
    // is N; the verb only feeds the refusal message.
    static constexpr std::pair<UsbCommand, std::string_view> kActs[] = {
        {UsbCommand::StartSession, "start"},
        {UsbCommand::StopSession, "stop"},
        {UsbCommand::DestroySession, "destroy"},
        {UsbCommand::DeleteSession, "delete"},
    };
    const auto& [command, verb] = kActs[static_cast<std::size_t>(act)];
    auto a = ask(command, id);
    if (!a) return std::unexpected(a.error());
    if (!a->ok) {
      Fault f = refused(fmt::format("to {} session {}", verb, id));
      // Only a refused start carries package_gone; a refused stop, destroy or delete does not.
      f.package_gone = act == Act::Start;
      return std::unexpected(std::move(f));
    }
    if (act == Act::Start) {
      // The log path is built with fmt::runtime because kBoardLog is a runtime view, not a format
      // literal; for session 42 the braces are filled with 42. The message goes to stderr.
      fmt::print(stderr,
                 "session {} started; its firmware log is not carried over USB: on the board it "
                 "is {}, over the network: vantic_gate_host --gate BOARD log -f {}\n",
                 id, fmt::format(fmt::runtime(kBoardLog), id), id);
    }
    return {};
  }

  Outcome<SessionEnd> end(const std::string& id) override {
    // GetSessionEnd is one of the read-only kinds beside the command set; as in session, a not-ok
    // answer is taken as an unknown session.
    auto a = ask(proto::kUsbGetSessionEnd, id);
    if (!a) return std::unexpected(a.error());
    if (!a->ok) {
      return std::unexpected(Fault{.status = Status::Refused,
                                   .message = fmt::format("the gate has no session {}", id),
                                   .missing = true});
    }
    std::optional<SessionEnd> e = decode_end(a->payload);
    if (!e) return std::unexpected(unreadable("session end"));
    return *e;
  }

  Outcome<BoardInfo> board() override {
    // GetBoard takes no payload, so an empty one is sent.
    auto a = ask(proto::kUsbGetBoard, "");
    if (!a) return std::unexpected(a.error());
    if (!a->ok) return std::unexpected(refused("to name its board"));
    std::optional<BoardInfo> b = decode_board(a->payload);
    if (!b) return std::unexpected(unreadable("board"));
    return *b;
  }

  Outcome<std::vector<CrashEntry>> crashes() override {
    return std::unexpected(not_carried("the list of kept crash bundles"));
  }

  Outcome<void> log(const std::string& /*id*/, const LogRequest& /*request*/,
                    const LogSink& /*sink*/, const Interrupt& /*on_interrupt*/) override {
    return std::unexpected(not_carried("the firmware log"));
  }

  Outcome<std::string> wait_end(const std::string& id, const LogSink& /*sink*/,
                                const Interrupt& on_interrupt) override {
    // The interrupt is checked after each pause, so a SIGINT that cuts nanosleep short is seen at
    // once; a null on_interrupt never stops the loop. The sink is unused since no log arrives over
    // USB.
    for (;;) {
      auto v = session(id);
      if (!v) {
        Fault f = v.error();
        // The gate answers for its newest session only: another host's
        // create retires this one.
        if (f.missing) {
          f.status = Status::Destroyed;
          f.message =
              fmt::format("session {} is no longer the gate's (a newer session retired it)", id);
        }
        return std::unexpected(std::move(f));
      }
      // The first end state read is returned as the result.
      if (is_end_state(v->state)) return v->state;
      pause_for(g_.command_limits.poll);
      if (on_interrupt && !on_interrupt()) {
        return std::unexpected(Fault{.status = Status::Interrupted, .message = ""});
      }
    }
  }

  Outcome<Saved> session_bundle(const std::string& id, const std::string& file,
                                const std::string& dir,
                                const Interrupt& /*on_interrupt*/) override {
    BundleSaver saver(file, dir);
    ProgressBar bar("bundle");
    // The file name comes from the raw head, so the saver starts only once the head is read; each
    // body chunk then goes to saver.write.
    auto on_head = [&](const usb::RawHead& head) { return saver.start(head.name); };
    auto sink = [&](std::string_view bytes) { return saver.write(bytes); };
    // The HTTP API's core dump path is what names the session's bundle on the gate.
    ClientResult<usb::RawHead> r = client_.get_file_raw("/api/v1/sessions/" + id + "/core_dump",
                                                        on_head, sink, bar.callback());
    // The bar is finished whether or not the transfer succeeded.
    bar.finish();
    if (!r) return std::unexpected(fault_of(r.error()));
    if (!r->ok) {
      return std::unexpected(
          Fault{.status = Status::Refused,
                .message = fmt::format("the gate has no crash bundle of session {} (yet)", id),
                .missing = true});
    }
    // The client reads the whole announced length or fails.
    return saver.finish(true);
  }

  Outcome<Saved> crash_bundle(const std::string& /*name*/, const std::string& /*dir*/,
                              const Interrupt& /*on_interrupt*/) override {
    return std::unexpected(
        not_carried("a kept crash bundle by name (bundle ID fetches a "
                    "session's)"));
  }

 private:
  // Only a transport failure becomes a Fault here; an answer with ok false is still returned, and
  // each caller decides what refusal means.
  Outcome<usb::Answer> ask(UsbCommand command, std::string_view payload) {
    ClientResult<usb::Answer> a = client_.call(command, payload);
    if (!a) return std::unexpected(fault_of(a.error()));
    return std::move(*a);
  }

  const Globals& g_;
  std::unique_ptr<usb::Device> device_;
  usb::Client client_;
};

}  // namespace

Outcome<std::unique_ptr<Transport>> usb_transport(const Globals& globals) {
  // Opens by the serial in globals.usb, where an empty serial picks the only gate; no place is
  // given.
  auto device = usb::open_gate(globals.usb_match, *globals.usb);
  if (!device) return std::unexpected(fault_of(device.error()));
  return usb_transport(globals, std::move(*device));
}

std::unique_ptr<Transport> usb_transport(const Globals& globals,
                                         std::unique_ptr<usb::Device> device) {
  return std::make_unique<UsbTransport>(globals, std::move(device));
}

}  // namespace gate::host
