// Any bytes in, as a USB request payload: the first byte picks the decoder
// (CreateSession JSON, a text or path payload, an UploadFwp prefix). A
// decoded create request, written back as JSON with its required members,
// decodes to itself; a text is valid UTF-8 without surrounding white space; a
// core dump id rebuilds its path; an accepted UploadFwp id fits its payload.
// Aborts when a property breaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "usb/commands.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check_text(std::span<const std::uint8_t> payload) {
  auto text = gate::usb::payload_text(payload);
  if (!text) {
    require(text.error() == "payload is not UTF-8");
    return;
  }
  require(gate::utf8::is_valid(*text));
  require(text->empty() || (!space(text->front()) && !space(text->back())));
  auto id = gate::usb::session_id(payload);
  require(id.has_value() == !text->empty());
  auto core = gate::usb::core_dump_id(*text);
  if (core) require("/api/v1/sessions/" + *core + "/core_dump" == *text);
}

void check_create(std::span<const std::uint8_t> payload) {
  auto spec = gate::usb::decode_create(payload);
  if (!spec) return;
  require(spec->stop_qmmf_server);
  using Json = nlohmann::json;
  Json again = {{"library_version", spec->library_version},
                {"name", spec->name ? Json(*spec->name) : Json(nullptr)},
                {"fwp_version", spec->fwp_version ? Json(*spec->fwp_version) : Json(nullptr)},
                {"protected", spec->is_protected ? Json(*spec->is_protected) : Json(nullptr)}};
  if (spec->claimed_checksum) again["fwp_checksum"] = *spec->claimed_checksum;
  const std::string text = again.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto reread = gate::usb::decode_create(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  require(reread.has_value() && *reread == *spec);
}

void check_upload_prefix(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) {
    require(!gate::usb::upload_id_length_ok(0, static_cast<std::uint32_t>(payload.size())));
    return;
  }
  const std::uint32_t n = gate::usb::load_le32(payload.first<4>());
  const auto length = static_cast<std::uint32_t>(payload.size());
  if (!gate::usb::upload_id_length_ok(n, length)) {
    require(n > 64 || n > length - 4);
    return;
  }
  check_text(payload.subspan(4, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > gate::usb::kMaxPayload) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_create(payload);
      break;
    case 1:
      check_text(payload);
      break;
    default:
      check_upload_prefix(payload);
      break;
  }
  return 0;
}
