/*
 * Builds Error values from errno values: os_error_text gives the description with its number,
 * os_error maps a few errno values to codes and prefixes the message with what failed, and
 * os_error_reason keeps that code with the description alone.
 */
#include "base/error.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace gate {

std::string os_error_text(int err) {
  // strerrordesc_np is thread-safe and independent of the locale, unlike strerror.
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "Unknown error";
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

Error os_error(std::string_view what, int err) {
  ErrorCode code = ErrorCode::Io;
  switch (err) {
    case ENOENT:
      code = ErrorCode::NotFound;
      break;
    case ENOSPC:
    case EDQUOT:
      code = ErrorCode::NoRoom;
      break;
    case EWOULDBLOCK:
      code = ErrorCode::Busy;
      break;
    case ETIMEDOUT:
      code = ErrorCode::Timeout;
      break;
    default:
      break;
  }
  std::string message(what);
  message += ": ";
  message += os_error_text(err);
  return Error{code, std::move(message)};
}

Error os_error_reason(int err) {
  // os_error is called only for its code mapping; the message is then replaced so it has no
  // leading ": ".
  Error e = os_error("", err);
  e.message = os_error_text(err);
  return e;
}

}  // namespace gate
