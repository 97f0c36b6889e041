// The host tool's side of the gate's USB command set: request frames written
// to the gate's bulk OUT endpoint, response frames read from its bulk IN
// endpoint, over a `Device` that moves one bulk transfer per call (libusb in
// the tool, a fake in the tests).
//
// How frames meet packets: a request is one transfer (an upload, whose
// package is streamed from a file, is a run of transfers of kTransferBytes,
// each a whole number of packets, and a short last one), and a request that
// fills its last packet is followed by a zero-length packet, so that the gate
// does not wait to learn that the frame ended. The gate writes a response
// header as a transfer of its own and ends a payload that fills its last
// packet with a zero-length packet; the client reads the header with one
// packet's room and the last part of a payload with room for one packet more
// than it expects, so that both reads end at the gate's short or empty packet
// and nothing of the answer is left for the next request.
//
// Every transfer has a time limit. A transfer that fails leaves the request
// stream at an unknown place, so the client puts the device back into a known
// state before it reports: a stalled endpoint gets its halt cleared, anything
// else resets the device (the gate then reopens its link). The error message
// says in one line what failed and what was done about it.
//
// Single-threaded; a client serves one device for one command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/client.h"
#include "proto/usb.h"

namespace gate::host::usb {

// Bytes moved per bulk transfer of a long payload: a whole number of packets
// at every speed, and well below what usbfs lets one process hold in flight.
inline constexpr std::size_t kTransferBytes = 1048576;

// Which endpoint of the interface.
enum class Direction : std::uint8_t { Out, In };

// The outcome of one bulk transfer.
struct Transfer {
  enum class Status : std::uint8_t {
    Ok,
    TimedOut,  // the limit passed; `bytes` may have moved
    Stalled,   // the endpoint is halted
    Gone,      // the device went away
    Failed,    // any other failure; `detail` says which
  };
  Status status = Status::Ok;
  std::size_t bytes = 0;
  std::string detail;
};

// One opened gate interface. Each call is one bulk transfer.
class Device {
 public:
  virtual ~Device() = default;
  // The bulk packet size of the connection.
  [[nodiscard]] virtual std::size_t packet_size() const = 0;
  // Sends `bytes` (none: a zero-length packet).
  [[nodiscard]] virtual Transfer write(std::span<const std::uint8_t> bytes,
                                       std::chrono::milliseconds timeout) = 0;
  // Receives into `buffer` (a whole number of packets): ends at a short
  // packet, a zero-length packet or a full buffer.
  [[nodiscard]] virtual Transfer read(std::span<std::uint8_t> buffer,
                                      std::chrono::milliseconds timeout) = 0;
  // Clears the halt of one endpoint; whether that worked.
  virtual bool clear_halt(Direction direction) = 0;
  // Resets the device; whether that worked.
  virtual bool reset() = 0;
};

struct UsbLimits {
  // From a request's last byte to its answer's header: the gate's controller
  // answers within 1.35 s and writes the header within 0.5 s.
  std::chrono::milliseconds answer{5000};
  // Each transfer of a frame or payload: the gate gives each of its endpoint
  // reads 2 s and an in-memory payload 1.8 s.
  std::chrono::milliseconds transfer{5000};
};

// A response frame held in memory. A failure has no payload.
struct Answer {
  bool ok = false;
  std::string payload;
};

// A raw crash bundle's answer: failed, or its name and size.
struct RawHead {
  bool ok = false;
  std::string name;
  std::uint64_t bytes = 0;  // the bundle's bytes after the name
};

// "CreateSession", "UploadFwp", ...
[[nodiscard]] std::string_view command_name(proto::UsbCommand command);

class Client {
 public:
  Client(Device& device, UsbLimits limits) : device_(device), limits_(limits) {}

  // Sends a request whose payload is in memory (at most kUsbMaxPayload) and
  // reads its answer (at most kMaxBodyBytes are held). Fails with Unreachable
  // (a transfer failed or timed out; recovery said), BadAnswer (a frame that
  // breaks the framing or a limit).
  [[nodiscard]] ClientResult<Answer> call(proto::UsbCommand command,
                                          std::span<const std::uint8_t> payload);
  [[nodiscard]] ClientResult<Answer> call(proto::UsbCommand command, std::string_view payload);

  // Sends UploadFwp for session `id` with the `size` bytes read from `fd`
  // (which must yield them: a file that shrinks is Local, and the device is
  // reset, since the gate waits for bytes that will not come), then reads the
  // answer. `observe` (may be empty) sees the package's bytes as they are
  // sent. Fails as call(), or Local.
  [[nodiscard]] ClientResult<Answer> upload(std::string_view id, int fd, std::uint64_t size,
                                            const Progress& progress, const Observe& observe = {});

  // Sends GetFileRaw for `path` and reads the answer: on success `on_head`
  // learns the bundle's name and size, then `sink` gets its bytes. A sink
  // that returns false gets no more, but the answer is still read to its end
  // so that the request stream stays in step. Fails as call().
  [[nodiscard]] ClientResult<RawHead> get_file_raw(
      std::string_view path, const std::function<bool(const RawHead&)>& on_head,
      const std::function<bool(std::string_view)>& sink, const Progress& progress);

 private:
  // Writes all of `bytes` in one transfer.
  ClientResult<void> send(proto::UsbCommand command, std::span<const std::uint8_t> bytes);
  // A zero-length packet after a request of `total` bytes that fills its last
  // packet.
  ClientResult<void> end_request(proto::UsbCommand command, std::uint64_t total);
  // Reads the answer header: success and length.
  ClientResult<std::pair<bool, std::uint32_t>> read_header(proto::UsbCommand command);
  // Reads the `length` payload bytes, handing them to `take` in pieces.
  ClientResult<void> read_payload(proto::UsbCommand command, std::uint64_t length,
                                  const std::function<void(std::string_view)>& take);
  // Puts the device back into a known state after a failed transfer and
  // returns the error that says so.
  ClientError recover(proto::UsbCommand command, std::string_view what, const Transfer& t,
                      Direction direction);
  ClientError bad_answer(proto::UsbCommand command, std::string_view what);
  [[nodiscard]] std::size_t packet() const;

  Device& device_;
  UsbLimits limits_;
};

}  // namespace gate::host::usb
