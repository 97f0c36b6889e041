// Private helpers shared by the fwcache sources. Not part of the module's
// interface; any thread may call them.
#pragma once

#include <string>

#include "base/error.h"

namespace gate::fwcache {

// Whether `path` is a regular file, symbolic links followed.
[[nodiscard]] bool is_regular_file(const std::string& path);

}  // namespace gate::fwcache
