#include "wire.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/check.h"
#include "base/utf8.h"
#include "controller.h"
#include "crashes.h"

namespace gate::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// Code points above the Basic Multilingual Plane become a UTF-16 surrogate pair. For example,
// U+1F600 gives v = 0xF600, so the high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00
// + 0x200 = 0xDE00.
void append_code_point(std::string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
    return;
  }
  append_u_escape(out, static_cast<std::uint32_t>(cp));
}

// Printable ASCII other than quote and backslash is copied as it is; every other byte goes through
// the escape switch in append_string.
bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Spaced style puts a space after each comma and colon; Compact puts none.
std::string_view separator(Style style) { return style == Style::Spaced ? ", " : ","; }
std::string_view colon(Style style) { return style == Style::Spaced ? ": " : ":"; }

// Only HTTP framing ends a body with a newline; USB framing leaves the text bare.
void finish(std::string& out, Framing framing) {
  if (framing == Framing::Http) out.push_back('\n');
}

// The spaced object {"<key>": <value>} of one member, framed.
template <typename WriteValue>
std::string single_member(std::string_view key, Framing framing, WriteValue write_value) {
  std::string out;
  // Single-member bodies are always spaced, whatever the framing.
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key(key);
  write_value(w);
  w.end_object();
  finish(out, framing);
  return out;
}

void optional_datetime(Writer& w, const std::optional<session::WallMs>& instant) {
  if (instant) {
    w.string(datetime_text(*instant));
  } else {
    w.null();
  }
}

// The keys come in a fixed order. connection_information and owner are always empty strings, and
// absent instants are written as null rather than being left out.
void write_session_view(Writer& w, const SessionView& v) {
  w.begin_object();
  w.key("id");
  w.string(v.id);
  w.key("name");
  w.optional_string(v.name);
  w.key("fwp_checksum");
  w.optional_string(v.fwp_checksum);
  w.key("fwp_version");
  w.optional_string(v.fwp_version);
  w.key("library_version");
  w.string(v.library_version);
  w.key("connection_information");
  w.string("");
  w.key("owner");
  w.string("");
  w.key("protected");
  w.optional_boolean(v.is_protected);
  w.key("create_datetime");
  w.string(datetime_text(v.created));
  w.key("start_datetime");
  optional_datetime(w, v.started);
  w.key("stop_datetime");
  optional_datetime(w, v.stopped);
  w.key("destroy_datetime");
  optional_datetime(w, v.destroyed);
  w.key("fwp_exists");
  w.boolean(v.fwp_exists);
  w.key("state");
  w.string(session::state_name(v.state));
  w.end_object();
}

struct Civil {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// UTC civil time in 64-bit arithmetic, for instants whose year the C library's
// broken-down time cannot hold. Days to date by whole 400-year eras, which
// repeat the Gregorian calendar exactly.
Civil utc_civil(std::int64_t unix_seconds) {
  // Rounds toward negative infinity, unlike C++ division. floor_div(-1, 86400) is -1, so secs
  // becomes 86399 and one second before the epoch lands on 23:59:59 of the previous day.
  const auto floor_div = [](std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
  };
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t secs = unix_seconds - days * 86400;
  // Counting years from March puts the leap day at the end of each year, so month lengths within a
  // year do not depend on whether it is a leap year.
  const std::int64_t z = days + 719468;  // days since 0000-03-01
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // March is 0
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Trace for unix 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10. That
  // gives month 1 and day 306 - 306 + 1 = 1, and since January counts into the next March-based
  // year, year = 369 + 1600 + 1 = 1970.
  return Civil{.year = yoe + era * 400 + (month <= 2 ? 1 : 0),
               .month = static_cast<int>(month),
               .day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
               .hour = static_cast<int>(secs / 3600),
               .minute = static_cast<int>(secs % 3600 / 60),
               .second = static_cast<int>(secs % 60)};
}

}  // namespace

// ---- Writer ----------------------------------------------------------------

void Writer::separate() {
  // A value right after a key takes no separator, because key() has already written the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.append(separator(style_));
}

