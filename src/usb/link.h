// The USB link: the two bulk endpoint files of the board's USB function
// ("ep2" host to device, "ep1" device to host under usbEndpointDir), the
// request and response framing over them, deadlines for endpoint I/O that
// cannot time out by itself, and recovery from a desynchronised request stream.
// Logs under vantic_gate::usb.
//
// Threads: the link runs on the daemon's `usb` thread, which alone reads and
// writes the endpoints, so requests are strictly sequential. Each opened link
// has a `usb-deadline` companion thread that touches nothing but the deadline
// state and sends SIGUSR1 to the `usb` thread while a deadline has passed,
// which interrupts the blocked read or write (the handler does nothing and
// does not restart the call). Only the operation whose own deadline was
// signalled ends: an interruption the companion did not send is retried. The
// daemon blocks SIGUSR1 before it starts any thread and only the `usb` thread
// unblocks it, so that no other thread is ever interrupted by it.
//
// Endpoint files move packets, not bytes: a read shorter than the packet the
// host sent fails (EOVERFLOW), a read of 0 bytes is a zero-length packet, and
// a read completes only at a short packet or a full buffer. So the link reads
// "ep2" through its own input buffer in whole packets, asking for no more
// packets than the current frame still needs, and keeps whatever follows a
// frame for the next one. A response whose payload fills its last packet is
// ended with a zero-length packet, so that a host reading with a larger buffer
// is not left waiting. A response that cannot be finished halts the response
// endpoint: the host's read fails with a stall instead of waiting for bytes
// that never come.
//
// Frames (all integers unsigned little-endian):
//   request   kind (4), length (4), payload (length bytes)
//   response  status (4: 0 success, 1 failure), length (4), payload
// A failure answer has length 0 and carries no text.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "proto/usb.h"

namespace gate::usb {

// ---- Limits ------------------------------------------------------------------

// The frame and its limits are what the host tool speaks too (proto/usb.h).
inline constexpr std::size_t kHeaderSize = proto::kUsbHeaderSize;
inline constexpr std::uint64_t kMaxPayload = proto::kUsbMaxPayload;  // every kind but UploadFwp
inline constexpr std::uint64_t kMaxUploadPayload = proto::kUsbMaxUploadPayload;  // UploadFwp
// Payloads move in endpoint calls of at most this many bytes.
inline constexpr std::size_t kChunk = 1048576;
// A streamed answer moves through pipes in pieces of this size: a pipe holds
// 64 KiB, so a larger write only waits in the same steps, and its piece falls
// out of the processor's cache between the file read and the pipe write.
inline constexpr std::size_t kPipeChunk = 131072;
inline constexpr std::chrono::milliseconds kHeaderWriteTime{500};
inline constexpr std::chrono::milliseconds kPayloadWriteTime{1800};
inline constexpr std::chrono::milliseconds kReadChunkTime{2000};
// Resynchronisation drains for at most kResyncTime and ends at the first read
// that stays silent for kResyncQuiet.
inline constexpr std::chrono::milliseconds kResyncTime{3000};
inline constexpr std::chrono::milliseconds kResyncQuiet{100};
inline constexpr std::size_t kResyncRead = 65536;
// The wait between attempts to open the endpoints, and after a closed link.
inline constexpr std::chrono::milliseconds kReopenDelay{500};
// The packet size assumed for FIFOs (which take reads of any size) and for
// endpoint files that cannot tell theirs.
inline constexpr std::size_t kDefaultPacket = 512;
// After a request that ended on a packet boundary the link waits this long
// for the zero-length packet a host may send to end its transfer: a host
// that waits for its transfer to complete reads no answer before the packet
// is taken.
inline constexpr std::chrono::milliseconds kZeroLengthWait{100};
// Halting the response endpoint waits at most this long for the endpoint.
inline constexpr std::chrono::milliseconds kHaltTime{500};
inline constexpr std::chrono::milliseconds kHaltRetry{20};
// A wait without a deadline looks this often whether "ep2" is still the file
// it opened: a function that was torn down and set up again has new endpoint
// files, and the old ones never wake a waiting read.
inline constexpr std::chrono::seconds kIdleRecheck{2};
// How often the companion repeats SIGUSR1 while a passed deadline stays armed:
// a signal that lands just before the blocking call starts is lost.
inline constexpr std::chrono::milliseconds kSignalRepeat{50};

// ---- Commands ----------------------------------------------------------------

using Command = proto::UsbCommand;

// "CreateSession", "UploadFwp", ...: the name in log lines.
[[nodiscard]] std::string_view command_name(Command command);

// ---- Link errors -------------------------------------------------------------

struct LinkError {
  enum class Kind : std::uint8_t {
    Gone,          // the host or the function went away; the link closes
    WriteTimeout,  // a response write passed its deadline; the link closes
    Io,            // any other endpoint failure; the link closes
    Protocol,      // the request stream is out of sync; it is drained, the link stays
  };
  Kind kind = Kind::Gone;
  std::string detail;  // the OS error of Io, the text of Protocol

