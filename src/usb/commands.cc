/*
 * Answers one USB request by its command id: `execute` reads the payload and decodes it with the
 * pure decoders below, calls the controller marked as USB, and wraps the result as bytes, a
 * failure or a stream. UploadFwp is the exception: its package is never buffered but pulled
 * through `PackageReader` straight into `upload::receive`. Crash bundles leave as
 * `StreamResponse`s whose readers (`RawReader` for the length-prefixed name plus file,
 * `ViewReader` for a chosen JSON view) the link pulls after `execute` returns. Every answered
 * request consumes exactly `length` payload bytes, so the next header starts where the host wrote
 * it.
 */
#include "usb/commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/utf8.h"
#include "bundle.h"
#include "discovery.h"
#include "log.h"
#include "wire.h"

namespace gate::usb {
namespace {

constexpr std::string_view kLog = "vantic_gate::usb";
// With the suffix, this brackets the session id of a GetFile path; the match is byte for byte, so
// a trailing slash or different case makes the path unmanaged.
constexpr std::string_view kCoreDumpPrefix = "/api/v1/sessions/";
constexpr std::string_view kCoreDumpSuffix = "/core_dump";
// Containers nested deeper than this make a create body undecodable: its
// values are walked recursively on the `usb` thread's stack.
constexpr int kMaxCreateDepth = 128;
// A package upload hands the upload routine chunks of up to this size, so
// that hashing and writing see few, large chunks whatever the endpoint's
// transfer size; each endpoint read asks for as much, since every read of an
// endpoint file is a request of its own to the controller.
constexpr std::size_t kGatherBytes = kChunk;
// A whole number of packets at every bus speed.
constexpr std::size_t kPacketAlign = 4096;

constexpr store::Transport kUsb = store::Transport::Usb;

// The six ASCII white space characters; no locale is consulted, and non-ASCII white space is kept
// by the trimming in `payload_text`.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The reason reaches only the Debug log; the host sees a bare failure.
Response failure(Command command, std::string_view reason) {
  GATE_LOG(Debug, kLog, "USB {}: {}", command_name(command), reason);
  return FailureResponse{};
}

// Maps a void controller outcome to an empty answer or a failure; the controller's error text is
// dropped here and not logged.
Response empty_answer(const std::expected<void, std::string>& done) {
  if (!done) return FailureResponse{};
  return BytesResponse{};
}

// The package part of an UploadFwp payload, read through the link's input
// buffer, so that a package that began in the header's packet, and a request
// that follows the package in the host's last packet, lose nothing.
// Its first failure is kept: the upload routine sees "USB package transfer
// stopped", every later read "USB package transfer already failed", and the
// command decides from the kept failure what becomes of the link.
class PackageReader final : public upload::ByteSource {
 public:
  // `size` is the package part left after the id; `left_` counts it down and is what `upload_fwp`
  // discards if the upload routine stops early.
  PackageReader(Link& link, std::uint64_t size) : link_(link), left_(size) {}

  // When `left_` is 0, `want` is 0, the loop never runs and the empty span tells the upload
  // routine the package has ended. After a kept failure, reads fail at once without touching the
  // link.
  [[nodiscard]] Result<std::span<const std::uint8_t>> read(
      std::span<std::uint8_t> buffer) override {
    if (failure_)
      return std::unexpected(make_error(failure_code(), "USB package transfer already failed"));
    // For example, with `left_` at 10 and a large buffer, `want` is 10 and a single endpoint read
    // is asked for.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), kGatherBytes, left_}));
    std::size_t filled = 0;
    while (filled < want) {
      const std::size_t ask = std::min(want - filled, kChunk);
      // Each endpoint read gets its own deadline, so a slow but steady host never times out as
      // long as each chunk arrives within kReadChunkTime.
      const IoResult r =
          link_.read_some(buffer.subspan(filled, ask), link_.clock().now() + kReadChunkTime);
      if (r.status != IoResult::Status::Ok) {
        // The failure is kept before returning, so later reads and `upload_fwp` both see it after
        // the upload routine gives up.
        failure_ = r;
        return std::unexpected(make_error(failure_code(), "USB package transfer stopped"));
      }
      // `read_some` may return fewer bytes than asked; only the bytes that came count against
      // `filled` and `left_`.
      filled += r.bytes;
      left_ -= r.bytes;
      // A chunk that ends off a packet boundary (the bytes that shared the
      // header's packet, a short packet) goes on its own: the next reads
      // then start on a boundary and go straight into the buffer.
      if (filled % kPacketAlign != 0) break;
    }
    // A view into the caller's buffer; `filled` can fall short of `want` after an off-boundary
    // chunk.
    return std::span<const std::uint8_t>(buffer.data(), filled);
  }

