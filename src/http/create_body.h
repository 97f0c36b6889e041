// Reading the body of a session-create request (POST to the sessions route)
// into the SessionSpec the controller's Create takes, or into the exact 400
// answer the host gets instead. Pure: the route reads the body through its
// BodyReader (after refusing oversized bodies with 413) and passes the outcome
// in. Any thread may call it.
//
// Members, by their request-value rules (wire::request_text and
// wire::request_truth); unknown members are ignored, null reads as absent:
//   "library_version"  text, required
//   "name", "fwp_checksum", "fwp_version"  text, optional
//   "protected"        truth value, optional (absent stays neither true nor false)
//   "stop_qmmf_server" truth value, false when absent
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store.h"

namespace gate::http {

// Containers nested deeper than this are refused as undecodable JSON: the
// reader and the wire writer walk a value recursively on a connection
// thread's small stack.
inline constexpr std::size_t kMaxCreateBodyDepth = 128;

// The 400 answer to a create request; its body is application/json.
struct CreateRefusal {
  std::uint16_t status = 400;
  std::string body;
};

using CreateRead = std::expected<store::SessionSpec, CreateRefusal>;

// Reads a create request from its Content-Type header (nullopt without one)
// and the outcome of reading its body. Refusals, checked in this order:
//   - the body could not be read: the generic bad-request message;
//   - Content-Type, cut at its first ';' and trimmed, is not
//     "application/json" (ASCII case-insensitive) or is missing;
//   - the body is not one JSON document, or nests deeper than
//     kMaxCreateBodyDepth: "Failed to decode JSON object: {reason}";
//   - "library_version" is absent or null: the validation body.
// A document that is not an object reads as an object without members.
[[nodiscard]] CreateRead read_create_body(std::optional<std::string_view> content_type,
                                          const Result<std::string>& body);

}  // namespace gate::http
