// The JSON texts the gate sends to hosts over HTTP and USB, and the reading of
// single values out of a host's JSON request. Every answer body goes through
// one writer with fixed output rules, so a host sees byte-identical text for
// the same data:
//   - output is ASCII only; every byte outside printable ASCII is escaped, a
//     character above U+FFFF as its UTF-16 surrogate pair, and ill-formed UTF-8
//     as U+FFFD (one per maximal ill-formed subsequence);
//   - floating-point numbers take the shortest form that reads back to the same
//     value and always carry a fraction or an exponent; a non-finite one is null;
//   - no line breaks inside a document; a body is either *spaced* (", " and
//     ": ") or *compact* ("," and ":");
//   - HTTP bodies end with one line feed, USB answers with none;
//   - every key of a body is always written, an absent value as null.
// Files on disk are not written here. Everything is pure; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"
#include "store.h"

namespace gate::controller {
struct SessionInfo;
}
namespace gate::crashes {
struct BundleFile;
}

namespace gate::wire {

enum class Style : std::uint8_t {
  Spaced,   // ", " between members and elements, ": " after a key
  Compact,  // "," and ":"
};

// Which transport a body that both carry is written for: HTTP bodies end with
// a line feed, USB answers do not.
enum class Framing : std::uint8_t { Http, Usb };

// ---- Writer ----------------------------------------------------------------

// Appends one JSON document to a caller's string. The caller pairs every
// begin_* with its end_* and writes a key before each object member; the
// writer places the separators. A broken pairing is a bug and aborts.
class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  void optional_string(const std::optional<std::string>& text);
  void optional_boolean(std::optional<bool> value);
  // A parsed JSON value, objects in the parsed value's key order.
  void value(const nlohmann::json& value);

  // The number of objects and arrays opened and not yet closed.
  [[nodiscard]] int depth() const { return depth_; }

 private:
  void separate();

  std::string& out_;
  Style style_;
  int depth_ = 0;
  bool need_comma_ = false;  // a member or element was written at this level
  bool after_key_ = false;
};

// `text` as a JSON string with its quotes, escaped by the rules above.
void append_string(std::string& out, std::string_view text);

// `value` by the number rule above: "0.1", "1.0", "-0.0", "1e+21", "null".
void append_number(std::string& out, double value);

