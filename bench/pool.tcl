# The benchmark's client for kovra::pool: TPC-B-like transactions (those of kovra.tcl's W6)
# run by requests that borrow their connection from a pool.
#   tclsh bench/pool.tcl WORKLOAD ?VARIANT?
#     W6p fixed     the W6 loop on one connection: the measure of the pool's overhead
#     W6p with      the same loop, each transaction inside kovra::pool with
#     W8            8 coroutines, each transaction through kovra::pool with, every statement
#                   (BEGIN and COMMIT too) sent with kovra::query -async, on 8 connections
#     W8 transaction  the same with BEGIN and COMMIT by kovra::transaction, which waits for
#                   them with the event loop stopped
#     W9            8 Thread workers sharing one -shared pool of 8 connections
# W8 and W9 run what pgbench's tpcb-pairs script does (bench/run.tcl): each client draws aid,
# tid, bid and delta at random over the same ranges and runs a pair of transactions with them,
# the second undoing the first, so that the clients collide on the same rows as pgbench's do.
# Their check lines hold only counts: the balances read depend on the draws.
source [file join [file dirname [info script]] lib.tcl]
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra

namespace eval pl {
    # The parameters of transaction i: pairs on one account, the second undoing the first,
    # leave the tables as they were; every account of a run is distinct.
    proc params {i scale} {
        set k [expr {$i / 2}]
        set aid [expr {$k * 7919 % (100000 * $scale) + 1}]
        set tid [expr {$i % (10 * $scale) + 1}]
        set bid [expr {$i % $scale + 1}]
        set delta [expr {$i % 2 ? -($k % 9999 + 1) : $k % 9999 + 1}]
        return [list $aid $tid $bid $delta]
    }

    # The parameters of a pair, drawn as pgbench's \set ... random(lo, hi) draws them: uniform
    # and inclusive. The second transaction of the pair runs with -delta.
    proc draw {scale} {
        set aid [expr {int(rand() * 100000 * $scale) + 1}]
        set tid [expr {int(rand() * 10 * $scale) + 1}]
        set bid [expr {int(rand() * $scale) + 1}]
        set delta [expr {int(rand() * 9999) + 1}]
        return [list $aid $tid $bid $delta]
    }

    # One transaction on conn, with kovra::query; returns the rows it changed.
    proc txn {conn aid tid bid delta sumVar} {
        upvar 1 $sumVar sum
        set changed 0
        kovra::transaction $conn {
            incr changed [kovra::query $conn {
                update pgbench_accounts set abalance = abalance + $1 where aid = $2} $delta $aid]
            incr sum [kovra::query -as value $conn {
                select abalance from pgbench_accounts where aid = $1} $aid]
            incr changed [kovra::query $conn {
                update pgbench_tellers set tbalance = tbalance + $1 where tid = $2} $delta $tid]
            incr changed [kovra::query $conn {
                update pgbench_branches set bbalance = bbalance + $1 where bid = $2} $delta $bid]
            incr changed [kovra::query $conn {
                insert into pgbench_history (tid, bid, aid, delta, mtime)
                values ($1, $2, $3, $4, current_timestamp)} $tid $bid $aid $delta]
        }
        return $changed
    }

    # W6p: the loop on one fixed connection.
    proc W6p.fixed {} {
        set n [bench::size TXNS 5000]
        set scale [bench::size SCALE 10]
        set conn [pg_connect -conninfo ""]
        set sum 0
        set changed 0
        bench::start
        for {set i 0} {$i < $n} {incr i} {
            incr changed [txn $conn {*}[params $i $scale] sum]
        }
        bench::stop
        return "txns=$n changed=$changed sum=$sum"
    }

    # W6p: the same loop, each transaction on a connection borrowed for it.
    proc W6p.with {} {
        set n [bench::size TXNS 5000]
        set scale [bench::size SCALE 10]
        set pool [kovra::pool create -min 1 -max 1 ""]
        kovra::pool wait $pool
        set sum 0
        set changed 0
        bench::start
        for {set i 0} {$i < $n} {incr i} {
            kovra::pool with $pool conn {
                incr changed [txn $conn {*}[params $i $scale] sum]
            }
        }
        bench::stop
        return "txns=$n changed=$changed sum=$sum"
    }

