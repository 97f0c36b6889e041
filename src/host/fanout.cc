/*
 * Runs one `run` command on several gates at once by starting this executable again per gate, with
 * --json and a --gate naming that gate, and reading every child's standard output and standard
 * error through pipes in a single poll loop. Targets come from each --gate, labelled with the
 * serial its board route tells, and with --all from a broadcast discovery. Standard error lines
 * are passed on as they arrive, prefixed with the serial. Standard output is kept whole, so its
 * last JSON record can be read once collect() has drained every pipe and reaped every child. Then
 * one table row or one JSON record is printed per gate, and the highest exit status becomes the
 * result.
 */
#include "host/fanout.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.h"
#include "base/spawn.h"
#include "host/client.h"
#include "host/commands.h"
#include "host/transport_internal.h"
#include "proto/datagram.h"

namespace gate::host {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the --all broadcast waits for gates to answer.
constexpr std::chrono::milliseconds kDiscoverTimeout{2000};
// A child's line longer than this is passed on in pieces.
constexpr std::size_t kLineCap = 64 * 1024;

// One gate to run on: `gate` goes to the child's --gate, and `serial` labels its lines and its
// summary row.
struct Target {
  std::string gate;    // as --gate takes it
  std::string serial;  // the gate's serial, else its address
};

// One child run and what came out of it.
struct Child {
  Target target;
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  std::string out_text{};  // its --json records
  std::string err_line{};  // the unfinished line of its standard error
  Clock::time_point started{};
  double seconds = 0;
  // Stays Failed for a child that was never spawned; collect() overwrites it for each reaped
  // child, with its exit code, or Failed when it did not exit normally.
  int status = static_cast<int>(Status::Failed);
};

// Dumps with non-ASCII escaped and invalid UTF-8 replaced, so a stray byte in a child's record
// cannot make the dump throw.
std::string ascii(const Json& doc) {
  return doc.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The serial a gate tells on its board route; its address when it does not.
std::string serial_of(const Globals& globals, const std::string& gate) {
  // Copies the globals so the board query goes to this one gate only; failing to open the
  // transport or read a serial falls back to the address text.
  Globals one = globals;
  one.gate = parse_endpoint(gate);
  one.gate_text = gate;
  auto transport = open_transport(one);
  if (!transport) return gate;
  auto board = (*transport)->board();
  if (!board || board->serial.empty()) return gate;
  return board->serial;
}

// Passes one line of a child's standard error on, prefixed: to standard
// output as the run's log in text, to standard error under --json (standard
// output holds only records then).
void pass_line(const Globals& globals, const Child& c, std::string_view line) {
  std::FILE* to = globals.json ? stderr : stdout;
  fmt::print(to, "[{}] {}\n", escape_control(c.target.serial), escape_control(line));
  std::fflush(to);
}

// Splits at each newline and keeps the unfinished tail for the next read: err_line "ab" plus bytes
// "c\nde" passes "abc" and keeps "de". A tail longer than kLineCap is passed as it stands and
// cleared, so the buffer stays near that size.
void take_err(const Globals& globals, Child& c, std::string_view bytes) {
  c.err_line.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = c.err_line.find('\n', start)) != std::string::npos; start = nl + 1) {
    pass_line(globals, c, std::string_view(c.err_line).substr(start, nl - start));
  }
  c.err_line.erase(0, start);
  if (c.err_line.size() > kLineCap) {
    pass_line(globals, c, c.err_line);
    c.err_line.clear();
  }
}

