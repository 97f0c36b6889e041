// Private helpers shared by the fwcache sources. Not part of the module's
// interface; any thread may call them.
#pragma once

#include <string>

#include "base/error.h"

namespace gate::fwcache {

// mkdir -p with mode 0700 for every directory it creates. Fails with the OS
// error of the failing step (ENOTDIR when a non-directory is in the way).
[[nodiscard]] Status make_dirs(const std::string& dir);

// Whether `path` is a regular file, symbolic links followed.
[[nodiscard]] bool is_regular_file(const std::string& path);

}  // namespace gate::fwcache