    # W8: 8 coroutines; each transaction's statements go out with kovra::query -async, the
    # coroutine yielding until each outcome is in. A coroutine server never waits for the
    # server with its event loop stopped: BEGIN and COMMIT go out like the rest, and a failure
    # leaves the transaction open for kovra::pool with's hand-over to roll back. The variant
    # "transaction" wraps the statements in kovra::transaction instead.
    proc W8 {{how async}} {
        variable changed 0
        variable left 8
        # A multiple of 16, as pgbench -c 8 runs it (pairs of transactions per client).
        set n [expr {[bench::size TXNS 5000] / 16 * 16}]
        set scale [bench::size SCALE 10]
        set pool [kovra::pool create -min 8 -max 8 -timeout 600000 ""]
        kovra::pool wait $pool
        bench::start
        for {set w 0} {$w < 8} {incr w} {
            coroutine ::pl::w$w ::pl::W8worker $pool [expr {$n / 16}] $scale $how
        }
        while {$left > 0} { vwait ::pl::left }
        bench::stop
        return "txns=$n changed=$changed"
    }
    proc W8worker {pool pairs scale how} {
        variable left
        for {set p 0} {$p < $pairs} {incr p} {
            lassign [draw $scale] aid tid bid delta
            foreach d [list $delta [expr {-$delta}]] {
                kovra::pool with $pool conn {
                    if {$how eq "transaction"} {
                        kovra::transaction $conn { W8statements $conn $aid $tid $bid $d }
                    } else {
                        W8async $conn begin
                        W8statements $conn $aid $tid $bid $d
                        W8async $conn commit
                    }
                }
            }
        }
        incr left -1
    }
    proc W8.transaction {} { W8 transaction }

    # Sends one statement with kovra::query -async and yields until its outcome is in.
    proc W8async {args} {
        lassign [yieldto kovra::query -async [info coroutine] {*}$args] status value
        if {$status ne "ok"} { error $value }
        return $value
    }

    proc W8statements {conn aid tid bid delta} {
        variable changed
        incr changed [W8async $conn {
            update pgbench_accounts set abalance = abalance + $1 where aid = $2} $delta $aid]
        W8async -as value $conn {
            select abalance from pgbench_accounts where aid = $1} $aid
        incr changed [W8async $conn {
            update pgbench_tellers set tbalance = tbalance + $1 where tid = $2} $delta $tid]
        incr changed [W8async $conn {
            update pgbench_branches set bbalance = bbalance + $1 where bid = $2} $delta $bid]
        incr changed [W8async $conn {
            insert into pgbench_history (tid, bid, aid, delta, mtime)
            values ($1, $2, $3, $4, current_timestamp)} $tid $bid $aid $delta]
    }

    # W9: 8 threads, each running its share of the transactions through one -shared pool.
    proc W9 {} {
        package require Thread
        set n [expr {[bench::size TXNS 5000] / 16 * 16}]
        set scale [bench::size SCALE 10]
        kovra::pool create -shared bench_w9 -min 8 -max 8 -timeout 600000 ""
        kovra::pool wait bench_w9
        set threads {}
        for {set w 0} {$w < 8} {incr w} {
            set t [thread::create]
            thread::send $t [list set auto_path $::auto_path]
            thread::send $t {package require Kovra}
            thread::send $t [list namespace eval pl [list proc draw {scale} [info body draw]]]
            thread::send $t [list namespace eval pl [list proc txn {conn aid tid bid delta sumVar} [info body txn]]]
            lappend threads $t
        }
        bench::start
        foreach t $threads w {0 1 2 3 4 5 6 7} {
            thread::send -async $t [list apply {{pairs scale} {
                set sum 0
                set changed 0
                for {set p 0} {$p < $pairs} {incr p} {
                    lassign [pl::draw $scale] aid tid bid delta
                    foreach d [list $delta [expr {-$delta}]] {
                        kovra::pool with bench_w9 conn {
                            incr changed [pl::txn $conn $aid $tid $bid $d sum]
                        }
                    }
                }
                return $changed
            }} [expr {$n / 16}] $scale] ::pl::done($t)
        }
        set changed 0
        foreach t $threads {
            while {![info exists ::pl::done($t)]} { vwait ::pl::done($t) }
            incr changed $::pl::done($t)
        }
        bench::stop
        foreach t $threads { thread::release $t }
        return "txns=$n changed=$changed"
    }
}

bench::main pl:: $argv
