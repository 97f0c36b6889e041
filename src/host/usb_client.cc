/*
 * Implements the host's USB client on top of an abstract `Device`, one bulk transfer per device
 * call. A request travels as a header plus payload through send(), with end_request() adding a
 * zero-length packet when the frame fills its last packet. The answer is then read by
 * read_header() and read_payload(), which size each read so that it stops at the gate's short or
 * empty packet. Any failed transfer goes through recover(), which clears a halt or resets the
 * device. Any answer that breaks the framing goes through bad_answer(), which always resets.
 * upload() and get_file_raw() reuse these steps while streaming a file out or a bundle in.
 */
#include "host/usb_client.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace gate::host::usb {
namespace {

using proto::UsbCommand;

// Rounds `n` up to a whole number of packets, e.g. n = 513 with packet 512 gives 1024; packet must
// be nonzero, which packet() ensures.
std::size_t round_up(std::uint64_t n, std::size_t packet) {
  return static_cast<std::size_t>((n + packet - 1) / packet * packet);
}

// Whole seconds print bare (5000 ms gives "5 s"), anything else with one decimal (2500 ms gives
// "2.5 s").
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(limit.count()) / 1000.0);
}

// Reads up to `buffer.size()` bytes at `offset` of `fd`; a read that was
// interrupted is retried.
ssize_t read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // Returns fewer bytes than asked only at end of file (pread returned 0), and -1 with errno set
  // on any error other than EINTR; upload() treats both as failure.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Every enumerator has a case; the fallback covers a value cast from a number outside the enum.
std::string_view command_name(UsbCommand command) {
  switch (command) {
    case UsbCommand::CreateSession:
      return "CreateSession";
    case UsbCommand::StartSession:
      return "StartSession";
    case UsbCommand::UploadFwp:
      return "UploadFwp";
    case UsbCommand::StopSession:
      return "StopSession";
    case UsbCommand::DestroySession:
      return "DestroySession";
    case UsbCommand::DeleteSession:
      return "DeleteSession";
    case UsbCommand::IsOkay:
      return "IsOkay";
    case UsbCommand::GetVersion:
      return "GetVersion";
    case UsbCommand::GetState:
      return "GetState";
    case UsbCommand::GetFile:
      return "GetFile";
    case UsbCommand::GetDiscovery:
      return "GetDiscovery";
    case UsbCommand::GetFileRaw:
      return "GetFileRaw";
  }
  return "an unknown command";
}

// The floor of 8 keeps round_up() and the modulo in end_request() from dividing by zero if the
// device reports a packet size of 0.
std::size_t Client::packet() const { return std::max<std::size_t>(device_.packet_size(), 8); }

// `what` names the failed step and becomes the first half of the message. The time limit quoted is
// `answer` only for the header read, which read_header() labels "the answer" on the IN side; every
// other step quotes `transfer`.
ClientError Client::recover(UsbCommand command, std::string_view what, const Transfer& t,
                            Direction direction) {
  std::string happened;
  switch (t.status) {
    case Transfer::Status::TimedOut:
      happened = fmt::format(
          "{} timed out after {}", what,
          seconds_text(direction == Direction::In && what == "the answer" ? limits_.answer
                                                                          : limits_.transfer));
      break;
    case Transfer::Status::Stalled:
      happened = fmt::format("{} failed: the gate stalled the endpoint", what);
      break;
    case Transfer::Status::Gone:
      // The device is gone, so there is nothing to clear or reset.
      return ClientError{
          Failure::Unreachable,
          fmt::format("USB {}: {} failed: the gate's device is gone", command_name(command), what)};
    case Transfer::Status::Failed:
      happened = fmt::format("{} failed: {}", what, t.detail);
      break;
    // Status Ok reaches here only from send() after a short write, where `what` already says what
    // went wrong.
    case Transfer::Status::Ok:
      happened = std::string(what);
      break;
  }
  // A stalled endpoint has dropped what it held: clearing the halt is enough.
  // Anything else may leave part of a frame on either side, and only a reset
  // makes the gate start over with the next request.
  std::string done;
  // If clearing the halt fails, the code falls through to a reset, just as for every other status.
  if (t.status == Transfer::Status::Stalled && device_.clear_halt(direction)) {
    done = "the halt was cleared";
  } else if (device_.reset()) {
    done = "the device was reset";
  } else {
    done = "the device could not be reset (it is gone, or needs to be plugged in again)";
  }
  return ClientError{Failure::Unreachable,
                     fmt::format("USB {}: {}; {}", command_name(command), happened, done)};
}