  [[nodiscard]] std::uint64_t left() const { return left_; }
  [[nodiscard]] const std::optional<IoResult>& failure() const { return failure_; }

 private:
  // Only called with a kept failure: a timeout maps to Timeout, anything else, Gone included, to
  // Io.
  [[nodiscard]] ErrorCode failure_code() const {
    return failure_->status == IoResult::Status::TimedOut ? ErrorCode::Timeout : ErrorCode::Io;
  }

  Link& link_;
  std::uint64_t left_;
  // Holds the first failure only and is never cleared, so a reader serves one transfer.
  std::optional<IoResult> failure_;
};

// The raw bundle stream: the name's length and bytes, then the file.
class RawReader final : public StreamReader {
 public:
  // `head` is the 4-byte name length and the name built by `get_file`; `file` is already open and
  // owned from here on.
  RawReader(std::string head, UniqueFd file) : head_(std::move(head)), file_(std::move(file)) {}

  // Head bytes come first, resumed at `sent_` across calls, then file bytes fill the rest. For
  // example, a 16-byte head and a 4-byte buffer give four reads of head bytes before the file is
  // touched. A short count means end of file, 0 that both are spent; EINTR is retried.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t filled = 0;
    if (sent_ < head_.size()) {
      filled = std::min(buffer.size(), head_.size() - sent_);
      std::memcpy(buffer.data(), head_.data() + sent_, filled);
      sent_ += filled;
    }
    while (filled < buffer.size()) {
      const ssize_t n = ::read(file_.get(), buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_reason(errno));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  }

 private:
  std::string head_;
  std::size_t sent_ = 0;
  UniqueFd file_;
};

// Passes reads straight to the bundle's JSON view stream, adapting it to the link's stream
// interface.
class ViewReader final : public StreamReader {
 public:
  explicit ViewReader(bundle::FileViewStream stream) : stream_(std::move(stream)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return stream_.read(buffer);
  }

 private:
  bundle::FileViewStream stream_;
};

// The whole payload is read before any decoding, so a command that then fails to decode has still
// consumed its bytes.
LinkResult<std::vector<std::uint8_t>> read_payload(Link& link, std::uint32_t length) {
  std::vector<std::uint8_t> payload(length);
  if (auto r = link.read_exact(payload); !r) return std::unexpected(std::move(r.error()));
  return payload;
}

// On failure the fd is invalid and a Warn line names the path; callers answer with a failure.
UniqueFd open_bundle_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    GATE_LOG(Warn, kLog, "crash bundle {} unreadable: {}", path, os_error_text(errno));
  }
  return fd;
}

// Resolves the core dump path to a session id, fetches its crash bundle from the controller, then
// streams either the whole bundle file (GetFileRaw) or a JSON view that fits `json_budget`
// (GetFile).
Response get_file(const CommandSetup& setup, Command command,
                  std::span<const std::uint8_t> payload) {
  const bool raw = command == Command::GetFileRaw;
  auto path = payload_text(payload);
  if (!path) return failure(command, path.error());
  auto id = core_dump_id(*path);
  if (!id) {
    if (id.error() == PathRefusal::EmptyId) {
      return failure(command, "session id not provided in core dump URL");
    }
    GATE_LOG(Debug, kLog, "GET_FILE ({}) refused for unmanaged path {}", raw ? "Raw" : "Json",
             *path);
    return FailureResponse{};
  }
  auto bundle = controller::fetch_bundle(setup.channels, std::move(*id), kUsb);
  if (!bundle) return FailureResponse{};

  if (raw) {
    const crashes::BundleFile& file = bundle->set.full;
    UniqueFd fd = open_bundle_file(file.path);
    // The size must be known to state the stream length up front; a failed `fstat` closes the fd
    // so both failures take the same path below.
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) {
      GATE_LOG(Warn, kLog, "crash bundle {} unreadable: {}", file.path, os_error_text(errno));
      fd.reset();
    }
    if (!fd) return FailureResponse{};
    // The head is the name's length in 4 little-endian bytes, then the name: a 12-byte name gives
    // 0C 00 00 00 and a 16-byte head.
    std::string head(4, '\0');
    const auto m = static_cast<std::uint32_t>(file.name.size());
    for (int i = 0; i < 4; ++i) head[static_cast<std::size_t>(i)] = static_cast<char>(m >> (8 * i));
    head += file.name;
    // With that 16-byte head and a 1000-byte file, the stream is 1016 bytes long and its time
    // budget grows with that total.
    const std::uint64_t total = head.size() + static_cast<std::uint64_t>(st.st_size);
    return StreamResponse{.length = total,
                          .budget = raw_stream_budget(total),
                          .reader = std::make_unique<RawReader>(std::move(head), std::move(fd))};
  }

  // When no view of the bundle fits the budget, the host is told to use HTTP instead.
  auto view = bundle::choose_view(bundle->set, setup.json_budget);
  if (!view) {
    return failure(command, fmt::format("no view of the crash bundle fits {} bytes; fetch it over "
                                        "HTTP",
                                        setup.json_budget));
  }
  UniqueFd fd = open_bundle_file(view->path);
  if (!fd) return FailureResponse{};
  // A JSON view has the fixed kFileViewTime budget whatever its length.
  return StreamResponse{
      .length = bundle::view_length(*view),
      .budget = kFileViewTime,
      .reader = std::make_unique<ViewReader>(bundle::stream_file_view(std::move(fd), view->name))};
}

