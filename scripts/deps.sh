#!/usr/bin/env bash
# Installs what building and testing Kovra needs, when it is missing.
#
#   scripts/deps.sh            the system packages that building and testing need: as root
#                              it runs apt-get; otherwise it prints the apt-get line to run
#                              and fails
#   scripts/deps.sh bench      also what the benchmark needs; without root, a missing optional
#                              package (tdbc::postgres, gnuplot) only skips its part of the run
#   scripts/deps.sh test       also what some test files use (openssl for SSL, pgbouncer, tdbc
#                              for the tdbc::kovra driver);
#                              optional: without root, a missing one only skips its tests
#   scripts/deps.sh memcheck   also valgrind, for make memcheck, and what test adds
#   scripts/deps.sh deb        also what make deb needs (dpkg-dev); lintian, when missing and
#                              not root, only skips the package check
#   scripts/deps.sh doc        also groff, which makes the HTML manual
#   scripts/deps.sh fuzz       also clang and its libFuzzer runtime, for make fuzz
#   scripts/deps.sh network    also what make test-network builds its network with (nftables,
#                              vde2, iproute2, ping); only root runs those tests
#   scripts/deps.sh tcl9 DIR   a Tcl 9 to build and test against; prints the path of its
#                              tclConfig.sh (everything else goes to standard error)
#
# For Tcl 9, the distribution's tcl9.0-dev is used where it has one (installed as root when
# missing). Where it has none (Debian 12), Debian's tcl9.0 source package is fetched from the
# unstable suite through a private apt set-up in DIR/apt (its own sources list with a single
# deb-src line, its own state and cache; the system's apt configuration is not touched), and
# Tcl is built from it into DIR/prefix; a Tcl already built there is reused. (That Tcl has
# no Thread package: the mirror serves no source of Debian's Thread for Tcl 9, and its
# binary needs a newer C library, so the tests that need it skip, saying so.)
set -euo pipefail

log() { echo "deps: $*" >&2; }
die() { log "$*"; exit 1; }

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# gnuplot counts as there in any of its builds.
present() {
    case "$1" in
    gnuplot-nox) command -v gnuplot >/dev/null 2>&1 ;;
    *) installed "$1" ;;
    esac
}

system_packages() {
    local packages="tcl-dev tcl-thread libpq-dev postgresql cmake g++ make"
    local optional=""
    case "${1:-}" in
    bench)
        packages="$packages zlib1g-dev time util-linux coreutils"
        optional="tcl8.6-tdbc-postgres gnuplot-nox"
        ;;
    test) optional="openssl pgbouncer tcl8.6-tdbc" ;;
    memcheck)
        packages="$packages valgrind"
        optional="openssl pgbouncer tcl8.6-tdbc"
        ;;
    deb)
        packages="$packages dpkg-dev binutils"
        optional="lintian"
        ;;
    doc) packages="$packages groff" ;;
    fuzz) packages="$packages clang-14 libclang-rt-14-dev" ;;
    network) packages="$packages nftables vde2 iproute2 iputils-ping" ;;
    esac
    local missing="" missing_optional="" p
    for p in $packages; do present "$p" || missing="$missing $p"; done
    for p in $optional; do present "$p" || missing_optional="$missing_optional $p"; done
    [ -n "$missing$missing_optional" ] || return 0

    if [ "$(id -u)" -eq 0 ]; then
        log "installing$missing$missing_optional"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q || [ -z "$missing" ] || die "apt-get update failed"
        [ -z "$missing" ] || apt-get install -y -q --no-install-recommends $missing
        # An optional package that cannot be had only skips its part of the benchmark.
        [ -z "$missing_optional" ] || apt-get install -y -q --no-install-recommends $missing_optional \
            || log "could not install$missing_optional; the benchmark skips what needs it"
    elif [ -n "$missing" ]; then
        log "missing packages; run this first:"
        echo "  sudo apt-get install -y$missing$missing_optional" >&2
        exit 1
    else
        log "skipping what needs$missing_optional; to include it:"
        echo "  sudo apt-get install -y$missing_optional" >&2
    fi
}

# The tclConfig.sh of the distribution's Tcl 9, if it is installed.
system_tcl9_config() {
    local arch f
    arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null || true)
    for f in "/usr/lib/$arch/tcl9.0/tclConfig.sh" /usr/lib/tcl9.0/tclConfig.sh; do
        if [ -f "$f" ]; then echo "$f"; return 0; fi
    done
    return 1
}

# Does the distribution offer tcl9.0-dev through the system's own apt set-up?
distribution_has_tcl9() {
    local candidate
    candidate=$(apt-cache policy tcl9.0-dev 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# The Debian mirror that the system's apt set-up uses (deb.debian.org when none is named).
system_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | sed -n 's,^deb\(-src\)\? \(\[[^]]*\] \)\?\(https\?://[^ ]*/debian/\?\) .*,\3,p' | head -n 1)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null \
            | sed -n 's,^URIs: *\(https\?://[^ ]*/debian/\?\)\( .*\)\?$,\1,p' | head -n 1)
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

# The options that make apt use the private set-up in DIR/apt alone.
private_apt_options() {
    local apt=$1/apt
    printf '%s\n' \
        -o "Dir::Etc::SourceList=$apt/sources.list" \
        -o "Dir::Etc::SourceParts=$apt/sources.list.d" \
        -o "Dir::Etc::Parts=$apt/apt.conf.d" \
        -o "Dir::Etc::Preferences=$apt/preferences" \
        -o "Dir::Etc::PreferencesParts=$apt/preferences.d" \
        -o "Dir::State=$apt" \
        -o "Dir::State::Lists=$apt/lists" \
        -o "Dir::State::status=/dev/null" \
        -o "Dir::Cache=$apt" \
        -o "Dir::Cache::Archives=$apt/archives" \
        -o "Debug::NoLocking=1" \
        -o "APT::Sandbox::User=$(id -un)" \
        -q
}