// A malformed answer may leave unread bytes on the IN endpoint, so the device is always reset,
// whatever was read.
ClientError Client::bad_answer(UsbCommand command, std::string_view what) {
  const std::string done =
      device_.reset() ? "the device was reset" : "the device could not be reset";
  return ClientError{Failure::BadAnswer,
                     fmt::format("USB {}: {}; {}", command_name(command), what, done)};
}

ClientResult<void> Client::send(UsbCommand command, std::span<const std::uint8_t> bytes) {
  const Transfer t = device_.write(bytes, limits_.transfer);
  if (t.status != Transfer::Status::Ok) {
    return std::unexpected(recover(command, "sending the request", t, Direction::Out));
  }
  // A partial write counts as a failure. It is passed on with status Ok so that recover() keeps
  // the message as given and resets the device rather than clearing a halt.
  if (t.bytes != bytes.size()) {
    return std::unexpected(recover(
        command,
        fmt::format("sending the request ended after {} of {} bytes", t.bytes, bytes.size()),
        Transfer{Transfer::Status::Ok, t.bytes, {}}, Direction::Out));
  }
  return {};
}

ClientResult<void> Client::end_request(UsbCommand command, std::uint64_t total) {
  // With packet 512, a total of 1000 bytes sends nothing more, while 1024 bytes triggers one
  // zero-length write.
  if (total % packet() != 0) return {};
  // The frame filled its last packet: without an empty one the gate cannot
  // tell at once that the frame ended.
  return send(command, {});
}

ClientResult<std::pair<bool, std::uint32_t>> Client::read_header(UsbCommand command) {
  // The buffer holds exactly one packet, so the read stops at the end of the gate's header
  // transfer. A longer transfer arrives as a wrong byte count and is rejected as a bad answer, not
  // left on the endpoint.
  std::vector<std::uint8_t> buffer(packet());
  const Transfer t = device_.read(buffer, limits_.answer);
  if (t.status != Transfer::Status::Ok) {
    return std::unexpected(recover(command, "the answer", t, Direction::In));
  }
  if (t.bytes != proto::kUsbHeaderSize) {
    return std::unexpected(bad_answer(
        command,
        fmt::format("the answer's header is {} bytes, not {}", t.bytes, proto::kUsbHeaderSize)));
  }
  const std::uint32_t status = proto::read_le32(std::span(buffer).first(4));
  const std::uint32_t length = proto::read_le32(std::span(buffer).subspan(4, 4));
  // Status 0 is success and 1 is failure. A failure must announce no payload, so callers can skip
  // reading one.
  if (status > 1) {
    return std::unexpected(bad_answer(command, fmt::format("the answer's status is {}", status)));
  }
  if (status == 1 && length != 0) {
    return std::unexpected(
        bad_answer(command, fmt::format("a failure answer announces {} bytes", length)));
  }
  return std::pair{status == 0, length};
}

ClientResult<void> Client::read_payload(UsbCommand command, std::uint64_t length,
                                        const std::function<void(std::string_view)>& take) {
  const std::size_t p = packet();
  // One packet of headroom is needed because a last read of exactly kTransferBytes asks
  // round_up(kTransferBytes + 1, p) = kTransferBytes + p bytes.
  std::vector<std::uint8_t> buffer(kTransferBytes + p);
  std::uint64_t left = length;
  while (left > 0) {
    // A long payload comes in whole transfers; the last read has room for
    // one packet more than is left, so that it ends at the gate's short or
    // empty packet whatever the payload's length.
    const bool last = left <= kTransferBytes;
    // With p = 512: left = 1000 asks for 1024 and expects a short read of 1000, while left = 1024
    // asks for 1536 and expects 1024, ended by the gate's zero-length packet. With length 0 the
    // loop never runs and nothing is read.
    const std::size_t ask = last ? round_up(left + 1, p) : kTransferBytes;
    const Transfer t = device_.read(std::span(buffer.data(), ask), limits_.transfer);
    if (t.status != Transfer::Status::Ok) {
      return std::unexpected(recover(
          command, fmt::format("the answer's payload after {} of {} bytes", length - left, length),
          t, Direction::In));
    }
    // A read that is not the last must fill its whole transfer, and the last must return exactly
    // what is left. The byte count in the message is clamped to `left` so it never exceeds
    // `length`.
    if (t.bytes > left || (!last && t.bytes != ask) || (last && t.bytes != left)) {
      return std::unexpected(bad_answer(
          command, fmt::format("the answer's payload ended after {} of {} bytes",
                               length - left + std::min<std::uint64_t>(t.bytes, left), length)));
    }
    take(std::string_view(reinterpret_cast<const char*>(buffer.data()), t.bytes));
    left -= t.bytes;
  }
  return {};
}

