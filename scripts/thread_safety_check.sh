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

# The analysis has something to check only in a unit that sees the
# annotations, and every annotated declaration comes through
# base/thread_annotations.h. When the dev build has been built, its dependency
# lists tell which units include that header, directly or not; the others are
# skipped. A unit the build has no list for is analysed.
mapfile -d '' -t units < <(find src -name '*.cc' -print0 | sort -z)
if [[ -s build/.ninja_deps ]]; then
  mapfile -d '' -t units < <(ninja -C build -t deps 2>/dev/null |
    python3 -c '
import os, sys
units = sys.argv[1:]
deps, source = {}, None
for line in sys.stdin:
    if not line.startswith(" "):
        source = None
        continue
    path = line.strip()
    if source is None:
        source = os.path.relpath(path)
        deps.setdefault(source, set())
    deps[source].add(os.path.relpath(path))
for u in units:
    if u not in deps or "src/base/thread_annotations.h" in deps[u]:
        sys.stdout.write(u + "\0")
' "${units[@]}")
fi
echo "thread-safety: ${#units[@]} units of src/ see the annotations"

# libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer,
# which clang 19 reports at the caller; the GCC builds report our deprecations.
printf '%s\0' "${units[@]}" |
  xargs -0 -P "$jobs" -n 4 "$clang" -fsyntax-only -Wthread-safety -Werror \
    -Wno-deprecated-declarations "${flags[@]}"
echo "thread-safety: src/ passes clang's lock analysis"
