# Kovra: the two everyday commands are `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH      ?= tclsh

.PHONY: all deps build demo test test-sanitize memcheck stress bench bench-deps bench-smoke install clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Build, start a throwaway server, run the tour against it, stop the server.
demo: build
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run $(TCLSH) examples/tour.tcl

# Build, start a throwaway server, run the unit tests and the whole test suite, stop the server.
test: build
	@scripts/deps.sh test
	@cmake --build $(BUILD) --target kovra_text_test -j $(JOBS)
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run sh -c \
	    '$(BUILD)/kovra_text_test && $(TCLSH) tests/all.tcl $(TESTFLAGS)'

# The same suite against an ASan + UBSan build, the sanitizer runtime preloaded into tclsh.
test-sanitize: deps
	@scripts/deps.sh test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cmake --build $(ASAN_BUILD) --target kovra_text_test -j $(JOBS)
	KOVRA_LIBDIR=$(abspath $(ASAN_BUILD)) scripts/pgserver.sh run scripts/sanitize-env.sh sh -c \
	    '$(ASAN_BUILD)/kovra_text_test && $(TCLSH) tests/all.tcl $(TESTFLAGS)'

# The unit tests and the suite with each test file under valgrind's memcheck: no error and no
# block definitely lost. Tests that judge elapsed time skip, since memcheck slows everything.
MEMCHECK_SKIP ?= copy-3.5
memcheck: build
	@scripts/deps.sh memcheck
	@cmake --build $(BUILD) --target kovra_tclmalloc kovra_text_test -j $(JOBS) >/dev/null
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run scripts/memcheck-env.sh sh -c \
	    '$$KOVRA_WRAP $(BUILD)/kovra_text_test && \
	     $(TCLSH) tests/all.tcl -skip "$(MEMCHECK_SKIP)" $(TESTFLAGS)'

# Load in bounded counts: 600 connections listening, a stream of 100,000 notifications,
# cycles of queries, connections and COPY at flat memory and descriptors (figures printed),
# 8 threads with connections of their own. STRESS=long runs the full counts (minutes).
STRESS ?= short
stress: build
	@scripts/deps.sh stress
	[ "$$(ulimit -n)" = unlimited ] || [ "$$(ulimit -n)" -ge 4096 ] || ulimit -n 4096 2>/dev/null || true; \
	KOVRA_STRESS=$(STRESS) KOVRA_LIBDIR=$(abspath $(BUILD)) \
	    scripts/pgserver.sh --set max_connections=700 run $(TCLSH) tests/all.tcl -dir stress $(TESTFLAGS)

# The benchmark: every workload with the C++ client on libpq, tdbc::postgres and Kovra, on a
# throwaway server with benchmark settings. PIN=N pins the server and the clients to CPU N.
# Writes bench/results.md and bench/ratios.png and puts the table into the README.
# bench-smoke runs every row once on a few thousand rows, checks compared, in under a minute.
BENCH_ROWS  ?= 1000000
BENCH_RUNS  ?= 5
BENCH_FLAGS ?=
PIN         ?=
BENCH_RUN = KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh --bench $(if $(PIN),--pin $(PIN)) \
	    run $(TCLSH) bench/run.tcl -client $(BUILD)/kovra_bench_c $(if $(PIN),-pin $(PIN))

bench-deps:
	@scripts/deps.sh bench

bench: build bench-deps
	@cmake --build $(BUILD) --target kovra_bench_c >/dev/null
	$(BENCH_RUN) -rows $(BENCH_ROWS) -runs $(BENCH_RUNS) -readme README.md $(BENCH_FLAGS)

bench-smoke: build bench-deps
	@cmake --build $(BUILD) --target kovra_bench_c >/dev/null
	$(BENCH_RUN) -smoke -out $(BUILD)/bench-smoke.md $(BENCH_FLAGS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
