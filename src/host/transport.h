// The seam between the host tool's commands and the wire: what a command asks
// of a gate (create, upload, act on a session, read it, wait for its end, read
// its log, save a crash bundle, list the kept ones, read the board), as one
// small interface with an HTTP and a USB implementation. A transport answers
// with the tool's own records, never with the gate's JSON, and every failure
// is a Fault value: its exit status and its one line. It writes nothing to the
// terminal itself except a progress bar and the log bytes it is handed a sink
// for; the commands report. What a transport cannot carry (the USB command set
// has no session list, log or list of kept bundles; an old gate answers 404 to
// the end and board routes) is a Fault marked `unavailable`, and the commands
// print what they can without it.
//
// Single-threaded: one transport serves one command. SIGINT belongs to the
// commands; a transport only calls the `Interrupt` it is handed when a wait
// was interrupted (or, polling, between two requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/client.h"
#include "host/usb_client.h"
#include "host/usb_libusb.h"

namespace gate::host {

// The exit statuses, documented in --help and the README.
enum class Status : int {
  Ok = 0,             // done; for run and update: the firmware STOPPED, the update is installed
  Failed = 1,         // a local failure: a file that cannot be read or written, an answer
                      // that cannot be read
  Crashed = 3,        // run: the session ended CRASHED
  Destroyed = 4,      // run: the session ended DESTROYED
  Refused = 5,        // the gate answered a request with an error
  Unreachable = 6,    // the gate could not be reached, stopped answering or ended an answer early
  Usage = 64,         // bad command line
  Interrupted = 130,  // Ctrl-C: the session was left running
};

// The time limits of the commands themselves.
struct CommandLimits {
  // How long `stop` waits for the firmware's end before it says it still runs.
  std::chrono::milliseconds stop_wait{5000};
  // How often a wait reads the session's state.
  std::chrono::milliseconds poll{500};
};

// The options that come before (or after) any command.
struct Globals {
  std::optional<Endpoint> gate{};  // --gate, else VANTIC_GATE
  std::string gate_text{};         // as given, for the hints the tool prints
  bool json = false;
  Limits limits;
  CommandLimits command_limits;
  // --usb[=SERIAL], else VANTIC_GATE_USB: the gate on USB with that serial,
  // or the only one when it is empty.
  std::optional<std::string> usb{};
  usb::Match usb_match;  // VANTIC_GATE_USB_ID, VANTIC_GATE_USB_INTERFACE
  usb::UsbLimits usb_limits;
};

// A failure, to be reported once by the command that meets it.
struct Fault {
  Status status = Status::Failed;
  std::string message{};     // one line; may hold what the gate sent (escaped on output)
  bool unavailable = false;  // the gate or the transport has no such request
  bool missing = false;      // the gate has no such session
  // A start refused after a skipped upload may mean the gate lost the package
  // from its cache (over USB the refusal carries no reason, so it always may).
  bool package_gone = false;
};

template <class T>
using Outcome = std::expected<T, Fault>;

// A session as the tool shows it. Texts the gate leaves out are "-"; over USB
// only `id` and `state` are known (`detailed` is false).
struct SessionView {
  std::string id{};
  std::string name = "-";
  std::string state{};
  std::string package = "-";  // the package's checksum
  std::string created = "-";
  std::string started = "-";
  std::string stopped = "-";
  std::string destroyed = "-";
  std::optional<bool> is_protected{};
  bool fwp_exists = false;  // the gate holds the package (create answers)
  bool detailed = true;
};

// How a session's firmware ended, from the gate's end route.
struct SessionEnd {
  std::string state{};
  bool ended = false;
  std::optional<std::int64_t> exit_code{};
  std::string signal{};  // "SIGSEGV", or "" when no signal ended it
  std::optional<bool> core_dumped{};
  std::string termination{};  // "Stop", "Watchdog", "Destroy", or ""
  std::optional<std::int64_t> ended_unix_ms{};
};

struct BoardInfo {
  std::string board{};
  std::string entry{};   // the file name of the entry executable a package holds at its root
  std::string serial{};  // empty from a gate that does not say
};

// A crash bundle the gate keeps.
struct CrashEntry {
  std::string name{};
  std::int64_t session_id = 0;
  std::int64_t created_unix_ms = 0;
  std::int64_t size = 0;
};

// A download that was saved.
struct Saved {
  std::string path{};
  std::uint64_t bytes = 0;
};

struct CreateSpec {
  std::optional<std::string> name{};
  bool is_protected = false;
  std::string checksum{};  // empty: the package is sent whatever the gate holds
};

enum class Act : std::uint8_t { Start, Stop, Destroy, Delete };

// Called when SIGINT interrupted a wait: true goes on waiting, false gives up
// with Status::Interrupted.
using Interrupt = std::function<bool()>;
// Receives the firmware's log bytes.
using LogSink = std::function<void(std::string_view)>;

struct LogRequest {
  std::optional<std::uint64_t> tail{};
  bool follow = false;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The options that name this gate in a hint the user may copy: " --gate X".
  [[nodiscard]] virtual std::string option_text() const = 0;

