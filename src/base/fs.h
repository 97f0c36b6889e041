// Writing a whole buffer to a descriptor. The store's file primitives build on
// it, and so do the modules below the store (the log) that cannot include it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace gate {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes. Fails
// with the reason alone ("No space left on device (os error 28)", code as
// os_error_reason gives it); a write that makes no progress fails as EIO. What
// was written before a failure stays written.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);
[[nodiscard]] Status write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace gate
