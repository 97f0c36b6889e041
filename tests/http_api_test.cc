/*
 * Drives handle_api route by route through call(), which builds a Request and an in-memory
 * BodyReader, and checks each Response's status, content type and exact body. Requests that need
 * the controller go to one of three targets: closed channels, whose requests fail at once;
 * RunningController, the real controller on its own thread; or ScriptedController, a thread that
 * answers with a function the test supplies. HttpApiTest supplies the identity and a context whose
 * OS-update settings point into a temporary directory. HttpApiUpload adds a package cache, and
 * HttpApiUpdate a fixed context with stub install and reboot scripts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "controller.h"
#include "controller_fakes.h"
#include "fwcache.h"
#include "http/api.h"
#include "log.h"
#include "osupdate.h"
#include "session.h"
#include "test_util.h"
#include "wire.h"

namespace gate::http {
namespace {

using namespace std::chrono_literals;
using controller::Reply;
using testing::TempDir;
namespace errors = session::errors;

// Expected bodies are compared byte for byte, trailing newline included.
constexpr std::string_view kBadRequest =
    "{\"message\": \"The browser (or proxy) sent a request that this server could not "
    "understand.\"}\n";
constexpr std::string_view kResultTrue = "{\"result\": true}\n";
constexpr std::string_view kResultNull = "{\"result\": null}\n";

// The text is inserted without JSON escaping, so it only matches texts that need none.
std::string error_body(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

// Answers that stream a file compare as the marker "(file)" instead of their content.
std::string text_of(const Response& response) {
  const auto* text = std::get_if<std::string>(&response.body);
  return text != nullptr ? *text : "(file)";
}

// Runs one request through handle_api with its body served from memory. The
// announced length defaults to the body's size; a larger one makes the body
// end early.
Response call(const ApiContext& context, RouteKind kind, std::string id, Method method,
              std::optional<std::string> content_type = std::nullopt, std::string body = "",
              std::optional<std::uint64_t> length = std::nullopt, std::uint64_t* unread = nullptr) {
  Request request;
  request.method = method;
  request.content_type = std::move(content_type);
  // An announced length above the body's size leaves the reader short, which the early-end cases
  // use; unread receives what the handler left unread.
  request.content_length = length.value_or(body.size());
  BodyReader reader(-1, std::move(body), *request.content_length);
  Response response = handle_api(context, Route{kind, std::move(id)}, request, reader);
  if (unread != nullptr) *unread = reader.remaining_for_test();
  return response;
}

// A multipart/form-data body with the boundary "XyZ" and one part per
// (name, content).
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Every part carries the same filename and octet-stream type; only part names and contents vary.
  std::string body;
  for (const auto& [name, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
            "\r\n";
  }
  return body + "--XyZ--\r\n";
}
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=XyZ";

// Waits for a condition that a real thread makes true; fails after 10 s.
bool eventually(const std::function<bool()>& done) {
  // Polls every 2 ms until done() holds or the monotonic deadline passes.
  const MonoTime deadline = MonoClock::now() + 10s;
  while (!done()) {
    if (MonoClock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- Controller stand-ins ------------------------------------------------------

// The real controller on its own thread, for sessions that never hold a
// package: every job a session asks for finishes at once.
class RunningController {
 public:
  // channels is initialised from running_.ch, which works only because running_ is declared before
  // it.
  explicit RunningController(const std::string& runtime_dir)
      : running_(runtime_dir, instant_jobs(), std::make_shared<testing::FakeCache>(std::nullopt)),
        channels(running_.ch) {}

 private:
  static std::shared_ptr<testing::FakeJobs> instant_jobs() {
    auto jobs = std::make_shared<testing::FakeJobs>();
    jobs->instant = true;
    return jobs;
  }
  testing::ThreadedController running_;

 public:
  controller::Channels channels;
};

// Answers every request with `answer`; other messages (released tickets) are
// dropped.
class ScriptedController {
 public:
  using Answer = std::function<Reply(controller::Request&, const controller::Channels&)>;

  // Each request is answered on its own reply channel with the test's function; a pop that times
  // out after 30 s, or a message other than a request, just loops back to check for a stop.
  explicit ScriptedController(Answer answer)
      : thread_([this, answer = std::move(answer)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto m = channels.inbox->wait_pop(MonoClock::now() + 30s, stop);
            if (!m) continue;
            auto* request = std::get_if<controller::RequestMessage>(&m->kind);
            if (request == nullptr) continue;
            // Every request these routes send to the controller must be marked as coming over
            // HTTP.
            EXPECT_EQ(request->transport, store::Transport::Http)
                << "HTTP requests take the HTTP budgets";
            request->reply.send(answer(request->request, channels));
          }
        }) {}
  // Stopping and joining here keeps the answer function, which several tests let capture their
  // locals by reference, from running after the owning scope ends.
  ~ScriptedController() {
    thread_.request_stop();
    thread_.join();
  }
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  // Declared before the thread, which reads it.
  controller::Channels channels = controller::make_channels();

 private:
  std::jthread thread_;
};

class HttpApiTest : public ::testing::Test {
 protected:
  // os_version holds all five HTML special characters, so pages must escape them all and the
  // version JSON must escape its double quotes.
  HttpApiTest() {
    auto id = std::make_shared<board::DeviceIdentity>();
    id->gate_version = "2.4.0";
    id->os_version = "os 5 <beta> & 'more' \"x\"";
    identity = id;
  }

  // A context whose controller requests go to `channels`.
  ApiContext context(const controller::Channels& channels) {
    ApiContext c;
    c.channels = channels;
    c.identity = identity;
    // 64 bytes is the JSON body limit that the 413 case exceeds by one.
    c.max_json_body_bytes = 64;
    c.update_state = std::make_shared<osupdate::SharedUpdateState>();
    // The stub directory comes first in PATH, ahead of the system directories.
    c.update_settings =
        osupdate::default_settings(tmp.sub("root"), {{"PATH", tmp.sub("bin") + ":/usr/bin:/bin"}});
    c.update_settings.reboot_command = {tmp.sub("bin/reboot")};
    c.update_settings.reboot_delay = 0ms;
    return c;
  }

  // Channels of a controller that is gone: a request that reaches it fails at
  // once with the not-running text.
  static controller::Channels closed_channels() {
    controller::Channels channels = controller::make_channels();
    channels.inbox->close();
    return channels;
  }

  TempDir tmp;
  std::shared_ptr<const board::DeviceIdentity> identity;
};

// ---- Pages and fixed answers -------------------------------------------------------

TEST(HttpApiPages, HtmlEscapeWritesTheFiveSpecialCharactersAsReferences) {
  // Multibyte UTF-8 passes through unchanged, and escaping is not idempotent: an existing
  // reference gets its & escaped again.
  EXPECT_EQ(html_escape("a&b'c\"d<e>f \xc3\xbc"), "a&amp;b&#39;c&quot;d&lt;e&gt;f \xc3\xbc");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape(""), "");
}

TEST_F(HttpApiTest, ManagementPageShowsTheEscapedVersionsAndTheUpdateForm) {
  const Response r = call(context(closed_channels()), RouteKind::Index, "", Method::Get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/HTML");
  const std::string page = text_of(r);
  // The route's page must equal management_page for the identity's two versions.
  EXPECT_EQ(page, management_page(identity->os_version, identity->gate_version));
  EXPECT_NE(page.find("<title>Vantic Gate</title>"), std::string::npos);
  // The OS version appears with every special character escaped.
  EXPECT_NE(page.find("<label>OS: os 5 &lt;beta&gt; &amp; &#39;more&#39; &quot;x&quot;</label>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<label>Gate: 2.4.0</label>"), std::string::npos);
  EXPECT_NE(page.find("<form action=\"/api/v1/update/os\" method=\"POST\" "
                      "enctype=\"multipart/form-data\">"),
            std::string::npos);
  EXPECT_NE(page.find("<input type=\"file\" name=\"file\">"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"submit\" value=\"Update\">"), std::string::npos);
  // No template key may be left unsubstituted.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(HttpApiPages, ManagementPageSubstitutesInOrderSoALaterKeyInAnEarlierValueIsFilled) {
  // The OS value is itself the gate key; because the OS key is filled first, the later gate
  // substitution replaces it with the escaped gate value, giving OS: g&lt;1&gt;.
  const std::string page = management_page("{{version_gate}}", "g<1>");
  EXPECT_NE(page.find("OS: g&lt;1&gt;"), std::string::npos) << page;
}

TEST(HttpApiPages, ProgressPagePollsTheUpdateRoute) {
  const std::string page = progress_page();
  EXPECT_NE(page.find("<title>Update Progress</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Update Progress</h1>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"progress\"><div id=\"bar\">0%</div></div>"), std::string::npos);
  EXPECT_NE(page.find("fetch(\"/api/v1/update/os\""), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST_F(HttpApiTest, StatusAndVersionOnBothListeners) {
  const ApiContext c = context(closed_channels());
  // In JSON only the double quotes of the OS version are escaped; <, >, & and ' stay as they are.
  const std::string version =
      "{\"version_gate\": \"2.4.0\", \"version_os\": \"os 5 <beta> & "
      "'more' \\\"x\\\"\"}\n";
  Response r = call(c, RouteKind::Status, "", Method::Get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(text_of(r), "{\"status\": true}\n");
  r = call(c, RouteKind::Version, "", Method::Get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text_of(r), version);

  // handle_version_only serves the version route alone; every other route, even with an id, gets
  // the server's plain 404 answer.
  r = handle_version_only(*identity, Route{RouteKind::Version, ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text_of(r), version);
  for (RouteKind other : {RouteKind::Status, RouteKind::Index, RouteKind::ListSessions,
                          RouteKind::SessionCoreDump, RouteKind::StartUpdate}) {
    r = handle_version_only(*identity, Route{other, "1"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(text_of(r), text_of(server_error_response(404)));
  }
}

// ---- Sessions ------------------------------------------------------------------------

TEST_F(HttpApiTest, CreateRefusalsNeverReachTheController) {
  // The channels are closed, so any case that reached the controller would answer 401 with the
  // not-running text instead of its expected refusal.
  const ApiContext c = context(closed_channels());
  const std::string kJsonType =
      "{\"message\": \"Did not attempt to load JSON data because the request Content-Type was "
      "not 'application/json'.\"}\n";
  const std::string kValidation =
      "{\"message\": {\"library_version\": \"No library version specified\"}}\n";
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::uint64_t> length;
    std::uint16_t status;
    std::string want;  // whole body, or its prefix when it ends in "*"
  };
  // The content type is checked before the body is parsed; parseable JSON that is not an object
  // with a string library version gets the validation message, and only malformed JSON has a
  // variable tail, matched as a prefix.
  const Case cases[] = {
      {"plain text with valid JSON",
       "text/plain",
       R"({"library_version": "1"})",
       {},
       400,
       kJsonType},
      {"no content type", std::nullopt, R"({"library_version": "1"})", {}, 400, kJsonType},
      {"an array", "application/json", "[1, 2]", {}, 400, kValidation},
      {"a number", "application/json", "42", {}, 400, kValidation},
      {"null library version",
       "application/json",
       R"({"library_version": null})",
       {},
       400,
       kValidation},
      {"broken JSON",
       "application/json",
       "{\"library_version\": ",
       {},
       400,
       "{\"message\": \"Failed to decode JSON object: *"},
      {"body ends early", "application/json", "{\"libr", 40, 400, std::string(kBadRequest)},
      {"one byte above the limit", "application/json", "", 65, 413,
       "{\"message\": \"The data value transmitted exceeds the capacity limit.\"}\n"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::uint64_t unread = 0;
    const Response r = call(c, RouteKind::CreateSession, "", Method::Post, cs.content_type, cs.body,
                            cs.length, &unread);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.content_type, "application/json");
    if (cs.want.ends_with('*')) {
      EXPECT_TRUE(text_of(r).starts_with(cs.want.substr(0, cs.want.size() - 1))) << text_of(r);
    } else {
      EXPECT_EQ(text_of(r), cs.want);
    }
    // An announced 65 bytes is over the 64-byte limit, so the handler answers 413 without reading
    // any of it.
    if (cs.status == 413) {
      EXPECT_EQ(unread, 65u) << "the body is refused unread";
    }
  }
}

TEST_F(HttpApiTest, CreateReadListAndCommandsAgainstTheController) {
  RunningController ctl(tmp.sub("run"));
  ApiContext c = context(ctl.channels);
  // The create body below is longer than the fixture's 64-byte limit.
  c.max_json_body_bytes = 1024;

  // The content type is accepted in other case, with spaces and a charset parameter; the number
  // 2.1 comes back as the string "2.1", "no" as protected true, and the unknown field x is
  // ignored.
  Response r =
      call(c, RouteKind::CreateSession, "", Method::Post, "Application/JSON ; charset=utf-8",
           R"({"library_version": 2.1, "protected": "no", "name": "cam", "x": [1]})");
  ASSERT_EQ(r.status, 200) << text_of(r);
  const std::string view = text_of(r);
  const nlohmann::json created = nlohmann::json::parse(view);
  const std::string id = created["id"];
  EXPECT_EQ(created["library_version"], "2.1");
  EXPECT_EQ(created["protected"], true);
  EXPECT_EQ(created["name"], "cam");
  EXPECT_EQ(created["state"], "CREATED");

  r = call(c, RouteKind::ReadSession, id, Method::Get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text_of(r), view) << "the snapshot shows what create answered";
  r = call(c, RouteKind::ListSessions, "", Method::Get);
  EXPECT_EQ(r.status, 200);
  // The list wraps the created view, minus its trailing newline, in a sessions array.
  EXPECT_EQ(text_of(r), "{\"sessions\": [" + view.substr(0, view.size() - 1) + "]}\n");

  struct Step {
    const char* name;
    RouteKind kind;
    std::string id;
    Method method;
    std::uint16_t status;
    std::string body;
  };
  // Steps run in order against the same session; a leading space makes a different id, and
  // controller refusals come back as 401 carrying the refusal text.
  const Step steps[] = {
      {"read of another id", RouteKind::ReadSession, " " + id, Method::Get, 401,
       error_body(errors::does_not_exist(" " + id))},
      {"core dump before the end", RouteKind::SessionCoreDump, id, Method::Get, 401,
       error_body(errors::not_ended_no_bundle(id))},
      {"stop before start", RouteKind::SessionStop, id, Method::Post, 401,
       error_body(errors::not_started(id))},
      {"start of another id", RouteKind::SessionStart, "99", Method::Post, 401,
       error_body(errors::does_not_exist("99"))},
      {"destroy", RouteKind::SessionDestroy, id, Method::Post, 200, std::string(kResultTrue)},
      {"delete", RouteKind::DeleteSession, id, Method::Delete, 200, std::string(kResultTrue)},
      {"read after delete", RouteKind::ReadSession, id, Method::Get, 401,
       error_body(errors::does_not_exist(id))},
      {"list after delete", RouteKind::ListSessions, "", Method::Get, 200, "{\"sessions\": []}\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    r = call(c, s.kind, s.id, s.method);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(text_of(r), s.body);
  }
}

TEST_F(HttpApiTest, CreateWithoutProtectedShowsNull) {
  RunningController ctl(tmp.sub("run"));
  const ApiContext c = context(ctl.channels);
  Response r = call(c, RouteKind::CreateSession, "", Method::Post, "application/json",
                    R"({"library_version": "3", "protected": null})");
  ASSERT_EQ(r.status, 200) << text_of(r);
  EXPECT_NE(text_of(r).find("\"protected\": null"), std::string::npos) << text_of(r);
  const nlohmann::json view = nlohmann::json::parse(text_of(r));
  r = call(c, RouteKind::ReadSession, view["id"], Method::Get);
  // A null protected value stays null in the stored snapshot as well.
  EXPECT_NE(text_of(r).find("\"protected\": null"), std::string::npos) << text_of(r);
}

TEST_F(HttpApiTest, ControllerErrorsAreAnswered401) {
  // The inbox is closed: every request fails with the not-running text.
  const ApiContext c = context(closed_channels());
  const std::string want =
      error_body(errors::gate_cannot_take(errors::inner::controller_not_running()));
  // Every command route, and create below, turns the not-running failure into the same 401 body.
  for (auto [kind, method] : {std::pair{RouteKind::SessionStart, Method::Post},
                              std::pair{RouteKind::SessionStop, Method::Post},
                              std::pair{RouteKind::SessionDestroy, Method::Post},
                              std::pair{RouteKind::DeleteSession, Method::Delete},
                              std::pair{RouteKind::SessionCoreDump, Method::Get}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Response r = call(c, kind, "4", method);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(text_of(r), want);
  }
  const Response r = call(c, RouteKind::CreateSession, "", Method::Post, "application/json",
                          R"({"library_version": "1"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(text_of(r), want);
}

TEST_F(HttpApiTest, UnexpectedAnswerKindBecomesTheGateCannotTakeError) {
  // The controller answers Done, which create does not expect, so the handler reports the
  // unexpected-answer text.
  ScriptedController ctl([](controller::Request&, const controller::Channels&) -> Reply {
    return controller::Done{};
  });
  const Response r = call(context(ctl.channels), RouteKind::CreateSession, "", Method::Post,
                          "application/json", R"({"library_version": "1"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(text_of(r), error_body(errors::gate_cannot_take(errors::inner::unexpected_answer())));
}

// ---- Crash bundle ----------------------------------------------------------------------

TEST_F(HttpApiTest, CrashBundleAnswers) {
  const std::string bundle_path = tmp.sub("crashes/b/full.tar.gz");
  testing::write_file(bundle_path, "bundle bytes");
  // Replies are move-only (a ticket is one), so each case makes its own.
  using Make = std::function<Reply()>;
  struct Case {
    const char* name;
    Make answer;
    std::uint16_t status;
    std::string body;
  };
  // Each maker returns a fresh Reply on every call, so a case's answer can be produced each time
  // the controller is asked.
  auto failure = [](std::string text) -> Make {
    return [text] { return controller::Failure{text}; };
  };
  auto file = [](std::string path) -> Make {
    return [path] {
      crashes::BundleHandle h;
      // 12 is the length of "bundle bytes", which the 200 case reads back.
      h.set.full = crashes::BundleFile{path, "crash-5.tar.gz", 12, 0};
      return controller::File{h};
    };
  };
  // A no-bundle or not-ready text for the requested id "5" becomes 404 with a null result; the
  // same text for another id, and any other failure, passes through as a 401 error.
  const Case cases[] = {
      {"no bundle", failure(errors::no_crash_bundle("5")), 404, std::string(kResultNull)},
      {"not ready", failure(errors::crash_bundle_not_ready("5")), 404, std::string(kResultNull)},
      {"no bundle text of another id", failure(errors::no_crash_bundle("6")), 401,
       error_body(errors::no_crash_bundle("6"))},
      {"not ended", failure(errors::not_ended_no_bundle("5")), 401,
       error_body(errors::not_ended_no_bundle("5"))},
      {"file gone", file(tmp.sub("crashes/gone.tar.gz")), 404, std::string(kResultNull)},
      {"file", file(bundle_path), 200, "(file)"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> seen;
    // A new controller per case, so seen holds only this case's requests, which must be one
    // FetchBundle command for id 5.
    ScriptedController ctl([&](controller::Request& request, const controller::Channels&) {
      const auto& command = std::get<controller::CommandRequest>(request);
      seen.push_back(command.id);
      EXPECT_TRUE(std::holds_alternative<session::FetchBundle>(command.command));
      return cs.answer();
    });
    ::testing::internal::CaptureStderr();
    Response r = call(context(ctl.channels), RouteKind::SessionCoreDump, "5", Method::Get);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, std::vector<std::string>{"5"});
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(text_of(r), cs.body);
    if (std::string(cs.name) == "file gone") {
      EXPECT_NE(log.find("crash bundle " + tmp.sub("crashes/gone.tar.gz") +
                         " cannot be read: No such file or directory (os error 2)"),
                std::string::npos)
          << log;
    }
    if (cs.status == 200) {
      EXPECT_EQ(r.content_type, "application/octet-stream");
      EXPECT_EQ(r.headers, (decltype(r.headers){{"X-Filename", "crash-5.tar.gz"}}));
      auto& body = std::get<FileBody>(r.body);
      EXPECT_EQ(body.length, 12u);
      // The zeroed buffer is longer than the 12 bytes read, so it stays terminated for the string
      // comparison.
      char buffer[32] = {};
      EXPECT_EQ(::read(body.file.get(), buffer, sizeof buffer), 12);
      EXPECT_EQ(std::string(buffer), "bundle bytes");
    }
  }
}

// ---- Package upload ------------------------------------------------------------------

class HttpApiUpload : public HttpApiTest {
 protected:
  // A 1000-byte package limit, which the limit test probes from both sides; the incoming directory
  // is created so it can be checked for leftovers.
  HttpApiUpload() {
    fwcache::Limits limits;
    limits.max_package_bytes = 1000;
    cache = std::make_shared<fwcache::PackageCache>(tmp.sub("data"), "fw", limits,
                                                    std::make_shared<budget::Budget>(100000),
                                                    std::make_shared<FakeClock>());
    std::filesystem::create_directories(cache->incoming_dir());
  }

  // Answers the upload of session "7" with `done`; `current` is the session
  // the snapshot shows.
  Reply answer(controller::Request& request, const controller::Channels& channels,
               const Reply& done) {
    // Begin answers with a ticket for session 7; done records the staged byte count (13 for
    // "package bytes") and returns done's failure when it holds one.
    if (std::holds_alternative<controller::UploadBeginRequest>(request)) {
      requests.push_back("begin");
      return controller::UploadTicket(channels.inbox, "7", session::make_cancel_flag(), 1);
    }
    if (auto* finished = std::get_if<controller::UploadDoneRequest>(&request)) {
      requests.push_back("done " + std::to_string(finished->staged.bytes));
      if (const auto* failure = std::get_if<controller::Failure>(&done)) return *failure;
      return controller::Done{};
    }
    // Any other request kind fails with a text no case expects.
    return controller::Failure{"unexpected request"};
  }

  ApiContext upload_context(const controller::Channels& channels, bool known) {
    // A known session is published in the snapshot; without it the route answers does-not-exist
    // before sending any request.
    if (known) {
      controller::SessionInfo info;
      info.id = "7";
      info.library_version = "1";
      channels.snapshot->set(
          std::make_shared<const controller::Snapshot>(controller::Snapshot{info, false}));
    }
    ApiContext c = context(channels);
    // No accelerator scanner on an empty PATH: every package is compatible.
    c.upload = upload::Context{cache, channels, ops::make_context({}, ""), 1s};
    return c;
  }

  std::shared_ptr<fwcache::PackageCache> cache;
  std::vector<std::string> requests;
};

TEST_F(HttpApiUpload, PackageUploadAnswers) {
  // Only the part named "file" is the package; the "name" part is ignored.
  const std::string good = multipart({{"name", "ignored"}, {"file", "package bytes"}});
  struct Case {
    const char* name;
    bool known;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::uint64_t> length;
    Reply done;
    std::uint16_t status;
    std::string want;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"stored",
       true,
       std::string(kMultipartType),
       good,
       {},
       controller::Done{},
       200,
       std::string(kResultTrue),
       {"begin", "done 13"}},
      {"controller refuses",
       true,
       std::string(kMultipartType),
       good,
       {},
       controller::Failure{"Entry point does not exist"},
       401,
       error_body("Entry point does not exist"),
       {"begin", "done 13"}},
      {"unknown session",
       false,
       std::string(kMultipartType),
       good,
       {},
       controller::Done{},
       401,
       error_body(errors::does_not_exist("7")),
       {}},
      {"no file part",
       true,
       std::string(kMultipartType),
       multipart({{"other", "x"}}),
       {},
       controller::Done{},
       401,
       error_body("No file part named 'file' in the request body"),
       {}},
      {"not multipart",
       true,
       "application/json",
       good,
       {},
       controller::Done{},
       400,
       std::string(kBadRequest),
       {}},
      {"truncated before the file part",
       true,
       std::string(kMultipartType),
       good.substr(0, 30),
       good.size(),
       controller::Done{},
       400,
       std::string(kBadRequest),
       {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    requests.clear();
    // A fresh controller per case; requests was cleared above so each case's list stands alone.
    ScriptedController ctl([&](controller::Request& r, const controller::Channels& ch) {
      return answer(r, ch, cs.done);
    });
    const Response r = call(upload_context(ctl.channels, cs.known), RouteKind::SessionFwp, "7",
                            Method::Post, cs.content_type, cs.body, cs.length);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(text_of(r), cs.want);
    EXPECT_EQ(requests, cs.requests);
  }
}

TEST_F(HttpApiUpload, PackageOfExactlyTheLimitPassesInsideItsFraming) {
  struct Case {
    std::size_t package;
    std::uint16_t status;
    std::string want;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {1000, 200, std::string(kResultTrue), {"begin", "done 1000"}},
      {1001,
       401,
       error_body("FWP of 1001 bytes is larger than the limit of 1000 bytes"),
       {"begin"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.package);
    requests.clear();
    // The multipart framing makes the body longer than the package, yet only the file part's size
    // counts against the limit: 1000 passes, 1001 is refused after begin with no done request.
    const std::string body = multipart({{"file", std::string(cs.package, 'p')}});
    ASSERT_GT(body.size(), cs.package);
    {
      // Scoped so the controller thread is joined before the incoming directory is checked.
      ScriptedController ctl([&](controller::Request& r, const controller::Channels& ch) {
        return answer(r, ch, controller::Done{});
      });
      const Response r = call(upload_context(ctl.channels, true), RouteKind::SessionFwp, "7",
                              Method::Post, std::string(kMultipartType), body);
      EXPECT_EQ(r.status, cs.status);
      EXPECT_EQ(text_of(r), cs.want);
      EXPECT_EQ(requests, cs.requests);
    }
    // The controller thread drops the handed-over upload after it answers;
    // once the thread has ended, nothing of the package may remain.
    EXPECT_TRUE(std::filesystem::is_empty(cache->incoming_dir()));
  }
}

// ---- OS update -------------------------------------------------------------------------

class HttpApiUpdate : public HttpApiTest {
 protected:
  // The OS update needs no controller, so the context's channels are closed.
  HttpApiUpdate() : ctx(context(closed_channels())) {
    // The reboot stub only exits 0; the install stub below records its arguments, copies its
    // second one, and waits up to 1000 rounds of 0.01 s, about 10 s, for the release file before
    // exiting 1.
    write_stub("reboot", "exit 0\n");
    // Shows the image it got, reports half way, waits for the test, fails.
    write_stub("mender", "echo \"$@\" > '" + tmp.sub("args") + "'\ncp \"$2\" '" +
                             tmp.sub("image_seen") + "'\necho 'Installing 50%'\ni=0\n" +
                             "while [ ! -e '" + tmp.sub("release") +
                             "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\nexit 1\n");
  }

  void write_stub(const std::string& name, const std::string& body) {
    const std::string path = tmp.sub("bin/" + name);
    // Each stub is a sh script; the chmod that follows makes it executable.
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  Response post(const std::string& body) {
    return call(ctx, RouteKind::StartUpdate, "", Method::Post, std::string(kMultipartType), body);
  }
  // status() reads the update route's JSON; state() reads the shared state directly.
  std::string status() { return text_of(call(ctx, RouteKind::UpdateStatus, "", Method::Get)); }
  osupdate::UpdateState state() { return osupdate::read_state(*ctx.update_state); }

  ApiContext ctx;
};

TEST_F(HttpApiUpdate, AcceptedImageIsInstalledAndAFailedInstallReturnsToIdle) {
  // Before any upload the status is idle with zero progress and an empty message.
  EXPECT_EQ(status(), "{\"inprocess\": false, \"progress\": 0.0, \"last_message\": \"\"}\n");
  ::testing::internal::CaptureStderr();

  // The image contains CR LF and "--Xy", a prefix of the boundary, which must stay part of the
  // content and not end the part.
  Response r = post(multipart({{"file", "IMAGE\r\n--Xy bytes"}}));
  ASSERT_EQ(r.status, 200) << text_of(r);
  EXPECT_EQ(r.content_type, "text/HTML");
  EXPECT_EQ(text_of(r), progress_page());

  // The stub's "Installing 50%" line sets progress to 0.5.
  ASSERT_TRUE(eventually([&] { return state().progress == 0.5; }));
  EXPECT_EQ(status(), "{\"inprocess\": true, \"progress\": 0.5, \"last_message\": \"\"}\n");
  // A second upload during the install is refused and leaves the running one in place.
  r = post(multipart({{"file", "second"}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(text_of(r), error_body("Update already in progress"));
  EXPECT_EQ(state().phase, osupdate::Phase::Installing) << "the running update continues";

  // Creating the release file lets the stub exit 1, so the update fails and returns to Idle while
  // keeping its last progress.
  testing::write_file(tmp.sub("release"), "");
  ASSERT_TRUE(eventually([&] { return state().phase == osupdate::Phase::Idle; }));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state().last_message, "Error updating: mender exited with exit status: 1");
  EXPECT_EQ(status(),
            "{\"inprocess\": false, \"progress\": 0.5, \"last_message\": \"Error updating: mender "
            "exited with exit status: 1\"}\n");
  EXPECT_EQ(testing::read_file(tmp.sub("image_seen")), "IMAGE\r\n--Xy bytes");
  // The stub was run with -install and the staged image path, and the image is removed afterwards.
  EXPECT_EQ(testing::read_file(tmp.sub("args")),
            "-install " + ctx.update_settings.image_path + "\n");
  EXPECT_FALSE(std::filesystem::exists(ctx.update_settings.image_path));
}

TEST_F(HttpApiUpdate, RefusalsLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    osupdate::Phase phase;
    std::optional<std::string> content_type;
    std::string body;
    std::uint16_t status;
    std::string want;
  };
  // A missing "file" part or a non-multipart body is a 400; an upload while Installing or
  // Rebooting is a 401.
  const Case cases[] = {
      {"no file part", osupdate::Phase::Idle, std::string(kMultipartType),
       multipart({{"image", "x"}}), 400, std::string(kBadRequest)},
      {"not multipart", osupdate::Phase::Idle, "text/plain", "x", 400, std::string(kBadRequest)},
      {"installing", osupdate::Phase::Installing, std::string(kMultipartType),
       multipart({{"file", "x"}}), 401, error_body("Update already in progress")},
      {"rebooting", osupdate::Phase::Rebooting, std::string(kMultipartType),
       multipart({{"file", "x"}}), 401, error_body("Update already in progress")},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A non-default state, so any reset or change made by a refusal shows.
    const osupdate::UpdateState before{.phase = cs.phase, .progress = 0.25, .last_message = "m"};
    ctx.update_state->state = before;
    const Response r =
        call(ctx, RouteKind::StartUpdate, "", Method::Post, cs.content_type, cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(text_of(r), cs.want);
    EXPECT_EQ(state().phase, before.phase);
    EXPECT_EQ(state().last_message, before.last_message);
    EXPECT_FALSE(std::filesystem::exists(ctx.update_settings.image_path));
  }
}

TEST_F(HttpApiUpdate, ImageThatCannotBeStoredReturnsToIdleWithTheError) {
  // A file where the staging directory belongs.
  testing::write_file(tmp.sub("root/data/tmp"), "");
  const Response r = post(multipart({{"file", "x"}}));
  EXPECT_EQ(r.status, 401);
  // The answer says "Update upload failed" while the stored state says "Error receiving update",
  // both with the OS error, and progress returns to 0.
  EXPECT_EQ(text_of(r), error_body("Update upload failed: Not a directory (os error 20)"));
  const osupdate::UpdateState s = state();
  EXPECT_EQ(s.phase, osupdate::Phase::Idle);
  EXPECT_EQ(s.last_message, "Error receiving update: Not a directory (os error 20)");
  EXPECT_EQ(s.progress, 0.0);

  // A body that ends inside the image: the partial image is removed.
  std::filesystem::remove(tmp.sub("root/data/tmp"));
  const std::string body = multipart({{"file", std::string(100, 'i')}});
  // Only 120 of the body's bytes are sent while its full size is announced.
  const Response cut = call(ctx, RouteKind::StartUpdate, "", Method::Post,
                            std::string(kMultipartType), body.substr(0, 120), body.size());
  EXPECT_EQ(cut.status, 401);
  EXPECT_TRUE(text_of(cut).starts_with("{\"error\":\"Update upload failed: ")) << text_of(cut);
  EXPECT_EQ(state().phase, osupdate::Phase::Idle);
  EXPECT_FALSE(std::filesystem::exists(ctx.update_settings.image_path));
}

}  // namespace
}  // namespace gate::http
