# Kovra: the two everyday commands are `make demo` and `make test`.
#
# The Tcl to build against is chosen by its tclsh (TCLSH=...) or its tclConfig.sh
# (TCL_CONFIG=...); by default it is the tclsh on PATH. `make build-tcl9` / `make test-tcl9`
# build and test against Tcl 9 (TCL9_CONFIG=..., or the one scripts/deps.sh finds or builds).
BUILD      ?= build
BUILD9     ?= build-tcl9
ASAN_BUILD ?= build-asan
CMAKE_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH      ?=
TCL_CONFIG ?=
TCL9_CONFIG ?=

# The tclsh that a build tree was configured with (written by CMake).
tclsh_of = "$$(cat $(1)/tclsh-path)"
# $(call configure,folder,build type,tclsh,tclConfig.sh,other options)
configure = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) -DTCLSH="$(3)" -DTCL_CONFIG="$(4)" $(5) >/dev/null
# The tclConfig.sh of Tcl 9: TCL9_CONFIG, or the distribution's, or one built here.
tcl9_config = $(if $(TCL9_CONFIG),echo $(TCL9_CONFIG),scripts/deps.sh tcl9 $(BUILD9)/tcl9.0)

.PHONY: all deps build build-tcl9 demo test test-tcl9 test-sanitize bench install clean distclean

all: build

deps:
	@scripts/deps.sh

build: deps
	@$(call configure,$(BUILD),$(CMAKE_TYPE),$(TCLSH),$(TCL_CONFIG))
	@cmake --build $(BUILD) -j $(JOBS)

# The build for Tcl 9. Where the distribution has no Tcl 9, one is built once into
# $(BUILD9)/tcl9.0 and reused.
build-tcl9: deps
	@config=$$($(tcl9_config)) && $(call configure,$(BUILD9),$(CMAKE_TYPE),,$$config)
	@cmake --build $(BUILD9) -j $(JOBS)

# Build, start a throwaway server, run the tour against it, stop the server.
demo: build
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run $(call tclsh_of,$(BUILD)) examples/tour.tcl

# Build, start a throwaway server, run the whole test suite, stop the server.
test: build
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run $(call tclsh_of,$(BUILD)) tests/all.tcl $(TESTFLAGS)

# The same suite under Tcl 9.
test-tcl9: build-tcl9
	KOVRA_LIBDIR=$(abspath $(BUILD9)) scripts/pgserver.sh run $(call tclsh_of,$(BUILD9)) tests/all.tcl $(TESTFLAGS)

# The same suite against an ASan + UBSan build, the sanitizer runtime preloaded into tclsh.
test-sanitize: deps
	@$(call configure,$(ASAN_BUILD),Debug,$(TCLSH),$(TCL_CONFIG),-DKOVRA_SANITIZE=ON)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	KOVRA_LIBDIR=$(abspath $(ASAN_BUILD)) scripts/pgserver.sh run \
	    scripts/sanitize-env.sh $(call tclsh_of,$(ASAN_BUILD)) tests/all.tcl $(TESTFLAGS)

# Bulk work timed through Kovra and through libpq alone, on a throwaway server.
BENCH_ROWS ?= 1000000
bench: build
	@cmake --build $(BUILD) --target kovra_raw >/dev/null
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run sh -c \
	    '$(BUILD)/kovra_raw $(BENCH_ROWS) && '$(call tclsh_of,$(BUILD))' bench/bench.tcl $(BENCH_ROWS)'

install: build
	cmake --install $(BUILD)

# Removes the build trees; a Tcl 9 built here is kept (distclean removes it too).
clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
	find $(BUILD9) -mindepth 1 -maxdepth 1 ! -name tcl9.0 -exec rm -rf {} + 2>/dev/null || true

distclean: clean
	rm -rf $(BUILD9)