  // The gate's newest session, or nothing when it has none. Unavailable over USB.
  [[nodiscard]] virtual Outcome<std::optional<SessionView>> current() = 0;
  // Session `id`; `missing` when the gate has none.
  [[nodiscard]] virtual Outcome<SessionView> session(const std::string& id) = 0;
  // A new session; its view says whether the gate holds the package.
  [[nodiscard]] virtual Outcome<SessionView> create(const CreateSpec& spec) = 0;
  // Sends the package file to session `id`; `sent` (may be empty) sees its
  // bytes, in order, as they are sent.
  [[nodiscard]] virtual Outcome<void> upload(const std::string& id, const std::string& package,
                                             const Observe& sent) = 0;
  [[nodiscard]] virtual Outcome<void> act(const std::string& id, Act act) = 0;
  // How session `id` ended (or that it has not); `missing` when the gate has
  // no such session. Unavailable from a gate without the end route.
  [[nodiscard]] virtual Outcome<SessionEnd> end(const std::string& id) = 0;
  // The board and its entry executable's name. Unavailable from a gate
  // without the board route.
  [[nodiscard]] virtual Outcome<BoardInfo> board() = 0;
  // The kept crash bundles. Unavailable over USB and from an old gate.
  [[nodiscard]] virtual Outcome<std::vector<CrashEntry>> crashes() = 0;
  // Reads session `id`'s log to `sink`, with `follow` until the gate marks
  // its end. Unavailable over USB.
  [[nodiscard]] virtual Outcome<void> log(const std::string& id, const LogRequest& request,
                                          const LogSink& sink, const Interrupt& on_interrupt) = 0;
  // Waits until session `id`'s firmware has ended, its log to `sink` where the
  // transport carries it; the final state. A session the gate no longer
  // knows (a newer one retired it) is `missing`.
  [[nodiscard]] virtual Outcome<std::string> wait_end(const std::string& id, const LogSink& sink,
                                                      const Interrupt& on_interrupt) = 0;
  // Saves session `id`'s crash bundle as `file`, or under the gate's name for
  // it in `dir` (the name checked against the names the gate makes).
  // `missing` when there is none (yet).
  [[nodiscard]] virtual Outcome<Saved> session_bundle(const std::string& id,
                                                      const std::string& file,
                                                      const std::string& dir,
                                                      const Interrupt& on_interrupt) = 0;
  // Saves the kept crash bundle `name` (a name the gate makes) in `dir`.
  [[nodiscard]] virtual Outcome<Saved> crash_bundle(const std::string& name, const std::string& dir,
                                                    const Interrupt& on_interrupt) = 0;
};

// The transport the globals name: HTTP to --gate, or the gate on USB. Fails
// when no gate is named or the USB gate cannot be opened.
[[nodiscard]] Outcome<std::unique_ptr<Transport>> open_transport(const Globals& globals);

// The transports, apart for the commands that need one kind.
[[nodiscard]] std::unique_ptr<Transport> http_transport(const Globals& globals,
                                                        const Endpoint& gate);
[[nodiscard]] Outcome<std::unique_ptr<Transport>> usb_transport(const Globals& globals);
// The USB transport over an opened `device` (a fake one in tests).
[[nodiscard]] std::unique_ptr<Transport> usb_transport(const Globals& globals,
                                                       std::unique_ptr<usb::Device> device);

// Whether `state` is one a firmware never leaves.
[[nodiscard]] bool is_end_state(std::string_view state);

// ---- Shared by the transports (pure) -------------------------------------------

// The fault of a request the client could not complete.
[[nodiscard]] Fault fault_of(const ClientError& e);
// A gate's answer that is not what the gate sends: "the gate's WHAT is not readable".
[[nodiscard]] Fault unreadable(std::string_view what);
// A session view from the gate's JSON text; nothing when it is not one.
[[nodiscard]] std::optional<SessionView> decode_session(std::string_view body);
// The end route's answer; nothing when it is not one.
[[nodiscard]] std::optional<SessionEnd> decode_end(std::string_view body);
[[nodiscard]] std::optional<BoardInfo> decode_board(std::string_view body);
[[nodiscard]] std::optional<std::vector<CrashEntry>> decode_crashes(std::string_view body);

}  // namespace gate::host
