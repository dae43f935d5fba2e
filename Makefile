# Kovra: the two everyday commands are `make demo` and `make test`.
#
# The Tcl to build against is chosen by its tclsh (TCLSH=...) or its tclConfig.sh
# (TCL_CONFIG=...); by default it is the tclsh on PATH. `make build-tcl9` / `make test-tcl9`
# build and test against Tcl 9 (TCL9_CONFIG=..., or the one scripts/deps.sh finds or builds).
BUILD      ?= build
BUILD9     ?= build-tcl9
ASAN_BUILD ?= build-asan
ASAN_BUILD9 ?= build-asan-tcl9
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
# $(call suite,build folder,command prefix,other builds): the unit tests and the Tcl suite of
# that build; the install test installs the other builds (those that exist) beside it.
suite = @cmake --build $(1) --target kovra_text_test kovra_endline_test kovra_copytext_test kovra_named_test -j $(JOBS) && \
	KOVRA_LIBDIR=$(abspath $(1)) KOVRA_BUILDS="$(abspath $(3))" scripts/pgserver.sh run $(2) sh -c \
	    '$(1)/kovra_endline_test && $(1)/kovra_text_test && $(1)/kovra_copytext_test && $(1)/kovra_named_test && '$(call tclsh_of,$(1))' tests/all.tcl $(TESTFLAGS)'

.PHONY: all deps build build-tcl9 demo test test-tcl9 test-network test-sanitize test-sanitize-tcl9 memcheck \
	stress fuzz bench bench-deps bench-smoke install uninstall deb doc clean distclean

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

# Build, start a throwaway server, run the unit tests and the whole test suite, stop the server.
test: build
	@scripts/deps.sh test
	$(call suite,$(BUILD),,$(BUILD9))

# The same tests under Tcl 9.
test-tcl9: build-tcl9
	$(call suite,$(BUILD9),,$(BUILD))

# The same tests against an ASan + UBSan build, the sanitizer runtime preloaded into tclsh.
test-sanitize: deps
	@scripts/deps.sh test
	@$(call configure,$(ASAN_BUILD),Debug,$(TCLSH),$(TCL_CONFIG),-DKOVRA_SANITIZE=ON)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(call suite,$(ASAN_BUILD),scripts/sanitize-env.sh)

# The same under Tcl 9.
test-sanitize-tcl9: deps
	@scripts/deps.sh test
	@config=$$($(tcl9_config)) && $(call configure,$(ASAN_BUILD9),Debug,,$$config,-DKOVRA_SANITIZE=ON)
	@cmake --build $(ASAN_BUILD9) -j $(JOBS)
	$(call suite,$(ASAN_BUILD9),scripts/sanitize-env.sh)

# The unit tests and the suite with each test file under valgrind's memcheck: no error and no
# block definitely lost. Tests that judge elapsed time skip, since memcheck slows everything.
MEMCHECK_SKIP ?= copy-3.5
memcheck: build
	@scripts/deps.sh memcheck
	@cmake --build $(BUILD) --target kovra_tclmalloc kovra_text_test kovra_endline_test \
	    kovra_copytext_test kovra_named_test -j $(JOBS) >/dev/null
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh run scripts/memcheck-env.sh sh -c \
	    '$$KOVRA_WRAP $(BUILD)/kovra_endline_test && $$KOVRA_WRAP $(BUILD)/kovra_text_test && \
	     $$KOVRA_WRAP $(BUILD)/kovra_copytext_test && $$KOVRA_WRAP $(BUILD)/kovra_named_test && \
	     '$(call tclsh_of,$(BUILD))' tests/all.tcl -skip "$(MEMCHECK_SKIP)" $(TESTFLAGS)'

# The network-fault tests (tests/network), as root only: scripts/netlab.sh builds a network of
# namespaces with the server on the far side of it, runs them in the client's namespace and
# removes everything it made. Partitions, a frozen server, a slow and a lossy link.
test-network: build
	@if [ "$$(id -u)" -ne 0 ]; then \
	    echo "test-network: needs root (namespaces, nftables): skipped"; exit 0; fi; \
	scripts/deps.sh network && \
	KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/netlab.sh run $(call tclsh_of,$(BUILD)) tests/all.tcl \
	    -dir tests/network $(TESTFLAGS)

# Load in bounded counts: 600 connections listening, a stream of 100,000 notifications,
# cycles of queries, connections and COPY at flat memory and descriptors (figures printed),
# 8 threads with connections of their own. STRESS=long runs the full counts (minutes).
STRESS ?= short
stress: build
	[ "$$(ulimit -n)" = unlimited ] || [ "$$(ulimit -n)" -ge 4096 ] || ulimit -n 4096 2>/dev/null || true; \
	KOVRA_STRESS=$(STRESS) KOVRA_LIBDIR=$(abspath $(BUILD)) \
	    scripts/pgserver.sh --set max_connections=700 run $(call tclsh_of,$(BUILD)) tests/all.tcl -dir stress $(TESTFLAGS)

