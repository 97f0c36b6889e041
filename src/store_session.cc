// session.json and the start-up load of the session directories.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/check.h"
#include "json.h"
#include "store.h"

namespace gate::store {
namespace {

// The only version decode_session_record accepts, and the one encode_session_record always writes
// in place of the record's own v.
constexpr std::uint32_t kRecordVersion = 1;

// The value goes through json::escape before it is quoted, so text read from the file cannot break
// the message. For example, transport "tcp" gives "unknown variant `tcp` for `transport`: expected
// `http` or `usb`".
Error unknown_variant(std::string_view key, std::string_view value, std::string_view expected) {
  std::string message = "unknown variant `" + json::escape(value) + "` for `";
  message += key;
  message += "`: expected ";
  message += expected;
  return make_error(ErrorCode::Invalid, std::move(message));
}

// Exact, case-sensitive match, the inverse of transport_name: "HTTP" is rejected.
Result<Transport> parse_transport(std::string_view text) {
  if (text == "http") return Transport::Http;
  if (text == "usb") return Transport::Usb;
  return std::unexpected(unknown_variant("transport", text, "`http` or `usb`"));
}

// The accepted spellings are capitalised, unlike transport's, because they must equal what
// termination_name writes.
Result<Termination> parse_termination(std::string_view text) {
  if (text == "Stop") return Termination::Stop;
  if (text == "Watchdog") return Termination::Watchdog;
  if (text == "Destroy") return Termination::Destroy;
  return std::unexpected(unknown_variant("termination", text, "`Stop`, `Watchdog` or `Destroy`"));
}

}  // namespace

std::string_view transport_name(Transport t) {
  switch (t) {
    case Transport::Http:
      return "http";
    case Transport::Usb:
      return "usb";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; the return after it
  // keeps every path returning a value.
  GATE_CHECK(false, "unknown Transport");
  return {};
}

// Any value other than Usb, not just Http, gives "0".
std::string_view usb_connection_value(Transport t) { return t == Transport::Usb ? "1" : "0"; }

std::string_view termination_name(Termination t) {
  switch (t) {
    case Termination::Stop:
      return "Stop";
    case Termination::Watchdog:
      return "Watchdog";
    case Termination::Destroy:
      return "Destroy";
  }
  GATE_CHECK(false, "unknown Termination");
  return {};
}

// An empty optional is written as null rather than omitted, so every record has all 16 keys in the
// same order.
std::string encode_session_record(const SessionRecord& r) {
  using json::nullable;
  using json::Value;
  const SessionSpec& spec = r.spec;
  json::ObjectWriter w;
  w.add("v", kRecordVersion)
      .add("id", r.id)
      .add("name", nullable(spec.name))
      .add("claimed_checksum", nullable(spec.claimed_checksum))
      .add("fwp_version", nullable(spec.fwp_version))
      .add("library_version", spec.library_version)
      .add("protected", nullable(spec.is_protected))
      .add("stop_qmmf_server", spec.stop_qmmf_server)
      .add("transport", transport_name(r.transport))
      .add("created_unix_ms", r.created_unix_ms)
      .add("checksum", nullable(r.checksum))
      .add("started_unix_ms", nullable(r.started_unix_ms))
      .add("stopped_unix_ms", nullable(r.stopped_unix_ms))
      .add("destroyed_unix_ms", nullable(r.destroyed_unix_ms))
      .add("termination", r.termination ? Value(termination_name(*r.termination)) : Value(nullptr))
      .add("detached", r.detached);
  return std::move(w).finish();
}

Result<SessionRecord> decode_session_record(std::string_view text) {
  // Anything that is not a single JSON object fails here, and its parse error is passed up
  // unchanged.
  Result<json::Value> doc = json::parse_object(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& o = *doc;

  SessionRecord r;
  // The first failing take stores its error here; it is read only after a take has returned false.
  std::optional<Error> failure;
  // The version comes first: a record of another version may differ in any
  // other field, and its error should say so.
  if (!json::take(json::required_field<std::uint32_t>(o, "v"), r.v, failure))
    return std::unexpected(*failure);
  if (r.v != kRecordVersion) {
    return std::unexpected(make_error(ErrorCode::Invalid,
                                      "unsupported session record version " + std::to_string(r.v)));
  }

  std::string transport;
  std::optional<std::string> termination;
  SessionSpec& spec = r.spec;
  // The && chain stops at the first failing field, so the order of these takes decides which error
  // is reported when several fields are wrong. The transport string is read first and only then
  // converted, last in the chain. A missing "detached" reads as false.
  bool ok =
      json::take(json::required_field<std::string>(o, "id"), r.id, failure) &&
      json::take(json::optional_field<std::string>(o, "name"), spec.name, failure) &&
      json::take(json::optional_field<std::string>(o, "claimed_checksum"), spec.claimed_checksum,
                 failure) &&
      json::take(json::optional_field<std::string>(o, "fwp_version"), spec.fwp_version, failure) &&
      json::take(json::required_field<std::string>(o, "library_version"), spec.library_version,
                 failure) &&
      json::take(json::optional_field<bool>(o, "protected"), spec.is_protected, failure) &&
      json::take(json::required_field<bool>(o, "stop_qmmf_server"), spec.stop_qmmf_server,
                 failure) &&
      json::take(json::required_field<std::string>(o, "transport"), transport, failure) &&
      json::take(json::required_field<std::uint64_t>(o, "created_unix_ms"), r.created_unix_ms,
                 failure) &&
      json::take(json::optional_field<std::string>(o, "checksum"), r.checksum, failure) &&
      json::take(json::optional_field<std::uint64_t>(o, "started_unix_ms"), r.started_unix_ms,
                 failure) &&
      json::take(json::optional_field<std::uint64_t>(o, "stopped_unix_ms"), r.stopped_unix_ms,
                 failure) &&
      json::take(json::optional_field<std::uint64_t>(o, "destroyed_unix_ms"), r.destroyed_unix_ms,
                 failure) &&
      json::take(json::optional_field<std::string>(o, "termination"), termination, failure) &&
      json::take(json::defaulted_field<bool>(o, "detached", false), r.detached, failure) &&
      json::take(parse_transport(transport), r.transport, failure);
  // A null or absent termination leaves r.termination empty. Otherwise emplace makes a slot for
  // take to fill; if parsing fails, r is dropped anyway.
  if (ok && termination) {
    ok = json::take(parse_termination(*termination), r.termination.emplace(), failure);
  }
  if (!ok) return std::unexpected(std::move(*failure));
  return r;
}

// No fsync here, and write_atomic also creates session_dir if it is missing.
Status write_session_record(std::string_view session_dir, const SessionRecord& record) {
  return write_atomic(join_path(session_dir, kSessionFile), encode_session_record(record));
}

LoadResult load_sessions(std::string_view runtime_dir) {
  LoadResult out;
  const std::string sessions_dir = join_path(runtime_dir, kSessionsDir);
  Result<std::vector<std::string>> names = list_names(sessions_dir);
  // A listing failure returns two empty lists, so the caller neither adopts nor deletes anything.
  if (!names) return out;

  for (const std::string& name : *names) {
    std::string dir = join_path(sessions_dir, name);
    // Digits only, so a name that is not valid UTF-8 never parses either.
    std::optional<std::uint64_t> id = parse_u64(name);
    // Names such as "tmp", "-1" or "" do not parse, and their directories are queued for removal.
    if (!id) {
      out.remove.push_back(std::move(dir));
      continue;
    }

    std::optional<SessionRecord> record;
    // A session.json that is missing, unreadable or fails to decode only leaves record empty. The
    // directory can still be kept for its run record or launch file.
    if (Result<std::string> text = read_file(join_path(dir, kSessionFile))) {
      if (Result<SessionRecord> r = decode_session_record(*text)) record = std::move(*r);
    }
    auto [run, exit] = firmware::read_run_and_exit(dir);
    if (!run && !record) {
      // Without a record, a run record or a launch in progress nothing in the
      // directory can ever be adopted.
      struct stat st {};
      // lstat counts a launch-file symlink as present even when it dangles. Any lstat failure, not
      // only ENOENT, queues the directory for removal.
      if (::lstat(join_path(dir, firmware::kLaunchFile).c_str(), &st) != 0) {
        out.remove.push_back(std::move(dir));
        continue;
      }
    }
    // Kept when at least one of a record, a run record or a launch file exists.
    out.sessions.push_back(LoadedSession{.id = *id,
                                         .dir = std::move(dir),
                                         .record = std::move(record),
                                         .run = std::move(run),
                                         .exit = std::move(exit)});
  }

  // Equal ids ("42" and "0042") are ordered by directory name: the listing
  // order is arbitrary, and the load gives the same result every time.
  std::sort(out.sessions.begin(), out.sessions.end(),
            [](const LoadedSession& a, const LoadedSession& b) {
              // For id 42, "sessions/0042" sorts before "sessions/42" because '0' < '4'.
              return a.id != b.id ? a.id < b.id : a.dir < b.dir;
            });
  // Sorted too, so the removal order does not depend on the listing order.
  std::sort(out.remove.begin(), out.remove.end());
  return out;
}

}  // namespace gate::store
