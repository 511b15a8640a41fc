# kelvora: `make test` installs dependencies, builds and runs every test.
BUILD_DIR ?= build
SAN_DIR   ?= build-sanitize
BENCH_DIR ?= build-bench
HDR_DIR   ?= build-headers
FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps check-layering check-clang-types check-function-length check-bans check-bench check-headers configure build test ctest pytest demo bench test-sanitize fuzz fuzz-seeds clean

all: build

deps:
	./scripts/install-deps.sh

# No file includes a header of a library above its own.
check-layering:
	./scripts/check-layering.sh

# Code clang refuses and GCC takes: a lint of the headers for members of
# recursive value types that clang instantiates and GCC does not (under a
# second) and, when clang++-19 is installed (scripts/install-fuzz-deps.sh), a
# syntax-only clang compile of every src file, as the fuzz build compiles
# them. Files that passed unchanged are not compiled again (a cache shared by
# the machine's checkouts): from nothing about 10 CPU minutes, then seconds.
# Installing clang for it costs about 50 MB of packages, so install-deps.sh
# leaves it out.
check-clang-types:
	./scripts/check-incomplete-types.py
	JOBS=$(JOBS) ./scripts/check-clang-syntax.sh

# No function in src/ runs over 150 lines (about 3 s).
check-function-length:
	./scripts/check-function-length.py src

# Forms the dataset wing has dropped (re-parsed modality text, text errors,
# Python names in its headers) and GCC-only builtins anywhere the clang fuzz
# build compiles; each finding says what to write instead.
check-bans:
	./scripts/check-bans.py

# Every header of src/ compiles on its own (not part of `make test`: about a
# tenth of a cold build, and nothing in the build hides a missing include yet).
check-headers: deps
	cmake -S . -B $(HDR_DIR) -G Ninja -DKELVORA_BUILD_TESTS=OFF -DKELVORA_CHECK_HEADERS=ON $(CMAKE_FLAGS)
	cmake --build $(HDR_DIR) -j $(JOBS) --target kelvora_header_check

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

pytest: build
	@if [ -d tests/python ]; then \
	  PYTHONPATH=$(CURDIR)/python:$(CURDIR)/$(BUILD_DIR)/python /usr/bin/python3 -m pytest -q tests/python; \
	fi

# After a build from nothing it prints how long the build and the tests took,
# in wall seconds and in CPU seconds (user + system of every process each
# phase ran): CI builds from nothing, on as few as 2 cores, within a time
# limit. `times` is read in the recipe's own shell, whose children the
# phases are.
test: check-layering check-clang-types check-function-length check-bans
	@cold=0; [ -f $(BUILD_DIR)/build.ninja ] || cold=1; \
	tf=$$(mktemp) && trap 'rm -f "$$tf" "$$tf".[012]' EXIT && \
	t0=$$(date +%s) && times >"$$tf.0" && \
	$(MAKE) --no-print-directory build && t1=$$(date +%s) && times >"$$tf.1" && \
	$(MAKE) --no-print-directory ctest pytest && t2=$$(date +%s) && times >"$$tf.2" && \
	cpu() { awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($$i, p, "m"); s += p[1] * 60 + p[2] } } \
	  END { printf "%.0f", s }' "$$tf.$$1"; } && \
	c0=$$(cpu 0) && c1=$$(cpu 1) && c2=$$(cpu 2) && \
	if [ $$cold = 1 ]; then \
	  echo "make test from nothing with $(JOBS) jobs: build $$((t1 - t0)) s, tests $$((t2 - t1)) s, in all $$((t2 - t0)) s;" \
	    "CPU (user + system): build $$((c1 - c0)) s, tests $$((c2 - c1)) s, in all $$((c2 - c0)) s"; \
	fi

# Builds the extension module and runs examples/demo.py on a fresh store in a
# temporary directory (DEMO_ARGS="--store DIR" keeps it).
DEMO_ARGS ?=
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvora_native
	PYTHONPATH=$(CURDIR)/python:$(CURDIR)/$(BUILD_DIR)/python /usr/bin/python3 examples/demo.py $(DEMO_ARGS)

test-sanitize: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

# Ends with one table of every comparison, also written as JSON lines to
# $(BENCH_DIR)/bench-results.jsonl. BENCH_FILTER=regex runs the programs whose
# name matches; BENCH_QUICK=1 runs fewer repetitions on smaller inputs.
BENCH_FILTER ?=
BENCH_QUICK ?=
bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	BENCH_FILTER="$(BENCH_FILTER)" BENCH_QUICK="$(BENCH_QUICK)" ./scripts/run-bench.sh $(BENCH_DIR)

# Builds every benchmark program without running one: run it after any change
# to bench/ (a cold `make test` on 2 cores has no room for it).
check-bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)

# libFuzzer targets built with clang 19 (ASan + UBSan), each run for
# FUZZ_SECONDS seconds.
fuzz: deps
	./scripts/install-fuzz-deps.sh
	JOBS=$(JOBS) ./scripts/check-clang-syntax.sh
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVORA_FUZZ=ON -DKELVORA_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/run-fuzz.sh $(FUZZ_DIR)

# Rewrites fuzz/corpus/ from the targets' seeds (normal build).
fuzz-seeds: build
	./scripts/fuzz-seeds.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(BENCH_DIR) $(HDR_DIR) $(FUZZ_DIR)