# Fetches the upstream tarballs of Debian's source packages named into DIR/src through a
# private apt set-up whose sources list holds one deb-src line; apt checks each file against
# the signed index. Prints the tarballs' paths, one a line, in the order of the names.
fetch_sources() {
    local dir=$1
    shift
    local suite=${KOVRA_TCL9_SUITE:-unstable}
    local mirror=${KOVRA_DEBIAN_MIRROR:-$(system_mirror)}
    local apt=$dir/apt
    mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" \
        "$apt/apt.conf.d" "$apt/preferences.d" "$dir/src"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$apt/sources.list"
    local opts
    mapfile -t opts < <(private_apt_options "$dir")
    log "fetching Debian's source packages $* ($suite)"
    apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || {
        cat "$apt/update.log" >&2
        die "apt-get update of the private source list failed; is $mirror reachable?"
    }
    local name tarball
    for name in "$@"; do
        # Only the upstream tarball is used: the Debian packaging is not needed, so a mirror
        # that lacks the packaging files (apt then fails on those) still serves.
        (cd "$dir/src" && apt-get "${opts[@]}" source --download-only "$name" \
            >"$apt/source-$name.log" 2>&1) || true
        tarball=$(ls "$dir/src/${name}_"*.orig.tar.* 2>/dev/null | sort -V | tail -n 1)
        if [ -z "$tarball" ]; then
            cat "$apt/source-$name.log" >&2
            die "could not fetch the $name source package from $mirror $suite"
        fi
        echo "$tarball"
    done
    # The source index is large and no longer needed.
    rm -rf "$apt/lists" "$apt"/*.bin
}

# Unpacks a tarball into DIR/src/build; prints the top folder of what it held.
unpack() {
    local dir=$1 tarball=$2
    local work=$dir/src/build
    rm -rf "$work" && mkdir -p "$work"
    tar -xf "$tarball" -C "$work"
    ls -d "$work"/*/ | head -n 1
}

# Runs a configure, make, make install in the current folder, quietly; logs in $log.*.
configure_make_install() {
    local log=$1
    shift
    ./configure "$@" >"$log.configure" 2>&1 || { cat "$log.configure" >&2; return 1; }
    make -j "$(nproc 2>/dev/null || echo 2)" >"$log.make" 2>&1 || { tail -n 40 "$log.make" >&2; return 1; }
    make install >"$log.install" 2>&1 || { tail -n 40 "$log.install" >&2; return 1; }
}

# Builds Tcl from its tarball into DIR/prefix. The private Tcl looks for packages where
# Debian's own Tcl does (/usr/local/lib/tcltk first), so an installed Kovra serves it too.
build_tcl9() {
    local dir=$1 tarball=$2
    local top prefix=$dir/prefix
    top=$(unpack "$dir" "$tarball")
    [ -d "$top/unix" ] || die "no unix folder in $tarball"
    local pkgpath="/usr/local/lib/tcltk:/usr/local/share/tcltk:/usr/lib/tcltk:/usr/share/tcltk:$prefix/lib"
    log "building Tcl 9 from $(basename "$tarball") into $prefix"
    (cd "$top/unix" && TCL_PACKAGE_PATH=$pkgpath configure_make_install "$dir/tcl" --prefix="$prefix") \
        || die "building Tcl 9 failed (logs in $dir)"
    rm -rf "$dir/src/build"
}

# A Tcl 9 built here before, when it still runs.
private_tcl9_config() {
    local dir=$1
    local config=$dir/prefix/lib/tclConfig.sh
    [ -f "$config" ] && [ -x "$dir/prefix/bin/tclsh9.0" ] || return 1
    echo 'exit [expr {[package vsatisfies [info patchlevel] 9.0-] ? 0 : 1}]' \
        | "$dir/prefix/bin/tclsh9.0" >/dev/null 2>&1 || return 1
    echo "$config"
}

tcl9() {
    local dir=$1 config
    if config=$(system_tcl9_config); then echo "$config"; return; fi
    if distribution_has_tcl9; then
        if [ "$(id -u)" -eq 0 ]; then
            log "installing tcl9.0 tcl9.0-dev tcl-thread"
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
                tcl9.0 tcl9.0-dev tcl-thread >&2
            config=$(system_tcl9_config) || die "tcl9.0-dev installed no tclConfig.sh"
            echo "$config"
            return
        fi
        log "the distribution has Tcl 9; run this first:"
        echo "  sudo apt-get install -y tcl9.0 tcl9.0-dev tcl-thread" >&2
        exit 1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if config=$(private_tcl9_config "$dir"); then echo "$config"; return; fi
    local tarball
    tarball=$(fetch_sources "$dir" tcl9.0)
    build_tcl9 "$dir" "$tarball"
    config=$(private_tcl9_config "$dir") || die "the Tcl 9 built in $dir does not run"
    echo "$config"
}

case "${1:-}" in
"" | bench | test | memcheck | deb | doc | fuzz | network) system_packages "${1:-}" ;;
tcl9)
    [ $# -eq 2 ] || die "usage: $0 tcl9 DIR"
    tcl9 "$2"
    ;;
*) die "usage: $0 ?bench|test|memcheck|deb|doc|fuzz|network? | tcl9 DIR" ;;
esac
