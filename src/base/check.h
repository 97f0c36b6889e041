// Invariant checks that stay on in every build. A failed check is a bug, never
// bad input or a failing disk: it logs the broken invariant and aborts the
// process (on a guarded thread, through the thread guard's line), so that the
// service manager restarts the gate in a known state.
#pragma once

namespace gate {

// Logs the failed check with its file and line, and aborts. Defined by the log
// module, which owns standard error.
[[noreturn]] void check_failed(const char* file, int line, const char* what);

}  // namespace gate

#define GATE_CHECK(cond, what)                                   \
  do {                                                           \
    if (!(cond)) ::gate::check_failed(__FILE__, __LINE__, what); \
  } while (0)
