/*
 * Answers the requests of the main HTTP listener and of the loopback version listener. handle_api
 * maps each route kind to one handler: session routes make a single controller call tagged with
 * the HTTP transport, the session list reads the controller's snapshot, and the two HTML pages are
 * filled from templates through substitute and html_escape. Controller errors and failed actions
 * become a 401 JSON body through error_response, and successes become JSON bodies or a result-true
 * answer. http_thread may first start a detached loopback thread that serves handle_version_only,
 * then serves the main listener with handle_api. Both listeners hold shared pointers to the same
 * read-only context.
 */
#include "http/api.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/check.h"
#include "http/create_body.h"
#include "http/log_route.h"
#include "http/registry.h"
#include "log.h"
#include "session.h"
#include "wire.h"

namespace gate::http {
namespace {

constexpr std::string_view kLog = "vantic_gate::http";

// Every controller request of the HTTP API takes the HTTP time budgets.
constexpr store::Transport kTransport = store::Transport::Http;

constexpr std::string_view kApiPrefix = "/api/v1";
constexpr std::string_view kHtmlType = "text/HTML";

// management_page fills the {{api}}, {{version_os}} and {{version_gate}} placeholders; the form
// posts a multipart body whose "file" part start_update reads.
constexpr std::string_view kManagementTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantic Gate</title>
</head>
<body>
<h1>Management</h1>
<h3>OS Updates</h3>
<form action="{{api}}/update/os" method="POST" enctype="multipart/form-data">
<input type="file" name="file">
<input type="submit" value="Update">
</form>
<h3>Versions</h3>
<label>OS: {{version_os}}</label>
<br>
<label>Gate: {{version_gate}}</label>
</body>
</html>
)";

// The next poll is scheduled only after an answer (or a failed fetch), so
// polls never overlap and an answer that ends the update is the last one read.
// A failed fetch keeps polling: the gate may be busy storing the image.
constexpr std::string_view kProgressTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Update Progress</title>
<style>
#progress {
  width: 100%;
  background-color: #ddd;
}
#bar {
  width: 0;
  height: 30px;
  background-color: #04aa6d;
  text-align: center;
  line-height: 30px;
  color: white;
}
</style>
</head>
<body>
<h1>Update Progress</h1>
<div id="progress"><div id="bar">0%</div></div>
<script>
(function () {
  var bar = document.getElementById("bar");
  var interval = 1000;
  function show(width, text) {
    bar.style.width = width;
    bar.textContent = text;
  }
  function poll() {
    fetch("{{api}}/update/os", { method: "GET", cache: "no-store" })
      .then(function (response) { return response.json(); })
      .then(function (status) {
        if (status.inprocess) {
          var percent = Math.round((Number(status.progress) || 0) * 100) + "%";
          show(percent, percent);
          setTimeout(poll, interval);
        } else {
          show("100%", status.last_message);
        }
      })
      .catch(function () { setTimeout(poll, interval); });
  }
  setTimeout(poll, interval);
})();
</script>
</body>
</html>
)";

// Replaces every "{{key}}" in `page` with the escaped value.
void substitute(std::string& page, std::string_view key, std::string_view value) {
  // The escaped value is computed once. find always searches the original page and resumes after
  // each placeholder, so replaced text is never scanned again, even if the value itself contains
  // the placeholder. For example, "a{{api}}b" with api set to "/api/v1" becomes "a/api/v1b".
  const std::string placeholder = "{{" + std::string(key) + "}}";
  const std::string escaped = html_escape(value);
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, from)) {
    // Copies the text between the previous placeholder (or the start) and this one.
    out.append(page, from, at - from);
    out += escaped;
    from = at + placeholder.size();
  }
  // Copies the tail after the last placeholder; with no placeholder at all, out equals page.
  out.append(page, from);
  page = std::move(out);
}

Response html_response(std::string page) {
  return Response{.status = 200,
                  .content_type = std::string(kHtmlType),
                  .headers = {},
                  .body = std::move(page)};
}

// Encoded with the default framing, unlike the version, status, board and end bodies, which pass
// Framing::Http.
Response result_true() { return json_response(200, wire::encode(wire::ResultTrue{})); }

