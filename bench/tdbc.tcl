# The benchmark's client on TDBC: tdbc::postgres, or tdbc::kovra with BENCH_TDBC=kovra, the same
# script for both. Every workload does the work of its twin in bench/client.cpp and prints the
# same check line; tdbc has no COPY, notifications or large objects, so W3, W4, W5 and W7 have
# no tdbc row.
#   [BENCH_TDBC=kovra] tclsh bench/tdbc.tcl WORKLOAD ?VARIANT?
source [file join [file dirname [info script]] lib.tcl]
set driver [expr {[info exists env(BENCH_TDBC)] ? $env(BENCH_TDBC) : "postgres"}]
if {$driver eq "kovra" && [info exists env(KOVRA_LIBDIR)]} {
    # The build under test, before any Kovra installed on this machine.
    apply {{dir} {source [file join $dir pkgIndex.tcl]}} $env(KOVRA_LIBDIR)
}
package require tdbc::$driver

namespace eval td {
    # A connection to the server named by the PG* variables.
    proc connect {} {
        set opts {}
        foreach {var opt} {PGHOST -host PGPORT -port PGUSER -user PGDATABASE -db} {
            if {[info exists ::env($var)]} { lappend opts $opt $::env($var) }
        }
        tdbc::${::driver}::connection new {*}$opts
    }

    # W0: connect and disconnect.
    proc W0 {} {
        set n [bench::size CONNECTS 500]
        set ok 0
        bench::start
        for {set i 0} {$i < $n} {incr i} {
            [connect] close
            incr ok
        }
        bench::stop
        return "connects=$ok"
    }

    # W1: every row of t with allrows as lists, then every value read.
    proc W1.allrows {} {
        set db [connect]
        set bytes 0
        bench::start
        set all [$db allrows -as lists {select id, name, val, ts from t}]
        foreach row $all {
            incr bytes [string length [join $row ""]]
        }
        set rows [llength $all]
        unset all
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W1: every row of t through a foreach loop over dicts.
    proc W1.foreach {} {
        set db [connect]
        set rows 0
        set bytes 0
        bench::start
        $db foreach row {select id, name, val, ts from t} {
            incr rows
            incr bytes [string length [dict get $row id][dict get $row name][dict get $row val][dict get $row ts]]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W2: round trips of one small query through a prepared statement.
    proc W2p.prepared {} {
        set n [bench::size TRIPS 20000]
        set db [connect]
        set sum 0
        bench::start
        set st [$db prepare {select cast(:v as int) + 1}]
        for {set i 1} {$i <= $n} {incr i} {
            incr sum [lindex [$st allrows -as lists [list v $i]] 0 0]
        }
        $st close
        bench::stop
        return "trips=$n sum=$sum"
    }
    proc W2s.prepared {} {
        set n [bench::size TRIPS 20000]
        set db [connect]
        set sum 0
        bench::start
        set st [$db prepare {select 1}]
        for {set i 1} {$i <= $n} {incr i} {
            incr sum [lindex [$st allrows -as lists] 0 0]
        }
        $st close
        bench::stop
        return "trips=$n sum=$sum"
    }

    # W6: TPC-B-like transactions through prepared statements. Pairs of transactions on one
    # account, the second undoing the first, leave the tables as they were.
    proc W6.prepared {} {
        set n [bench::size TXNS 5000]
        set scale [bench::size SCALE 10]
        set db [connect]
        set sum 0
        set changed 0
        bench::start
        set acc [$db prepare {update pgbench_accounts set abalance = abalance + :delta where aid = :aid}]
        set sel [$db prepare {select abalance from pgbench_accounts where aid = :aid}]
        set tel [$db prepare {update pgbench_tellers set tbalance = tbalance + :delta where tid = :tid}]
        set bra [$db prepare {update pgbench_branches set bbalance = bbalance + :delta where bid = :bid}]
        set his [$db prepare {insert into pgbench_history (tid, bid, aid, delta, mtime) values (:tid, :bid, :aid, :delta, current_timestamp)}]
        for {set i 0} {$i < $n} {incr i} {
            set k [expr {$i / 2}]
            set aid [expr {$k * 7919 % (100000 * $scale) + 1}]
            set tid [expr {$i % (10 * $scale) + 1}]
            set bid [expr {$i % $scale + 1}]
            set delta [expr {$i % 2 ? -($k % 9999 + 1) : $k % 9999 + 1}]
            $db begintransaction
            set rs [$acc execute]
            incr changed [$rs rowcount]
            $rs close
            incr sum [lindex [$sel allrows -as lists] 0 0]
            set rs [$tel execute]
            incr changed [$rs rowcount]
            $rs close
            set rs [$bra execute]
            incr changed [$rs rowcount]
            $rs close
            set rs [$his execute]
            incr changed [$rs rowcount]
            $rs close
            $db commit
        }
        foreach st [list $acc $sel $tel $bra $his] { $st close }
        bench::stop
        return "txns=$n changed=$changed sum=$sum"
    }
}

bench::main td:: $argv
