// Board profiles and device identity. The gate runs on several camera boards;
// every difference between them lives in one constant table of profiles, so
// the rest of the gate asks the chosen profile instead of testing the board.
// This module chooses the profile, prepares the agent setup marker, reads the
// serial number and tells whether the device still needs setting up. Logs
// under vantic_gate::board.
//
// Every board file (device tree, sysfs, serial numbers, setup markers) is read
// under the configured root directory through `under_root`, so that a fake
// board tree in a test stands in for the real one.
//
// Threads: the table is constant and may be read from any thread. Detection,
// the agent marker and the serial number run once on the main thread during
// start-up, in that order; `needs_setup` may be called from any thread and
// looks at the disk afresh on every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "version.h"

namespace gate::config {
struct Config;
}

namespace gate::board {

enum class DetectKind {
  PathExists,       // the path exists under the root (symbolic links followed)
  CompatibleEntry,  // one NUL-separated device-tree compatible entry equals the text
  MachineContains,  // the SoC machine name contains the text
};

struct DetectRule {
  DetectKind kind = DetectKind::PathExists;
  std::string_view text;
};

// One row of the board table. Paths are absolute as on the real board; read
// them through `under_root`. Every profile is static and never changes, so a
// reference to one stays valid for the life of the process.
struct BoardProfile {
  std::string_view name;
  DetectRule detect;
  std::string_view entry_binary;  // used when entryBinary is not configured
  std::span<const std::string_view> serial_sources;
  std::span<const std::string_view> setup_markers;
  std::span<const std::string_view> library_dirs;
  std::span<const std::string_view> log_command;  // argv of the system log command
  std::string_view log_file;                      // its output's name in a crash bundle
  std::optional<std::string_view> agent_dir;
  std::optional<std::string_view> script_test;
  std::optional<std::string_view> script_test_replacement;
  std::uint32_t platform_id = 0;  // 3 also selects the VPU firmware boot
  bool camera_service = false;
  bool usb = false;
};

// The board names in detection order: the rows of the table, and the values
// the `board` setting accepts.
inline constexpr std::array<std::string_view, 4> kBoardNames = {"keembay", "vela4", "rid-av1",
                                                                "vela4-mainline"};

inline constexpr std::string_view kFallbackSerial = "tether-gate";

// What the transports and discovery report about this device. Built once at
// start-up and shared read-only.
struct DeviceIdentity {
  std::string serial;
  std::string os_version = "unknown";
  std::string root_dir = "/";
  const BoardProfile* board = nullptr;  // the detected profile; set whenever built
  // The file name a package's entry executable has at its root: entryBinary
  // when configured, else the profile's.
  std::string entry_binary{};
  std::string gate_version = kGateVersion;
  std::uint32_t platform_id = 0;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
};

// The whole table, in detection order.
[[nodiscard]] std::span<const BoardProfile> profiles();

// The profile whose name equals `name` byte for byte, or nullptr.
[[nodiscard]] const BoardProfile* lookup_board(std::string_view name);

// The configured board when `board` is set (silently), else the first profile
// whose rule matches the tree under rootDir (logged at INFO), else keembay
// (logged at ERROR). Never fails. Aborts when the configured name is not in
// the table, which configuration loading rules out.
[[nodiscard]] const BoardProfile& detect_board(const config::Config& config);

// When the profile has an agent directory and it certainly does not exist
// under `root`, creates it with an empty ".setup_complete" inside: the marker is
// made in a ".partial" sibling that is then renamed, so the directory never
// exists without it. A failure is logged at WARN and leaves no ".partial".
void ensure_agent_marker(const BoardProfile& profile, const std::string& root);

// The configured serial, else the first non-empty serial source under rootDir
// (cut at the first line feed or NUL), else "tether-gate" with an ERROR line.
[[nodiscard]] std::string device_serial(const config::Config& config, const BoardProfile& profile);

// True when the profile has setup markers and none exists under `root`. A
// marker or agent directory whose existence cannot be determined counts as set
// up, so a flaky disk never asks for setup again. Reads the disk on every call.
[[nodiscard]] bool needs_setup(const BoardProfile& profile, const std::string& root);

// The identity reported to hosts, from the configuration, the chosen profile,
// the serial number and the OS version text.
[[nodiscard]] DeviceIdentity make_identity(const config::Config& config,
                                           const BoardProfile& profile, std::string serial,
                                           std::string os_version);

// ---- Board files -------------------------------------------------------------

// `absolute_path` with its leading "/" removed, joined to `root`:
// ("/tmp/fake", "/sys/module/x") gives "/tmp/fake/sys/module/x"; with root "/"
// the path is unchanged.
[[nodiscard]] std::string under_root(std::string_view root, std::string_view absolute_path);

// The content of the regular file at `path` up to `cap` bytes (board files,
// read to their end whatever size they report), which must be valid UTF-8:
// otherwise fails with Invalid "not valid UTF-8 (byte offset {n})". Fails with
// the reason alone ("No such file or directory (os error 2)") because the
// callers' lines name the file themselves.
[[nodiscard]] Result<std::string> read_text_file(const std::string& path, std::size_t cap);

}  // namespace gate::board
