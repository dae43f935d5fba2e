#!/usr/bin/env bash
# Installs what building and testing Kovra needs, when it is missing, together with the
# Debian packages named as arguments (what one make target needs besides). As root it runs
# apt-get; otherwise it prints the apt-get line to run and fails.
#
#   scripts/deps.sh ?package ...?
set -euo pipefail

packages="tcl-dev libpq-dev postgresql cmake g++ make openssl $*"
missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "deps: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing
else
    echo "deps: missing packages; run this first:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
