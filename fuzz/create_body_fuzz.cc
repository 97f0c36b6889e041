// Any bytes in, as a JSON create body: read_create_body returns a SessionSpec or a
// 400 answer whose body is one of the four refusals. An accepted SessionSpec, written
// back as a body of plain strings and booleans, reads back to itself. Aborts
// when a property breaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/create_body.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool known_refusal(const std::string& body) {
  return body.starts_with("{\"message\": \"Failed to decode JSON object: ") ||
         body == "{\"message\": {\"library_version\": \"No library version specified\"}}\n" ||
         body ==
             "{\"message\": \"Did not attempt to load JSON data because the request "
             "Content-Type was not 'application/json'.\"}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  gate::http::CreateRead read = gate::http::read_create_body("application/json", body);
  if (!read) {
    require(read.error().status == 400);
    require(known_refusal(read.error().body));
    require(read.error().body.ends_with("\n"));
    return 0;
  }

  const gate::store::SessionSpec& session = *read;
  nlohmann::json again = {{"library_version", session.library_version},
                          {"stop_qmmf_server", session.stop_qmmf_server}};
  if (session.name) again["name"] = *session.name;
  if (session.claimed_checksum) again["fwp_checksum"] = *session.claimed_checksum;
  if (session.fwp_version) again["fwp_version"] = *session.fwp_version;
  if (session.is_protected) again["protected"] = *session.is_protected;
  gate::http::CreateRead reread = gate::http::read_create_body(
      "application/json", again.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  require(reread.has_value() && *reread == session);
  return 0;
}