// An instant as the board's local civil time, "YYYY-MM-DDTHH:MM:SS" followed by
// ".uuuuuu" when the microseconds (nanoseconds / 1000) are not zero; no zone
// suffix. Seconds above 59 (a leap second) read 59. When the local conversion
// fails the instant is converted as UTC.
[[nodiscard]] std::string datetime_text(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// datetime_text of a record's Unix milliseconds.
[[nodiscard]] std::string datetime_text(session::WallMs unix_ms);

// ---- Bodies ----------------------------------------------------------------

// {"message": text}: error pages and malformed requests.
struct MessageBody {
  std::string message;
};
// {"error":text}: every controller error over HTTP.
struct ErrorBody {
  std::string error;
};
// {"result": true}
struct ResultTrue {};
// {"result": null}: a crash bundle that is missing, not ready or unreadable.
struct ResultNull {};
// {"result": false, "message": ...}: a package the board's Hailo runtime rejects.
struct HailoIncompatible {};
// {"status": true}
struct StatusBody {};
// {"version_gate": text, "version_os": text}
struct VersionBody {
  std::string version_gate;
  std::string version_os;
};
// {"message": {"library_version": "No library version specified"}}
struct ValidationBody {};

// One session as hosts see it.
struct SessionView {
  std::string id;
  std::optional<std::string> name;
  // The verified checksum once the upload completed, else the claimed one.
  std::optional<std::string> fwp_checksum;
  std::optional<std::string> fwp_version;
  std::string library_version;
  std::optional<bool> is_protected;  // key "protected"
  session::WallMs created = 0;
  std::optional<session::WallMs> started;
  std::optional<session::WallMs> stopped;
  std::optional<session::WallMs> destroyed;
  bool fwp_exists = false;
  session::SessionState state = session::SessionState::Created;
};

// {"sessions": [...]}: the controller's current session, if any.
struct SessionList {
  std::optional<SessionView> current;
};

// {"inprocess": bool, "progress": number or null, "last_message": text}
struct UpdateStatus {
  bool inprocess = false;
  double progress = 0.0;
  std::string last_message;
};

// {"state": name}: USB only.
struct StateView {
  session::SessionState state = session::SessionState::Created;
};

// {"id": text, "fwp_exists": bool}: the USB create answer.
struct CreatedBody {
  std::string id;
  bool fwp_exists = false;
};

// How a session ended, for both transports: {"id": int, "state": name,
// "ended": bool, "exit_code": int or null, "signal": name or null,
// "core_dumped": bool or null, "termination": name or null, "ended_unix_ms":
// int or null}. "ended" is true once the state is STOPPED, CRASHED or
// DESTROYED; the exit members are null until the firmware's end is known, and
// "signal" and "exit_code" exclude each other.
struct EndBody {
  std::optional<std::uint64_t> id;  // null only for an id that is not decimal
  session::SessionState state = session::SessionState::Created;
  std::optional<session::ExitStatus> exit;
  std::optional<store::Termination> termination;
  std::optional<session::WallMs> ended_unix_ms;
};

// {"board": name, "entry": file name, "serial": text}: the board profile, the
// entry executable a package must hold at its root, and the device's serial
// (which names the gate in a host's output for many gates).
struct BoardBody {
  std::string board;
  std::string entry;
  std::string serial;
};

// One kept crash bundle in the listing.
struct CrashEntry {
  std::string name;  // the archive's download name
  std::uint64_t session_id = 0;
  std::int64_t created_unix_ms = 0;
  std::uint64_t size = 0;
};

// {"bundles": [{"name": text, "session_id": int, "created_unix_ms": int,
// "size": int}, ...]}, newest first.
struct CrashList {
  std::vector<CrashEntry> bundles;
};

[[nodiscard]] SessionView session_view(const controller::SessionInfo& info);
[[nodiscard]] CreatedBody created_body(const controller::SessionInfo& info);
[[nodiscard]] EndBody end_body(const controller::SessionInfo& info);

// HTTP bodies, each ending in a line feed.
[[nodiscard]] std::string encode(const MessageBody& body);
[[nodiscard]] std::string encode(const ErrorBody& body);
[[nodiscard]] std::string encode(const ResultTrue& body);
[[nodiscard]] std::string encode(const ResultNull& body);
[[nodiscard]] std::string encode(const HailoIncompatible& body);
[[nodiscard]] std::string encode(const ValidationBody& body);
[[nodiscard]] std::string encode(const SessionView& body);
[[nodiscard]] std::string encode(const SessionList& body);
[[nodiscard]] std::string encode(const UpdateStatus& body);
[[nodiscard]] std::string encode(const CrashList& body);

// Bodies both transports send.
[[nodiscard]] std::string encode(const StatusBody& body, Framing framing);
[[nodiscard]] std::string encode(const VersionBody& body, Framing framing);
[[nodiscard]] std::string encode(const EndBody& body, Framing framing);
[[nodiscard]] std::string encode(const BoardBody& body, Framing framing);

// USB answers, without a line feed.
[[nodiscard]] std::string encode(const StateView& body);
[[nodiscard]] std::string encode(const CreatedBody& body);

// ---- File view (USB) -------------------------------------------------------
//
// A file sent over USB as JSON: {"filename": "name", "data": [b, b, ...]} with
// every byte as a decimal number. The text is streamed while the file is read,
// and its length is announced before the first byte, so it is computed from the
// file's size and digit sum alone. Steps: send file_view_prefix(name), then
// append_file_bytes for each chunk in order, then kFileViewEnd.

inline constexpr std::string_view kFileViewEnd = "]}";

// `{"filename": "<escaped name>", "data": [`
[[nodiscard]] std::string file_view_prefix(std::string_view name);

// Room encode_file_bytes may touch for a chunk of `bytes` bytes: five
// characters per byte plus the padding of its fixed-size copies.
[[nodiscard]] constexpr std::size_t file_bytes_room(std::size_t bytes) { return bytes * 5 + 8; }

// Writes the bytes of one chunk as numbers at `out`, which has
// file_bytes_room(chunk.size()) characters; `first` when no byte of the file
// came before (no separator then). Returns the characters that count.
[[nodiscard]] std::size_t encode_file_bytes(char* out, std::span<const std::uint8_t> chunk,
                                            bool first);

// Appends the bytes of one chunk as numbers; `bytes_before` is the count of the
// file's bytes already sent, which decides whether a separator comes first.
void append_file_bytes(std::string& out, std::span<const std::uint8_t> chunk,
                       std::uint64_t bytes_before);

// The exact length of the view of a file of `bytes` bytes whose decimal digits
// number `digit_sum` in total.
[[nodiscard]] std::uint64_t file_view_length(std::string_view name, std::uint64_t bytes,
                                             std::uint64_t digit_sum);
[[nodiscard]] std::uint64_t file_view_length(const crashes::BundleFile& file);

// The whole view of a file already in memory.
[[nodiscard]] std::string encode_file_view(std::string_view name,
                                           std::span<const std::uint8_t> content);

// ---- Request values --------------------------------------------------------

// A request member as text: a string unchanged, true and false as "true" and
// "false", a number as its decimal text (floats by the number rule above), an
// array or object as its compact JSON text. Null reads as absent.
[[nodiscard]] std::optional<std::string> request_text(const nlohmann::json& value);

// A request member as a truth value: a boolean is itself, a number is true when
// not zero, a string, array or object when not empty. Null reads as absent.
[[nodiscard]] std::optional<bool> request_truth(const nlohmann::json& value);

}  // namespace gate::wire
