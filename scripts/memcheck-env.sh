#!/usr/bin/env bash
# Runs a command with the memory-checker settings in its environment. KOVRA_WRAP names the
# command prefix that tests/all.tcl puts before each tclsh that runs a test file: valgrind's
# memcheck with Tcl's allocator routed through malloc (libkovra_tclmalloc.so), so that every
# Tcl_Alloc block is checked too. The server, psql and the shell run unchecked, and so do the
# child tclsh processes that a few tests start.
#
# A test process fails (exit 87) on any memcheck error and on any block definitely lost.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v valgrind >/dev/null 2>&1 || { echo "memcheck-env: valgrind is missing" >&2; exit 1; }
[ -n "${KOVRA_LIBDIR:-}" ] && [ -f "$KOVRA_LIBDIR/libkovra_tclmalloc.so" ] ||
    { echo "memcheck-env: no libkovra_tclmalloc.so in KOVRA_LIBDIR" >&2; exit 1; }
export KOVRA_WRAP="env LD_PRELOAD=$KOVRA_LIBDIR/libkovra_tclmalloc.so valgrind -q --tool=memcheck \
--leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
--error-exitcode=87 --num-callers=30 --suppressions=$here/valgrind.supp"
exec "$@"