// The payload is a little-endian 4-byte id length n, n id bytes, then the package of `length - 4 -
// n` bytes. Each refusal discards what is left of the payload so the stream stays aligned for the
// next header.
LinkResult<Response> upload_fwp(const CommandSetup& setup, std::uint32_t length, Link& link) {
  constexpr Command kCommand = Command::UploadFwp;
  // Too short to hold the id length, so the whole payload is discarded.
  if (length < 4) {
    if (auto r = link.discard(length); !r) return std::unexpected(std::move(r.error()));
    return failure(kCommand, "payload shorter than its id length");
  }
  std::array<std::uint8_t, 4> n_bytes{};
  if (auto r = link.read_exact(n_bytes); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t n = load_le32(n_bytes);
  // For example, `length` 100 with n 10 leaves a 86-byte package; n 97 exceeds kMaxUploadIdLength
  // and the remaining 96 bytes are discarded.
  if (!upload_id_length_ok(n, length)) {
    if (auto r = link.discard(length - 4); !r) return std::unexpected(std::move(r.error()));
    return failure(kCommand, fmt::format("session id length {} does not fit", n));
  }
  std::vector<std::uint8_t> id_bytes(n);
  if (auto r = link.read_exact(id_bytes); !r) return std::unexpected(std::move(r.error()));
  // Cannot underflow: `upload_id_length_ok` proved `n <= length - 4`.
  const std::uint32_t package = length - 4 - n;
  auto id = session_id(id_bytes);
  if (!id) {
    if (auto r = link.discard(package); !r) return std::unexpected(std::move(r.error()));
    return failure(kCommand, id.error());
  }

  PackageReader reader(link, package);
  auto verdict = upload::receive(
      setup.upload,
      upload::Upload{
          .id = *id, .transport = kUsb, .hailo = upload::HailoCheck::Skip, .declared = package},
      reader);
  // A transfer failure outranks the verdict. Gone and I/O failures end the link; a timeout leaves
  // the stream somewhere inside the package, so it becomes a protocol error: 600 of 1000 bytes
  // received reads "400 of 1000 bytes missing".
  if (const auto& broke = reader.failure()) {
    if (broke->status != IoResult::Status::TimedOut) {
      return std::unexpected(
          broke->status == IoResult::Status::Gone
              ? LinkError{LinkError::Kind::Gone, {}}
              : LinkError{LinkError::Kind::Io, os_error_reason(broke->err).message});
    }
    return std::unexpected(protocol_error(
        fmt::format("UPLOAD_FWP stalled with {} of {} bytes missing", reader.left(), package)));
  }
  // The routine may stop early (a refused package); the rest is still the
  // host's payload and must leave the stream.
  if (auto r = link.discard(reader.left()); !r) return std::unexpected(std::move(r.error()));
  // Reached only after the whole payload has left the stream; the routine's reason is logged and
  // the host gets a bare failure.
  if (!verdict) return failure(kCommand, verdict.error());
  return BytesResponse{};
}

}  // namespace

