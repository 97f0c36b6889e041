/*
 * Exercises the JSON helpers: parse_object and read_document turn text into a Value or an error,
 * the required_field, optional_field and defaulted_field templates pull typed members out of a
 * parsed Value, and ObjectWriter renders values back into indented text. The field tests first
 * parse a small object and assert that parsing succeeded, so they depend on parse_object accepting
 * it. Failures are checked by ErrorCode and by a substring or the exact text of the message.
 */
#include "json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace gate::json {
namespace {

using ::testing::HasSubstr;

// Every case here must fail with ErrorCode::Invalid, and the message must contain the case's
// `want` text.
TEST(Json, ParseObjectRejectsAnythingButOneObjectWithUniqueKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // substring of the error
  };
  // The cases cover empty input, top-level values other than an object, text after the object,
  // syntax errors, duplicate keys at each nesting level, bad encodings and number overflow. In the
  // newline case the key appears in the message as a backslash and an `n`, so the error stays on
  // one line.
  const Case cases[] = {
      {"empty text", "", "unexpected end of input"},
      {"white space only", " \n", "unexpected end of input"},
      {"top-level array", R"([{"a":1}])", "expected a JSON object"},
      {"top-level string", R"("a")", "expected a JSON object"},
      {"top-level null", "null", "expected a JSON object"},
      {"trailing garbage", R"({"a":1} x)", "expected end of input"},
      {"second object", R"({"a":1}{"b":2})", "expected end of input"},
      {"truncated", R"({"a":)", "unexpected end of input"},
      {"trailing comma", R"({"a":1,})", "syntax error"},
      {"comment", "{/* c */}", "syntax error"},
      {"duplicate top-level key", R"({"id":"1","x":2,"id":"1"})", "duplicate field `id`"},
      {"duplicate key in a nested object", R"({"env":{"A":"1","A":"2"}})", "duplicate field `A`"},
      {"duplicate key inside an array", R"({"x":[{"k":1,"k":1}]})", "duplicate field `k`"},
      {"duplicate key with a newline is escaped", "{\"a\\nb\":1,\"a\\nb\":2}",
       "duplicate field `a\\nb`"},
      {"ill-formed UTF-8 in a string", "{\"a\":\"\xff\"}", "ill-formed UTF-8"},
      {"lone surrogate escape", R"({"a":"\ud800"})", "surrogate"},
      {"float overflow", R"({"a":1e999})", "number overflow"},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    Result<Value> v = parse_object(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, ErrorCode::Invalid);
    EXPECT_THAT(v.error().message, HasSubstr(c.want));
    // The message must not carry raw exception text marked `json.exception`.
    EXPECT_THAT(v.error().message, ::testing::Not(HasSubstr("json.exception")));
  }
}

