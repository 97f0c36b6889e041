/*
 * Turns a session-create request's Content-Type and body-read outcome into a store::SessionSpec,
 * or into a 400 CreateRefusal with a JSON body. read_create_body checks, in order, that the body
 * was read, that the media type is JSON, that the body decodes, and that "library_version" is
 * present. The helpers above it test the media type, build message refusals, and look up members
 * without failing on non-objects.
 */
#include "http/create_body.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "http/registry.h"
#include "json.h"
#include "wire.h"

namespace gate::http {
namespace {

using Json = nlohmann::json;

// Only the media type before any ';' counts, trimmed and compared case-insensitively, so "
// Application/JSON ; charset=utf-8" matches.
bool is_json_media_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && space(media.front())) media.remove_prefix(1);
  while (!media.empty() && space(media.back())) media.remove_suffix(1);
  constexpr std::string_view kWant = "application/json";
  // The size check comes first, so indexing both views in the loop stays in range.
  if (media.size() != kWant.size()) return false;
  for (std::size_t i = 0; i < kWant.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWant[i]) return false;
  }
  return true;
}

CreateRefusal refuse(std::string_view message) {
  return CreateRefusal{.status = 400,
                       .body = wire::encode(wire::MessageBody{.message = std::string(message)})};
}

// The member `key` of `document`, or null when absent or not an object.
const Json& member(const Json& document, const char* key) {
  // The static null gives a reference that outlives the call when a member is absent.
  static const Json kNull;
  if (!document.is_object()) return kNull;
  auto it = document.find(key);
  return it == document.end() ? kNull : *it;
}

}  // namespace

CreateRead read_create_body(std::optional<std::string_view> content_type,
                            const Result<std::string>& body) {
  if (!body) return std::unexpected(refuse(error_text(400)));
  if (!content_type || !is_json_media_type(*content_type)) {
    return std::unexpected(
        refuse("Did not attempt to load JSON data because the request Content-Type was not "
               "'application/json'."));
  }

  // Repeated keys are no refusal here: the last one counts.
  auto document = json::read_document(
      *body, {.max_depth = kMaxCreateBodyDepth, .reject_duplicate_keys = false});
  if (!document) {
    return std::unexpected(refuse("Failed to decode JSON object: " + document.error().reason));
  }

  std::optional<std::string> library_version =
      wire::request_text(member(*document, "library_version"));
  // A missing library_version gets the validation body rather than a message body.
  if (!library_version) {
    return std::unexpected(
        CreateRefusal{.status = 400, .body = wire::encode(wire::ValidationBody{})});
  }
  // stop_qmmf_server falls back to false, while is_protected keeps its optional so absence stays
  // distinct.
  return store::SessionSpec{
      .name = wire::request_text(member(*document, "name")),
      .claimed_checksum = wire::request_text(member(*document, "fwp_checksum")),
      .fwp_version = wire::request_text(member(*document, "fwp_version")),
      .library_version = std::move(*library_version),
      .is_protected = wire::request_truth(member(*document, "protected")),
      .stop_qmmf_server =
          wire::request_truth(member(*document, "stop_qmmf_server")).value_or(false),
  };
}

}  // namespace gate::http