  [[nodiscard]] bool closes_link() const { return kind != Kind::Protocol; }
  bool operator==(const LinkError&) const = default;
};

// "endpoint gone", "response write timed out", "endpoint I/O error: {e}",
// "request stream out of sync ({text})".
[[nodiscard]] std::string link_error_text(const LinkError& error);

[[nodiscard]] inline LinkError protocol_error(std::string text) {
  return LinkError{LinkError::Kind::Protocol, std::move(text)};
}

template <typename T>
using LinkResult = std::expected<T, LinkError>;

// ---- Request headers ---------------------------------------------------------

struct Header {
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

// A little-endian 32-bit field of a frame.
[[nodiscard]] std::uint32_t load_le32(std::span<const std::uint8_t, 4> bytes);

[[nodiscard]] Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// The command of a valid header, or the protocol text: "UnknownId({kind})" for
// a kind outside kUsbFirstKind..kUsbLastKind, "Oversize { kind: {Name}, size: {length} }" for a
// payload above the kind's limit.
[[nodiscard]] std::expected<Command, std::string> check_header(const Header& header);

// ---- Endpoints ---------------------------------------------------------------

// The outcome of one endpoint call.
struct IoResult {
  enum class Status : std::uint8_t { Ok, TimedOut, Gone, Io };
  Status status = Status::Ok;
  std::size_t bytes = 0;  // Ok: bytes moved
  int err = 0;            // Io: errno

  bool operator==(const IoResult&) const = default;
};

// One system call's result as the link sees it: a read of 0 bytes (on a FIFO:
// the host hung up), ENODEV, EPIPE and ESHUTDOWN are Gone; EINTR (the
// deadline's own signal) is TimedOut; anything else is Io.
[[nodiscard]] IoResult classify(long returned, int err, bool is_read);

// The bulk packet sizes of the two directions as the host enumerated them.
struct PacketSizes {
  std::size_t request = kDefaultPacket;   // "ep2", host to device
  std::size_t response = kDefaultPacket;  // "ep1", device to host
  bool operator==(const PacketSizes&) const = default;
};

// The two directions of a link. Each call is one read or write bounded by its
// deadline; a read without a deadline may block for ever (waiting for a
// request). A write of no bytes sends a zero-length packet.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  [[nodiscard]] virtual IoResult read(std::span<std::uint8_t> buffer,
                                      std::optional<MonoTime> deadline) = 0;
  [[nodiscard]] virtual IoResult write(std::span<const std::uint8_t> bytes, MonoTime deadline) = 0;
  // The packet sizes of the current connection; may wait until the host has
  // configured the function. Fails with Gone when the function went away. A
  // byte stream takes reads of any size and keeps the defaults.
  [[nodiscard]] virtual LinkResult<PacketSizes> packet_sizes() { return PacketSizes{}; }
  // One read like `read`, except that a zero-length packet ends it as Ok
  // with 0 bytes. A byte stream has no such packets and times out at once.
  [[nodiscard]] virtual IoResult read_or_zero_length(std::span<std::uint8_t> /*buffer*/,
                                                     MonoTime /*deadline*/) {
    return IoResult{IoResult::Status::TimedOut};
  }
  // Halts the response endpoint, so that the host's pending or next read
  // fails with a stall until the host clears it. Best effort: whether it
  // halted. A byte stream has nothing to halt.
  virtual bool halt_responses() { return false; }
  // The size of one write of a streamed answer: each write on an endpoint
  // file is one request to the controller, so it is as large as a call may be.
  [[nodiscard]] virtual std::size_t stream_chunk() const { return kChunk; }
};

