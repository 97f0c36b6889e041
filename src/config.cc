#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/saturating.h"
#include "base/utf8.h"
#include "board.h"
#include "json.h"

namespace gate::config {
namespace {

constexpr std::string_view kLog = "vantic_gate::config";

using Json = nlohmann::json;

constexpr std::string_view kPortWhat = "a port 1..65535";
constexpr std::string_view kAddressWhat = "an IP address";
constexpr std::string_view kLevelWhat = "a logging level name";
constexpr std::string_view kBoardWhat = "a board name (keembay, vela4, rid-av1, vela4-mainline)";
constexpr std::string_view kTextWhat = "a non-empty string";
constexpr std::string_view kFileNameWhat = "a file name";
constexpr std::string_view kPathWhat = "an absolute path";
constexpr std::string_view kBooleanWhat = "true or false";
constexpr std::string_view kCountWhat = "a positive integer";
constexpr std::string_view kMillisecondsWhat = "a positive integer of milliseconds";

constexpr bool board_phrase_lists_the_table() {
  std::string_view rest = kBoardWhat;
  auto take = [&rest](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take("a board name (")) return false;
  for (std::size_t i = 0; i < board::kBoardNames.size(); ++i) {
    if (i > 0 && !take(", ")) return false;
    if (!take(board::kBoardNames[i])) return false;
  }
  return rest == ")";
}
static_assert(board_phrase_lists_the_table(), "the board phrase names every board in table order");

// ---- Validators ------------------------------------------------------------
// Each takes the JSON value of one key and either stores it and returns true,
// or returns false and leaves the configuration as it was. Values are read
// through get_ptr, which never throws.

const std::string* string_of(const Json& value) { return value.get_ptr<const Json::string_t*>(); }

// A JSON integer without sign, fraction or exponent is number_unsigned in the
// parser's model: -5 is number_integer, and 8080.0, 1e3 and integers above
// 2^64-1 are number_float.
const std::uint64_t* unsigned_of(const Json& value) {
  return value.get_ptr<const Json::number_unsigned_t*>();
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool set_port(const Json& value, std::uint16_t& port) {
  const std::uint64_t* number = unsigned_of(value);
  if (number == nullptr || *number < 1 || *number > 65535) return false;
  port = static_cast<std::uint16_t>(*number);
  return true;
}

// inet_pton takes exactly a dotted quad for IPv4 (no short forms, no leading
// zeros) and IPv6 text with "::" but without brackets or a zone.
bool set_address(const Json& value, std::string& address) {
  const std::string* text = string_of(value);
  // A NUL would end the C string early and let inet_pton accept a prefix.
  if (text == nullptr || has_nul(*text)) return false;
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text->c_str(), bytes) != 1 &&
      ::inet_pton(AF_INET6, text->c_str(), bytes) != 1) {
    return false;
  }
  address = *text;
  return true;
}

bool set_level(const Json& value, log::Level& level) {
  const std::string* text = string_of(value);
  if (text == nullptr) return false;
  std::optional<log::Level> parsed = log::parse_level(*text);
  if (!parsed) return false;
  level = *parsed;
  return true;
}

bool set_board(const Json& value, std::optional<std::string>& board) {
  const std::string* text = string_of(value);
  if (text == nullptr) return false;
  const board::BoardProfile* profile = board::lookup_board(*text);
  if (profile == nullptr) return false;
  board = std::string(profile->name);
  return true;
}

bool set_text(const Json& value, std::optional<std::string>& out) {
  const std::string* text = string_of(value);
  if (text == nullptr || text->empty()) return false;
  out = *text;
  return true;
}

bool set_file_name(const Json& value, std::optional<std::string>& name) {
  const std::string* text = string_of(value);
  if (text == nullptr || text->empty() || text->find('/') != std::string::npos || has_nul(*text)) {
    return false;
  }
  name = *text;
  return true;
}

// Used as written: only the leading "/" is checked; whether the directory is
// usable is decided where it is used.
bool set_path(const Json& value, std::string& path) {
  const std::string* text = string_of(value);
  if (text == nullptr || !text->starts_with('/') || has_nul(*text)) return false;
  path = *text;
  return true;
}

bool set_boolean(const Json& value, bool& flag) {
  const bool* b = value.get_ptr<const Json::boolean_t*>();
  if (b == nullptr) return false;
  flag = *b;
  return true;
}

struct Field {
  std::string_view key;
  std::string_view what;
  bool (*apply)(const Json& value, Config& config);
};

// Looked up in this order, so warnings come in this order whatever the order
// of the document. "limits" follows them all.
constexpr Field kFields[] = {
    {"httpPort", kPortWhat, [](const Json& v, Config& c) { return set_port(v, c.http_port); }},
    {"httpsPort", kPortWhat, [](const Json& v, Config& c) { return set_port(v, c.https_port); }},
    {"discoveryPort", kPortWhat,
     [](const Json& v, Config& c) { return set_port(v, c.discovery_port); }},
    {"versionPort", kPortWhat,
     [](const Json& v, Config& c) { return set_port(v, c.version_port); }},
    {"host", kAddressWhat, [](const Json& v, Config& c) { return set_address(v, c.host); }},
    {"discoveryHost", kAddressWhat,
     [](const Json& v, Config& c) { return set_address(v, c.discovery_host); }},
    {"loggingLevel", kLevelWhat,
     [](const Json& v, Config& c) { return set_level(v, c.logging_level); }},
    {"board", kBoardWhat, [](const Json& v, Config& c) { return set_board(v, c.board); }},
    {"serial", kTextWhat, [](const Json& v, Config& c) { return set_text(v, c.serial); }},
    {"entryBinary", kFileNameWhat,
     [](const Json& v, Config& c) { return set_file_name(v, c.entry_binary); }},
    {"usbEndpointDir", kPathWhat,
     [](const Json& v, Config& c) { return set_path(v, c.usb_endpoint_dir); }},
    {"tempDir", kPathWhat, [](const Json& v, Config& c) { return set_path(v, c.temp_dir); }},
    {"dataDir", kPathWhat, [](const Json& v, Config& c) { return set_path(v, c.data_dir); }},
    {"rootDir", kPathWhat, [](const Json& v, Config& c) { return set_path(v, c.root_dir); }},
    {"deleteCoreAfterBundle", kBooleanWhat,
     [](const Json& v, Config& c) { return set_boolean(v, c.delete_core_after_bundle); }},
};

// A limit is a count (bytes or items) or a duration; exactly one member is set.
struct LimitField {
  std::string_view key;
  std::uint64_t Limits::*count = nullptr;
  std::chrono::milliseconds Limits::*duration = nullptr;
};

constexpr LimitField kLimitFields[] = {
    {"maxConnections", &Limits::max_connections},
    {"loopbackConnections", &Limits::loopback_connections},
    {"maxFollowers", &Limits::max_followers},
    {"followIdleTimeoutMs", nullptr, &Limits::follow_idle_timeout},
    {"headTimeoutMs", nullptr, &Limits::head_timeout},
    {"bodyIdleTimeoutMs", nullptr, &Limits::body_idle_timeout},
    {"maxHeadBytes", &Limits::max_head_bytes},
    {"maxJsonBodyBytes", &Limits::max_json_body_bytes},
    {"maxPackageBytes", &Limits::max_package_bytes},
    {"runtimeBudgetBytes", &Limits::runtime_budget_bytes},
    {"dataMaxBytes", &Limits::data_max_bytes},
    {"dataMinFreeBytes", &Limits::data_min_free_bytes},
    {"crashBundlesKept", &Limits::crash_bundles_kept},
    {"cacheMaxEntries", &Limits::cache_max_entries},
    {"cacheMaxBytes", &Limits::cache_max_bytes},
    {"extractMaxBytes", &Limits::extract_max_bytes},
    {"extractMaxEntries", &Limits::extract_max_entries},
    {"extractTimeoutMs", nullptr, &Limits::extract_timeout},
    {"logKeepBytes", &Limits::log_keep_bytes},
    {"logTrimBytes", &Limits::log_trim_bytes},
    {"bundleCoreMaxBytes", &Limits::bundle_core_max_bytes},
    {"usbJsonBudgetBytes", &Limits::usb_json_budget_bytes},
    {"hookOnStartTimeoutMs", nullptr, &Limits::hook_on_start_timeout},
    {"hookTimeoutMs", nullptr, &Limits::hook_timeout},
    {"commandTimeoutMs", nullptr, &Limits::command_timeout},
};

constexpr bool durations_are_the_ms_keys() {
  for (const LimitField& field : kLimitFields) {
    if ((field.count == nullptr) == (field.duration == nullptr)) return false;
    if (field.key.ends_with("Ms") != (field.duration != nullptr)) return false;
  }
  return true;
}
static_assert(durations_are_the_ms_keys(), "exactly the keys ending in Ms are durations");

// ---- Writing values back -----------------------------------------------------

// The value as compact JSON. The parser's own dump recurses once per nesting
// level, and a hostile file can nest a value a million levels deep, so the
// containers are walked here with an explicit stack and only scalars are
// dumped. The text was checked as UTF-8 by the parser; `replace` keeps dump
// from throwing should that ever not hold.
std::string compact(const Json& root) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& value) {
    if (value.is_array() || value.is_object()) {
      out += value.is_array() ? '[' : '{';
      stack.push_back(Frame{&value, value.cbegin(), true});
    } else {
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (frame.container->is_object()) {
      out += Json(frame.next.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
    }
    const Json& child = *frame.next;
    ++frame.next;
    open(child);  // may grow the stack: `frame` is not used after this
  }
  return out;
}

// "line {l}, column {c}: {reason}" for the error the reader found in `text`.
// The line and column are those of the last byte the parser read, which ends
// the offending token (one past the end for a document cut short); both count
// from 1, columns in bytes.
std::string describe_parse_error(std::string_view text, const json::ReadError& error) {
  std::size_t offset = error.position > 0 ? error.position - 1 : 0;
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset - line_start + 1;

  // The parser's reason reads "parse error at line 1, column 2: syntax error
  // ..." (the position only for syntax errors); keep the reason and put our
  // own position in front.
  std::string_view reason = error.reason;
  if (reason.starts_with("parse error at line ")) {
    if (std::size_t end = reason.find(": "); end != std::string_view::npos) {
      reason.remove_prefix(end + 2);
    }
  }
  // A parser message may quote a cut multi-byte character; the log line must
  // stay valid text.
  return utf8::replace_invalid(fmt::format("line {}, column {}: {}", line, column, reason));
}

void parse_limits(const Json& object, Limits& limits, std::vector<std::string>& warnings) {
  for (const LimitField& field : kLimitFields) {
    auto it = object.find(field.key);
    if (it == object.end()) continue;
    const std::uint64_t* number = unsigned_of(*it);
    if (number == nullptr || *number == 0) {
      warnings.push_back(fmt::format("limits.{}: expected {}, got {}, using the default", field.key,
                                     field.count != nullptr ? kCountWhat : kMillisecondsWhat,
                                     compact(*it)));
      continue;
    }
    if (field.count != nullptr) {
      limits.*field.count = *number;
    } else {
      const auto cap = static_cast<std::uint64_t>(kMaxDuration.count());
      limits.*field.duration = std::chrono::milliseconds(*number < cap ? *number : cap);
    }
  }
}

// Raises each budget that could not hold one upload and its extraction.
void cross_check(Limits& limits, std::vector<std::string>& warnings) {
  struct Budget {
    std::string_view key;
    std::uint64_t Limits::*bytes;
  };
  constexpr Budget kBudgets[] = {
      {"runtimeBudgetBytes", &Limits::runtime_budget_bytes},
      {"dataMaxBytes", &Limits::data_max_bytes},
  };
  const std::uint64_t needed = saturating_add(limits.max_package_bytes, limits.extract_max_bytes);
  for (const Budget& budget : kBudgets) {
    if (limits.*budget.bytes >= needed) continue;
    warnings.push_back(fmt::format(
        "limits: {} {} is below maxPackageBytes {} plus extractMaxBytes {}, using {}", budget.key,
        limits.*budget.bytes, limits.max_package_bytes, limits.extract_max_bytes, needed));
    limits.*budget.bytes = needed;
  }
}

// The follower quota: half of maxConnections unless configured, and below
// maxConnections, so that followers alone never fill the listener.
void settle_followers(Limits& limits, bool configured, std::vector<std::string>& warnings) {
  const std::uint64_t half = std::max<std::uint64_t>(1, limits.max_connections / 2);
  if (!configured) {
    limits.max_followers = half;
    return;
  }
  if (limits.max_followers < limits.max_connections || limits.max_followers <= half) return;
  warnings.push_back(fmt::format("limits: maxFollowers {} is not below maxConnections {}, using {}",
                                 limits.max_followers, limits.max_connections, half));
  limits.max_followers = half;
}

}  // namespace