Response version_response(const board::DeviceIdentity& identity) {
  return json_response(200,
                       wire::encode(wire::VersionBody{identity.gate_version, identity.os_version},
                                    wire::Framing::Http));
}

// The body of a create request, at most `limit` bytes (the announced length
// has been checked against it already).
Result<std::string> read_body(BodyReader& body, std::uint64_t limit) {
  // The size is checked before appending, so text never exceeds the limit. With a limit of
  // 1048576, a body of exactly that many bytes is accepted and one more byte is rejected. A read
  // of zero bytes ends the body.
  std::string text;
  std::uint8_t chunk[16384];
  for (;;) {
    Result<std::size_t> n = body.read(std::span<std::uint8_t>(chunk, sizeof chunk));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return text;
    if (text.size() + *n > limit) {
      return std::unexpected(make_error(ErrorCode::Invalid, "the body is larger than allowed"));
    }
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Response create_session(const ApiContext& context, const Request& request, BodyReader& body) {
  // A too-large announced length is rejected with 413 before anything is read; a request without a
  // length is limited only by read_body.
  if (request.content_length && *request.content_length > context.max_json_body_bytes) {
    return server_error_response(413);
  }
  Result<std::string> text = read_body(body, context.max_json_body_bytes);
  // An unreadable body is only logged; the failed result still goes to read_create_body, which
  // chooses the status and body to answer with.
  if (!text) GATE_LOG(Debug, kLog, "create request body unreadable: {}", text.error().message);
  CreateRead spec = read_create_body(request.content_type, text);
  if (!spec) return json_response(spec.error().status, std::move(spec.error().body));
  auto created = controller::create(context.channels, std::move(*spec), kTransport);
  if (!created) return error_response(created.error());
  return json_response(200, wire::encode(wire::session_view(*created)));
}

Response list_sessions(const ApiContext& context) {
  // With no current session, the list is encoded with current left at its default.
  std::shared_ptr<const controller::Snapshot> snapshot = controller::snapshot(context.channels);
  wire::SessionList list;
  if (snapshot->current) list.current = wire::session_view(*snapshot->current);
  return json_response(200, wire::encode(list));
}

Response read_session(const ApiContext& context, const std::string& id) {
  auto info = controller::get_session(context.channels, id);
  if (!info) return error_response(info.error());
  return json_response(200, wire::encode(wire::session_view(*info)));
}

Response session_end(const ApiContext& context, const std::string& id) {
  auto info = controller::get_session(context.channels, id);
  if (!info) return error_response(info.error());
  return json_response(200, wire::encode(wire::end_body(*info), wire::Framing::Http));
}

Response board_response(const board::DeviceIdentity& identity) {
  // A missing board profile fails the check instead of being dereferenced.
  GATE_CHECK(identity.board != nullptr, "a device identity without its board profile");
  const wire::BoardBody body{.board = std::string(identity.board->name),
                             .entry = identity.entry_binary,
                             .serial = identity.serial};
  return json_response(200, wire::encode(body, wire::Framing::Http));
}

// A failed action's text goes out through error_response as status 401; a success is the
// result-true body.
Response done_response(const std::expected<void, std::string>& done) {
  if (!done) return error_response(done.error());
  return result_true();
}

}  // namespace

// Only the five listed characters are replaced; every other byte, including those of multibyte
// UTF-8, is copied unchanged. For example, a<b becomes a&lt;b.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string management_page(std::string_view os_version, std::string_view gate_version) {
  std::string page(kManagementTemplate);
  // The API prefix is escaped like any value; it contains none of the five characters, so it is
  // inserted unchanged.
  substitute(page, "api", kApiPrefix);
  substitute(page, "version_os", os_version);
  substitute(page, "version_gate", gate_version);
  return page;
}

std::string progress_page() {
  std::string page(kProgressTemplate);
  substitute(page, "api", kApiPrefix);
  return page;
}

Response error_response(std::string_view text) {
  // Every controller error is sent with status 401, whatever its cause.
  return json_response(401, wire::encode(wire::ErrorBody{std::string(text)}));
}

