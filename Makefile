# kelvora: `make test` installs dependencies, builds and runs every test.
BUILD_DIR ?= build
SAN_DIR   ?= build-sanitize
BENCH_DIR ?= build-bench
HDR_DIR   ?= build-headers
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps check-layering check-headers configure build test ctest pytest bench test-sanitize clean

all: build

deps:
	./scripts/install-deps.sh

# No file includes a header of a library above its own.
check-layering:
	./scripts/check-layering.sh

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

test: check-layering ctest pytest

test-sanitize: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	./scripts/run-bench.sh $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(BENCH_DIR) $(HDR_DIR)
