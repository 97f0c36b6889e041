// The checksum the gate keys its package cache by, computed on the host so
// that `run` can ask whether the gate already holds a package before sending
// it. Single-threaded.
#pragma once

#include <string>

#include "host/client.h"

namespace gate::host {

// The SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, the
// form of the gate's "fwp_checksum". The file is streamed, never held whole.
// Fails with Local when it cannot be opened or read.
[[nodiscard]] ClientResult<std::string> file_sha256(const std::string& path);

}  // namespace gate::host
