// vantic_gate_usbfn: sets up the board's USB function for the gate, tells the
// service manager it is ready, answers the function's "ep0" events and, on
// SIGTERM or SIGINT, removes the function again. Exit status: 0 after a
// signal, 1 when the function cannot be set up, 64 for a bad command line.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <span>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "board.h"
#include "config.h"
#include "exit_code.h"
#include "log.h"
#include "notify.h"
#include "usbfn/function.h"

namespace {

constexpr std::string_view kLog = "vantic_gate::usbfn";

namespace usbfn = gate::usbfn;

// Answers the events one read of ep0 returned. False when ep0 failed.
bool handle_events(int ep0) {
  std::array<std::uint8_t, 12 * 4> buffer{};
  const ssize_t n = ::read(ep0, buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    GATE_LOG(Error, kLog, "reading the function's events failed: {}", gate::os_error_text(errno));
    return false;
  }
  for (const usbfn::Event& e :
       usbfn::decode_events(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
    if (e.type == usbfn::Event::Type::Setup) {
      // The gate's protocol runs on the bulk endpoints alone: no control
      // request of the interface is served.
      GATE_LOG(Debug, kLog,
               "setup request type {:#04x} request {:#04x} value {:#06x} index {:#06x} length {} "
               "stalled",
               e.request_type, e.request, e.value, e.index, e.length);
      usbfn::stall(ep0, e);
      continue;
    }
    GATE_LOG(Info, kLog, "USB function event: {}", usbfn::event_name(e.type));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  auto parsed = usbfn::parse_args(std::span<const char* const>(
      const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  if (!parsed) {
    (void)gate::write_all(STDERR_FILENO, parsed.error() + "\n" + usbfn::usage());
    return static_cast<int>(gate::ExitCode::Usage);
  }
  usbfn::Settings settings = std::move(*parsed);

  // The gate's own configuration names the endpoint directory and the serial
  // source, so that the function and the gate agree without a second file.
  const gate::config::Config config = gate::config::load_config();
  gate::log::set_max_level(config.logging_level);
  if (settings.endpoint_dir.empty()) settings.endpoint_dir = config.usb_endpoint_dir;
  if (settings.serial.empty()) {
    settings.serial = gate::board::device_serial(config, gate::board::detect_board(config));
  }

  // Taken as a descriptor before anything exists to tear down, so that a
  // SIGTERM during set-up still runs the teardown.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    GATE_LOG(Error, kLog, "cannot block SIGTERM: {}", gate::os_error_text(errno));
    return static_cast<int>(gate::ExitCode::Failure);
  }
  gate::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals) {
    GATE_LOG(Error, kLog, "cannot open a signal descriptor: {}", gate::os_error_text(errno));
    return static_cast<int>(gate::ExitCode::Failure);
  }

  auto gadget = usbfn::create(settings);
  if (!gadget) {
    GATE_LOG(Error, kLog, "cannot set up the USB function: {}", gadget.error().message);
    return static_cast<int>(gate::ExitCode::Failure);
  }
  if (auto bound = usbfn::bind(settings, *gadget); !bound) {
    GATE_LOG(Error, kLog, "cannot bind the USB function: {}", bound.error().message);
    usbfn::remove(*gadget);
    return static_cast<int>(gate::ExitCode::Failure);
  }
  gate::notify::notify(gate::notify::kReady);
  GATE_LOG(Info, kLog, "USB function ready: endpoints in {}", settings.endpoint_dir);

  int status = static_cast<int>(gate::ExitCode::Success);
  for (;;) {
    std::array<pollfd, 2> fds{{{gadget->ep0.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      GATE_LOG(Error, kLog, "poll failed: {}", gate::os_error_text(errno));
      status = static_cast<int>(gate::ExitCode::Failure);
      break;
    }
    if (fds[1].revents != 0) {
      GATE_LOG(Info, kLog, "stopping: removing the USB function");
      break;
    }
    if (fds[0].revents != 0 && !handle_events(gadget->ep0.get())) {
      status = static_cast<int>(gate::ExitCode::Failure);
      break;
    }
  }
  gate::notify::notify("STOPPING=1");
  usbfn::remove(*gadget);
  return status;
}
