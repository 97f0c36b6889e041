# The two commands a newcomer needs are `make run` and `make test`. Every
# target installs missing Debian packages first (scripts/deps.sh).

FUZZ_SECONDS ?= 60
# CI turns warnings into errors; locally they stay warnings.
WERROR ?= OFF
JOBS ?= $(shell nproc)
# Most tests wait on processes, sockets and timers rather than compute, so the
# dev build's tests run two to a core.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

CMAKE_FLAGS := -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
DEV_DIR := $(CURDIR)/var
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cc,%,$(wildcard fuzz/*_fuzz.cc))

# Where `make install` puts the executable and the systemd unit; DESTDIR is
# prepended to both (for staging a board image).
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
UNITDIR ?= /lib/systemd/system
DESTDIR ?=

# `make deb` packages the release build for this machine's architecture;
# ARCH=arm64 packages the cross build. Packages go to DEB_DIR.
ARCH ?= $(shell dpkg --print-architecture)
DEB_DIR ?= build-deb
ifeq ($(ARCH),arm64)
DEB_BUILD := cross
DEB_TREE := build-arm64
else
DEB_BUILD := release
DEB_TREE := build-release
endif

.PHONY: example deps deps-browser deps-bench deps-arm64 deps-deb build release cross test test-arm64 \
	check check-build thread-safety bench fuzz run install deb lab lab-bench deps-lab format clean

deps:
	@bash scripts/deps.sh

# Chromium for the browser test; nginx and wrk for the HTTP benchmark. Each runs
# after `deps` so that two package installs never run at once.
deps-browser: deps
	@bash scripts/deps.sh browser

deps-bench: deps
	@bash scripts/deps.sh bench

# The AArch64 cross compiler, libraries and emulator; the packaging tools.
deps-arm64: deps
	@bash scripts/deps.sh arm64

deps-deb: deps
	@bash scripts/deps.sh deb

# mmdebstrap and qemu for the board lab.
deps-lab: deps
	@bash scripts/deps.sh lab

build: deps
	cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build deps-browser
	ctest --preset dev -j $(TEST_JOBS)

# The optimised build that `make install` and the amd64 package ship.
release: deps
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release -j $(JOBS)

# build-arm64/vantic_gate and the unit tests for AArch64 boards.
cross: deps-arm64
	cmake --preset arm64 $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset arm64 -j $(JOBS)

# The AArch64 unit tests under qemu user emulation, without the tests that
# start the gate executable (labels gate_exec and blackbox, see CMakeLists.txt).
test-arm64: cross
	ctest --preset arm64 -j $(JOBS)

# The unit and black-box tests again, under ASan+UBSan and under TSan, without
# the browser test (label browser). TSan needs a fixed address layout on
# kernels with many random mmap bits.
check: check-build
	ctest --preset asan -j $(JOBS) -LE browser
	setarch $$(uname -m) -R ctest --preset tsan -j $(JOBS) -LE browser

# The two sanitizer builds alone (CI compiles them while the lab runs).
check-build: deps
	cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# clang's thread-safety analysis over src/: every guarded member is touched
# with its mutex held (see src/base/thread_annotations.h).
thread-safety: deps
	JOBS=$(JOBS) bash scripts/thread_safety_check.sh

bench: deps-bench
	cmake --preset bench $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset bench -j $(JOBS)
	./build-bench/gate_bench
	./build-bench/backtrace_bench
	python3 bench/daemon_bench.py --gate ./build-bench/vantic_gate
	python3 bench/http_bench.py --gate ./build-bench/vantic_gate
	python3 bench/usb_bench.py --gate ./build-bench/vantic_gate
	python3 bench/run_loop.py --gate ./build-bench/vantic_gate

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  ./build-fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t; \
	done

# Runs the gate with a development configuration: runtime and data directories
# and the board root under var/, loopback only, logging at INFO. The board
# root's core pattern and core store are the machine's own (links into /proc
# and /var/lib/systemd/coredump), so that the gate looks for a crashed
# firmware's core where the kernel writes it; the gate starts with an unlimited
# core size, which the firmware inherits.
run: build
	@mkdir -p $(DEV_DIR)/root/proc/sys/kernel $(DEV_DIR)/root/var/lib/systemd
	@ln -sfn /proc/sys/kernel/core_pattern $(DEV_DIR)/root/proc/sys/kernel/core_pattern
	@ln -sfn /proc/sys/kernel/core_uses_pid $(DEV_DIR)/root/proc/sys/kernel/core_uses_pid
	@ln -sfn /var/lib/systemd/coredump $(DEV_DIR)/root/var/lib/systemd/coredump
	@printf '%s\n' '{' \
	  '  "host": "127.0.0.1",' \
	  '  "discoveryHost": "127.0.0.1",' \
	  '  "loggingLevel": "INFO",' \
	  '  "board": "rid-av1",' \
	  '  "serial": "dev-gate",' \
	  '  "tempDir": "$(DEV_DIR)/run",' \
	  '  "dataDir": "$(DEV_DIR)/data",' \
	  '  "rootDir": "$(DEV_DIR)/root"' \
	  '}' > $(DEV_DIR)/dev-config.json
	@echo "gate: configuration $(DEV_DIR)/dev-config.json, state under $(DEV_DIR)"
	@echo "gate: the HTTP API serves on 127.0.0.1:11492, discovery on udp 127.0.0.1:11491"
	@pattern=$$(cat /proc/sys/kernel/core_pattern); case "$$pattern" in \
	  '|'*) echo "gate: the core pattern pipes cores to a program; crash bundles carry them" \
	    "only from systemd-coredump's store, else core.missing.txt says why" ;; \
	  */*) echo "gate: the core pattern '$$pattern' writes cores outside the firmware's" \
	    "directory, where this gate does not look; crash bundles say so in core.missing.txt" ;; \
	esac
	@echo "gate: in another terminal, pack the example firmware and run it:"
	@echo "  make example"
	@echo "  build/vantic_gate_host --gate 127.0.0.1:11492 run build/hello.tar"
	@echo "  build/vantic_gate_host --gate 127.0.0.1:11492 run build/hello-crash.tar   (a crash with a core)"
	@echo "gate: Ctrl-C stops the gate"
	@ulimit -c unlimited 2>/dev/null || { ulimit -c "$$(ulimit -H -c)"; \
	  echo "gate: the core size limit stays at $$(ulimit -c) (its hard limit)"; }; \
	  VANTIC_GATE_CONFIG=$(DEV_DIR)/dev-config.json exec ./build/vantic_gate

