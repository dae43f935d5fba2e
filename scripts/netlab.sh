#!/usr/bin/env bash
# A small network on this machine for the network-fault tests, and the faults on it.
#
#   scripts/netlab.sh run CMD [ARG...]    build the network, start a PostgreSQL server in its
#                                         server namespace (scripts/pgserver.sh --netns), run
#                                         CMD in its client namespace, then remove everything
#                                         it made, whatever way CMD ends
#   scripts/netlab.sh fault NS partition ?direct|slow?
#                                         drop every packet on the server's links (or one)
#   scripts/netlab.sh fault NS loss PCT   drop PCT % of the packets on the direct link, each way
#   scripts/netlab.sh fault NS heal       drop nothing again
#   scripts/netlab.sh fault NS dropped    print how many packets the loss rules dropped
#
# The network: two namespaces of their own (kovra-s<pid> for the server, kovra-c<pid> for the
# client), so nothing outside them is touched and no address is reached beyond them.
#   direct link  a veth pair, client 10.213.0.1, server 10.213.0.2
#   slow link    two taps, client 10.213.0.5, server 10.213.0.6; the client's tap hangs on a
#                vde_switch hub, the server's on a wirefilter plugged into that hub, which
#                delays each direction by KOVRA_NET_DELAY milliseconds (default 100)
# Faults are nftables rules in the server namespace's table inet kovra_net. CMD gets, beside
# PGHOST and the rest from scripts/pgserver.sh (a unix socket, which no fault reaches):
#   KOVRA_NET_HOST, KOVRA_NET_SLOW_HOST   the server's addresses on the two links
#   KOVRA_NET_NS                          the server namespace (for fault, and ip netns exec)
#   KOVRA_NETLAB                          this script
# Runs only as root: it makes namespaces, links and firewall rules.
set -euo pipefail

die() { echo "netlab: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)

# The firewall of the server namespace: a partition drops everything on both links, loss a
# random share of the packets on the direct one, each way.
fault() {
    local ns=$1 kind=$2
    [[ "$ns" =~ ^kovra-s[0-9]+$ ]] && [ -e "/run/netns/$ns" ] || die "no namespace $ns made by netlab"
    local nft=(ip netns exec "$ns" nft)
    if [ "$kind" = dropped ]; then
        # The packets the loss rules have dropped since they were set.
        "${nft[@]}" list table inet kovra_net | awk '/counter packets/ {
            for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
        return
    fi
    "${nft[@]}" flush table inet kovra_net
    case "$kind" in
    heal) ;;
    partition)
        # Both links, or only the one named (direct: sv0, slow: tb0).
        local links='{ "sv0", "tb0" }'
        case "${3:-}" in
        "") ;;
        direct) links=sv0 ;;
        slow) links=tb0 ;;
        *) die "partition takes direct or slow" ;;
        esac
        "${nft[@]}" add rule inet kovra_net input iifname "$links" drop
        "${nft[@]}" add rule inet kovra_net output oifname "$links" drop
        ;;
    loss)
        local pct=${3:-}
        [[ "$pct" =~ ^[0-9]+$ ]] && [ "$pct" -le 100 ] || die "loss takes a percentage"
        "${nft[@]}" add rule inet kovra_net input iifname sv0 numgen random mod 100 '<' "$pct" counter drop
        "${nft[@]}" add rule inet kovra_net output oifname sv0 numgen random mod 100 '<' "$pct" counter drop
        ;;
    *) die "fault takes partition, loss PCT, heal or dropped" ;;
    esac
}

