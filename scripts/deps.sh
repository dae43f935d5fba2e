#!/usr/bin/env bash
# Installs what building and testing Kovra needs, when it is missing. As root it runs
# apt-get; otherwise it prints the apt-get line to run and fails.
#
#   scripts/deps.sh          what building and testing need
#   scripts/deps.sh bench    also what the benchmark needs; without root, a missing optional
#                            package (tdbc::postgres, gnuplot) only skips its part of the run
#   scripts/deps.sh test     also what some test files use (openssl for SSL, pgbouncer); each
#                            is optional: without root, a missing one only skips its tests
#   scripts/deps.sh memcheck also valgrind, for make memcheck, and what test adds
#   scripts/deps.sh stress   also the Thread package (tcl-thread), for make stress
set -euo pipefail

packages="tcl-dev libpq-dev postgresql cmake g++ make"
optional=""
case "${1:-}" in
bench)
    packages="$packages zlib1g-dev time util-linux coreutils"
    optional="tcl8.6-tdbc-postgres gnuplot-nox"
    ;;
test)
    optional="openssl pgbouncer"
    ;;
memcheck)
    packages="$packages valgrind"
    optional="openssl pgbouncer"
    ;;
stress)
    optional="tcl-thread"
    ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# gnuplot counts as there in any of its builds.
present() {
    case "$1" in
    gnuplot-nox) command -v gnuplot >/dev/null 2>&1 ;;
    *) installed "$1" ;;
    esac
}

missing=""
for p in $packages; do present "$p" || missing="$missing $p"; done
missing_optional=""
for p in $optional; do present "$p" || missing_optional="$missing_optional $p"; done
[ -n "$missing$missing_optional" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "deps: installing$missing$missing_optional"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing $missing_optional
elif [ -n "$missing" ]; then
    echo "deps: missing packages; run this first:" >&2
    echo "  sudo apt-get install -y$missing$missing_optional" >&2
    exit 1
else
    echo "deps: what needs$missing_optional is skipped; to include it:" >&2
    echo "  sudo apt-get install -y$missing_optional" >&2
fi