// need_comma_ is cleared so the first member or element gets no leading comma; the matching end
// call sets it again, so the next sibling is separated.
void Writer::begin_object() {
  separate();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::end_object() {
  // Fails on closing with nothing open, or with a key still waiting for its value.
  GATE_CHECK(depth_ > 0 && !after_key_, "wire writer closes an object it never opened");
  out_.push_back('}');
  --depth_;
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::end_array() {
  GATE_CHECK(depth_ > 0 && !after_key_, "wire writer closes an array it never opened");
  out_.push_back(']');
  --depth_;
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  GATE_CHECK(depth_ > 0 && !after_key_, "wire writer gets a key outside an object");
  separate();
  append_string(out_, name);
  out_.append(colon(style_));
  // The next value written consumes this flag instead of writing a comma.
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  need_comma_ = true;
}

void Writer::integer(std::int64_t value) {
  separate();
  // fmt::format_int formats into its own buffer, with no allocation.
  const fmt::format_int text(value);
  out_.append(text.data(), text.size());
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  const fmt::format_int text(value);
  out_.append(text.data(), text.size());
  need_comma_ = true;
}

void Writer::number(double value) {
  separate();
  // Non-finite values come out as null (see append_number).
  append_number(out_, value);
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void Writer::optional_boolean(std::optional<bool> value) {
  if (value) {
    boolean(*value);
  } else {
    null();
  }
}

// Re-emits a parsed nlohmann value through this writer, so the writer's style applies. Objects
// recurse member by member in the order items() yields them, and arrays element by element.
void Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    case Type::array:
      begin_array();
      for (const nlohmann::json& element : value) this->value(element);
      end_array();
      return;
    case Type::string:
      string(value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      boolean(value.get<bool>());
      return;
    case Type::number_integer:
      integer(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      number(value.get<double>());
      return;
    case Type::binary:     // never produced by the parser
    case Type::discarded:  // never produced by the parser
    case Type::null:
      null();
      return;
  }
  // Reached only if type() returns a value outside the enumerators handled above.
  GATE_CHECK(false, "unknown JSON value type");
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy runs of plain bytes whole; most texts are nothing else.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    // For a"b, this copies "a", the switch below writes \", and the next pass copies "b".
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x80) {  // other control characters and DEL
          append_u_escape(out, c);
        } else {
          const utf8::Decoded d = utf8::decode(text.substr(i));
          append_code_point(out, d.code_point);
          // The continue skips the ++i below, since i has already moved past the whole multi-byte
          // sequence.
          i += d.length;
          continue;
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_number(std::string& out, double value) {
  // JSON has no form for infinity or NaN, so they are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Shortest round-trip form; 24 bytes hold any double in it.
  std::array<char, 32> buf{};
  // to_chars without a format or precision produces the shortest text that reads back to the same
  // double.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  GATE_CHECK(ec == std::errc(), "a finite double does not fit its text buffer");
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  out.append(text);
  // Whole numbers print without a fraction; a host must still read a float.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// Local time is used whenever localtime_r can represent the instant. Otherwise the UTC fallback is
// used. Neither form carries a zone suffix.
std::string datetime_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  Civil c;
  std::tm local{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  if (localtime_r(&t, &local) != nullptr) {
    c = Civil{.year = std::int64_t{local.tm_year} + 1900,
              .month = local.tm_mon + 1,
              .day = local.tm_mday,
              .hour = local.tm_hour,
              .minute = local.tm_min,
              .second = local.tm_sec};
  } else {
    c = utc_civil(unix_seconds);
  }
  // A broken-down time may report second 60; it is clamped so the text stays a valid clock time.
  if (c.second > 59) c.second = 59;  // a leap second
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Nanoseconds are truncated to microseconds, and a zero fraction is left out; for example
  // 1'500'000 ns gives ".001500".
  const std::uint32_t micros = nanoseconds / 1000;
  if (micros != 0) out.append(fmt::format(".{:06}", micros));
  return out;
}

std::string datetime_text(session::WallMs unix_ms) {
  // Floor division keeps instants before 1970 on the right second.
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // For -1 ms, division gives 0 s and -1 ms; the fix-up turns this into -1 s and 999 ms, so the
  // text shows the last second before the epoch with .999000.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return datetime_text(seconds, static_cast<std::uint32_t>(millis) * 1'000'000U);
}

// ---- Bodies ----------------------------------------------------------------

SessionView session_view(const controller::SessionInfo& info) {
  // Renames the controller's fields for the wire: checksum becomes fwp_checksum and
  // package_present becomes fwp_exists.
  return SessionView{
      .id = info.id,
      .name = info.name,
      .fwp_checksum = info.checksum,
      .fwp_version = info.fwp_version,
      .library_version = info.library_version,
      .is_protected = info.is_protected,
      .created = info.created,
      .started = info.started,
      .stopped = info.stopped,
      .destroyed = info.destroyed,
      .fwp_exists = info.package_present,
      .state = info.state,
  };
}

CreatedBody created_body(const controller::SessionInfo& info) {
  return CreatedBody{.id = info.id, .fwp_exists = info.package_present};
}

EndBody end_body(const controller::SessionInfo& info) {
  // The end time is carried only when an exit status is known; otherwise ended_unix_ms is null on
  // the wire.
  return EndBody{.id = store::parse_u64(info.id),
                 .state = info.state,
                 .exit = info.exit,
                 .termination = info.termination,
                 .ended_unix_ms = info.exit ? info.ended : std::nullopt};
}

std::string encode(const MessageBody& body) {
  return single_member("message", Framing::Http, [&](Writer& w) { w.string(body.message); });
}

// Error bodies are compact, for example {"error":"..."} with no spaces, unlike the other HTTP
// bodies.
std::string encode(const ErrorBody& body) {
  std::string out;
  Writer w(out, Style::Compact);
  w.begin_object();
  w.key("error");
  w.string(body.error);
  w.end_object();
  finish(out, Framing::Http);
  return out;
}

std::string encode(const ResultTrue&) {
  return single_member("result", Framing::Http, [](Writer& w) { w.boolean(true); });
}

std::string encode(const ResultNull&) {
  return single_member("result", Framing::Http, [](Writer& w) { w.null(); });
}

std::string encode(const HailoIncompatible&) {
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("result");
  w.boolean(false);
  w.key("message");
  w.string(
      "Vantic is not compatible with Hailo - either vantic needs to be updated or OS "
      "downgraded");
  w.end_object();
  finish(out, Framing::Http);
  return out;
}

// The message member holds an object naming the missing field, not a plain string.
std::string encode(const ValidationBody&) {
  return single_member("message", Framing::Http, [](Writer& w) {
    w.begin_object();
    w.key("library_version");
    w.string("No library version specified");
    w.end_object();
  });
}

std::string encode(const SessionView& body) {
  std::string out;
  out.reserve(512);
  Writer w(out, Style::Spaced);
  write_session_view(w, body);
  finish(out, Framing::Http);
  return out;
}

// The array holds at most one session: the current one, if there is one.
std::string encode(const SessionList& body) {
  return single_member("sessions", Framing::Http, [&](Writer& w) {
    w.begin_array();
    if (body.current) write_session_view(w, *body.current);
    w.end_array();
  });
}

std::string encode(const UpdateStatus& body) {
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("inprocess");
  w.boolean(body.inprocess);
  w.key("progress");
  w.number(body.progress);  // null while not finite
  w.key("last_message");
  w.string(body.last_message);
  w.end_object();
  finish(out, Framing::Http);
  return out;
}

// Each bundle becomes an object of name, session_id, created_unix_ms and size, in that order.
std::string encode(const CrashList& body) {
  return single_member("bundles", Framing::Http, [&](Writer& w) {
    w.begin_array();
    for (const CrashEntry& e : body.bundles) {
      w.begin_object();
      w.key("name");
      w.string(e.name);
      w.key("session_id");
      w.unsigned_integer(e.session_id);
      w.key("created_unix_ms");
      w.integer(e.created_unix_ms);
      w.key("size");
      w.unsigned_integer(e.size);
      w.end_object();
    }
    w.end_array();
  });
}

std::string encode(const EndBody& body, Framing framing) {
  using session::SessionState;
  // At most one of code and signal is set, depending on the exit kind; both stay null when no exit
  // status is known.
  const auto* code = body.exit ? std::get_if<session::ExitStatus::Code>(&body.exit->kind) : nullptr;
  const auto* signal =
      body.exit ? std::get_if<session::ExitStatus::Signal>(&body.exit->kind) : nullptr;
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("id");
  if (body.id) {
    w.unsigned_integer(*body.id);
  } else {
    w.null();
  }
  w.key("state");
  w.string(session::state_name(body.state));
  w.key("ended");
  // ended is true only for Stopped, Crashed and Destroyed.
  w.boolean(body.state == SessionState::Stopped || body.state == SessionState::Crashed ||
            body.state == SessionState::Destroyed);
  w.key("exit_code");
  if (code != nullptr) {
    w.integer(code->code);
  } else {
    w.null();
  }
  w.key("signal");
  if (signal != nullptr) {
    w.string(session::signal_name(signal->signo));
  } else {
    w.null();
  }
  // A lost status says nothing about a core either.
  w.key("core_dumped");
  if (code != nullptr || signal != nullptr) {
    // A normal exit code reports false, and a signal reports its core flag.
    w.boolean(signal != nullptr && signal->core_dumped);
  } else {
    w.null();
  }
  w.key("termination");
  if (body.termination) {
    w.string(store::termination_name(*body.termination));
  } else {
    w.null();
  }
  w.key("ended_unix_ms");
  if (body.ended_unix_ms) {
    w.integer(*body.ended_unix_ms);
  } else {
    w.null();
  }
  w.end_object();
  finish(out, framing);
  return out;
}

std::string encode(const BoardBody& body, Framing framing) {
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("board");
  w.string(body.board);
  w.key("entry");
  w.string(body.entry);
  w.key("serial");
  w.string(body.serial);
  w.end_object();
  finish(out, framing);
  return out;
}

std::string encode(const StatusBody&, Framing framing) {
  return single_member("status", framing, [](Writer& w) { w.boolean(true); });
}

std::string encode(const VersionBody& body, Framing framing) {
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("version_gate");
  w.string(body.version_gate);
  w.key("version_os");
  w.string(body.version_os);
  w.end_object();
  finish(out, framing);
  return out;
}

// The state view always uses USB framing, so it has no trailing newline.
std::string encode(const StateView& body) {
  return single_member("state", Framing::Usb,
                       [&](Writer& w) { w.string(session::state_name(body.state)); });
}

// Unlike the other encoders, this one calls no finish, so the body never gets a newline. The id
// stays a string here, while end bodies write it as an integer.
std::string encode(const CreatedBody& body) {
  std::string out;
  Writer w(out, Style::Spaced);
  w.begin_object();
  w.key("id");
  w.string(body.id);
  w.key("fwp_exists");
  w.boolean(body.fwp_exists);
  w.end_object();
  return out;
}

// ---- File view -------------------------------------------------------------

std::string file_view_prefix(std::string_view name) {
  // The prefix stops just after the opening bracket of the data array; byte texts follow, and
  // kFileViewEnd closes the view.
  std::string out = "{\"filename\": ";
  append_string(out, name);
  out.append(", \"data\": [");
  return out;
}

namespace {

// ", NNN" for every byte value, padded to eight bytes so that one fixed-size
// copy writes it; the length says how much of it counts. The view is up to
// five times the file, so the encoder is the hot loop of a USB download.
struct ByteTexts {
  // Each entry is ", " plus the decimal digits of one byte value, padded with zeros to eight
  // chars.
  std::array<std::array<char, 8>, 256> text{};
  // The real length of each entry, from 3 to 5.
  std::array<std::uint8_t, 256> length{};
};

// For example 7 gives ", 7" of length 3, 42 gives ", 42" of length 4 and 255 gives ", 255" of
// length 5.
constexpr ByteTexts make_byte_texts() {
  ByteTexts t;
  for (int b = 0; b < 256; ++b) {
    auto& out = t.text[static_cast<std::size_t>(b)];
    std::size_t n = 0;
    out[n++] = ',';
    out[n++] = ' ';
    if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
    out[n++] = static_cast<char>('0' + b % 10);
    t.length[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n);
  }
  return t;
}

constexpr ByteTexts kByteTexts = make_byte_texts();

}  // namespace

// Every byte is copied as a whole 8-char entry, but the pointer moves only by the entry's real
// length, so the buffer needs slack past the text. append_file_bytes provides it by sizing with
// file_bytes_room and trimming to the returned count.
std::size_t encode_file_bytes(char* out, std::span<const std::uint8_t> chunk, bool first) {
  char* p = out;
  std::size_t i = 0;
  // The first byte of the whole file has no leading ", ", so its text is taken from offset 2. For
  // example the chunk {1, 200} with first set writes "1, 200", which is 6 chars.
  if (first && !chunk.empty()) {
    const auto& t = kByteTexts.text[chunk[0]];
    const std::size_t n = kByteTexts.length[chunk[0]] - 2;
    // Copies the remaining six chars of the padded entry; p still advances only by the digit
    // count.
    std::memcpy(p, t.data() + 2, 8 - 2);
    p += n;
    i = 1;
  }
  for (; i < chunk.size(); ++i) {
    std::memcpy(p, kByteTexts.text[chunk[i]].data(), 8);
    p += kByteTexts.length[chunk[i]];
  }
  return static_cast<std::size_t>(p - out);
}

// bytes_before == 0 marks the first chunk of the file; every later chunk begins with ", " to
// continue the array.
void append_file_bytes(std::string& out, std::span<const std::uint8_t> chunk,
                       std::uint64_t bytes_before) {
  const std::size_t old = out.size();
  out.resize(old + file_bytes_room(chunk.size()));
  const std::size_t n = encode_file_bytes(out.data() + old, chunk, bytes_before == 0);
  out.resize(old + n);
}

std::uint64_t file_view_length(std::string_view name, std::uint64_t bytes,
                               std::uint64_t digit_sum) {
  // Each byte after the first adds the 2 chars of ", ". digit_sum must be the total count of
  // decimal digits over all bytes. For bytes {1, 200} it is 4, with 2 for the separator.
  const std::uint64_t separators = bytes > 0 ? 2 * (bytes - 1) : 0;
  return file_view_prefix(name).size() + digit_sum + separators + kFileViewEnd.size();
}

std::uint64_t file_view_length(const crashes::BundleFile& file) {
  return file_view_length(file.name, file.bytes, file.digit_sum);
}

std::string encode_file_view(std::string_view name, std::span<const std::uint8_t> content) {
  std::string out = file_view_prefix(name);
  append_file_bytes(out, content, 0);
  out.append(kFileViewEnd);
  return out;
}

// ---- Request values --------------------------------------------------------

std::optional<std::string> request_text(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::binary:     // never produced by the parser
    case Type::discarded:  // never produced by the parser
      return std::nullopt;
    case Type::string:
      return value.get<std::string>();
    case Type::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
    case Type::array:
    case Type::object: {
      std::string out;
      Writer w(out, Style::Compact);
      w.value(value);
      return out;
    }
  }
  GATE_CHECK(false, "unknown JSON value type");
  return std::nullopt;
}

// Zero numbers, empty strings and empty arrays or objects are false, any other value is true, and
// null gives no value.
std::optional<bool> request_truth(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::binary:     // never produced by the parser
    case Type::discarded:  // never produced by the parser
      return std::nullopt;
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<std::int64_t>() != 0;
    case Type::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Type::number_float:
      return value.get<double>() != 0.0;
    case Type::string:
      return !value.get_ref<const std::string&>().empty();
    case Type::array:
    case Type::object:
      return !value.empty();
  }
  GATE_CHECK(false, "unknown JSON value type");
  return std::nullopt;
}

}  // namespace gate::wire
