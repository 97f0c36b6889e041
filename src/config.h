// The gate's configuration: one optional JSON file read once at start-up on the
// main thread. Every setting has a default; a bad value is reported in a WARN
// line (target vantic_gate::config) and replaced by its default, so loading
// never fails. The result is immutable and shared read-only by every thread.
//
// Invariant after loading: runtime_budget_bytes and data_max_bytes are each at
// least max_package_bytes + extract_max_bytes (saturating), so that one upload
// and its extraction always fit in either budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace gate::config {

inline constexpr std::string_view kDefaultPath = "/etc/vantic-gate.json";
inline constexpr std::string_view kPathVariable = "VANTIC_GATE_CONFIG";

// The longest duration a millisecond limit keeps (36500 days). A larger value
// means "practically never" and is kept as this one, so that a deadline
// computed from it on the steady clock's nanosecond count cannot overflow.
inline constexpr std::chrono::milliseconds kMaxDuration =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(36500));

struct Limits {
  std::uint64_t max_connections = 64;
  std::uint64_t loopback_connections = 8;
  // Log followers admitted at once; when not configured, half of
  // max_connections (at least 1), and never more than max_connections.
  std::uint64_t max_followers = 32;
  // A log follower that could send nothing for this long ends.
  std::chrono::milliseconds follow_idle_timeout{600000};
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_idle_timeout{10000};
  std::uint64_t max_head_bytes = 16384;
  std::uint64_t max_json_body_bytes = 1048576;
  std::uint64_t max_package_bytes = 67108864;
  std::uint64_t runtime_budget_bytes = 268435456;
  std::uint64_t data_max_bytes = 1073741824;
  std::uint64_t data_min_free_bytes = 536870912;
  std::uint64_t crash_bundles_kept = 2;
  std::uint64_t cache_max_entries = 3;
  std::uint64_t cache_max_bytes = 134217728;
  std::uint64_t extract_max_bytes = 100663296;
  std::uint64_t extract_max_entries = 10000;
  std::chrono::milliseconds extract_timeout{60000};
  std::uint64_t log_keep_bytes = 4194304;
  std::uint64_t log_trim_bytes = 8388608;
  std::uint64_t bundle_core_max_bytes = 4294967296;
  std::uint64_t usb_json_budget_bytes = 15728640;
  std::chrono::milliseconds hook_on_start_timeout{20000};
  std::chrono::milliseconds hook_timeout{10000};
  std::chrono::milliseconds command_timeout{10000};

  bool operator==(const Limits&) const = default;
};

struct Config {
  std::uint16_t http_port = 11492;
  std::uint16_t https_port = 11492;
  std::uint16_t discovery_port = 11491;
  // The port of the loopback version listener. Boards keep the fixed 11492;
  // key "versionPort" moves it for development and test gates that share a
  // machine.
  std::uint16_t version_port = 11492;
  std::string host = "0.0.0.0";
  std::string discovery_host = "0.0.0.0";
  log::Level logging_level = log::Level::Warn;
  std::optional<std::string> board;         // canonical board name; unset: detect
  std::optional<std::string> serial;        // unset: read from the board
  std::optional<std::string> entry_binary;  // unset: the board's default
  std::string usb_endpoint_dir = "/dev/usb-ffs/gate";
  std::string temp_dir = "/run/vantic-gate";
  std::string data_dir = "/data/vantic-gate";
  std::string root_dir = "/";
  bool delete_core_after_bundle = true;
  Limits limits;

  bool operator==(const Config&) const = default;
};

// The outcome of parsing one configuration text: the values and the warnings
// recorded on the way, in order, without the "config {path}: " prefix.
struct Parsed {
  Config config;
  std::vector<std::string> warnings;
};

// Parses `text` as a configuration document. Never fails: anything unusable
// falls back to defaults and is described in `warnings`. Text that is not valid
// UTF-8 is not JSON. Paths and file names holding a NUL byte are refused, since
// no system call could use them as written.
[[nodiscard]] Parsed parse_config(std::string_view text);

// Reads the file named by VANTIC_GATE_CONFIG (even when empty), else
// /etc/vantic-gate.json, logs every warning at WARN with the file's path and
// returns the configuration. A default file that cannot be read (missing,
// unreadable, not UTF-8) is silent; a named one gives a WARN line with the path
// and the reason, and the defaults are used. Main thread, before other threads.
[[nodiscard]] Config load_config();

// As load_config, with the path and whether it came from the environment given.
[[nodiscard]] Config load_config_from(const std::string& path, bool from_environment);

}  // namespace gate::config
