/*
 * Chooses this device's board profile from a fixed table, then derives the device's serial, setup
 * state and identity from that profile. The profile is either named in the configuration or found
 * by probing files under the configured root directory. Every probe and read goes through
 * under_root, so all paths are taken relative to config.root_dir. detect_board runs first; the
 * other functions take the profile it returns. ensure_agent_marker may create the agent directory,
 * which holds a setup marker that needs_setup later checks for.
 */
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "config.h"
#include "log.h"
#include "store.h"

namespace gate::board {
namespace {

constexpr std::string_view kLog = "vantic_gate::board";

constexpr std::string_view kCompatiblePath = "/proc/device-tree/compatible";
constexpr std::string_view kMachinePath = "/sys/bus/soc/devices/soc0/machine";
constexpr std::string_view kMarkerName = ".setup_complete";
constexpr std::string_view kPartialSuffix = ".partial";

// Serial sources are tried in order, and the first that yields a non-empty line wins.
constexpr std::string_view kKeembaySerial[] = {"/sys/firmware/devicetree/base/serial-number"};
constexpr std::string_view kSocSerial[] = {"/sys/bus/soc/devices/soc0/serial_number"};
constexpr std::string_view kRidSerial[] = {"/proc/device-tree/serial-number",
                                           "/sys/class/net/eth0/address"};
// needs_setup treats any of these marker paths that exists, or whose existence cannot be
// determined, as setup already done.
constexpr std::string_view kSetupMarkers[] = {"/persist/factory/enabled",
                                              "/etc/agentconfd/.setup_complete"};
constexpr std::string_view kCamxLibraryDirs[] = {"/opt/camx/lib", "/usr/lib/hw", "/usr/lib/camera",
                                                 "/usr/lib/camera/components"};
constexpr std::string_view kLogcat[] = {"logcat", "-d"};
constexpr std::string_view kLogread[] = {"logread"};
constexpr std::string_view kJournalctl[] = {"journalctl", "--no-pager", "-b"};

// Detection order is table order: the first matching row wins, so a board that
// matches two rules (qcom_ipcc and QCS8550) is the earlier one.
constexpr std::array<BoardProfile, 4> kProfiles = {{
    {
        .name = "keembay",
        .detect = {DetectKind::PathExists, "/sys/devices/platform/keembay_camera"},
        .entry_binary = "vantic-device-kb",
        .serial_sources = kKeembaySerial,
        .setup_markers = kSetupMarkers,
        .library_dirs = {},
        .log_command = kLogcat,
        .log_file = "logcat.log",
        .agent_dir = std::nullopt,
        .script_test = std::nullopt,
        .script_test_replacement = std::nullopt,
        .platform_id = 3,
        .camera_service = true,
        .usb = true,
    },
    {
        .name = "vela4",
        .detect = {DetectKind::PathExists, "/sys/module/qcom_ipcc"},
        .entry_binary = "vantic-device-vela4",
        .serial_sources = kSocSerial,
        .setup_markers = kSetupMarkers,
        .library_dirs = kCamxLibraryDirs,
        .log_command = kLogcat,
        .log_file = "logcat.log",
        .agent_dir = std::nullopt,
        .script_test = std::nullopt,
        .script_test_replacement = std::nullopt,
        .platform_id = 4,
        .camera_service = true,
        .usb = true,
    },
    {
        .name = "rid-av1",
        .detect = {DetectKind::CompatibleEntry, "icatch,v9"},
        .entry_binary = "vantic-device-vela4",
        .serial_sources = kRidSerial,
        .setup_markers = {},
        .library_dirs = {},
        .log_command = kLogread,
        .log_file = "logread.log",
        .agent_dir = std::nullopt,
        .script_test = std::nullopt,
        .script_test_replacement = std::nullopt,
        .platform_id = 5,
        .camera_service = false,
        .usb = false,
    },
    {
        .name = "vela4-mainline",
        .detect = {DetectKind::MachineContains, "QCS8550"},
        .entry_binary = "vantic-device-vela4",
        .serial_sources = kSocSerial,
        .setup_markers = kSetupMarkers,
        .library_dirs = kCamxLibraryDirs,
        .log_command = kJournalctl,
        .log_file = "journal.log",
        .agent_dir = "/etc/agentconfd",
        .script_test = "[ -d /sys/module/qcom_ipcc ]",
        .script_test_replacement =
            R"({ [ -d /sys/module/qcom_ipcc ] || grep -qsa "qcom,qcs8550" /proc/device-tree/compatible /sys/bus/soc/devices/soc0/machine; })",
        .platform_id = 4,
        .camera_service = false,
        .usb = true,
    },
}};

// Evaluated at compile time, so reordering or renaming a row without updating kBoardNames stops
// the build.
constexpr bool names_follow_table() {
  if (kProfiles.size() != kBoardNames.size()) return false;
  for (std::size_t i = 0; i < kProfiles.size(); ++i) {
    if (kProfiles[i].name != kBoardNames[i]) return false;
  }
  return true;
}
static_assert(names_follow_table(), "kBoardNames lists the table's names in table order");

// The fallback is the first row, so moving that row breaks the static_assert below.
constexpr const BoardProfile& kFallback = kProfiles[0];
static_assert(kFallback.name == "keembay", "detection falls back to keembay");

// Unknown lets callers treat a path they cannot inspect more cautiously than one that is certainly
// missing.
enum class Presence { Present, Absent, Unknown };

// Whether `path` exists, following symbolic links. ENOENT and ENOTDIR both
// mean the path cannot exist as written (a component is missing or is not a
// directory); any other failure (ELOOP, EACCES, EIO, ...) leaves it open.
Presence probe(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::Present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// NUL-separated entries; a trailing NUL yields a final empty entry.
std::vector<std::string_view> split_entries(std::string_view bytes) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) {
      entries.push_back(bytes.substr(start));
      return entries;
    }
    entries.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
}

bool matches(const DetectRule& rule, const std::string& root,
             const std::vector<std::string_view>& compatible, std::string_view machine) {
  switch (rule.kind) {
    case DetectKind::PathExists:
      // A probe that returns Unknown does not count as a match.
      return probe(under_root(root, rule.text)) == Presence::Present;
    case DetectKind::CompatibleEntry:
      // A compatible entry must equal the rule text exactly. The machine rule below matches on a
      // substring.
      for (std::string_view entry : compatible) {
        if (entry == rule.text) return true;
      }
      return false;
    case DetectKind::MachineContains:
      return machine.find(rule.text) != std::string_view::npos;
  }
  GATE_CHECK(false, "unknown DetectKind");
  return false;
}

// Builds the agent directory in `partial` and renames it to `agent`. The marker
// is created before the rename, so `agent` never exists without it. The error
// message is the reason alone.
Status create_marked_dir(const std::string& partial, const std::string& agent) {
  // The modes 0777 and 0666 are reduced by the umask.
  if (Status made = store::make_dirs(partial, 0777); !made) return made;
  const std::string marker = partial + "/" + std::string(kMarkerName);
  // The marker file stays empty because only its existence matters. Its path inside `agent` is the
  // one that needs_setup looks for in kSetupMarkers, so a later needs_setup call returns false.
  // The descriptor closes when the function returns.
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(os_error_reason(errno));
  if (::rename(partial.c_str(), agent.c_str()) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

}  // namespace

std::span<const BoardProfile> profiles() { return kProfiles; }

// Linear scan over four rows. An unknown name gives nullptr.
const BoardProfile* lookup_board(std::string_view name) {
  for (const BoardProfile& profile : kProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

const BoardProfile& detect_board(const config::Config& config) {
  // A configured board skips all probing. A name that matches no profile is treated as a broken
  // invariant, not as a reason to fall back.
  if (config.board) {
    const BoardProfile* profile = lookup_board(*config.board);
    GATE_CHECK(profile != nullptr, "the configured board names a profile");
    return *profile;
  }
  const std::string& root = config.root_dir;
  // A missing or unreadable file leaves the list empty, so its rule simply does not match and
  // detection goes on to later rows.
  auto compatible_bytes =
      store::read_capped(under_root(root, kCompatiblePath), store::kSystemFileCap);
  std::vector<std::string_view> compatible;
  if (compatible_bytes) compatible = split_entries(*compatible_bytes);
  // The file is read through read_text_file, so content that is not valid UTF-8 counts as
  // unreadable and leaves machine_text empty.
  auto machine = read_text_file(under_root(root, kMachinePath), store::kSystemFileCap);
  std::string_view machine_text = machine ? std::string_view(*machine) : std::string_view();

  // Rows are tried in table order and the first match is returned.
  for (const BoardProfile& profile : kProfiles) {
    if (matches(profile.detect, root, compatible, machine_text)) {
      GATE_LOG(Info, kLog, "detected board {}", profile.name);
      return profile;
    }
  }
  GATE_LOG(Error, kLog, "could not detect platform, defaulting to {}", kFallback.name);
  return kFallback;
}

void ensure_agent_marker(const BoardProfile& profile, const std::string& root) {
  // In the table, only the row with agent_dir set (the last one) reaches the creation below.
  if (!profile.agent_dir) return;
  const std::string agent = under_root(root, *profile.agent_dir);
  // Only a directory that certainly is missing is created: an agent that is
  // installed, or a path we cannot inspect, is left alone.
  if (probe(agent) != Presence::Absent) return;

  // The staging directory is a sibling of the agent directory. Example: root "/tmp/r" gives
  // "/tmp/r/etc/agentconfd.partial".
  std::string partial_path(*profile.agent_dir);
  partial_path += kPartialSuffix;
  const std::string partial = under_root(root, partial_path);
  std::error_code ec;
  // A left-over of an interrupted earlier attempt; if it cannot be removed, the
  // creation below fails and reports why.
  std::filesystem::remove_all(partial, ec);
  if (Status made = create_marked_dir(partial, agent); !made) {
    std::filesystem::remove_all(partial, ec);  // best effort: the WARN line says enough
    GATE_LOG(Warn, kLog, "cannot mark the device as configured in {}: {}", agent,
             made.error().message);
    return;
  }
  GATE_LOG(Info, kLog, "no Corvane agent on this system: created {} with the setup marker", agent);
}

std::string device_serial(const config::Config& config, const BoardProfile& profile) {
  // A configured serial is returned as given, without any checks.
  if (config.serial) return *config.serial;
  for (std::string_view source : profile.serial_sources) {
    auto text = read_text_file(under_root(config.root_dir, source), store::kSystemFileCap);
    if (!text) continue;
    // The two-character view is needed so that the NUL is part of the set; a plain literal would
    // end at the NUL. The value is cut at the first newline or NUL, so "ABC123\n" gives "ABC123".
    // An empty result moves on to the next source.
    std::string serial = text->substr(0, text->find_first_of(std::string_view("\n\0", 2)));
    if (!serial.empty()) return serial;
  }
  GATE_LOG(Error, kLog, "couldn't retrieve the device serial number, using '{}'", kFallbackSerial);
  return std::string(kFallbackSerial);
}

bool needs_setup(const BoardProfile& profile, const std::string& root) {
  // A profile that lists no markers never needs setup.
  if (profile.setup_markers.empty()) return false;
  // When the profile has an agent directory and that directory certainly is missing, no setup is
  // reported.
  if (profile.agent_dir && probe(under_root(root, *profile.agent_dir)) == Presence::Absent) {
    return false;
  }
  for (std::string_view marker : profile.setup_markers) {
    // Setup is needed only when every marker is certainly absent.
    if (probe(under_root(root, marker)) != Presence::Absent) return false;
  }
  return true;
}

DeviceIdentity make_identity(const config::Config& config, const BoardProfile& profile,
                             std::string serial, std::string os_version) {
  // An entry binary set in the configuration overrides the profile's default. The identity holds a
  // pointer into the static table, so the profile outlives it.
  return DeviceIdentity{
      .serial = std::move(serial),
      .os_version = std::move(os_version),
      .root_dir = config.root_dir,
      .board = &profile,
      .entry_binary = config.entry_binary.value_or(std::string(profile.entry_binary)),
      .gate_version = kGateVersion,
      .platform_id = profile.platform_id,
      .http_port = config.http_port,
      .https_port = config.https_port,
  };
}

// Leading slashes are stripped and exactly one separator is added. For example, root "/tmp/r" with
// "//etc/a" gives "/tmp/r/etc/a". An empty root gives "/etc/a".
std::string under_root(std::string_view root, std::string_view absolute_path) {
  while (absolute_path.starts_with('/')) absolute_path.remove_prefix(1);
  std::string joined(root);
  if (!joined.ends_with('/')) joined += '/';
  joined += absolute_path;
  return joined;
}

// Errors from read_capped are passed through unchanged. Content that is not valid UTF-8 fails as
// Invalid, and the message gives the offset of the first bad byte.
Result<std::string> read_text_file(const std::string& path, std::size_t cap) {
  auto content = store::read_capped(path, cap);
  if (!content) return content;
  std::size_t valid = utf8::valid_prefix(*content);
  if (valid != content->size()) {
    return std::unexpected(
        make_error(ErrorCode::Invalid, fmt::format("not valid UTF-8 (byte offset {})", valid)));
  }
  return content;
}

}  // namespace gate::board
