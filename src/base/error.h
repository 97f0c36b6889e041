// Failure values shared by every module. A fallible operation returns
// Result<T>; the message is written at the failure site and is complete enough
// to be logged or sent to a host as it stands. Any thread may use these.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace gate {

enum class ErrorCode {
  Io,
  NotFound,
  Invalid,
  NoRoom,
  Timeout,
  Cancelled,
  Busy,
};

struct Error {
  ErrorCode code = ErrorCode::Io;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but can fail.
using Status = Result<void>;

// "No such file or directory (os error 2)": the platform's description of
// `err` with its number, the form every log line and reply uses.
[[nodiscard]] std::string os_error_text(int err);

// An Error for `err` that reads "{what}: {description} (os error {n})". The code
// follows errno: ENOENT is NotFound, ENOSPC and EDQUOT are NoRoom, EWOULDBLOCK is
// Busy, ETIMEDOUT is Timeout, everything else is Io.
[[nodiscard]] Error os_error(std::string_view what, int err);

// os_error with the description alone ("Not a directory (os error 20)"), for
// callers whose own line names what failed.
[[nodiscard]] Error os_error_reason(int err);

[[nodiscard]] inline Error make_error(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

}  // namespace gate