ClientResult<Answer> Client::call(UsbCommand command, std::span<const std::uint8_t> payload) {
  // The size is checked before any transfer, so this Local failure leaves the device untouched.
  if (payload.size() > proto::kUsbMaxPayload) {
    return std::unexpected(ClientError{
        Failure::Local, fmt::format("USB {}: a payload of {} bytes is above the gate's limit",
                                    command_name(command), payload.size())});
  }
  // The header and payload are copied into one buffer so the whole request goes out as a single
  // transfer.
  std::vector<std::uint8_t> frame(proto::kUsbHeaderSize + payload.size());
  const auto head = proto::usb_header(static_cast<std::uint32_t>(command),
                                      static_cast<std::uint32_t>(payload.size()));
  std::copy(head.begin(), head.end(), frame.begin());
  if (!payload.empty()) std::memcpy(frame.data() + head.size(), payload.data(), payload.size());
  if (auto r = send(command, frame); !r) return std::unexpected(std::move(r.error()));
  if (auto r = end_request(command, frame.size()); !r) return std::unexpected(std::move(r.error()));
  auto header = read_header(command);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto [ok, length] = *header;
  // The limit is checked before reading the payload; bad_answer() then resets the device,
  // discarding the bytes left unread. The limit also bounds the reserve below.
  if (length > kMaxBodyBytes) {
    return std::unexpected(
        bad_answer(command, fmt::format("the answer announces {} bytes, more than the {} held",
                                        length, kMaxBodyBytes)));
  }
  Answer answer{ok, {}};
  answer.payload.reserve(length);
  auto read = read_payload(command, length,
                           [&answer](std::string_view bytes) { answer.payload.append(bytes); });
  if (!read) return std::unexpected(std::move(read.error()));
  return answer;
}

