/*
 * Holds what the HTTP and USB transports share. Each JSON answer is first scanned for nesting
 * depth, then parsed without exceptions. Each decoder turns one kind of gate answer into a tool
 * record and returns nothing when a member has the wrong type. fault_of maps client errors onto
 * exit statuses. BundleSaver keeps its first fault for finish to report, and it commits the
 * download only after a clean start, no write error and a whole body. open_transport prefers USB
 * when it is named.
 */
#include "host/transport.h"

#include <fmt/core.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/args.h"
#include "host/transport_internal.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;

// The gate's bodies nest three deep; a deeper one is refused before it is
// parsed.
constexpr int kMaxJsonDepth = 32;

// Whether the arrays and objects of `text` nest at most kMaxJsonDepth deep.
bool shallow(std::string_view text) {
  // Brackets inside strings, including ones after an escaped quote, are not counted. Only the
  // opener that would start the 33rd level fails; whether the text is otherwise well formed is
  // left to the parser.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A member that is text or absent: a string as it is, null or missing as
// `absent`; nothing when it is of another type.
std::optional<std::string> text_member(const Json& doc, const char* key,
                                       std::string_view absent = "-") {
  // Callers pass "" as absent when a missing member must differ from the "-" shown for unknown
  // texts.
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string(absent);
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// An integer member, null as nothing; false when it is of another type.
bool int_member(const Json& doc, const char* key, std::optional<std::int64_t>& out) {
  const auto it = doc.find(key);
  // A missing or null member leaves out untouched, so a value set before the call survives; only a
  // wrong type fails.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool bool_member(const Json& doc, const char* key, std::optional<bool>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

Json parse_answer(std::string_view body) {
  // The depth check runs before parsing, so a deeply nested body never reaches the recursive
  // parser. With exceptions turned off, a parse error yields a discarded value instead of
  // throwing.
  if (!shallow(body)) return Json(Json::value_t::discarded);
  return Json::parse(body, nullptr, false);
}

bool is_end_state(std::string_view state) {
  return state == "STOPPED" || state == "CRASHED" || state == "DESTROYED";
}

Fault fault_of(const ClientError& e) {
  switch (e.kind) {
    case Failure::Unreachable:
    case Failure::CutShort:
      return Fault{.status = Status::Unreachable, .message = e.message};
    case Failure::Interrupted:
      return Fault{.status = Status::Interrupted, .message = ""};
    case Failure::Local:
    case Failure::BadAnswer:
      return Fault{.status = Status::Failed, .message = e.message};
  }
  // Reached only for a kind value outside the enumerators, which a C++ enum can hold.
  return Fault{.status = Status::Failed, .message = e.message};
}

Fault unreadable(std::string_view what) {
  return Fault{.status = Status::Failed,
               .message = fmt::format("the gate's {} is not readable", what)};
}

std::optional<SessionView> decode_session(std::string_view body) {
  const Json doc = parse_answer(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  SessionView v;
  const auto id = doc.find("id");
  // The id must be a string that is_session_id accepts; any other id makes the whole answer
  // unusable.
  if (id == doc.end() || !id->is_string() || !is_session_id(id->get<std::string>())) {
    return std::nullopt;
  }
  v.id = id->get<std::string>();
  // Member pointers let one loop fill the six text fields. An absent or null member becomes "-",
  // and a non-string one rejects the whole answer.
  static constexpr std::pair<const char*, std::string SessionView::*> kTexts[] = {
      {"name", &SessionView::name},
      {"fwp_checksum", &SessionView::package},
      {"create_datetime", &SessionView::created},
      {"start_datetime", &SessionView::started},
      {"stop_datetime", &SessionView::stopped},
      {"destroy_datetime", &SessionView::destroyed},
  };
  for (const auto& [key, member] : kTexts) {
    std::optional<std::string> text = text_member(doc, key);
    if (!text) return std::nullopt;
    v.*member = std::move(*text);
  }
  // A missing state becomes empty rather than "-"; unlike decode_end, an empty state is accepted
  // here.
  std::optional<std::string> state = text_member(doc, "state", "");
  if (!state) return std::nullopt;
  v.state = std::move(*state);
  if (!bool_member(doc, "protected", v.is_protected)) return std::nullopt;
  std::optional<bool> exists;
  if (!bool_member(doc, "fwp_exists", exists)) return std::nullopt;
  // An absent or null fwp_exists counts as false.
  v.fwp_exists = exists.value_or(false);
  return v;
}

std::optional<SessionEnd> decode_end(std::string_view body) {
  const Json doc = parse_answer(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  SessionEnd e;
  std::optional<std::string> state = text_member(doc, "state", "");
  std::optional<std::string> signal = text_member(doc, "signal", "");
  std::optional<std::string> termination = text_member(doc, "termination", "");
  std::optional<bool> ended;
  // Rejected unless state is a non-empty string and ended is a present boolean. signal and
  // termination may be absent (then empty). exit_code, core_dumped and ended_unix_ms may be absent
  // or null but not of another type.
  if (!state || state->empty() || !signal || !termination || !bool_member(doc, "ended", ended) ||
      !ended || !int_member(doc, "exit_code", e.exit_code) ||
      !bool_member(doc, "core_dumped", e.core_dumped) ||
      !int_member(doc, "ended_unix_ms", e.ended_unix_ms)) {
    return std::nullopt;
  }
  e.state = std::move(*state);
  e.ended = *ended;
  e.signal = std::move(*signal);
  e.termination = std::move(*termination);
  return e;
}

std::optional<BoardInfo> decode_board(std::string_view body) {
  const Json doc = parse_answer(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::optional<std::string> board = text_member(doc, "board", "");
  std::optional<std::string> entry = text_member(doc, "entry", "");
  std::optional<std::string> serial = text_member(doc, "serial", "");
  // The entry is a file name at the package's root, nothing more.
  if (!board || !entry || !serial || entry->empty() || entry->find('/') != std::string::npos) {
    return std::nullopt;
  }
  return BoardInfo{
      .board = std::move(*board), .entry = std::move(*entry), .serial = std::move(*serial)};
}

std::optional<std::vector<CrashEntry>> decode_crashes(std::string_view body) {
  const Json doc = parse_answer(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto list = doc.find("bundles");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  std::vector<CrashEntry> out;
  for (const Json& b : *list) {
    if (!b.is_object()) return std::nullopt;
    std::optional<std::string> name = text_member(b, "name", "");
    std::optional<std::int64_t> session, created, size;
    // Each bundle needs a non-empty name and all three integers present. One bad element rejects
    // the whole list rather than being skipped; an empty array gives an empty list.
    if (!name || name->empty() || !int_member(b, "session_id", session) || !session ||
        !int_member(b, "created_unix_ms", created) || !created || !int_member(b, "size", size) ||
        !size) {
      return std::nullopt;
    }
    out.push_back(CrashEntry{.name = std::move(*name),
                             .session_id = *session,
                             .created_unix_ms = *created,
                             .size = *size});
  }
  return out;
}

// With an explicit file, the gate's name is not used at all. Only when saving into a directory is
// the name checked, first against the bundle-name form and then against expected_ when one was
// asked for.
bool BundleSaver::start(const std::string& name) {
  std::string target = file_;
  if (target.empty()) {
    if (!is_bundle_name(name)) {
      fault_ = Fault{
          .status = Status::Failed,
          .message = fmt::format("the gate names the crash bundle \"{}\", which is not "
                                 "a crash bundle name; nothing was saved{}",
                                 name, expected_.empty() ? " (give -o FILE to save it)" : "")};
      return false;
    }
    if (!expected_.empty() && name != expected_) {
      fault_ = Fault{.status = Status::Failed,
                     .message = fmt::format("the gate names the crash bundle \"{}\", not \"{}\" "
                                            "as asked; nothing was saved",
                                            name, expected_)};
      return false;
    }
    // An empty dir_ saves under the bare name, relative to the working directory.
    target = dir_.empty() ? name : dir_ + "/" + name;
  }
  // A failure to create the file is kept as the fault, so finish reports it instead of an
  // unreadable answer.
  ClientResult<Download> started = Download::start(std::move(target));
  if (!started) {
    fault_ = fault_of(started.error());
    return false;
  }
  download_.emplace(std::move(*started));
  return true;
}

// Faults are checked in order: a kept start fault, no start at all, a write error, then a body cut
// short. Only after all four is the download committed.
Outcome<Saved> BundleSaver::finish(bool whole) {
  if (fault_) return std::unexpected(*fault_);
  if (!download_) return std::unexpected(unreadable("crash bundle answer"));
  if (const int err = download_->write_error(); err != 0) {
    return std::unexpected(Fault{
        .status = Status::Failed,
        .message = fmt::format("cannot write {}: {}", download_->target(), std::strerror(err))});
  }
  if (!whole) {
    return std::unexpected(
        Fault{.status = Status::Failed,
              .message = "the gate's crash bundle answer does not say how long the bundle is; "
                         "nothing was saved"});
  }
  if (ClientResult<void> done = download_->commit(); !done) {
    return std::unexpected(fault_of(done.error()));
  }
  // The reported size is the count of bytes written to the file.
  return Saved{.path = download_->target(), .bytes = download_->written()};
}

Outcome<std::unique_ptr<Transport>> open_transport(const Globals& g) {
  // When a USB gate is named, --gate is ignored.
  if (g.usb) return usb_transport(g);
  if (!g.gate) {
    return std::unexpected(Fault{.status = Status::Usage,
                                 .message = "no gate: give --gate HOST[:PORT] or set VANTIC_GATE"});
  }
  return http_transport(g, *g.gate);
}

}  // namespace gate::host
