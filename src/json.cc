#include "json.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace gate::json {
namespace {

// Builds the document from parser events and stops at the first refusal: a
// syntax error, a key repeated within one object (when the options refuse
// those) or a container too deep. Containers are filled in place: a pointer to
// an object member or the last array element stays valid while that container
// is open, because its parent grows only after it closes.
class StrictBuilder {
 public:
  explicit StrictBuilder(const ReadOptions& options) : options_(options) {}

  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t /*elements*/) { return open(Value::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Value& object = *stack_.back();
    if (options_.reject_duplicate_keys && object.contains(k)) {
      error.reason = "duplicate field `" + escape(k) + "`";
      return false;
    }
    member_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& ex) {
    // The parser's text starts with its own "[json.exception.parse_error.101] "
    // tag, which means nothing to a host.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (std::size_t end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    error = ReadError{.reason = std::string(what), .position = position};
    return false;
  }

  Value root;
  ReadError error;

 private:
  // Places a value where the parser is: the root, the next array element or
  // the member whose key came last. Returns where it now lives.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool put(Value&& v) {
    (void)place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (options_.max_depth != 0 && stack_.size() >= options_.max_depth) {
      error.reason = "nesting deeper than " + std::to_string(options_.max_depth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const ReadOptions& options_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
};

// True for a float that holds an integer no 64-bit type can represent: the
// parser turns integer literals beyond the 64-bit ranges into floats.
bool is_oversized_integer(double v) {
  return std::isfinite(v) && v == std::trunc(v) &&
         (v >= 18446744073709551616.0 || v <= -9223372036854775808.0);
}

Error out_of_range(std::string_view key) {
  return make_error(ErrorCode::Invalid, "number out of range for `" + std::string(key) + "`");
}

template <typename T>
Status convert_integer(const Value& value, std::string_view key, T& out) {
  // Parsed non-negative integers are unsigned and negative ones signed, but a
  // value built in code may be either.
  if (value.is_number_unsigned()) {
    auto v = value.get<Value::number_unsigned_t>();
    if (!std::in_range<T>(v)) return std::unexpected(out_of_range(key));
    out = static_cast<T>(v);
    return {};
  }
  if (value.is_number_integer()) {
    auto v = value.get<Value::number_integer_t>();
    if (!std::in_range<T>(v)) return std::unexpected(out_of_range(key));
    out = static_cast<T>(v);
    return {};
  }
  if (value.is_number_float() && is_oversized_integer(value.get<double>())) {
    return std::unexpected(out_of_range(key));
  }
  return std::unexpected(invalid_type(key, "an integer"));
}

}  // namespace

std::expected<Value, ReadError> read_document(std::string_view text, const ReadOptions& options) {
  StrictBuilder builder(options);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (!Value::sax_parse(begin, end, &builder)) return std::unexpected(std::move(builder.error));
  return std::move(builder.root);
}

Result<Value> parse_object(std::string_view text) {
  std::expected<Value, ReadError> document = read_document(text);
  if (!document) {
    return std::unexpected(make_error(ErrorCode::Invalid, std::move(document.error().reason)));
  }
  if (!document->is_object()) {
    return std::unexpected(make_error(ErrorCode::Invalid, "invalid type: expected a JSON object"));
  }
  return std::move(*document);
}

std::string escape(std::string_view text) {
  std::string quoted = dump(Value(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Error missing_field(std::string_view key) {
  return make_error(ErrorCode::Invalid, "missing field `" + std::string(key) + "`");
}

Error invalid_type(std::string_view key, std::string_view expected) {
  std::string message = "invalid type for `";
  message += key;
  message += "`: expected ";
  message += expected;
  return make_error(ErrorCode::Invalid, std::move(message));
}

Status convert(const Value& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(key, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

Status convert(const Value& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(key, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status convert(const Value& value, std::string_view key, std::int32_t& out) {
  return convert_integer(value, key, out);
}

Status convert(const Value& value, std::string_view key, std::uint32_t& out) {
  return convert_integer(value, key, out);
}

Status convert(const Value& value, std::string_view key, std::int64_t& out) {
  return convert_integer(value, key, out);
}

Status convert(const Value& value, std::string_view key, std::uint64_t& out) {
  return convert_integer(value, key, out);
}

Status convert(const Value& value, std::string_view key, StringMap& out) {
  if (!value.is_object()) return std::unexpected(invalid_type(key, "an object of strings"));
  StringMap map;
  for (const auto& [name, member] : value.items()) {
    if (!member.is_string()) {
      return std::unexpected(invalid_type(std::string(key) + "." + escape(name), "a string"));
    }
    map.emplace(name, member.get_ref<const std::string&>());
  }
  out = std::move(map);
  return {};
}

ObjectWriter& ObjectWriter::add(std::string_view key, const Value& value) {
  out_ += out_.empty() ? "{\n  " : ",\n  ";
  out_ += dump(Value(std::string(key)));
  out_ += ": ";
  if (value.is_structured()) {
    // Nested containers go one level deeper. No raw newline survives string
    // escaping, so every newline in the dump starts a line to indent.
    std::string nested = value.dump(2, ' ', false, Value::error_handler_t::replace);
    for (char c : nested) {
      out_ += c;
      if (c == '\n') out_ += "  ";
    }
  } else {
    out_ += dump(value);
  }
  return *this;
}

std::string ObjectWriter::finish() && {
  if (out_.empty()) return "{}";
  out_ += "\n}";
  return std::move(out_);
}

}  // namespace gate::json
