/*
 * Tests read_create_body, which turns a request's content type and body into a store::SessionSpec
 * or a 400 refusal whose JSON message body must match exactly. The first table covers accepted
 * bodies, including loose coercion of member values. It then covers refusals for a missing library
 * version and for a non-JSON content type. The second test checks that decode failures embed the
 * parser's reason in a fixed message. The third checks that a body that could not be read is
 * refused whatever its type. Expected bodies are fixed strings compared byte for byte, trailing
 * newline included.
 */
#include "http/create_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store.h"

namespace gate::http {
namespace {

// This refusal applies when the body itself could not be read.
const std::string kBadRequest =
    "{\"message\": \"The browser (or proxy) sent a request that this server could not "
    "understand.\"}\n";
const std::string kWrongType =
    "{\"message\": \"Did not attempt to load JSON data because the request Content-Type was "
    "not 'application/json'.\"}\n";
// Here the message is a nested object keyed by the missing member, not a plain string.
const std::string kNoLibrary =
    "{\"message\": {\"library_version\": \"No library version specified\"}}\n";

// Every other member keeps its default, which is what an absent or null key must produce.
store::SessionSpec session(std::string library_version) {
  store::SessionSpec s;
  s.library_version = std::move(library_version);
  return s;
}

// content_type defaults to JSON, so only the type cases set it. want_refusal is read only when
// want_session is empty.
struct Case {
  const char* name;
  std::string body;
  std::optional<store::SessionSpec> want_session;
  std::string want_refusal = {};  // the 400 body, when want_session is empty
  std::optional<std::string> content_type = "application/json";
};

TEST(CreateBody, ReadsMembersOrAnswersTheExact400) {
  // JSON fwp_checksum maps to claimed_checksum and protected maps to is_protected. An unknown key
  // such as owner is ignored.
  store::SessionSpec full{.name = "cam",
                          .claimed_checksum = "ab12",
                          .fwp_version = "1.2.3",
                          .library_version = "4.0",
                          .is_protected = false,
                          .stop_qmmf_server = true};
  // The number 2.1 becomes the text "2.1", true becomes "true", and the array is re-serialised
  // compactly. The non-empty string "no" counts as true.
  store::SessionSpec coerced = session("2.1");
  coerced.name = "true";
  coerced.fwp_version = "[1,{\"a\":null}]";
  coerced.is_protected = true;
  // A library_version of 7 becomes "7". protected 0 is false, and stop_qmmf_server -0.5 is
  // non-zero, so it is true.
  store::SessionSpec zero_protect = session("7");
  zero_protect.is_protected = false;
  zero_protect.stop_qmmf_server = true;

  const std::vector<Case> cases = {
      {"every member",
       R"({"library_version":"4.0","name":"cam","fwp_checksum":"ab12","fwp_version":"1.2.3",)"
       R"("protected":false,"stop_qmmf_server":true,"owner":"ignored"})",
       full},
      {"only the library version", R"({"library_version": "x"})", session("x")},
      {"an empty library version is still given", R"({"library_version": ""})", session("")},
      {"values turn into text and truth", R"({"library_version": 2.1, "name": true,
        "fwp_version": [1, {"a": null}], "protected": "no"})",
       coerced},
      {"nulls read as absent",
       R"({"library_version":"1","name":null,"fwp_checksum":null,"protected":null,)"
       R"("stop_qmmf_server":null})",
       session("1")},
      {"zero and empty are false, non-zero true",
       R"({"library_version":7,"protected":0,"stop_qmmf_server":-0.5})", zero_protect},
      {"the last of a repeated key counts", R"({"library_version":"a","library_version":"b"})",
       session("b")},
      {"content type parameters and case are ignored",
       R"({"library_version":"1"})",
       session("1"),
       {},
       " Application/JSON ; charset=utf-8"},

      {"missing library version", R"({"name":"cam"})", std::nullopt, kNoLibrary},
      {"null library version", R"({"library_version":null})", std::nullopt, kNoLibrary},
      {"an array is an object without members", R"([{"library_version":"1"}])", std::nullopt,
       kNoLibrary},
      {"a number is an object without members", "42", std::nullopt, kNoLibrary},
      {"a string is an object without members", R"("library_version")", std::nullopt, kNoLibrary},

      {"plain text type with a valid body", R"({"library_version":"1"})", std::nullopt, kWrongType,
       "text/plain"},
      {"no content type", R"({"library_version":"1"})", std::nullopt, kWrongType, std::nullopt},
      {"a json suffix type", R"({"library_version":"1"})", std::nullopt, kWrongType,
       "application/jsonx"},
      {"the type check comes before decoding", "{", std::nullopt, kWrongType, "text/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is wrapped in a successful Result, so only content-type and decoding rules apply.
    CreateRead got = read_create_body(c.content_type, Result<std::string>(c.body));
    if (c.want_session) {
      ASSERT_TRUE(got.has_value()) << got.error().body;
      EXPECT_EQ(*got, *c.want_session);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().body, c.want_refusal);
    }
  }
}

TEST(CreateBody, UndecodableBodiesNameTheReason) {
  struct Decode {
    const char* name;
    std::string body;
    std::string reason_part;
  };
  const std::vector<Decode> cases = {
      {"empty", "", "unexpected end of input"},
      {"cut short", R"({"library_version": "1")", "unexpected end of input"},
      {"trailing bytes", R"({"library_version": "1"} x)", "expected end of input"},
      {"ill-formed utf-8", "{\"library_version\": \"\xff\"}", "invalid string"},
      {"nesting too deep", std::string(200, '[') + std::string(200, ']'),
       "nesting deeper than 128"},
  };
  // The parser's reason is embedded inside the message string, between this prefix and the closing
  // "}.
  const std::string prefix = "{\"message\": \"Failed to decode JSON object: ";
  for (const Decode& c : cases) {
    SCOPED_TRACE(c.name);
    CreateRead got = read_create_body("application/json", Result<std::string>(c.body));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 400);
    EXPECT_TRUE(got.error().body.starts_with(prefix)) << got.error().body;
    EXPECT_NE(got.error().body.find(c.reason_part), std::string::npos) << got.error().body;
    EXPECT_TRUE(got.error().body.ends_with("\"}\n")) << got.error().body;
  }

  // Nesting right at the limit is still a document.
  std::string deep =
      R"({"library_version": )" + std::string(127, '[') + std::string(127, ']') + "}";
  // The object plus 127 arrays makes exactly 128 levels. The nested arrays are re-serialised as
  // library_version, 127 '[' plus 127 ']' = 254 characters.
  CreateRead at_limit = read_create_body("application/json", Result<std::string>(deep));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().body;
  EXPECT_EQ(at_limit->library_version.size(), 254u);
}

TEST(CreateBody, AnUnreadableBodyIsABadRequestWhateverItsType) {
  // The body read failed, in this case with a timeout.
  const Result<std::string> failed =
      std::unexpected(make_error(ErrorCode::Timeout, "the client stopped sending the body"));
  // With no content type the answer is still the bad-request body, not the wrong-type one, so a
  // read failure takes precedence over the type check.
  for (std::optional<std::string_view> type :
       {std::optional<std::string_view>("application/json"), std::optional<std::string_view>()}) {
    CreateRead got = read_create_body(type, failed);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 400);
    EXPECT_EQ(got.error().body, kBadRequest);
  }
}

}  // namespace
}  // namespace gate::http
