# The two commands a newcomer needs are `make run` and `make test`. Every
# target installs missing Debian packages first (scripts/deps.sh).

FUZZ_SECONDS ?= 60
# CI turns warnings into errors; locally they stay warnings.
WERROR ?= OFF
JOBS ?= $(shell nproc)

CMAKE_FLAGS := -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
DEV_DIR := $(CURDIR)/var
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cc,%,$(wildcard fuzz/*_fuzz.cc))

.PHONY: deps build test check bench fuzz run format clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset dev $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

# The unit and black-box tests again, under ASan+UBSan and under TSan.
# TSan needs a fixed address layout on kernels with many random mmap bits.
check: deps
	cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	setarch $$(uname -m) -R ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset bench $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset bench -j $(JOBS)
	./build-bench/gate_bench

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
# and the board root under var/, loopback only, logging at INFO.
run: build
	@mkdir -p $(DEV_DIR)/root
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
	VANTIC_GATE_CONFIG=$(DEV_DIR)/dev-config.json ./build/vantic_gate

format:
	clang-format-14 -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build build-*