// The opened endpoint files: `in` is "ep2", `out` is "ep1". With FIFOs both may
// be the same kind of descriptor opened read-write.
struct EndpointFiles {
  UniqueFd in;
  UniqueFd out;
  std::string in_path;  // where `in` was opened
  // FIFOs, not endpoint files: a read of 0 bytes is a hang-up, there are no
  // packets to size and nothing to halt.
  bool fifo = false;
};

// Opens "ep1" and "ep2" in `dir` without creating them: when "ep2" itself
// (not through a link) is a FIFO both are opened read-write, which lets the
// link run against pipes; otherwise "ep2" read-only and "ep1" read-write (a
// read on the device-to-host endpoint is how it is halted), or write-only when
// "ep1" leads to a FIFO. Fails with the open's error, naming the file.
[[nodiscard]] Result<EndpointFiles> open_endpoints(const std::string& dir);

// Blocks SIGUSR1 on the calling thread. The daemon calls it before it starts
// any thread, so that every thread inherits the block and only the `usb`
// thread, which unblocks it, is interrupted by the deadline's signal.
void block_wakeup_signal();

// Installs the do-nothing SIGUSR1 handler (once per process, without
// SA_RESTART) and unblocks SIGUSR1 on the calling thread.
void prepare_wakeup_signal();

// The real endpoints with their `usb-deadline` companion. Construct it on the
// thread that will do the I/O (it is the one signalled), after
// prepare_wakeup_signal. The destructor stops and joins the companion, then
// closes the files.
class FileEndpoint final : public Endpoint {
 public:
  // Fails when the companion thread cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<FileEndpoint>> start(EndpointFiles files);
  ~FileEndpoint() override;
  FileEndpoint(const FileEndpoint&) = delete;
  FileEndpoint& operator=(const FileEndpoint&) = delete;

  // A read of 0 bytes from an endpoint file (a zero-length packet) is
  // skipped. A signal the companion did not send for this call is retried. A
  // read without a deadline ends as Gone when "ep2" no longer leads to the
  // opened file. A call with a deadline on a disabled endpoint file (the
  // function unbound, or the host gone) ends as Gone at once.
  [[nodiscard]] IoResult read(std::span<std::uint8_t> buffer,
                              std::optional<MonoTime> deadline) override;
  [[nodiscard]] IoResult write(std::span<const std::uint8_t> bytes, MonoTime deadline) override;
  [[nodiscard]] IoResult read_or_zero_length(std::span<std::uint8_t> buffer,
                                             MonoTime deadline) override;
  // Asks the endpoint files for their descriptors (kDefaultPacket for FIFOs
  // and files that cannot tell).
  [[nodiscard]] LinkResult<PacketSizes> packet_sizes() override;
  // A read on the device-to-host endpoint file halts it; FIFOs are left alone.
  bool halt_responses() override;
  // kPipeChunk on FIFOs.
  [[nodiscard]] std::size_t stream_chunk() const override;

  // Operations the companion has interrupted so far (for tests).
  [[nodiscard]] std::uint64_t signalled_for_test();
  // Armed operations that woke the companion so far, and whether it now
  // waits for a deadline (for tests).
  [[nodiscard]] std::uint64_t wakeups_for_test();
  [[nodiscard]] bool watching_for_test();

