// Decodes bytes as one of the record files. The first byte picks the record
// ('0' session, '1' launch, '2' runner, '3' run, '4' exit, '5' a crash
// bundle's bundle.json; any other byte maps onto these too); the rest is the
// file's content. No input may crash a
// decoder, and a record that decodes must encode to a text that decodes to the
// same record and encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crashes.h"
#include "firmware_records.h"
#include "store.h"

namespace {

template <typename T, typename Decode, typename Encode>
void check_round_trip(std::string_view text, Decode decode, Encode encode) {
  gate::Result<T> first = decode(text);
  if (!first) return;
  const std::string encoded = encode(*first);
  gate::Result<T> second = decode(encoded);
  if (!second) {
    std::fprintf(stderr, "re-encoded record does not decode: %s\n%s\n",
                 second.error().message.c_str(), encoded.c_str());
    std::abort();
  }
  if (!(*second == *first)) {
    std::fprintf(stderr, "record changed in a round trip:\n%s\n", encoded.c_str());
    std::abort();
  }
  if (encode(*second) != encoded) {
    std::fprintf(stderr, "encoding is not stable:\n%s\n", encoded.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned kind = static_cast<std::uint8_t>(data[0] - '0') % 6;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace fw = gate::firmware;
  namespace st = gate::store;
  switch (kind) {
    case 0:
      check_round_trip<st::SessionRecord>(text, &st::decode_session_record,
                                          &st::encode_session_record);
      break;
    case 1:
      check_round_trip<fw::LaunchSpec>(text, &fw::decode_launch_spec,
                                       [](const fw::LaunchSpec& r) { return fw::encode(r); });
      break;
    case 2:
      check_round_trip<fw::RunnerRecord>(text, &fw::decode_runner_record,
                                         [](const fw::RunnerRecord& r) { return fw::encode(r); });
      break;
    case 3:
      check_round_trip<fw::FwIdent>(text, &fw::decode_fw_ident,
                                    [](const fw::FwIdent& r) { return fw::encode(r); });
      break;
    case 4:
      check_round_trip<fw::ExitRecord>(text, &fw::decode_exit_record,
                                       [](const fw::ExitRecord& r) { return fw::encode(r); });
      break;
    default:
      check_round_trip<gate::crashes::BundleSet>(text, &gate::crashes::decode_bundle_set,
                                                 &gate::crashes::encode_bundle_set);
      break;
  }
  return 0;
}