// The last record a child printed, when it is an object.
std::optional<Json> last_record(const std::string& text) {
  // Skips trailing newlines, then takes the text after the last remaining newline: for
  // "{a}\n{b}\n\n" that is "{b}". Empty text or a line that is not an object gives nullopt.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  const std::size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  const std::string_view line = std::string_view(text).substr(start, end - start);
  Json doc = parse_answer(line);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::string text_at(const Json& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

// Reads every child's pipes to their ends and reaps the children.
void collect(const Globals& globals, std::vector<Child>& children) {
  // Each round rebuilds the poll set from the fds still open, so a pipe closed at end of file
  // drops out, and the loop ends when none is left.
  char buffer[16 * 1024];
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners;  // the child, and whether the fd is its stderr
    for (Child& c : children) {
      if (c.out.valid()) {
        fds.push_back({c.out.get(), POLLIN, 0});
        owners.emplace_back(&c, false);
      }
      if (c.err.valid()) {
        fds.push_back({c.err.get(), POLLIN, 0});
        owners.emplace_back(&c, true);
      }
    }
    if (fds.empty()) break;
    // Waits with no timeout; any poll error other than EINTR leaves the loop with pipes unread,
    // and the children are still reaped below.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;  // Ctrl-C reaches the children; they say what they left
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [c, is_err] = owners[i];
      UniqueFd& fd = is_err ? c->err : c->out;
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes this pipe only; a stderr tail with no final newline is
      // passed on as a last line.
      if (n <= 0) {
        fd.reset();
        if (is_err && !c->err_line.empty()) {
          pass_line(globals, *c, c->err_line);
          c->err_line.clear();
        }
        continue;
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (is_err) {
        take_err(globals, *c, bytes);
      } else {
        c->out_text.append(bytes);
      }
    }
  }
  for (Child& c : children) {
    if (c.pid <= 0) continue;  // never started
    int raw = 0;
    while (::waitpid(c.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // Taken at reap time, after every pipe has closed, so a quick run's seconds also include the
    // wait for the slowest run's output.
    c.seconds = std::chrono::duration<double>(Clock::now() - c.started).count();
    c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : static_cast<int>(Status::Failed);
  }
}

}  // namespace

// Checks every --gate text before any gate is contacted, so a malformed one is a usage error with
// nothing started.
Status fan_out_run(const Globals& globals, const std::vector<std::string>& gates, bool all,
                   const std::vector<std::string>& args, const std::string& self) {
  if (args.empty() || args[0] != "run") {
    return usage("--gate more than once and --all are for run");
  }
  if (globals.usb) return usage("--all and more than one --gate are for gates on the network");
  std::vector<Target> targets;
  for (const std::string& g : gates) {
    if (!parse_endpoint(g)) {
      return usage(fmt::format("{} is not HOST, HOST:PORT, [IPV6]:PORT or http://HOST[:PORT]/", g));
    }
  }
  catch_sigint();
  // Asks each named gate for its serial one after another, before any child starts.
  for (const std::string& g : gates) targets.push_back(Target{g, serial_of(globals, g)});
  if (all) {
    ClientResult<std::vector<Discovered>> found =
        discover("255.255.255.255", proto::kDefaultDiscoveryPort, kDiscoverTimeout);
    if (!found) return report(globals, fault_of(found.error()));
    for (const Discovered& d : *found) {
      // Builds the child's --gate from the answering address and the HTTP port the gate announced.
      const std::string gate = fmt::format("{}:{}", d.address, d.answer.http_port);
      targets.push_back(Target{gate, d.answer.serial.empty() ? gate : d.answer.serial});
    }
  }
  if (targets.empty()) {
    return report(globals, Fault{.status = Status::Unreachable, .message = "no gate answered"});
  }

  std::vector<Child> children;
  children.reserve(targets.size());
  for (Target& t : targets) {
    SpawnOptions o;
    o.program = self;
    o.args = {self, "--json", "--gate", t.gate};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.out = ChildOutput::pipe();
    o.err = ChildOutput::pipe();
    // In this process's group: Ctrl-C reaches every run, as it would one.
    o.own_group = false;
    o.signals = SignalDefaults::PipeOnly;
    Child c;
    c.target = std::move(t);
    c.started = Clock::now();
    auto spawned = spawn_child(o);
    if (!spawned) {
      // The runs already started go on; this one is reported as failed.
      fmt::print(stderr, "vantic_gate_host: cannot start the run on {}: {}\n",
                 escape_control(c.target.gate), std::strerror(spawned.error()));
      c.seconds = 0;
      children.push_back(std::move(c));
      continue;
    }
    c.pid = spawned->pid;
    c.out = std::move(spawned->out);
    c.err = std::move(spawned->err);
    children.push_back(std::move(c));
  }
  collect(globals, children);

  // Exit statuses are compared as numbers, so the largest one any child returned is the overall
  // result.
  int worst = 0;
  std::string table =
      fmt::format("{:<24} {:<24} {:<10} {:>8}  {}\n", "SERIAL", "ADDRESS", "END", "TIME", "BUNDLE");
  for (const Child& c : children) {
    worst = std::max(worst, c.status);
    const std::optional<Json> record = last_record(c.out_text);
    // A last record holding "error" marks the run failed even when the child's status was zero.
    const bool failed = record && record->contains("error");
    std::string end = "-";
    std::string bundle = "-";
    if (record && !failed) {
      end = text_at(*record, "state");
      const auto b = record->find("bundle");
      if (b != record->end() && b->is_object()) bundle = text_at(*b, "path");
    } else if (c.pid <= 0) {
      end = "not started";
    } else {
      end = fmt::format("failed ({})", c.status);
    }
    if (globals.json) {
      Json out{{"serial", c.target.serial},
               {"gate", c.target.gate},
               {"status", c.status},
               {"seconds", c.seconds},
               {"run", record && !failed ? *record : Json(nullptr)},
               {"error", failed ? Json(text_at(*record, "error")) : Json(nullptr)}};
      fmt::print("{}\n", ascii(out));
    } else {
      table += fmt::format("{:<24} {:<24} {:<10} {:>7.1f}s  {}\n", escape_control(c.target.serial),
                           escape_control(c.target.gate), escape_control(end), c.seconds,
                           escape_control(bundle));
    }
  }
  if (!globals.json) fmt::print("{}", table);
  std::fflush(stdout);
  return static_cast<Status>(worst);
}

}  // namespace gate::host