Parsed parse_config(std::string_view text) {
  Parsed parsed;
  // The parser keeps the last of repeated keys, which is the one that counts.
  const std::expected<Json, json::ReadError> read =
      json::read_document(text, {.reject_duplicate_keys = false});
  if (!read) {
    parsed.warnings.push_back(
        fmt::format("not JSON ({}), using defaults", describe_parse_error(text, read.error())));
    return parsed;
  }
  const Json& document = *read;
  if (!document.is_object()) {
    parsed.warnings.emplace_back("top level is not an object, using defaults");
    return parsed;
  }

  for (const Field& field : kFields) {
    auto it = document.find(field.key);
    if (it == document.end()) continue;
    if (!field.apply(*it, parsed.config)) {
      parsed.warnings.push_back(fmt::format("{}: expected {}, got {}, using the default", field.key,
                                            field.what, compact(*it)));
    }
  }
  bool followers_configured = false;
  if (auto it = document.find("limits"); it != document.end()) {
    if (it->is_object()) {
      parse_limits(*it, parsed.config.limits, parsed.warnings);
      if (auto f = it->find("maxFollowers"); f != it->end()) {
        const std::uint64_t* number = unsigned_of(*f);
        followers_configured = number != nullptr && *number != 0;
      }
    } else {
      parsed.warnings.emplace_back("limits: expected an object, using the default limits");
    }
  }
  cross_check(parsed.config.limits, parsed.warnings);
  settle_followers(parsed.config.limits, followers_configured, parsed.warnings);
  return parsed;
}

Config load_config() {
  // Read on the main thread before any other thread exists, so getenv is safe.
  const std::string variable(kPathVariable);
  if (const char* path = std::getenv(variable.c_str())) return load_config_from(path, true);
  return load_config_from(std::string(kDefaultPath), false);
}

Config load_config_from(const std::string& path, bool from_environment) {
  // The file is the operator's own; it is read whole, however long.
  auto text = board::read_text_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    if (from_environment) {
      GATE_LOG(Warn, kLog, "config {}: {}, using defaults", path, text.error().message);
    }
    return Config{};
  }
  Parsed parsed = parse_config(*text);
  for (const std::string& warning : parsed.warnings) {
    GATE_LOG(Warn, kLog, "config {}: {}", path, warning);
  }
  return std::move(parsed.config);
}

}  // namespace gate::config