 private:
  struct Deadline {
    Mutex mu;  // leaf lock; held by the companion while it signals
    std::condition_variable cv;
    std::optional<MonoTime> deadline GATE_GUARDED_BY(mu);
    std::uint64_t generation GATE_GUARDED_BY(mu) = 0;  // one per armed operation
    std::uint64_t signalled GATE_GUARDED_BY(mu) = 0;   // generation last interrupted
    std::uint64_t signals GATE_GUARDED_BY(mu) = 0;
    // The instant by which the companion looks at the deadline again; none
    // while it waits for one to be armed. An operation whose deadline is no
    // earlier leaves the companion asleep: a stream of calls with deadlines
    // that move forward wakes it about once per deadline span, not once per
    // call.
    std::optional<MonoTime> watching GATE_GUARDED_BY(mu);
    // Armed operations that had to wake the companion (for tests).
    std::uint64_t wakeups GATE_GUARDED_BY(mu) = 0;
    bool stop GATE_GUARDED_BY(mu) = false;
  };

  explicit FileEndpoint(EndpointFiles files);
  // Returns the generation of the armed operation.
  std::uint64_t arm(MonoTime deadline);
  void disarm();
  // Whether the companion has signalled the operation of `generation`.
  bool signalled(std::uint64_t generation);
  // Whether the path of "ep2" still leads to the opened file.
  bool still_current();
  // Runs `call` (a blocking read or ioctl on endpoint file `fd`, returning
  // what the system call returned) until it ends other than by a signal; with
  // no deadline it is interrupted every kIdleRecheck to look at
  // still_current. Returns the call's result and errno; ENODEV when the files
  // were replaced.
  //
  // A call on a disabled endpoint file first waits until the endpoint is
  // enabled; one that waits so across an unbind and the next bind then looks
  // like a host that fell silent mid-frame. So a call with a deadline runs
  // with O_NONBLOCK, which fails that wait at once (EAGAIN) and leaves the
  // transfer itself blocking; a call without one (waiting for a host) keeps
  // the wait.
  std::pair<long, int> blocking(int fd, const std::function<long()>& call,
                                std::optional<MonoTime> deadline);
  // Sets or clears O_NONBLOCK on endpoint file `fd` when it differs.
  void set_nonblocking(int fd, bool on);
  // One system call's result, with EAGAIN on an endpoint file (a call with a
  // deadline on a disabled endpoint) as Gone.
  [[nodiscard]] IoResult outcome(long returned, int err, bool is_read) const;
  void companion(pthread_t target);

  EndpointFiles files_;
  bool in_nonblocking_ = false;  // O_NONBLOCK is set on files_.in
  bool out_nonblocking_ = false;
  std::shared_ptr<Deadline> state_ = std::make_shared<Deadline>();
  std::thread companion_;
};

// ---- Responses ---------------------------------------------------------------

// A payload held in memory.
struct BytesResponse {
  std::string payload;
};
// Status 1, length 0.
struct FailureResponse {};

// The producer of a stream's payload. Returns the bytes written into `buffer`,
// 0 at the end.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// A payload of announced length produced by a reader, with one time budget for
// the whole transfer.
struct StreamResponse {
  std::uint64_t length = 0;
  std::chrono::nanoseconds budget{0};
  std::unique_ptr<StreamReader> reader;
};

using Response = std::variant<BytesResponse, FailureResponse, StreamResponse>;

// ---- The link ----------------------------------------------------------------

// Framing over one endpoint pair; deadlines come from `clock`. Every read of
// "ep2" goes through the link's input buffer (at most kChunk bytes, a whole
// number of packets), which keeps what the host sent beyond the bytes asked
// for.
class Link {
 public:
  Link(Endpoint& endpoint, const Clock& clock) : endpoint_(endpoint), clock_(clock) {}

  [[nodiscard]] const Clock& clock() const { return clock_; }
  // Bytes read from the endpoint and not yet handed out.
  [[nodiscard]] std::size_t buffered() const { return input_end_ - input_at_; }