// The whole payload must be UTF-8 before trimming; an empty or all-space payload yields an empty
// string rather than an error. "  abc\n" becomes "abc".
std::expected<std::string, std::string> payload_text(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!utf8::is_valid(text)) {
    return std::unexpected(std::string("payload is not UTF-8"));
  }
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// A UTF-8 failure passes through with its own reason; only an id that is empty after trimming
// fails here.
std::expected<std::string, std::string> session_id(std::span<const std::uint8_t> payload) {
  auto text = payload_text(payload);
  if (text && text->empty()) return std::unexpected(std::string("session id not provided"));
  return text;
}

std::expected<store::SessionSpec, std::string> decode_create(
    std::span<const std::uint8_t> payload) {
  using Json = nlohmann::json;
  // Once any value is deeper than kMaxCreateDepth the flag sticks and every later event is
  // refused; checking the flag after parsing makes such a body fail as not JSON whatever the
  // parser kept.
  bool too_deep = false;
  const Json::parser_callback_t depth_guard = [&too_deep](int depth, Json::parse_event_t /*e*/,
                                                          Json& /*value*/) {
    if (depth > kMaxCreateDepth) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  const Json doc = Json::parse(payload.begin(), payload.end(), depth_guard,
                               /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) {
    return std::unexpected(std::string("create body is not JSON"));
  }
  if (!doc.is_object()) return std::unexpected(std::string("create body is not an object"));

  store::SessionSpec spec;
  spec.stop_qmmf_server = true;
  // Yields null only for a missing key; a key whose value is JSON null is still found and handed
  // to the `wire` readers.
  auto required = [&doc](const char* key) -> const Json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const Json* name = required("name");
  if (name == nullptr) return std::unexpected(std::string("name"));
  spec.name = wire::request_text(*name);
  if (auto it = doc.find("fwp_checksum"); it != doc.end()) {
    spec.claimed_checksum = wire::request_text(*it);
  }
  const Json* fwp_version = required("fwp_version");
  if (fwp_version == nullptr) return std::unexpected(std::string("fwp_version"));
  spec.fwp_version = wire::request_text(*fwp_version);
  const Json* library_version = required("library_version");
  // A missing key and a value the reader gives no text for both fail with "library_version".
  std::optional<std::string> library =
      library_version ? wire::request_text(*library_version) : std::nullopt;
  if (!library) return std::unexpected(std::string("library_version"));
  spec.library_version = std::move(*library);
  const Json* is_protected = required("protected");
  if (is_protected == nullptr) return std::unexpected(std::string("protected"));
  spec.is_protected = wire::request_truth(*is_protected);
  return spec;
}

// The size check keeps prefix and suffix from sharing their slash: "/api/v1/sessions/core_dump" is
// refused as unmanaged, "/api/v1/sessions//core_dump" gives EmptyId, and
// "/api/v1/sessions/a/b/core_dump" gives "a/b".
std::expected<std::string, PathRefusal> core_dump_id(std::string_view path) {
  if (path.size() < kCoreDumpPrefix.size() + kCoreDumpSuffix.size() ||
      !path.starts_with(kCoreDumpPrefix) || !path.ends_with(kCoreDumpSuffix)) {
    return std::unexpected(PathRefusal::Unmanaged);
  }
  std::string_view id = path.substr(kCoreDumpPrefix.size());
  id.remove_suffix(kCoreDumpSuffix.size());
  if (id.empty()) return std::unexpected(PathRefusal::EmptyId);
  return std::string(id);
}

std::array<std::uint8_t, kDiscoveryRecordSize> discovery_record(std::string_view serial,
                                                                std::uint32_t state,
                                                                std::uint32_t platform_id) {
  std::array<std::uint8_t, kDiscoveryRecordSize> out{};
  // At most 31 serial bytes are copied into a zeroed record, so byte 31 is always zero.
  std::memcpy(out.data(), serial.data(), std::min<std::size_t>(serial.size(), 31));
  auto put = [&out](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(32, state);
  put(36, 7);
  put(40, platform_id);
  return out;
}

// For example, 2²⁴ bytes give whole 1 and part 0, so 10⁹ ns plus the 2 s base is 3 s; 2²³ bytes
// give 0.5 s extra, 2.5 s in all.
std::chrono::nanoseconds raw_stream_budget(std::uint64_t total) {
  // total × 10⁹ / 2²⁴, split so that no 64-bit total overflows.
  constexpr std::uint64_t kNsPerUnit = 1'000'000'000;
  const std::uint64_t whole = total >> 24;
  const std::uint64_t part = total & ((std::uint64_t{1} << 24) - 1);
  // `part × 10⁹` stays below about 1.7 × 10¹⁶ and cannot overflow; only `whole × 10⁹` needs the
  // guard.
  const std::uint64_t extra = whole > UINT64_MAX / kNsPerUnit
                                  ? UINT64_MAX
                                  : whole * kNsPerUnit + ((part * kNsPerUnit) >> 24);
  // Capping at INT64_MAX / 2 leaves room to add the base time without overflowing the nanosecond
  // count.
  return kRawBaseTime + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            std::min<std::uint64_t>(extra, INT64_MAX / 2)));
}

