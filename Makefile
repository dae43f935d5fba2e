# Kovra: the two everyday commands are `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH      ?= tclsh

.PHONY: all deps build demo test test-sanitize memcheck bench install clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Build, start a throwaway server, run the tour against it, stop the server.
demo: build
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run $(TCLSH) examples/tour.tcl

# Build, start a throwaway server, run the whole test suite, stop the server.
test: build
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run $(TCLSH) tests/all.tcl $(TESTFLAGS)

# The same suite against an ASan + UBSan build, the sanitizer runtime preloaded into tclsh.
test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	KOVRA_LIBDIR=$(abspath $(ASAN_BUILD)) scripts/pgserver.sh run \
	    scripts/sanitize-env.sh $(TCLSH) tests/all.tcl $(TESTFLAGS)

# The same suite with each test file under valgrind's memcheck: no error and no block
# definitely lost. Tests that judge elapsed time skip, since memcheck slows everything.
MEMCHECK_SKIP ?= copy-3.5
memcheck: build
	@scripts/deps.sh valgrind
	@cmake --build $(BUILD) --target kovra_tclmalloc >/dev/null
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run \
	    scripts/memcheck-env.sh $(TCLSH) tests/all.tcl -skip '$(MEMCHECK_SKIP)' $(TESTFLAGS)

# Bulk work timed through Kovra and through libpq alone, on a throwaway server.
BENCH_ROWS ?= 1000000
bench: build
	@cmake --build $(BUILD) --target kovra_raw >/dev/null
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run sh -c \
	    '$(BUILD)/kovra_raw $(BENCH_ROWS) && $(TCLSH) bench/bench.tcl $(BENCH_ROWS)'

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
