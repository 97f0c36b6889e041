// Strict JSON tools shared by the record files: a reader that accepts exactly
// one JSON object and rejects repeated keys, typed field readers whose errors
// name the field, and the pretty object writer every record file is written
// with. Pure functions over values; any thread may call them. Nothing here
// throws: parsing goes through the parser's SAX interface and dumping replaces
// ill-formed UTF-8 instead of failing.
//
// Error texts, as hosts and log lines see them:
//   missing field `oom_score_adj`
//   invalid type for `code`: expected an integer
//   number out of range for `runner_pid`
//   duplicate field `id`
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace gate::json {

using Value = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

// Why and where a document was refused.
struct ReadError {
  // The parser's own text without its "[json.exception...] " tag, or the
  // reader's: "duplicate field `id`", "nesting deeper than 128 levels".
  std::string reason;
  // For the parser's refusals, the bytes it had read when it stopped, the
  // offending one included; 0 for the reader's own.
  std::size_t position = 0;
};

struct ReadOptions {
  // Containers nested deeper than this are refused; 0 sets no limit.
  std::size_t max_depth = 0;
  // Whether a key given twice in one object is refused; when it is not, the
  // last one counts.
  bool reject_duplicate_keys = true;
};

// Parses `text` as one JSON document of any type with nothing but white space
// around it, without exceptions. The document is built only while it passes
// the options' checks, so a deep document never becomes a deep value.
[[nodiscard]] std::expected<Value, ReadError> read_document(std::string_view text,
                                                            const ReadOptions& options = {});

// Parses `text` as one JSON object with nothing but white space around it. A
// syntax error, trailing bytes, a value that is not an object, or a key given
// twice in any object of the document is an Invalid error naming the problem.
[[nodiscard]] Result<Value> parse_object(std::string_view text);

// `text` as a JSON string without its quotes: control characters, quotes and
// backslashes escaped, so that untrusted text cannot break a log line.
[[nodiscard]] std::string escape(std::string_view text);

// Compact JSON of `value`; ill-formed UTF-8 in strings becomes U+FFFD.
[[nodiscard]] std::string dump(const Value& value);

// ---- Field readers ---------------------------------------------------------

// The member `key` of `object`, or null when it is absent (or `object` is not
// an object).
[[nodiscard]] const Value* find(const Value& object, std::string_view key);

[[nodiscard]] Error missing_field(std::string_view key);
[[nodiscard]] Error invalid_type(std::string_view key, std::string_view expected);

// Converts one field value into `out`; `key` names the field in errors. Integers
// must be JSON integers within the range of the target type.
[[nodiscard]] Status convert(const Value& value, std::string_view key, std::string& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, bool& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, std::int32_t& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, std::uint32_t& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, std::int64_t& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, std::uint64_t& out);
[[nodiscard]] Status convert(const Value& value, std::string_view key, StringMap& out);

// A member that must be present and not null.
template <typename T>
[[nodiscard]] Result<T> required_field(const Value& object, std::string_view key) {
  const Value* value = find(object, key);
  if (value == nullptr) return std::unexpected(missing_field(key));
  T out{};
  if (Status s = convert(*value, key, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// A member that may be absent or null; both read as nullopt.
template <typename T>
[[nodiscard]] Result<std::optional<T>> optional_field(const Value& object, std::string_view key) {
  const Value* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  T out{};
  if (Status s = convert(*value, key, out); !s) return std::unexpected(std::move(s.error()));
  return std::optional<T>(std::move(out));
}

// A member that may be absent (then `fallback`) but is never null.
template <typename T>
[[nodiscard]] Result<T> defaulted_field(const Value& object, std::string_view key, T fallback) {
  const Value* value = find(object, key);
  if (value == nullptr) return fallback;
  T out{};
  if (Status s = convert(*value, key, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Moves a field read by one of the readers above into `out`, or its error into
// `failure`; lets a record decoder read as one `&&` chain of fields.
template <typename T, typename U>
[[nodiscard]] bool take(Result<T>&& result, U& out, std::optional<Error>& failure) {
  if (!result) {
    failure = std::move(result.error());
    return false;
  }
  out = std::move(*result);
  return true;
}

// ---- Writer ----------------------------------------------------------------

// null for an absent value, the value otherwise.
template <typename T>
[[nodiscard]] Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// Builds the record form: "{\n  \"key\": value,\n  ...\n}" with members in
// the order they are added, no newline after the closing brace. Nested objects
// and arrays are pretty-printed one level deeper; an object without members is
// "{}".
class ObjectWriter {
 public:
  ObjectWriter& add(std::string_view key, const Value& value);
  [[nodiscard]] std::string finish() &&;

 private:
  std::string out_;
};

}  // namespace gate::json