# libFuzzer (clang, with ASan and UBSan) for a fixed number of runs each: the :name placeholder
# scanner and the COPY text format from their committed corpora; the text boundary, the COPY
# end-line tracker, result handles, pg_listen relation names, large-object modes and the
# pg_connect switches (built by CMake in $(FUZZ_BUILD)) from an empty one. Inputs found go to
# scratch folders; an input that fails is kept in $(FUZZ_BUILD) as crash-*.
FUZZ_BUILD ?= build-fuzz
FUZZ_RUNS  ?= 500000
FUZZ_TARGETS = text endline handle relname lomode connect
fuzz: deps
	@scripts/deps.sh fuzz
	@mkdir -p $(FUZZ_BUILD)/named-corpus
	@clang++-14 -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	    -Isrc src/kovra/named.cpp fuzz/named_fuzz.cpp -o $(FUZZ_BUILD)/named_fuzz
	$(FUZZ_BUILD)/named_fuzz -runs=$(FUZZ_RUNS) -seed=1 -max_len=512 -dict=fuzz/named.dict \
	    $(FUZZ_BUILD)/named-corpus fuzz/corpus/named
	@mkdir -p $(FUZZ_BUILD)/copytext-corpus
	@clang++-14 -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	    -Isrc src/kovra/copytext.cpp fuzz/copytext_fuzz.cpp -o $(FUZZ_BUILD)/copytext_fuzz
	$(FUZZ_BUILD)/copytext_fuzz -runs=$(FUZZ_RUNS) -seed=1 -max_len=512 \
	    $(FUZZ_BUILD)/copytext-corpus fuzz/corpus/copytext
	@$(call configure,$(FUZZ_BUILD),RelWithDebInfo,$(TCLSH),$(TCL_CONFIG),-DCMAKE_CXX_COMPILER=clang++-14 -DKOVRA_FUZZ=ON)
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) $(foreach t,$(FUZZ_TARGETS),--target kovra_fuzz_$(t))
	@for t in $(FUZZ_TARGETS); do \
	    corpus=$$(mktemp -d) && \
	    $(FUZZ_BUILD)/kovra_fuzz_$$t -runs=$(FUZZ_RUNS) -seed=1 -artifact_prefix=$(FUZZ_BUILD)/ $$corpus \
	        >$(FUZZ_BUILD)/fuzz-$$t.log 2>&1; status=$$?; rm -rf $$corpus; \
	    tail -n 1 $(FUZZ_BUILD)/fuzz-$$t.log | sed "s/^/fuzz $$t: /"; \
	    [ $$status -eq 0 ] || { tail -n 30 $(FUZZ_BUILD)/fuzz-$$t.log; exit 1; }; \
	done

# The benchmark: every workload with the C++ client on libpq, tdbc::postgres and Kovra, on a
# throwaway server with benchmark settings. PIN=N pins the server and the clients to CPU N.
# Writes bench/results.md and bench/ratios.png and puts the table into the README.
# bench-smoke runs every row once on a few thousand rows, checks compared, in under a minute.
BENCH_ROWS  ?= 1000000
BENCH_RUNS  ?= 5
BENCH_FLAGS ?=
PIN         ?=
BENCH_NOTE  ?=
BENCH_RUN = KOVRA_LIBDIR=$(abspath $(BUILD)) scripts/pgserver.sh --bench $(if $(PIN),--pin $(PIN)) \
	    run $(call tclsh_of,$(BUILD)) bench/run.tcl -client $(BUILD)/kovra_bench_c $(if $(PIN),-pin $(PIN))

bench-deps:
	@scripts/deps.sh bench

bench: build bench-deps
	@cmake --build $(BUILD) --target kovra_bench_c >/dev/null
	$(BENCH_RUN) -rows $(BENCH_ROWS) -runs $(BENCH_RUNS) -readme README.md \
	    $(if $(BENCH_NOTE),-note "$(BENCH_NOTE)") $(BENCH_FLAGS)

bench-smoke: build bench-deps
	@cmake --build $(BUILD) --target kovra_bench_c >/dev/null
	$(BENCH_RUN) -smoke -out $(BUILD)/bench-smoke.md $(BENCH_FLAGS)

# Installs every build made here (the default one, and the Tcl 9 one when it was built) into
# one kovra1.4 folder: on the Tcl package path for the default prefix, <PREFIX>/lib/kovra1.4
# otherwise; the manual into <prefix>/share/man/mann. DESTDIR is honoured; uninstall removes
# what the last install of each build wrote.
PREFIX  ?=
DESTDIR ?=
built_trees = for dir in $(BUILD) $(BUILD9); do [ -f $$dir/CMakeCache.txt ] || continue;

install: build
	@$(built_trees) DESTDIR="$(DESTDIR)" cmake --install $$dir $(if $(PREFIX),--prefix "$(PREFIX)") || exit 1; done

uninstall:
	@found=; $(built_trees) found=1; DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$$dir/install_manifest.txt \
	    -P cmake/UninstallKovra.cmake || exit 1; done; \
	[ -n "$$found" ] || echo "Nothing to remove: no build tree $(BUILD) or $(BUILD9), whose install manifest lists what make install wrote"

# The Debian package tcl-kovra, into $(BUILD)/deb: the Tcl 8.6 build, and the Tcl 9 one when it
# was made against the distribution's Tcl 9. Checked with lintian when it is installed.
deb: build
	@scripts/deps.sh deb
	@deb=$$(scripts/mkdeb.sh $(BUILD)/deb $(BUILD) $(BUILD9)) && echo "$$deb" && \
	if command -v lintian >/dev/null; then lintian --fail-on error,warning "$$deb"; \
	else echo "lintian is not installed: the package is not checked"; fi

# The manual as HTML, into $(BUILD)/doc/kovra.html.
doc:
	@scripts/deps.sh doc
	@mkdir -p $(BUILD)/doc
	@groff -man -Thtml -P -l -ww doc/kovra.n > $(BUILD)/doc/kovra.html
	@echo $(BUILD)/doc/kovra.html

# Removes the build trees; a Tcl 9 built here is kept (distclean removes it too).
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_BUILD9) $(FUZZ_BUILD)
	find $(BUILD9) -mindepth 1 -maxdepth 1 ! -name tcl9.0 -exec rm -rf {} + 2>/dev/null || true

distclean: clean
	rm -rf $(BUILD9)
