// The UDP discovery responder: answers a 4-byte request with a 56-byte datagram
// that names the device, its state, platform and ports. Runs on the daemon's
// `discovery` thread for the life of the gate and rebinds after socket
// failures. Logs under vantic_gate::sys and vantic_gate::discovery.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "board.h"
#include "config.h"
#include "controller.h"

namespace gate::discovery {

inline constexpr std::size_t kAnswerSize = 56;
using Answer = std::array<std::uint8_t, kAnswerSize>;

enum class DeviceState : std::uint32_t { Free = 5, InUse = 6, NotSetUp = 7 };

// Whether a snapshot shows a session holding the device.
[[nodiscard]] bool holds_device(const controller::Snapshot& snapshot);

// The device state from the controller's published snapshot and the setup
// markers; never waits for the controller.
[[nodiscard]] DeviceState discovery_state(const controller::Channels& channels,
                                          const board::DeviceIdentity& identity);

// Whether `datagram` is a valid request (exactly 4 bytes, little-endian 1).
[[nodiscard]] bool is_request(std::span<const std::uint8_t> datagram);

// The answer datagram for this identity and state.
[[nodiscard]] Answer encode_answer(const board::DeviceIdentity& identity, DeviceState state);

// The `discovery` thread's body. Never returns.
[[noreturn]] void discovery_thread(std::shared_ptr<const config::Config> config,
                                   std::shared_ptr<const board::DeviceIdentity> identity,
                                   controller::Channels channels);

}  // namespace gate::discovery
