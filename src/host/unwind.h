// The unwinder: the stack of every thread of a crashed firmware, from its
// core dump (a bare core or the core inside a crash bundle), the package it
// ran (a tar file or an unpacked directory) and the board's root file system
// (the sysroot), through elfutils' libdwfl. Modules are matched by build ID:
// a file of another build is never used, and a module that is not found
// leaves its frames as module+offset. libdw never reaches the network
// (DEBUGINFOD_URLS is cleared for the call, which therefore changes the
// environment for its length: single-threaded callers only, as the host tool
// is). Nothing here aborts or hangs on a bad core: it is an error value.
//
// Usage: auto crash = unwind::unwind({path, package, std::nullopt});
//        if (crash) fputs(unwind::format_text(*crash).c_str(), stdout);
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace gate::host::unwind {

struct Request {
  std::string core;                    // a core file or a crash bundle holding one
  std::optional<std::string> package;  // a package tar file or unpacked directory
  // The board's root: libraries by the core's paths, their separate debug
  // information by build ID under its usr/lib/debug/.build-id.
  std::optional<std::string> sysroot;
};

enum class FoundBy {
  Initial,       // the thread's registers as the core holds them
  Cfi,           // call-frame information of the callee's module
  FramePointer,  // the frame-pointer chain: the callee's module had no CFI for it
};

struct Frame {
  int number = 0;
  std::uint64_t pc = 0;  // pointer-authentication bits removed
  std::string function;  // demangled; empty when unknown
  std::string module;    // the path the core records, or "[vdso]"; empty when none
  std::uint64_t module_offset = 0;
  std::string file;  // source file, when debug information has it
  int line = 0;
  bool inlined = false;  // a function inlined into the next frame's
  FoundBy found_by = FoundBy::Cfi;
};

struct Thread {
  std::int32_t tid = 0;
  std::string name;  // empty when the core does not say
  bool crashed = false;
  std::vector<Frame> frames;
  std::string error;  // why the unwind stopped early, when it did
};

enum class ModuleState {
  Found,       // a file with the recorded build ID (or, when the core has none, the file given)
  Missing,     // no file at the recorded path, in the package or the sysroot
  Mismatched,  // a file at the path, of another build: not used
};

struct Module {
  std::string path;  // as the core records it
  std::uint64_t start = 0;
  std::string build_id;  // as the core records it; empty when not dumped
  ModuleState state = ModuleState::Missing;
  std::string file;           // the file used, or the mismatched one
  std::string file_build_id;  // the build ID of `file`
};

struct Crash {
  std::string machine;  // "x86_64" or "aarch64"
  int signal = 0;
  int code = 0;
  bool code_known = false;  // cores without NT_SIGINFO carry the signal alone
  std::optional<std::uint64_t> fault_address;
  std::int32_t crashed_tid = 0;
  std::vector<Thread> threads;  // the crashed thread first
  std::vector<Module> modules;  // in address order
  std::vector<std::string> notes;
};

// Unwinds every thread of the core in `request`. Fails with one line naming
// the file and the reason: a missing or unreadable file, a file that is
// neither a core nor a crash bundle, a bundle without a core, a corrupt or
// cut-short core, a package whose executable does not match the core.
[[nodiscard]] Result<Crash> unwind(const Request& request);

// "SIGSEGV", or "signal 42".
[[nodiscard]] std::string signal_name(int signal);
// "SEGV_MAPERR", "SI_TKILL", or "code 77".
[[nodiscard]] std::string signal_code_name(int signal, int code);

// The first line, e.g. "SIGSEGV (SEGV_MAPERR) at 0x0 in thread 1234 (worker)".
[[nodiscard]] std::string headline(const Crash& crash);
// The whole text: the first line, notes about missing modules, then every
// thread and its frames.
[[nodiscard]] std::string format_text(const Crash& crash);
// The JSON record of `crash`, one object:
//   machine "x86_64"|"aarch64", signal "SIGSEGV", signal_number 11,
//   code "SEGV_MAPERR"|null, code_number 1|null, fault_address "0x0"|null,
//   crashed_tid, summary (the first line of the text),
//   threads [{tid, name|null, crashed, error|null,
//             frames [{number, pc "0x..", function|null, module|null,
//                      module_offset "0x..", file|null, line|null, inlined,
//                      found_by "initial"|"cfi"|"frame pointer"}]}],
//   modules [{path, start "0x..", build_id|null, state "found"|"missing"|"mismatched",
//             file|null, file_build_id|null}],
//   notes ["..."].
// Addresses are hexadecimal strings, since JSON numbers lose 64-bit values.
[[nodiscard]] nlohmann::json to_json(const Crash& crash);

}  // namespace gate::host::unwind
