#!/usr/bin/env bash
# A throwaway PostgreSQL server for the demo, the tests and the benchmarks.
#
#   scripts/pgserver.sh run CMD [ARG...]   start a server, run CMD with PGHOST, PGPORT, PGUSER
#                                          and PGDATABASE pointing at it, then stop and remove
#                                          the server, whatever way CMD ends
#   scripts/pgserver.sh start DIR          start a server in the new folder DIR and print the
#                                          environment settings that reach it (for development,
#                                          and for tests that need a server of their own)
#   scripts/pgserver.sh stop DIR           stop that server and remove DIR
#   scripts/pgserver.sh crash DIR          stop that server at once (pg_ctl stop -m immediate),
#                                          keeping DIR, as a power cut would
#   scripts/pgserver.sh restart DIR        start that stopped server again, as it was started
#   scripts/pgserver.sh replica DIR PRIMARY
#                                          make a streaming replica of the server in the folder
#                                          PRIMARY (pg_basebackup -R) in the new folder DIR,
#                                          start it and print its settings as start does
#   scripts/pgserver.sh promote DIR        promote that replica to a primary
#   scripts/pgserver.sh bouncer DIR        start pgbouncer in transaction pooling mode in front
#                                          of the server in DIR, listening on a unix socket in
#                                          DIR/bouncer; print its settings (stop DIR ends it too)
#
# Options, given before run or start:
#   --bench         benchmark settings: shared_buffers 512MB and autovacuum off
#   --pin CPU       run the server and every backend on that one CPU (taskset)
#   --tcp           also listen on 127.0.0.1 (the same port number as the socket's)
#   --ssl           TCP with SSL, with a fresh self-signed certificate for the name localhost
#                   (DIR/server.crt is the certificate a client can trust); implies --tcp
#   --password PW   the user postgres gets the password PW, and TCP connections must give it
#                   (scram-sha-256); the unix socket still trusts local users
#   --set NAME=VALUE  a server setting (for example --set max_connections=700); repeatable
#   --netns NS      run the server in the network namespace NS (root only; scripts/netlab.sh
#                   makes one); it then listens on the addresses --listen names
#   --listen ADDRS  listen on these addresses (comma-separated) instead of 127.0.0.1
#
# The server is initialised into a fresh folder by an unprivileged user (as root: the
# postgres system user), trusts local connections, listens on a unix socket in that folder
# (and on 127.0.0.1 only when asked), and runs with durability off, since its data is thrown
# away. Its OID counter starts at 3000000000.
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
TCP=0
SSL=0
PASSWORD=""
NETNS=""
LISTEN=""
while [ $# -gt 0 ]; do
    case "$1" in
    --bench) SERVER_OPTS="$SERVER_OPTS -c shared_buffers=512MB -c autovacuum=off"; shift ;;
    --pin)
        [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || die "--pin takes a CPU number"
        command -v taskset >/dev/null 2>&1 || die "--pin needs taskset (util-linux)"
        PIN=$2; shift 2 ;;
    --tcp) TCP=1; shift ;;
    --ssl)
        command -v openssl >/dev/null 2>&1 || die "--ssl needs openssl"
        SSL=1; TCP=1; shift ;;
    --password)
        [ $# -ge 2 ] && [ -n "$2" ] || die "--password takes a password"
        PASSWORD=$2; shift 2 ;;
    --set)
        [ $# -ge 2 ] && [[ "$2" =~ ^[a-z_.]+=[A-Za-z0-9_.]+$ ]] || die "--set takes NAME=VALUE"
        SERVER_OPTS="$SERVER_OPTS -c $2"; shift 2 ;;
    --netns)
        [ $# -ge 2 ] && [ -e "/run/netns/$2" ] || die "--netns takes a network namespace made by ip netns"
        [ "$(id -u)" -eq 0 ] || die "--netns needs root"
        NETNS=$2; shift 2 ;;
    --listen)
        [ $# -ge 2 ] && [[ "$2" =~ ^[0-9.,]+$ ]] || die "--listen takes IPv4 addresses, comma-separated"
        LISTEN=$2; TCP=1; shift 2 ;;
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
    local auth=(-A trust)
    if [ -n "$PASSWORD" ]; then
        printf '%s\n' "$PASSWORD" >"$dir/pwfile"
        [ "$(id -u)" -ne 0 ] || chown postgres: "$dir/pwfile"
        auth=(--auth-local=trust --auth-host=scram-sha-256 --pwfile="$dir/pwfile")
    fi
    as_owner "$BINDIR/initdb" -D "$dir/data" "${auth[@]}" -U postgres -E UTF8 --locale=C -N \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
    rm -f "$dir/pwfile"
    if [ -n "$LISTEN" ]; then
        # Clients on the subnets of the listening addresses, as on 127.0.0.1.
        local method=trust
        [ -z "$PASSWORD" ] || method=scram-sha-256
        echo "host all all samenet $method" >>"$dir/data/pg_hba.conf"
    fi
    # New objects get OIDs above 2^31 from the start, as on a long-lived server, so that OIDs
    # of large objects and tables pass through the upper half of their unsigned range.
    as_owner "$BINDIR/pg_resetwal" -o 3000000000 -D "$dir/data" \
        >>"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "pg_resetwal failed"; }
    local listen="''"
    [ "$TCP" -eq 0 ] || listen="'${LISTEN:-127.0.0.1}'"
    local opts="-c listen_addresses=$listen -k '$dir' -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off $SERVER_OPTS"
    if [ "$SSL" -eq 1 ]; then
        as_owner openssl req -new -x509 -days 2 -nodes -newkey rsa:2048 -subj "/CN=localhost" \
            -addext "subjectAltName=DNS:localhost" \
            -keyout "$dir/data/server.key" -out "$dir/data/server.crt" >"$dir/openssl.log" 2>&1 ||
            { cat "$dir/openssl.log" >&2; die "openssl could not make a certificate"; }
        chmod 600 "$dir/data/server.key"
        cp "$dir/data/server.crt" "$dir/server.crt"
        chmod 644 "$dir/server.crt"
        opts="$opts -c ssl=on"
    fi
    # What restart needs to start the server again as it was.
    echo "$opts" >"$dir/options"
    printf %s "$PIN" >"$dir/pin"
    printf %s "$NETNS" >"$dir/netns"
    pg_start "$dir"
    echo "$port" >"$dir/port"
}