SRV="" CLI="" WORK=""
teardown() {
    local f pid
    for f in "$WORK"/*.pid; do
        [ -s "$f" ] || continue
        pid=$(cat "$f")
        kill "$pid" 2>/dev/null || true
    done
    # Removing a namespace removes its links, taps and firewall table with it.
    [ -z "$SRV" ] || ip netns del "$SRV" 2>/dev/null || true
    [ -z "$CLI" ] || ip netns del "$CLI" 2>/dev/null || true
    [ -z "$WORK" ] || rm -rf "$WORK"
}

# Namespaces that an earlier run left when it was killed outright (its pid is in the name
# and no longer runs).
sweep() {
    local ns pid
    for ns in $(ip netns list | awk '{print $1}' | grep -E '^kovra-[sc][0-9]+$' || true); do
        pid=${ns#kovra-?}
        kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
    done
}

setup() {
    sweep
    SRV=kovra-s$$
    CLI=kovra-c$$
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kovra-net.XXXXXX")
    local delay=${KOVRA_NET_DELAY:-100}
    [[ "$delay" =~ ^[0-9]+$ ]] || die "KOVRA_NET_DELAY takes milliseconds"
    ip netns add "$SRV"
    ip netns add "$CLI"
    ip -n "$SRV" link set lo up
    ip -n "$CLI" link set lo up
    # The direct link.
    ip -n "$CLI" link add cv0 type veth peer name sv0 netns "$SRV"
    ip -n "$CLI" addr add 10.213.0.1/30 dev cv0
    ip -n "$SRV" addr add 10.213.0.2/30 dev sv0
    # One packet a segment, as on a wire: the kernel would otherwise hand TCP's segments to the
    # firewall in batches of up to 64 kB, and a loss rule would drop whole batches.
    ip -n "$CLI" link set cv0 gso_max_size 1500 gro_max_size 1500
    ip -n "$SRV" link set sv0 gso_max_size 1500 gro_max_size 1500
    ip -n "$CLI" link set cv0 up
    ip -n "$SRV" link set sv0 up
    # The slow link: a tap in each namespace, the delay between them in user space.
    ip -n "$CLI" tuntap add mode tap name ta0
    ip -n "$SRV" tuntap add mode tap name tb0
    ip -n "$CLI" addr add 10.213.0.5/30 dev ta0
    ip -n "$SRV" addr add 10.213.0.6/30 dev tb0
    ip -n "$CLI" link set ta0 up
    ip -n "$SRV" link set tb0 up
    ip netns exec "$CLI" vde_switch --daemon --hub --tap ta0 --sock "$WORK/hub" \
        --pidfile "$WORK/switch.pid" </dev/null >"$WORK/switch.log" 2>&1
    local tries=0
    until [ -S "$WORK/hub/ctl" ]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { cat "$WORK/switch.log" >&2; die "vde_switch did not start"; }
        sleep 0.05
    done
    ip netns exec "$SRV" wirefilter --daemon --pidfile "$WORK/wire.pid" -M "$WORK/wire.mgmt" \
        -v "$WORK/hub:tap://tb0" -d "$delay" </dev/null >"$WORK/wire.log" 2>&1
    ip netns exec "$SRV" nft add table inet kovra_net
    ip netns exec "$SRV" nft add chain inet kovra_net input \
        '{ type filter hook input priority 0; policy accept; }'
    ip netns exec "$SRV" nft add chain inet kovra_net output \
        '{ type filter hook output priority 0; policy accept; }'
    # Both links answer before anything runs on them (the slow one once its filter is up).
    tries=0
    until ip netns exec "$CLI" ping -c 1 -W 1 10.213.0.6 >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ $tries -lt 10 ] || { cat "$WORK/wire.log" >&2; die "the slow link does not answer"; }
    done
    ip netns exec "$CLI" ping -c 1 -W 1 10.213.0.2 >/dev/null 2>&1 || die "the direct link does not answer"
}

case "${1:-}" in
run)
    shift
    [ $# -gt 0 ] || die "usage: $0 run CMD [ARG...]"
    if [ "$(id -u)" -ne 0 ]; then
        echo "netlab: the network tests need root (namespaces, links, nftables): skipped"
        exit 0
    fi
    for tool in nft vde_switch wirefilter ip ping; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is missing: run scripts/deps.sh network"
    done
    trap teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    setup
    export KOVRA_NET_HOST=10.213.0.2 KOVRA_NET_SLOW_HOST=10.213.0.6 KOVRA_NET_NS=$SRV \
        KOVRA_NETLAB=$here/netlab.sh
    status=0
    "$here/pgserver.sh" --netns "$SRV" --listen 10.213.0.2,10.213.0.6 --set max_connections=200 \
        run ip netns exec "$CLI" "$@" || status=$?
    exit "$status"
    ;;
fault)
    shift
    [ $# -ge 2 ] || die "usage: $0 fault NS partition ?direct|slow?|loss PCT|heal|dropped"
    [ "$(id -u)" -eq 0 ] || die "fault needs root"
    fault "$@"
    ;;
*)
    die "usage: $0 run CMD [ARG...] | fault NS partition ?direct|slow?|loss PCT|heal|dropped"
    ;;
esac
