#include "pkgscripts.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/fd.h"
#include "board.h"
#include "log.h"

namespace gate::pkgscripts {
namespace {

constexpr std::string_view kLog = "vantic_gate::pkgscripts";
constexpr std::string_view kSuffix = ".sh";

Error fs_error(std::string_view what, const std::filesystem::path& path,
               const std::error_code& ec) {
  return os_error(std::string(what) + " " + path.string(), ec.value());
}

// Overwrites the file in place, so that its mode and owner stay as unpacked.
Status overwrite(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("open " + path, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write " + path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(os_error("close " + path, errno));
  return {};
}

// `text` with every occurrence of `test` replaced, left to right and not
// overlapping; nothing when there is none.
std::optional<std::string> replace_all(std::string_view text, const ScriptRule& rule) {
  if (rule.test.empty()) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  bool found = false;
  for (std::size_t pos = text.find(rule.test); pos != std::string_view::npos;
       pos = text.find(rule.test, from)) {
    out.append(text.substr(from, pos - from));
    out.append(rule.replacement);
    from = pos + rule.test.size();
    found = true;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::optional<ScriptRule> rule_for(const board::BoardProfile& profile) {
  if (!profile.script_test || !profile.script_test_replacement) return std::nullopt;
  return ScriptRule{.test = *profile.script_test, .replacement = *profile.script_test_replacement};
}

Result<std::size_t> rewrite_scripts(const std::filesystem::path& dir, const ScriptRule& rule) {
  const std::filesystem::path scripts = dir / "scripts";
  std::error_code ec;
  std::filesystem::directory_iterator it(scripts, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return std::unexpected(fs_error("list", scripts, ec));

  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    // The entry's own type: a symbolic link named "*.sh" is not followed, so
    // a package cannot make the rewrite write outside its directory.
    const std::filesystem::file_status st = entry.symlink_status(ec);
    if (ec) return std::unexpected(fs_error("inspect", entry.path(), ec));
    if (!std::filesystem::is_regular_file(st)) continue;
    if (!entry.path().filename().native().ends_with(kSuffix)) continue;

    const std::string path = entry.path().string();
    auto text = board::read_text_file(path);
    if (!text) {
      return std::unexpected(
          make_error(text.error().code, "read " + path + ": " + text.error().message));
    }
    // Already rewritten: a second extraction of the same scripts must not
    // nest the replacement inside itself.
    if (text->find(rule.replacement) != std::string::npos) continue;
    auto rewritten = replace_all(*text, rule);
    if (!rewritten) continue;
    if (auto s = overwrite(path, *rewritten); !s) return std::unexpected(std::move(s.error()));
    GATE_LOG(Info, kLog, "rewrote {} for this board", path);
    ++count;
  }
  if (ec) return std::unexpected(fs_error("list", scripts, ec));
  return count;
}

}  // namespace gate::pkgscripts
