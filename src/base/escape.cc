/*
 * needs_escape and escape_control sort bytes the same way. Printable ASCII passes, and other bytes
 * below 0x80 are controls. Bytes from 0x80 upward go through utf8::decode, where malformed
 * sequences and code points up to 0x9F count as controls. needs_escape stops at the first control,
 * while escape_control rewrites each one.
 */
#include "base/escape.h"

#include "base/utf8.h"

namespace gate {
namespace {

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void append_hex(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

}  // namespace

bool needs_escape(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain_ascii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) return true;  // C0 or DEL
    const utf8::Decoded d = utf8::decode(text.substr(i));
    // A well-formed sequence that starts at or above 0x80 decodes to at least U+0080, so this test
    // catches exactly the C1 controls.
    if (!d.well_formed || d.code_point <= 0x9F) return true;
    i += d.length;
  }
  return false;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain_ascii(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        append_hex(out, c);
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text.substr(i));
    if (!d.well_formed) {
      // Each byte of a malformed sequence is escaped on its own; a lone 0xC3 becomes "\xc3".
      for (std::size_t k = 0; k < d.length; ++k) {
        append_hex(out, static_cast<unsigned char>(text[i + k]));
      }
    } else if (d.code_point <= 0x9F) {
      // U+0085, encoded as C2 85, becomes "\x85": the code point is written, not its two bytes.
      append_hex(out, static_cast<unsigned>(d.code_point));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace gate
