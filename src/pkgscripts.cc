#include "pkgscripts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "board.h"
#include "log.h"
#include "store.h"

namespace gate::pkgscripts {
namespace {

constexpr std::string_view kLog = "vantic_gate::pkgscripts";
constexpr std::string_view kSuffix = ".sh";

// Overwrites the file `name` in `dir` in place, so that its mode and owner
// stay as unpacked. The open does not follow a link.
Status overwrite(const UniqueFd& dir, const std::string& name, std::string_view text) {
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_reason(errno));
  if (Status s = write_all(fd.get(), text); !s) return s;
  if (::close(fd.release()) != 0) return std::unexpected(os_error_reason(errno));
  return {};
}

// The text of the regular file `name` in `dir`, which must be valid UTF-8.
Result<std::string> read_script(const UniqueFd& dir, const std::string& name) {
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_reason(errno));
  Result<std::string> text = store::read_capped(fd, std::numeric_limits<std::size_t>::max());
  if (!text) return text;
  const std::size_t valid = utf8::valid_prefix(*text);
  if (valid != text->size()) {
    return std::unexpected(
        make_error(ErrorCode::Invalid,
                   fmt::format("scripts/{} is not valid UTF-8 (byte offset {})", name, valid)));
  }
  return text;
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
  const std::string scripts = (dir / "scripts").string();
  // Opened without following a link and then used only through its
  // descriptor: a package whose scripts is a link to a directory elsewhere
  // must not have the files there rewritten.
  UniqueFd scripts_fd(::open(scripts.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!scripts_fd) {
    const int err = errno;
    if (err == ENOENT) return 0;
    if ((err == ELOOP || err == ENOTDIR) && is_symlink(scripts)) {
      GATE_LOG(Warn, kLog, "{} is a symbolic link; its scripts are left alone", scripts);
      return 0;
    }
    return std::unexpected(os_error_reason(err));
  }
  Result<std::vector<std::string>> names = store::list_names(scripts_fd);
  if (!names) return std::unexpected(std::move(names.error()));

  std::size_t count = 0;
  for (const std::string& name : *names) {
    // The entry's own type: a symbolic link named "*.sh" is not followed.
    struct stat st {};
    if (::fstatat(scripts_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error_reason(errno));
    }
    if (!S_ISREG(st.st_mode) || !name.ends_with(kSuffix)) continue;

    Result<std::string> text = read_script(scripts_fd, name);
    if (!text) return std::unexpected(std::move(text.error()));
    // Already rewritten: a second extraction of the same scripts must not
    // nest the replacement inside itself.
    if (text->find(rule.replacement) != std::string::npos) continue;
    auto rewritten = replace_all(*text, rule);
    if (!rewritten) continue;
    if (Status s = overwrite(scripts_fd, name, *rewritten); !s) {
      return std::unexpected(std::move(s.error()));
    }
    GATE_LOG(Info, kLog, "rewrote {} for this board", store::join_path(scripts, name));
    ++count;
  }
  return count;
}

}  // namespace gate::pkgscripts
