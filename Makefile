# Thin wrapper over CMake: run, test, bench, install, clean.
PREFIX ?= /usr/local/velkor.velkord.2.4.4
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)
RUN_ROOT := $(CURDIR)/build/run-root

.PHONY: all deps release testbuild run test unit e2e bench fuzz install clean format

all: release

deps:
	@./scripts/install-deps.sh

build/release/build.ninja:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
	      -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=ON

build/test/build.ninja:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	      -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	      -DVK_SANITIZE=ON -DVK_BUILD_TESTS=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

testbuild: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

# Build the release tree, lay out a server root under build/ and run the
# server in the foreground on 127.0.0.1:8080.
run: release
	@rm -rf $(RUN_ROOT) && DESTDIR= cmake --install build/release --prefix $(RUN_ROOT) >/dev/null
	@if [ -x $(RUN_ROOT)/bin/velkord ]; then \
	    echo "Serving $(RUN_ROOT)/htdocs on http://127.0.0.1:8080/ (status: http://127.0.0.1:8080/status; Ctrl-C stops)"; \
	    exec $(RUN_ROOT)/bin/velkord -d $(RUN_ROOT) -D FOREGROUND; \
	else \
	    echo "Everything that exists is built (tools in $(RUN_ROOT)/bin)."; \
	    echo "The server (velkord) is not built yet, so there is nothing to serve."; \
	fi

test: testbuild
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	@if ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	    VK_BUILD_DIR=$(CURDIR)/build/test $(PYTHON) -m pytest -q tests/e2e; \
	fi

unit: testbuild
	cd build/test && ctest --output-on-failure -j $(JOBS)

e2e: testbuild
	VK_BUILD_DIR=$(CURDIR)/build/test $(PYTHON) -m pytest -q tests/e2e

bench: release
	@./scripts/install-deps.sh --bench
	@for b in bench/http/*.sh; do [ -x "$$b" ] && VK_BUILD_DIR=$(CURDIR)/build/release "$$b"; done; true

# libFuzzer targets in their own clang tree, each run for FUZZ_SECONDS;
# fails when a target finds a crash (inputs kept in build/fuzz/crashes/).
FUZZ_SECONDS ?= 20
fuzz:
	@./scripts/install-deps.sh --fuzz
	@[ -f build/fuzz/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja \
	      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	      -DVK_FUZZ=ON -DVK_BUILD_TESTS=OFF
	cmake --build build/fuzz --target fuzzers -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh

# Format every C and C++ source of the tree in place (.clang-format).
format:
	@command -v clang-format >/dev/null || { echo "make format: clang-format is not installed (apt-get install clang-format)"; exit 1; }
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

install: release
	cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build