LinkResult<Response> execute(const CommandSetup& setup, Command command, std::uint32_t length,
                             Link& link) {
  // UploadFwp goes first because it streams its payload; every other command buffers the whole
  // payload before it is looked at.
  if (command == Command::UploadFwp) return upload_fwp(setup, length, link);
  auto payload = read_payload(link, length);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const controller::Channels& ch = setup.channels;

  // The kinds beside the enumerated set (proto/usb.h).
  if (command == proto::kUsbGetSessionEnd) {
    auto id = session_id(*payload);
    if (!id) return failure(command, id.error());
    auto info = controller::get_session(ch, *id);
    if (!info) return Response(FailureResponse{});
    return Response(BytesResponse{wire::encode(wire::end_body(*info), wire::Framing::Usb)});
  }
  if (command == proto::kUsbGetBoard) {
    // The board profile is dereferenced just below, so an identity without one stops here.
    GATE_CHECK(setup.identity->board != nullptr, "a device identity without its board profile");
    const wire::BoardBody body{.board = std::string(setup.identity->board->name),
                               .entry = setup.identity->entry_binary,
                               .serial = setup.identity->serial};
    return Response(BytesResponse{wire::encode(body, wire::Framing::Usb)});
  }

  switch (command) {
    case Command::CreateSession: {
      auto spec = decode_create(*payload);
      if (!spec) return failure(command, spec.error());
      auto created = controller::create(ch, std::move(*spec), kUsb);
      if (!created) return Response(FailureResponse{});
      return Response(BytesResponse{wire::encode(wire::created_body(*created))});
    }
    case Command::StartSession:
    case Command::StopSession:
    case Command::DestroySession:
    // The four commands share the session id decoding and differ only in the controller call.
    case Command::DeleteSession: {
      auto id = session_id(*payload);
      if (!id) return failure(command, id.error());
      if (command == Command::StartSession) return empty_answer(controller::start(ch, *id, kUsb));
      if (command == Command::StopSession) return empty_answer(controller::stop(ch, *id, kUsb));
      if (command == Command::DestroySession) {
        return empty_answer(controller::destroy(ch, *id, kUsb));
      }
      return empty_answer(controller::delete_session(ch, *id, kUsb));
    }
    case Command::IsOkay:
      return Response(BytesResponse{wire::encode(wire::StatusBody{}, wire::Framing::Usb)});
    case Command::GetVersion:
      return Response(BytesResponse{
          wire::encode(wire::VersionBody{setup.identity->gate_version, setup.identity->os_version},
                       wire::Framing::Usb)});
    case Command::GetState: {
      auto id = session_id(*payload);
      if (!id) return failure(command, id.error());
      auto state = controller::get_state(ch, *id);
      if (!state) return Response(FailureResponse{});
      return Response(BytesResponse{wire::encode(wire::StateView{*state})});
    }
    case Command::GetDiscovery: {
      // The state is cast to 32 bits for the record's state field.
      const auto state = discovery::discovery_state(ch, *setup.identity);
      const auto record = discovery_record(
          setup.identity->serial, static_cast<std::uint32_t>(state), setup.identity->platform_id);
      return Response(BytesResponse{std::string(record.begin(), record.end())});
    }
    case Command::GetFile:
    case Command::GetFileRaw:
      return get_file(setup, command, *payload);
    case Command::UploadFwp:
      break;  // handled above
  }
  // Reached only by a command value no case covers; UploadFwp never arrives here, as it returns at
  // the top.
  GATE_CHECK(false, "a USB command without a handler");
  return Response(FailureResponse{});
}

}  // namespace gate::usb
