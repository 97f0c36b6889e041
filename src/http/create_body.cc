#include "http/create_body.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "http/registry.h"
#include "wire.h"

namespace gate::http {
namespace {

using Json = nlohmann::json;

// Checks a document without building it: the parser's own reason for the
// first syntax error, or a refusal of nesting deeper than the reader allows.
// Checking first keeps a deep document from ever becoming a value.
class Checker {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return true; }
  bool boolean(bool /*v*/) { return true; }
  bool number_integer(number_integer_t /*v*/) { return true; }
  bool number_unsigned(number_unsigned_t /*v*/) { return true; }
  bool number_float(number_float_t /*v*/, const string_t& /*text*/) { return true; }
  bool string(string_t& /*v*/) { return true; }
  bool binary(binary_t& /*v*/) { return true; }
  bool key(string_t& /*k*/) { return true; }
  bool start_object(std::size_t /*elements*/) { return open(); }
  bool start_array(std::size_t /*elements*/) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& ex) {
    // Drop the parser's "[json.exception.parse_error.101] " tag; it means
    // nothing to a host.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (std::size_t end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    error = std::string(what);
    return false;
  }

  std::string error;

 private:
  bool open() {
    if (++depth_ <= kMaxCreateBodyDepth) return true;
    error = "nesting deeper than " + std::to_string(kMaxCreateBodyDepth) + " levels";
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

bool is_json_media_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && space(media.front())) media.remove_prefix(1);
  while (!media.empty() && space(media.back())) media.remove_suffix(1);
  constexpr std::string_view kWant = "application/json";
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

  Checker checker;
  if (!Json::sax_parse(*body, &checker)) {
    return std::unexpected(refuse("Failed to decode JSON object: " + checker.error));
  }
  const Json document = Json::parse(*body, nullptr, /*allow_exceptions=*/false);

  std::optional<std::string> library_version =
      wire::request_text(member(document, "library_version"));
  if (!library_version) {
    return std::unexpected(
        CreateRefusal{.status = 400, .body = wire::encode(wire::ValidationBody{})});
  }
  return store::SessionSpec{
      .name = wire::request_text(member(document, "name")),
      .claimed_checksum = wire::request_text(member(document, "fwp_checksum")),
      .fwp_version = wire::request_text(member(document, "fwp_version")),
      .library_version = std::move(*library_version),
      .is_protected = wire::request_truth(member(document, "protected")),
      .stop_qmmf_server = wire::request_truth(member(document, "stop_qmmf_server")).value_or(false),
  };
}

}  // namespace gate::http
