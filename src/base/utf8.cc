/*
 * Decodes one UTF-8 sequence at a time, and builds whole-string checks and repair on top of that
 * decoder. The lead byte fixes the sequence length and the allowed range of the second byte.
 * valid_prefix walks the input and calls decode only for non-ASCII bytes. replace_invalid
 * alternates between copying a valid prefix and emitting one U+FFFD for each ill-formed
 * subsequence, using decode's length to step past it.
 */
#include "base/utf8.h"

namespace gate::utf8 {

Decoded decode(std::string_view in) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char lead = byte(0);
  // Lead bytes 80..C1 (continuation bytes and overlong two-byte leads) and F5..FF fall through to
  // the final else and consume a single byte.
  if (lead < 0x80) return Decoded{.code_point = lead, .length = 1, .well_formed = true};
  std::size_t length = 0;
  char32_t cp = 0;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4); later bytes are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Decoded{.code_point = kReplacement, .length = 1, .well_formed = false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool in_range =
        i < in.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    // A sequence cut short by the end of `in` also stops here; `length` is then the count of bytes
    // that were checked and accepted. Example: E2 82 41 gives length 2, so the 41 decodes on its
    // own.
    if (!in_range) return Decoded{.code_point = kReplacement, .length = i, .well_formed = false};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return Decoded{.code_point = cp, .length = length, .well_formed = true};
}

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes are skipped without calling decode.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(bytes.substr(i));
    if (!d.well_formed) return i;
    i += d.length;
  }
  return i;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t valid = valid_prefix(text);
    out.append(text.substr(0, valid));
    text.remove_prefix(valid);
    if (text.empty()) break;
    out.append("\xEF\xBF\xBD");
    // decode consumes at least one byte, so each pass shortens `text` and the loop ends.
    text.remove_prefix(decode(text).length);
  }
  return out;
}

}  // namespace gate::utf8
