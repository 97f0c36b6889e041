// The UDP discovery responder: answers a 4-byte request with a 56-byte datagram
// that names the device, its state, platform and ports. Runs on the daemon's
// `discovery` thread for the life of the gate and rebinds after socket
// failures. Logs under vantic_gate::sys and vantic_gate::discovery.
//
// Threads: the responder loop runs on one thread and owns its socket. The
// device state reads only the controller's published snapshot and the setup
// markers on disk, so any thread may ask for it (the USB transport does) and
// it never waits for the controller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "board.h"
#include "config.h"
#include "controller.h"
#include "proto/datagram.h"

namespace gate::discovery {

inline constexpr std::size_t kAnswerSize = proto::kAnswerSize;
using Answer = proto::AnswerDatagram;

enum class DeviceState : std::uint32_t {
  Free = proto::kStateFree,
  InUse = proto::kStateInUse,
  NotSetUp = proto::kStateNotSetUp,
};

// Whether a snapshot shows a session holding the device: a current session
// that is created, running or stopping or whose firmware still runs, or a
// retired session still in process (`busy`).
[[nodiscard]] bool holds_device(const controller::Snapshot& snapshot);

// The device state from the controller's published snapshot and the setup
// markers; never waits for the controller.
[[nodiscard]] DeviceState discovery_state(const controller::Channels& channels,
                                          const board::DeviceIdentity& identity);

// Whether `datagram` is a valid request (exactly 4 bytes, little-endian 1).
[[nodiscard]] bool is_request(std::span<const std::uint8_t> datagram);

// The answer datagram for this identity and state.
[[nodiscard]] Answer encode_answer(const board::DeviceIdentity& identity, DeviceState state);

// ---- Responder loop ----------------------------------------------------------

// Where the responder listens: an IPv4 or IPv6 address text and a port.
struct Listen {
  std::string host;
  std::uint16_t port = 0;
};

// Waits `delay` unless `stop` is requested first; false when stopped.
using Pause = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;

// The pause of the daemon: a real wait that a stop request cuts short.
[[nodiscard]] bool wait_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop);

// The wait between bind attempts and after a receive failure.
inline constexpr std::chrono::milliseconds kRetryDelay{1000};
// A bind failure is logged on the first attempt and once per this many after it.
inline constexpr std::uint64_t kBindWarnEvery = 30;

// "192.0.2.1:11491" or "[::1]:11491"; the host as given when it is no address.
[[nodiscard]] std::string address_text(std::string_view host, std::uint16_t port);

// Binds a close-on-exec UDP socket to `listen`, retrying after `pause` for as
// long as it fails (WARN under vantic_gate::sys on failures 0, 30, 60, ...).
// Logs the bound address at INFO. Nothing when `stop` is
// requested first.
[[nodiscard]] std::optional<UniqueFd> bind_with_retries(const Listen& listen, const Pause& pause,
                                                        std::stop_token stop);

// Binds, answers every valid request with the state of the moment, and binds
// again after a receive failure, until `stop` is requested. A stop request
// wakes a blocked receive.
void serve(const Listen& listen, const board::DeviceIdentity& identity,
           const controller::Channels& channels, const Pause& pause, std::stop_token stop);

// The `discovery` thread's body. Never returns.
[[noreturn]] void discovery_thread(std::shared_ptr<const config::Config> config,
                                   std::shared_ptr<const board::DeviceIdentity> identity,
                                   controller::Channels channels);

}  // namespace gate::discovery