ClientResult<Answer> Client::call(UsbCommand command, std::string_view payload) {
  // The characters are reinterpreted as bytes without a copy.
  return call(command,
              std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

ClientResult<Answer> Client::upload(std::string_view id, int fd, std::uint64_t size,
                                    const Progress& progress, const Observe& observe) {
  constexpr UsbCommand kCommand = UsbCommand::UploadFwp;
  // The payload is a 4-byte little-endian length of the session id, the id itself, then the
  // package. The error message subtracts the first two to report the largest package allowed.
  const std::uint64_t length = 4 + id.size() + size;
  if (length > proto::kUsbMaxUploadPayload) {
    return std::unexpected(ClientError{
        Failure::Local, fmt::format("USB UploadFwp: a package of {} bytes is above the gate's "
                                    "limit of {} bytes",
                                    size, proto::kUsbMaxUploadPayload - 4 - id.size())});
  }
  // The frame's head and the package's first bytes share the first transfer.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kTransferBytes);
  const auto head =
      proto::usb_header(static_cast<std::uint32_t>(kCommand), static_cast<std::uint32_t>(length));
  std::size_t prefix = 0;
  std::memcpy(buffer.get(), head.data(), head.size());
  prefix += head.size();
  proto::store_le32(buffer.get() + prefix, static_cast<std::uint32_t>(id.size()));
  prefix += 4;
  std::memcpy(buffer.get() + prefix, id.data(), id.size());
  prefix += id.size();

  std::uint64_t sent = 0;
  std::size_t fill = prefix;
  // On each pass, `room` is the space left in the buffer, capped by the package bytes still
  // unsent. The first transfer carries the prefix plus kTransferBytes minus the prefix size of
  // package bytes. Later transfers carry a full kTransferBytes each, except a shorter last one. A
  // package of size 0 sends the prefix alone, since the read of 0 bytes matches a room of 0.
  if (progress) progress(0, size);
  for (;;) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(kTransferBytes - fill, size - sent));
    const ssize_t n = read_at(fd, std::span(buffer.get() + fill, room), sent);
    if (n < 0 || static_cast<std::size_t>(n) != room) {
      const int err = n < 0 ? errno : 0;
      // The gate waits for the rest of an announced frame.
      const bool begun = sent > 0;
      const std::string why = err != 0 ? std::strerror(err) : "the file got shorter";
      std::string done;
      if (begun)
        done = device_.reset() ? "; the device was reset" : "; the device could not be reset";
      return std::unexpected(
          ClientError{Failure::Local, fmt::format("cannot read the package: {}{}", why, done)});
    }
    const std::size_t chunk = fill + room;
    if (auto r = send(kCommand, std::span(buffer.get(), chunk)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // `observe` sees only package bytes, never the header or id.
    if (observe) observe(std::span<const std::uint8_t>(buffer.get() + fill, room));
    sent += room;
    fill = 0;
    if (progress) progress(sent, size);
    if (sent == size) break;
  }
  // The frame's total is the header size plus `length`, the same count the header announced.
  if (auto r = end_request(kCommand, proto::kUsbHeaderSize + length); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto header = read_header(kCommand);
  if (!header) return std::unexpected(std::move(header.error()));
  // An upload's answer carries status only, so any announced payload is a framing error.
  if (header->second != 0) {
    return std::unexpected(bad_answer(
        kCommand, fmt::format("the answer announces {} bytes, not none", header->second)));
  }
  return Answer{header->first, {}};
}

ClientResult<RawHead> Client::get_file_raw(std::string_view path,
                                           const std::function<bool(const RawHead&)>& on_head,
                                           const std::function<bool(std::string_view)>& sink,
                                           const Progress& progress) {
  constexpr UsbCommand kCommand = UsbCommand::GetFileRaw;
  std::vector<std::uint8_t> frame(proto::kUsbHeaderSize + path.size());
  const auto head = proto::usb_header(static_cast<std::uint32_t>(kCommand),
                                      static_cast<std::uint32_t>(path.size()));
  std::copy(head.begin(), head.end(), frame.begin());
  std::memcpy(frame.data() + head.size(), path.data(), path.size());
  if (auto r = send(kCommand, frame); !r) return std::unexpected(std::move(r.error()));
  if (auto r = end_request(kCommand, frame.size()); !r)
    return std::unexpected(std::move(r.error()));
  auto header = read_header(kCommand);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto [ok, length] = *header;
  RawHead raw{ok, {}, 0};
  // read_header() guarantees a failure answer announces 0 bytes, so there is nothing left to read.
  if (!ok) return raw;
  if (length < 4) {
    return std::unexpected(
        bad_answer(kCommand, fmt::format("a raw bundle answer of {} bytes has no name", length)));
  }

  // The name's length and the name come first, in the payload's first
  // transfer; a name that does not fit there is not one the gate makes.
  std::string prefix;
  std::uint64_t done = 0;
  bool taking = true;
  bool named = false;
  std::string bad;
  // Bytes collect in `prefix` until the 4-byte name length and then the name are complete. Any
  // bytes after the name in that piece are handed on as bundle data. `done` counts bundle bytes
  // only, so progress runs from 0 to raw.bytes.
  auto take = [&](std::string_view bytes) {
    if (!named) {
      prefix.append(bytes);
      if (prefix.size() < 4) return;
      const std::uint32_t m =
          proto::read_le32(std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), 4));
      // Since length ≥ 4 here, `length - 4` cannot wrap. After a bad name, `named` is still set
      // and `taking` cleared, so the rest of the payload is drained unseen and the error is raised
      // only after read_payload() finishes.
      if (m > length - 4 || m > 4096) {
        bad = fmt::format("the bundle's name of {} bytes does not fit the answer", m);
        named = true;
        taking = false;
        return;
      }
      if (prefix.size() < 4 + m) return;
      named = true;
      raw.name = prefix.substr(4, m);
      raw.bytes = length - 4 - m;
      // `on_head` can refuse the bundle by returning false, in which case `sink` is never called.
      taking = on_head(raw);
      bytes = std::string_view(prefix).substr(4 + m);
      if (progress) progress(0, raw.bytes);
    }
    // After `sink` returns false, bytes are still counted and read to the end, keeping the request
    // stream in step.
    if (taking && !bytes.empty()) taking = sink(bytes);
    done += bytes.size();
    if (progress && raw.bytes > 0) progress(done, raw.bytes);
  };
  auto read = read_payload(kCommand, length, take);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!bad.empty())
    return std::unexpected(ClientError{Failure::BadAnswer, "USB GetFileRaw: " + bad});
  if (!named) {
    return std::unexpected(ClientError{Failure::BadAnswer,
                                       "USB GetFileRaw: the bundle's name "
                                       "does not fit the answer"});
  }
  return raw;
}

}  // namespace gate::host::usb