# Starts the server initialised in DIR with the options saved there.
pg_start() {
    local dir=$1
    local pin=()
    [ ! -s "$dir/pin" ] || pin=(taskset -c "$(cat "$dir/pin")")
    # In a namespace of its own the postmaster, and so every backend, sees only its links.
    [ ! -s "$dir/netns" ] || pin=(ip netns exec "$(cat "$dir/netns")" runuser -u postgres -- "${pin[@]}")
    local start=(as_owner)
    [ ! -s "$dir/netns" ] || start=()
    "${start[@]}" "${pin[@]}" "$BINDIR/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$(cat "$dir/options")" start >/dev/null ||
        { tail -20 "$dir/server.log" >&2; die "the server did not start"; }
}

crash_server() {
    local dir=$1
    [ -f "$dir/data/postmaster.pid" ] || die "no server runs in $dir"
    as_owner "$BINDIR/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
}

restart_server() {
    local dir=$1
    [ -f "$dir/options" ] || die "no server was set up in $dir"
    pg_start "$dir"
}

stop_server() {
    local dir=$1
    if [ -f "$dir/bouncer/pgbouncer.pid" ]; then
        kill "$(cat "$dir/bouncer/pgbouncer.pid")" 2>/dev/null || true
    fi
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$BINDIR/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
}

replica_server() {
    local dir=$1 primary=$2
    [ -f "$primary/port" ] || die "no server was set up in $primary"
    mkdir -p "$dir"
    [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
    chmod 700 "$dir"
    as_owner "$BINDIR/pg_basebackup" -h "$primary" -p "$(cat "$primary/port")" -U postgres \
        -D "$dir/data" -R -X stream >"$dir/basebackup.log" 2>&1 ||
        { cat "$dir/basebackup.log" >&2; die "pg_basebackup failed"; }
    local port
    port=$(free_port)
    # The primary's settings, with the replica's own socket folder and port.
    sed -e "s|-k '$primary'|-k '$dir'|" -e "s|-p [0-9]*|-p $port|" "$primary/options" >"$dir/options"
    cp "$primary/pin" "$dir/pin"
    pg_start "$dir"
    echo "$port" >"$dir/port"
}

promote_server() {
    local dir=$1
    as_owner "$BINDIR/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
}

bouncer_start() {
    local dir=$1
    command -v pgbouncer >/dev/null 2>&1 || die "pgbouncer is missing; install the pgbouncer package"
    [ -f "$dir/port" ] || die "no server was set up in $dir"
    local b=$dir/bouncer port
    mkdir -p "$b"
    port=$(free_port)
    cat >"$b/pgbouncer.ini" <<EOF_INI
[databases]
postgres = host=$dir port=$(cat "$dir/port") dbname=postgres
[pgbouncer]
listen_addr =
listen_port = $port
unix_socket_dir = $b
auth_type = trust
auth_file = $b/users.txt
pool_mode = transaction
default_pool_size = 4
max_client_conn = 100
logfile = $b/pgbouncer.log
pidfile = $b/pgbouncer.pid
admin_users = postgres
EOF_INI
    echo '"postgres" ""' >"$b/users.txt"
    [ "$(id -u)" -ne 0 ] || chown -R postgres: "$b"
    as_owner pgbouncer -d -q "$b/pgbouncer.ini" || die "pgbouncer did not start"
    local tries=0
    until [ -S "$b/.s.PGSQL.$port" ]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { cat "$b/pgbouncer.log" >&2; die "pgbouncer did not start"; }
        sleep 0.05
    done
    echo "$port" >"$b/port"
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
replica)
    [ $# -eq 3 ] || die "usage: $0 replica DIR PRIMARY"
    [ ! -e "$2" ] || die "$2 already exists"
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
    replica_server "$dir" "$(cd "$3" && pwd)" || { stop_server "$dir"; exit 1; }
    export_env "$dir"
    echo "export PGHOST='$PGHOST' PGPORT=$PGPORT PGUSER=$PGUSER PGDATABASE=$PGDATABASE"
    ;;
promote)
    [ $# -eq 2 ] || die "usage: $0 promote DIR"
    promote_server "$2"
    ;;
bouncer)
    [ $# -eq 2 ] || die "usage: $0 bouncer DIR"
    dir=$(cd "$2" && pwd)
    bouncer_start "$dir"
    echo "export PGHOST='$dir/bouncer' PGPORT=$(cat "$dir/bouncer/port") PGUSER=postgres PGDATABASE=postgres"
    ;;
crash)
    [ $# -eq 2 ] || die "usage: $0 crash DIR"
    crash_server "$2"
    ;;
restart)
    [ $# -eq 2 ] || die "usage: $0 restart DIR"
    restart_server "$2"
    ;;
*)
    die "usage: $0 [OPTION...] run CMD [ARG...] | [OPTION...] start DIR | stop DIR | crash DIR | restart DIR | replica DIR PRIMARY | promote DIR | bouncer DIR"
    ;;
esac
