#!/usr/bin/env bash
# Runs a command with the sanitizer settings in its environment. The AddressSanitizer runtime
# is named in KOVRA_PRELOAD rather than LD_PRELOAD: tests/all.tcl preloads it into the tclsh
# processes that load the library (tclsh itself is not instrumented), and keeps it out of the
# server, psql and the shell, whose own leaks are not ours to report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
asan=$(g++ -print-file-name=libasan.so)
asan=$(readlink -f "$asan")
[ -f "$asan" ] || { echo "sanitize-env: no libasan found" >&2; exit 1; }
preload=$asan
# Tcl's allocator through malloc, so that records from Tcl_Alloc are checked too.
if [ -n "${KOVRA_LIBDIR:-}" ] && [ -f "$KOVRA_LIBDIR/libkovra_tclmalloc.so" ]; then
    preload="$preload:$KOVRA_LIBDIR/libkovra_tclmalloc.so"
fi
export KOVRA_PRELOAD="$preload"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:detect_odr_violation=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "$@"