# A release build of the gate, the host tool and the USB function, with the
# systemd units of the gate and of the USB function (not enabled).
install: release
	install -D -m 0755 build-release/vantic_gate $(DESTDIR)$(BINDIR)/vantic_gate
	install -D -m 0755 build-release/vantic_gate_host $(DESTDIR)$(BINDIR)/vantic_gate_host
	install -D -m 0755 build-release/vantic_gate_usbfn $(DESTDIR)$(BINDIR)/vantic_gate_usbfn
	install -d -m 0755 $(DESTDIR)$(UNITDIR)
	for unit in vantic_gate.service vantic-gate-usb.service; do \
	  sed 's#@BINDIR@#$(BINDIR)#' packaging/$$unit > $(DESTDIR)$(UNITDIR)/$$unit && \
	  chmod 0644 $(DESTDIR)$(UNITDIR)/$$unit || exit 1; \
	done

# examples/hello packed into build/hello.tar, a package the gate accepts, and
# its crash variant build/hello-crash.tar, which ends by SIGSEGV after its ticks.
example:
	bash examples/hello/pack.sh build/hello.tar
	HELLO_END=crash bash examples/hello/pack.sh build/hello-crash.tar

# vantic-gate_{version}_{arch}.deb (the daemon),
# vantic-gate-host_{version}_{arch}.deb (the host tool) and
# python3-vantic-gate-labgrid_{version}_all.deb (the labgrid integration) in
# DEB_DIR, then their
# contents, metadata, hardening and lintian verdict are checked.
deb: $(DEB_BUILD) deps-deb
	@debs=$$(bash packaging/build-deb.sh $(ARCH) $(DEB_TREE) $(DEB_DIR)) && \
	  bash packaging/check-deb.sh $$debs

# The board lab (lab/README.md): the package of ARCH installed and exercised on a
# Debian 12 machine under qemu. LAB_ONLY=<regex> runs a subset of the scenarios.
LAB_ONLY ?=
# The host checks (lab/host/) run this machine's host tool: the native lab
# takes it from its own package, a lab of another architecture from the
# release build, which it builds.
ifeq ($(ARCH),$(shell dpkg --print-architecture))
LAB_HOST_BUILD :=
LAB_HOST_TOOL :=
else
LAB_HOST_BUILD := release
LAB_HOST_TOOL := --host-tool build-release/vantic_gate_host
endif
lab: deb deps-lab $(LAB_HOST_BUILD)
	python3 lab/run.py --arch $(ARCH) --debs $(DEB_DIR) --only '$(LAB_ONLY)' $(LAB_HOST_TOOL)

# The lab's measurements (lab/bench/): figures printed in their logs under
# build-lab/ARCH/logs/, no pass/fail test.
lab-bench: deb deps-lab
	python3 lab/run.py --arch $(ARCH) --debs $(DEB_DIR) --only '$(LAB_ONLY)' --scenarios bench

format:
	clang-format-14 -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build build-*
