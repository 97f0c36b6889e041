// What the host checks of a firmware package before it sends it: that the
// file is a tar archive and, when the gate's board names its entry
// executable, that the archive holds that executable at its root. The gate
// would find both only after the upload, in words that name no file.
// Reads the file's headers only (data is skipped); single-threaded.
#pragma once

#include <optional>
#include <string>

#include "host/transport.h"

namespace gate::host {

// Checks `path` as above; `entry` is the entry executable's file name, or
// nothing when the gate does not say it. Fails (Status::Failed) with one line
// that names the file: not readable, not a tar archive, no entry executable
// 'NAME' at its root, or an entry that is not executable. A compressed
// archive is taken as it is (its entries are not read).
[[nodiscard]] Outcome<void> check_package(const std::string& path,
                                          const std::optional<std::string>& entry);

}  // namespace gate::host