Response handle_api(const ApiContext& context, const Route& route, const Request& request,
                    BodyReader& body) {
  // With no default case, a value outside the listed kinds falls through to the check below the
  // switch, which answers 500 if the check lets execution continue.
  switch (route.kind) {
    case RouteKind::Index:
      // context.identity must be non-null; both identity routes dereference it.
      return html_response(
          management_page(context.identity->os_version, context.identity->gate_version));
    case RouteKind::Status:
      return json_response(200, wire::encode(wire::StatusBody{}, wire::Framing::Http));
    case RouteKind::Version:
      return version_response(*context.identity);
    case RouteKind::ListSessions:
      return list_sessions(context);
    case RouteKind::CreateSession:
      return create_session(context, request, body);
    case RouteKind::ReadSession:
      return read_session(context, route.id);
    case RouteKind::DeleteSession:
      return done_response(controller::delete_session(context.channels, route.id, kTransport));
    case RouteKind::SessionFwp:
      return upload_package(context, route.id, request, body);
    case RouteKind::SessionStart:
      return done_response(controller::start(context.channels, route.id, kTransport));
    case RouteKind::SessionStop:
      return done_response(controller::stop(context.channels, route.id, kTransport));
    case RouteKind::SessionDestroy:
      return done_response(controller::destroy(context.channels, route.id, kTransport));
    case RouteKind::SessionCoreDump:
      return crash_bundle(context, route.id);
    case RouteKind::UpdateStatus:
      return update_status(context);
    case RouteKind::StartUpdate:
      return start_update(context, request, body);
    case RouteKind::SessionLog:
      return session_log(context, route.id, route.query);
    case RouteKind::SessionPage:
      return html_response(session_page());
    case RouteKind::SessionEnd:
      return session_end(context, route.id);
    case RouteKind::Board:
      return board_response(*context.identity);
    case RouteKind::ListCrashes:
      return crash_list(context);
    case RouteKind::GetCrash:
      return kept_crash(context, route.id);
  }
  GATE_CHECK(false, "a route without a handler");
  return server_error_response(500);
}

Response handle_version_only(const board::DeviceIdentity& identity, const Route& route) {
  // Every route other than Version, session routes included, gets the 404 page here.
  if (route.kind == RouteKind::Version) return version_response(identity);
  return server_error_response(404);
}

void http_thread(std::shared_ptr<const config::Config> config,
                 std::shared_ptr<const ApiContext> context) {
  // cfg stays valid because the config shared_ptr parameter lives in this frame, which never
  // returns.
  const config::Config& cfg = *config;
  // Lives in this frame, which never returns, as serve requires.
  const ServerLimits limits{
      .head_timeout = cfg.limits.head_timeout,
      .body_idle_timeout = cfg.limits.body_idle_timeout,
      .max_head_bytes = static_cast<std::size_t>(cfg.limits.max_head_bytes),
  };

  // Started before the main listener binds, so that local tools reach the
  // versions even while the main address is still being retried.
  if (version_listener_needed(cfg.host, cfg.http_port, cfg.version_port)) {
    // The body captures copies of both shared pointers and the limits, so the thread keeps its own
    // references and does not depend on this frame.
    Result<std::thread> loopback = log::spawn_thread("http-loopback", [config, context, limits] {
      // The registry lives in the frame of this never-returning body.
      ConnectionRegistry registry(static_cast<std::size_t>(config->limits.loopback_connections), 0);
      UniqueFd listener =
          bind_listener("http version listener", kVersionHost, config->version_port);
      serve(std::move(listener), registry, limits,
            [context](const Route& route, const Request& /*request*/, BodyReader& /*body*/) {
              return handle_version_only(*context->identity, route);
            });
    });
    // A thread that fails to spawn is only logged; the main listener is still bound and served.
    if (loopback) {
      loopback->detach();
    } else {
      GATE_LOG(Error, kLog, "the loopback version listener cannot start: {}",
               loopback.error().message);
    }
  }

  // Takes the three connection limits from the config, each converted to size_t.
  ConnectionRegistry registry(static_cast<std::size_t>(cfg.limits.max_connections),
                              static_cast<std::size_t>(cfg.limits.loopback_connections),
                              static_cast<std::size_t>(cfg.limits.max_followers));
  UniqueFd listener = bind_listener("http", cfg.host, cfg.http_port);
  serve(std::move(listener), registry, limits,
        [context](const Route& route, const Request& request, BodyReader& body) {
          return handle_api(*context, route, request, body);
        });
}

}  // namespace gate::http
