#!/usr/bin/env bash
# The lock check: clang's thread-safety analysis over every source file in
# src/. GCC ignores the annotations of src/base/thread_annotations.h, so this
# pass is what keeps them true: a guarded member touched without its mutex, or
# a function called without the lock it requires, fails it. Syntax only;
# nothing is compiled or linked.
#
# The include paths and definitions are the dev build's (its
# compile_commands.json), so generated headers are found too; the dev preset
# is configured first, which is quick when it is configured already.
#
# Usage: scripts/thread_safety_check.sh   (JOBS=n sets the parallel runs)
set -euo pipefail
cd "$(dirname "$0")/.."

clang=clang++-19
jobs=${JOBS:-$(nproc)}

# The analysis sees only the annotated mutexes of base/mutex.h; a standard
# mutex or lock anywhere else would pass it unchecked.
if grep -rnE --include='*.h' --include='*.cc' \
  'std::(mutex|shared_mutex|timed_mutex|recursive_mutex|scoped_lock|lock_guard|unique_lock|shared_lock)\b' \
  src | grep -v '^src/base/mutex\.h:'; then
  echo "thread-safety: take locks through Mutex and MutexLock (src/base/mutex.h)" >&2
  exit 1
fi

cmake --preset dev >/dev/null
mapfile -t flags < <(python3 - build/compile_commands.json <<'EOF'
import json, shlex, sys

# Every include path and definition that a file of src/ is compiled with (the
# core library's, the host tool's libusb, ...), each once, in order.
seen, out = set(), []
for entry in json.load(open(sys.argv[1])):
    if "/src/" not in entry["file"]:
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    pending = None
    for arg in args:
        if pending is not None:
            flag = (pending, arg)
            pending = None
        elif arg in ("-I", "-isystem", "-D"):
            pending = arg
            continue
        elif arg.startswith(("-I", "-isystem", "-D", "-std=")):
            flag = (arg,)
        else:
            continue
        if flag not in seen:
            seen.add(flag)
            out.extend(flag)
for arg in out:
    print(arg)
EOF
)
if [[ ${#flags[@]} -eq 0 ]]; then
  echo "thread-safety: no compile flags for src/ in build/compile_commands.json" >&2
  exit 1
fi

# libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer,
# which clang 19 reports at the caller; the GCC builds report our deprecations.
find src -name '*.cc' -print0 | sort -z |
  xargs -0 -P "$jobs" -n 4 "$clang" -fsyntax-only -Wthread-safety -Werror \
    -Wno-deprecated-declarations "${flags[@]}"
echo "thread-safety: src/ passes clang's lock analysis"
