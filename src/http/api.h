// The handlers of the HTTP API: the route table of the main listener (session
// routes, the management page, and the routes that move files: crash bundle
// download, package upload and OS update), the version-only handler of the
// loopback version listener, and the `http` thread that serves both. Each
// route becomes at most one controller request (marked as coming over HTTP) or
// a read of the controller's published snapshot, and its outcome one status
// and one JSON body. Logs under vantic_gate::http.
//
// Threads: handlers run on connection threads, many at a time; they keep no
// state between requests. The ApiContext is shared read-only; the update state
// is synchronised by its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board.h"
#include "config.h"
#include "controller.h"
#include "crashes.h"
#include "http/server.h"
#include "osupdate.h"
#include "upload.h"

namespace gate::http {

// Everything the handlers of one daemon share.
struct ApiContext {
  controller::Channels channels;
  std::shared_ptr<const board::DeviceIdentity> identity;  // the gate and OS versions
  std::uint64_t max_json_body_bytes = 1048576;
  upload::Context upload;  // the cache, channels, commands and timeout of the Hailo check
  std::shared_ptr<osupdate::SharedUpdateState> update_state;
  osupdate::UpdateSettings update_settings;
  std::string runtime_dir;  // holds the session directories, whose logs the log route reads
  // The kept crash bundles, listed and served by name; none lists nothing.
  std::shared_ptr<const crashes::CrashStore> crashes;
  // A log follower that could send nothing for this long ends (without the
  // last chunk), so that a host asleep or gone gives its place back.
  std::chrono::milliseconds follow_idle_lifetime{600000};
};

// `text` with & ' " < > written as HTML character references.
[[nodiscard]] std::string html_escape(std::string_view text);

// The management page with its substitutions applied.
[[nodiscard]] std::string management_page(std::string_view os_version,
                                          std::string_view gate_version);

// The page that follows an accepted OS update and polls its progress.
[[nodiscard]] std::string progress_page();

// Answers one classified request of the main listener.
[[nodiscard]] Response handle_api(const ApiContext& context, const Route& route,
                                  const Request& request, BodyReader& body);

// Answers one classified request of the version listener: the version on a
// GET of the version route, the 404 page for every other route.
[[nodiscard]] Response handle_version_only(const board::DeviceIdentity& identity,
                                           const Route& route);

// ---- Routes that move files ----------------------------------------------------

// {"error":text} with status 401: how every controller error reaches a host.
[[nodiscard]] Response error_response(std::string_view text);

// GET of a session's crash bundle: the file, 404 with {"result": null} when it
// is missing, not ready or unreadable, 401 for any other controller error.
[[nodiscard]] Response crash_bundle(const ApiContext& context, const std::string& id);

// GET of the kept crash bundles, newest first.
[[nodiscard]] Response crash_list(const ApiContext& context);

// GET of a kept crash bundle by its download name, as crash_bundle sends one;
// 404 with {"message": ...} for a name the store does not keep.
[[nodiscard]] Response kept_crash(const ApiContext& context, const std::string& name);

// POST of a session's package: 200, 422 when the board's Hailo runtime rejects
// it, 400 for a malformed multipart body, 401 for an unknown session, a body
// without a "file" part and every upload error.
[[nodiscard]] Response upload_package(const ApiContext& context, const std::string& id,
                                      const Request& request, BodyReader& body);

// GET of the OS update state.
[[nodiscard]] Response update_status(const ApiContext& context);

// POST of an OS image: stores it in the staging directory and starts the
// detached `os-update` thread; answers the progress page, 400 for a body
// without a usable "file" part, 401 while an update is in process or when the
// image cannot be stored or the thread cannot start.
[[nodiscard]] Response start_update(const ApiContext& context, const Request& request,
                                    BodyReader& body);

// The `http` thread's body: starts the `http-loopback` version listener thread
// when it is needed, binds the main listener on the configured host and port
// and serves it. Never returns.
[[noreturn]] void http_thread(std::shared_ptr<const config::Config> config,
                              std::shared_ptr<const ApiContext> context);

}  // namespace gate::http