  // Moves up to `out.size()` (at most kChunk) bytes: from the input buffer if
  // it holds any, else from one endpoint read of the fewest whole packets that
  // cover `out`, bounded by `deadline`.
  [[nodiscard]] IoResult read_some(std::span<std::uint8_t> out, std::optional<MonoTime> deadline);

  // Reads exactly `out.size()` bytes in calls of at most kChunk, each with the
  // deadline now + kReadChunkTime taken at the call. A call that times out
  // fails with Protocol("payload read timed out after {done} of {n} bytes").
  [[nodiscard]] LinkResult<void> read_exact(std::span<std::uint8_t> out);

  // Reads and drops `n` bytes as read_exact does.
  [[nodiscard]] LinkResult<void> discard(std::uint64_t n);

  // Writes all of `bytes` in calls of at most kChunk with one common
  // deadline; a call that times out is WriteTimeout.
  [[nodiscard]] LinkResult<void> write_all(std::span<const std::uint8_t> bytes, MonoTime deadline);

  // After a request's payload was consumed: when the last endpoint read
  // ended on a packet boundary with nothing left over, takes the zero-length
  // packet the host may have sent to end its transfer (waiting at most
  // kZeroLengthWait); data instead is kept for the next request.
  [[nodiscard]] LinkResult<void> settle();

  // Learns the packet sizes, then waits without a deadline for the next
  // request header and checks it.
  [[nodiscard]] LinkResult<std::pair<Command, std::uint32_t>> read_request();

  // Writes one response frame, and a zero-length packet after a payload that
  // fills its last packet. A stream that cannot announce its length in 32 bits
  // is sent as a failure; one whose reader ends after another number of bytes
  // than announced fails with Gone, since the host waits for bytes that will
  // not come. A response that fails once begun (a write deadline, a reader
  // error, such a stream) halts the response endpoint, unless the endpoint
  // itself is gone.
  [[nodiscard]] LinkResult<void> send_response(Response response);

  // Drains the request stream after a Protocol error: drops the input buffer,
  // then reads up to kResyncRead with the deadline now + kResyncQuiet, until
  // one read times out or kResyncTime has passed. Returns the bytes dropped;
  // Gone and Io pass through.
  [[nodiscard]] LinkResult<std::uint64_t> resync();

 private:
  // One endpoint read of `size` bytes into the empty input buffer.
  IoResult fill(std::size_t size, std::optional<MonoTime> deadline);
  // The fewest whole request packets that cover `needed`, at most kChunk.
  [[nodiscard]] std::size_t read_size(std::size_t needed) const;
  // Sets `unfinished` when the frame was begun and cannot be completed while
  // the endpoint is still there.
  [[nodiscard]] LinkResult<void> send_frames(Response response, bool& unfinished);
  // Ends a payload of `total` bytes with a zero-length packet when it fills
  // its last packet.
  [[nodiscard]] LinkResult<void> end_transfer(std::uint64_t total, MonoTime deadline);

  Endpoint& endpoint_;
  const Clock& clock_;
  PacketSizes packets_;
  std::vector<std::uint8_t> input_;  // allocated at the first read
  std::size_t input_at_ = 0;         // the unread bytes are [input_at_, input_end_)
  std::size_t input_end_ = 0;
  // The last endpoint read filled whole packets exactly: the host's transfer
  // may go on with a zero-length packet.
  bool at_packet_edge_ = false;
};

// Executes one request whose header was valid; must consume exactly `length`
// payload bytes from the link before it returns a response.
using Executor =
    std::function<LinkResult<Response>(Command command, std::uint32_t length, Link& link)>;

// Serves requests until a link error closes the link, and returns that error.
// Protocol errors are drained, logged and survived.
[[nodiscard]] LinkError serve(Link& link, const Executor& execute);

// "12.345ms": the per-request debug line's durations.
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

// The body of the `usb` thread: opens the endpoints of `endpoint_dir`, serves
// them with `execute` until the link closes, and starts over; never returns.
[[noreturn]] void run_usb_link(const std::string& endpoint_dir, const Executor& execute);

}  // namespace gate::usb