TEST(Json, ParseObjectAcceptsSurroundingWhiteSpaceAndNesting) {
  // Spaces, tabs and newlines around the object are all accepted.
  Result<Value> v = parse_object(" \t\n{\"a\": [1, {\"b\": null}], \"c\": {\"a\": 2}}\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // Comparing with nullptr checks that the member holds a JSON null.
  EXPECT_EQ((*v)["a"][1]["b"], nullptr);
  // The same key in different objects is no duplicate.
  EXPECT_EQ((*v)["c"]["a"], 2);
}

// read_document accepts any top-level type and takes ReadOptions. A refusal is a ReadError with a
// reason and a position.
TEST(Json, ReadDocumentAppliesItsOptions) {
  // An object holding an array that holds an object is three levels deep, so max_depth 3 reads it
  // and max_depth 2 refuses it.
  const std::string three_deep = R"({"a":[{"b":1}]})";
  struct Case {
    const char* name;
    std::string text;
    ReadOptions options;
    std::optional<std::string> error;  // start of the refusal's reason; nullopt: read
    std::size_t position;              // of the refusal
  };
  const Case cases[] = {
      {"depth at the limit", three_deep, {.max_depth = 3}, std::nullopt, 0},
      {"depth past the limit", three_deep, {.max_depth = 2}, "nesting deeper than 2 levels", 0},
      {"no limit", "[[[[[[[[[[1]]]]]]]]]]", {.max_depth = 0}, std::nullopt, 0},
      {"repeated key refused", R"({"k":1,"k":2})", {}, "duplicate field `k`", 0},
      {"repeated key kept", R"({"k":1,"k":2})", {.reject_duplicate_keys = false}, std::nullopt, 0},
      {"syntax error with its position",
       "{\"a\":\n tru}",
       {},
       "parse error at line 2, column 5: syntax error while parsing value - invalid literal",
       11},
      {"any type of document", "\"text\"", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Value, ReadError> got = read_document(c.text, c.options);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The reason only has to start with the expected text and may go on after it.
    EXPECT_TRUE(got.error().reason.starts_with(*c.error)) << got.error().reason;
    EXPECT_EQ(got.error().position, c.position);
  }
  // When repeated keys are kept, the last occurrence wins, so `k` reads as 2.
  std::expected<Value, ReadError> last =
      read_document(R"({"k":1,"k":2})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["k"], 2);
}

// Each literal is wrapped as {"n": literal} and read both as int32 and as uint64. The expected
// column holds either the value's decimal text or the exact error message.
TEST(Json, IntegerFieldsCheckTypeAndRange) {
  struct Case {
    const char* name;
    std::string value;
    std::string want_i32;  // expected value as text, or the error
    std::string want_u64;
  };
  const std::string kRange = "number out of range for `n`";
  const std::string kType = "invalid type for `n`: expected an integer";
  // A negative value read as uint64 is a range error, not a type error. `1e30` is a range error,
  // while `1.0` is a type error although it is integral, so a literal written with a fraction
  // never counts as an integer.
  const Case cases[] = {
      {"zero", "0", "0", "0"},
      {"i32 max", "2147483647", "2147483647", "2147483647"},
      {"i32 max + 1", "2147483648", kRange, "2147483648"},
      {"i32 min", "-2147483648", "-2147483648", kRange},
      {"i32 min - 1", "-2147483649", kRange, kRange},
      {"u64 max", "18446744073709551615", kRange, "18446744073709551615"},
      {"u64 max + 1", "18446744073709551616", kRange, kRange},
      {"below i64 min", "-9223372036854775809", kRange, kRange},
      {"huge exponent", "1e30", kRange, kRange},
      {"fraction", "1.5", kType, kType},
      {"integral float", "1.0", kType, kType},
      {"string", "\"1\"", kType, kType},
      {"bool", "true", kType, kType},
      {"null", "null", kType, kType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> doc = parse_object("{\"n\":" + c.value + "}");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    Result<std::int32_t> i = required_field<std::int32_t>(*doc, "n");
    // Turning either outcome into text lets one string column hold a value or an error.
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message, c.want_i32);
    Result<std::uint64_t> u = required_field<std::uint64_t>(*doc, "n");
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message, c.want_u64);
  }
}

// A required field must be present and non-null. An optional field treats null like absence, but a
// value of the wrong type is still an error. A defaulted field falls back only when the key is
// absent.
TEST(Json, FieldPresenceRules) {
  Result<Value> doc = parse_object(R"({"s":"x","nul":null,"b":false,"m":{"K":"v"},"bad":{"K":1}})");
  ASSERT_TRUE(doc.has_value());

  Result<std::string> missing = required_field<std::string>(*doc, "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `gone`");
  EXPECT_EQ(required_field<std::string>(*doc, "nul").error().message,
            "invalid type for `nul`: expected a string");
  EXPECT_EQ(required_field<bool>(*doc, "s").error().message,
            "invalid type for `s`: expected a boolean");

  EXPECT_EQ(optional_field<std::string>(*doc, "gone").value(), std::nullopt);
  // Both an absent key and a null give nullopt rather than an error.
  EXPECT_EQ(optional_field<std::string>(*doc, "nul").value(), std::nullopt);
  EXPECT_EQ(optional_field<std::string>(*doc, "s").value(), "x");
  // A boolean where a string is wanted is an error, not nullopt.
  EXPECT_FALSE(optional_field<std::string>(*doc, "b").has_value());

  EXPECT_EQ(defaulted_field<bool>(*doc, "gone", true).value(), true);
  EXPECT_EQ(defaulted_field<bool>(*doc, "b", true).value(), false);
  // Null is not absence for defaulted_field, so the default is not used and the null is a type
  // error.
  EXPECT_EQ(defaulted_field<bool>(*doc, "nul", true).error().message,
            "invalid type for `nul`: expected a boolean");

  // A StringMap needs an object whose values are all strings. A bad value is reported by the
  // dotted path `bad.K`.
  EXPECT_EQ(required_field<StringMap>(*doc, "m").value(), (StringMap{{"K", "v"}}));
  EXPECT_EQ(required_field<StringMap>(*doc, "bad").error().message,
            "invalid type for `bad.K`: expected a string");
  EXPECT_EQ(required_field<StringMap>(*doc, "s").error().message,
            "invalid type for `s`: expected an object of strings");
}

TEST(Json, ObjectWriterWritesTheRecordForm) {
  ObjectWriter w;
  w.add("s", "a\"b\\c\n\x01")
      .add("n", -3)
      .add("u", std::uint64_t{18446744073709551615U})
      .add("z", nullptr)
      .add("t", true)
      .add("empty", Value::object())
      .add("o", Value{{"B", "2"}, {"A", Value::array({1, 2})}})
      .add("utf8", "\xc3\xa9")
      .add("bad utf8", "x\xffy");
  EXPECT_EQ(std::move(w).finish(),
            "{\n"
            "  \"s\": \"a\\\"b\\\\c\\n\\u0001\",\n"
            "  \"n\": -3,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"z\": null,\n"
            "  \"t\": true,\n"
            "  \"empty\": {},\n"
            "  \"o\": {\n"
            "    \"A\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"B\": \"2\"\n"
            "  },\n"
            "  \"utf8\": \"\xc3\xa9\",\n"
            "  \"bad utf8\": \"x\xef\xbf\xbdy\"\n"
            "}");
  // A writer with no fields gives `{}` with no line breaks, like the empty nested object above.
  EXPECT_EQ(ObjectWriter().finish(), "{}");
}

}  // namespace
}  // namespace gate::json
