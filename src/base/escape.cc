#include "base/escape.h"

#include "base/utf8.h"

namespace gate {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Whether `rest`, which starts with a UTF-8 lead byte, is a sequence cut by
// the end of the input rather than an ill-formed one.
bool truncated(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest.front());
  if (lead < 0xC2 || lead > 0xF4) return false;
  const utf8::Decoded d = utf8::decode(rest);
  return !d.well_formed && d.length == rest.size();
}

}  // namespace

bool needs_escape(std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x20 && byte < 0x7F) {
      text.remove_prefix(1);
      continue;
    }
    if (byte < 0x80) return true;
    const utf8::Decoded d = utf8::decode(text);
    if (!d.well_formed || d.code_point <= 0x9F) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

std::string escape_control(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      text.remove_prefix(1);
      continue;
    }
    if (byte < 0x80) {
      text.remove_prefix(1);
      if (breaks == LineBreaks::Keep && (byte == '\n' || byte == '\t')) {
        out += static_cast<char>(byte);
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        append_hex(out, byte);  // C0 and DEL
      }
      continue;
    }
    const utf8::Decoded d = utf8::decode(text);
    if (!d.well_formed) {
      // A raw C1 byte of non-UTF-8 text is among these, and so is any byte a
      // terminal might join with what follows.
      for (std::size_t i = 0; i < d.length; ++i) {
        append_hex(out, static_cast<unsigned char>(text[i]));
      }
    } else if (d.code_point <= 0x9F) {
      append_hex(out, static_cast<unsigned char>(d.code_point));  // C1 written as UTF-8
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

std::string StreamEscaper::feed(std::string_view piece) {
  held_.append(piece);
  // At most the last three bytes can be the start of a sequence still coming.
  std::size_t keep = 0;
  for (std::size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
    const std::string_view tail = std::string_view(held_).substr(held_.size() - back);
    if (truncated(tail)) {
      keep = back;
      break;
    }
  }
  std::string out =
      escape_control(std::string_view(held_).substr(0, held_.size() - keep), LineBreaks::Keep);
  held_.erase(0, held_.size() - keep);
  return out;
}

std::string StreamEscaper::finish() {
  std::string out = escape_control(held_, LineBreaks::Keep);
  held_.clear();
  return out;
}

}  // namespace gate
