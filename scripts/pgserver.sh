#!/usr/bin/env bash
# A throwaway PostgreSQL server for the demo, the tests and the benchmarks.
#
#   scripts/pgserver.sh run CMD [ARG...]   start a server, run CMD with PGHOST, PGPORT, PGUSER
#                                          and PGDATABASE pointing at it, then stop and remove
#                                          the server, whatever way CMD ends
#   scripts/pgserver.sh start DIR          start a server in the new folder DIR and print the
#                                          environment settings that reach it (for development)
#   scripts/pgserver.sh stop DIR           stop that server and remove DIR
#
# Options, given before run or start:
#   --bench     benchmark settings: shared_buffers 512MB and autovacuum off
#   --pin CPU   run the server and every backend on that one CPU (taskset)
#
# The server is initialised into a fresh folder by an unprivileged user (as root: the
# postgres system user), trusts local connections, listens on a unix socket in that folder
# only (no TCP), and runs with durability off, since its data is thrown away. Its OID counter
# starts at 3000000000.
set -euo pipefail

die() { echo "pgserver: $*" >&2; exit 1; }

find_bindir() {
    local d
    if command -v pg_config >/dev/null 2>&1; then
        d=$(pg_config --bindir 2>/dev/null || true)
        if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return; fi
    fi
    for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return; fi
    done
    if command -v initdb >/dev/null 2>&1; then dirname "$(command -v initdb)"; return; fi
    die "no PostgreSQL server binaries (initdb, pg_ctl) found; install the postgresql package"
}

BINDIR=$(find_bindir)

SERVER_OPTS=""
PIN=""
while [ $# -gt 0 ]; do
    case "$1" in
    --bench) SERVER_OPTS="-c shared_buffers=512MB -c autovacuum=off"; shift ;;
    --pin)
        [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || die "--pin takes a CPU number"
        command -v taskset >/dev/null 2>&1 || die "--pin needs taskset (util-linux)"
        PIN=$2; shift 2 ;;
    *) break ;;
    esac
done

# Runs a server program as the unprivileged owner of the data.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

free_port() {
    # Only names the socket file (.s.PGSQL.<port>); a port no one uses keeps things clear.
    local port
    for port in $(shuf -i 20000-60000 -n 50); do
        if ! (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
    done
    echo 54329
}

start_server() {
    local dir=$1
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
        id postgres >/dev/null 2>&1 || die "the postgres system user is missing; install the postgresql package"
        chown postgres: "$dir"
    fi
    chmod 700 "$dir"
    local port
    port=$(free_port)
    as_owner "$BINDIR/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C -N \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
    # New objects get OIDs above 2^31 from the start, as on a long-lived server, so that OIDs
    # of large objects and tables pass through the upper half of their unsigned range.
    as_owner "$BINDIR/pg_resetwal" -o 3000000000 -D "$dir/data" \
        >>"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "pg_resetwal failed"; }
    local pin=()
    [ -z "$PIN" ] || pin=(taskset -c "$PIN")
    as_owner "${pin[@]}" "$BINDIR/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k '$dir' -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off $SERVER_OPTS" \
        start >/dev/null || { cat "$dir/server.log" >&2; die "the server did not start"; }
    echo "$port" >"$dir/port"
}

stop_server() {
    local dir=$1
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$BINDIR/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
}

export_env() {
    local dir=$1
    export PGHOST="$dir" PGPORT="$(cat "$dir/port")" PGUSER=postgres PGDATABASE=postgres
}

case "${1:-}" in
run)
    shift
    [ $# -gt 0 ] || die "usage: $0 run CMD [ARG...]"
    SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kovra-pg.XXXXXX")
    trap 'stop_server "$SERVER_DIR"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    start_server "$SERVER_DIR"
    export_env "$SERVER_DIR"
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
start)
    [ $# -eq 2 ] || die "usage: $0 start DIR"
    [ ! -e "$2" ] || die "$2 already exists"
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
    start_server "$dir" || { stop_server "$dir"; exit 1; }
    export_env "$dir"
    echo "export PGHOST='$PGHOST' PGPORT=$PGPORT PGUSER=$PGUSER PGDATABASE=$PGDATABASE"
    ;;
stop)
    [ $# -eq 2 ] || die "usage: $0 stop DIR"
    stop_server "$2"
    ;;
*)
    die "usage: $0 [--bench] [--pin CPU] run CMD [ARG...] | start DIR | stop DIR"
    ;;
esac
