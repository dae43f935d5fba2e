# The benchmark's client on Kovra's ::kovra commands. Every workload does the work of its twin
# in bench/client.cpp and prints the same check line.
#   tclsh bench/kovra.tcl WORKLOAD ?VARIANT?
source [file join [file dirname [info script]] lib.tcl]
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra

namespace eval kv {
    proc connect {} { pg_connect -conninfo "" }

    # W1: every row of t as a list of row lists, then every value read as text.
    proc W1.query {} {
        set conn [connect]
        set bytes 0
        bench::start
        set all [kovra::query $conn "select id, name, val, ts from t"]
        foreach row $all {
            incr bytes [string length [join $row ""]]
        }
        set rows [llength $all]
        unset all
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W1: every row of t streamed through kovra::foreach, one row in memory at a time.
    proc W1.foreach {} {
        set conn [connect]
        set rows 0
        set bytes 0
        bench::start
        kovra::foreach -as list row $conn "select id, name, val, ts from t" {
            incr rows
            lassign $row id name val ts
            incr bytes [string length $id$name$val$ts]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # The same loop whose body's variables the procedure has set before, so that they are
    # its compiled locals in the body too (the rest of the cost of a body is small).
    proc W1.foreach.locals {} {
        set conn [connect]
        set rows 0
        set bytes 0
        set row {}
        lassign {} id name val ts
        bench::start
        kovra::foreach -as list row $conn "select id, name, val, ts from t" {
            incr rows
            lassign $row id name val ts
            incr bytes [string length $id$name$val$ts]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W1: every row of t read from a kovra::stream handle in a while loop of this procedure,
    # one row in memory at a time: the loop's variables are the procedure's compiled locals.
    proc W1.stream {} {
        set conn [connect]
        set rows 0
        set bytes 0
        bench::start
        set stream [kovra::stream -as list $conn "select id, name, val, ts from t"]
        while {[$stream next row]} {
            incr rows
            lassign $row id name val ts
            incr bytes [string length $id$name$val$ts]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W2: round trips of one small query, written plainly: kovra::query prepares the text
    # itself once it sees it again.
    proc W2p.query {} {
        set n [bench::size TRIPS 20000]
        set conn [connect]
        set sum 0
        bench::start
        for {set i 1} {$i <= $n} {incr i} {
            incr sum [kovra::query -as value $conn {select $1::int + 1} $i]
        }
        bench::stop
        return "trips=$n sum=$sum"
    }
    # The same with the parameter bound by name from a dict, one kept for the loop whose value
    # is set for each statement, as the C client sets its parameter.
    proc W2p.named {} {
        set n [bench::size TRIPS 20000]
        set conn [connect]
        set sum 0
        set params {n 0}
        bench::start
        for {set i 1} {$i <= $n} {incr i} {
            dict set params n $i
            incr sum [kovra::query -as value -named $params $conn {select :n::int + 1}]
        }
        bench::stop
        return "trips=$n sum=$sum"
    }
    proc W2s.query {} {
        set n [bench::size TRIPS 20000]
        set conn [connect]
        set sum 0
        bench::start
        for {set i 1} {$i <= $n} {incr i} {
            incr sum [kovra::query -as value $conn {select 1}]
        }
        bench::stop
        return "trips=$n sum=$sum"
    }

    # W2: the same statements in one kovra::batch, one pipeline for all of them; each stands
    # alone (a sync point after each), or with -atomic they are one transaction.
    proc W2p.batch {{atomic 0}} {
        set n [bench::size TRIPS 20000]
        set conn [connect]
        set sum 0
        bench::start
        set items {}
        for {set i 1} {$i <= $n} {incr i} {
            lappend items [list {select $1::int + 1} $i]
        }
        foreach value [kovra::batch -atomic $atomic -as value $conn $items] {
            incr sum $value
        }
        bench::stop
        return "trips=$n sum=$sum"
    }
    proc W2p.batch.atomic {} { W2p.batch 1 }
    # W3: the rows of t, as lists of values, copied into t_in with kovra::copy -rows.
    proc W3.rows {} {
        set lines [bench::lines]
        set bytes [string length [join $lines ""]]
        set rows {}
        foreach line $lines { lappend rows [split $line \t] }
        unset lines
        set conn [connect]
        kovra::query $conn "truncate t_in"
        bench::start
        kovra::copy $conn "copy t_in from stdin" -rows $rows
        bench::stop
        # What arrived, counted by the server.
        set count [kovra::query -as value $conn "select count(*) from t_in"]
        return "rows=$count bytes=$bytes"
    }

    # W4: COPY t out into a list of row lists, every row read as its COPY text.
    proc W4.rows {} {
        set conn [connect]
        set bytes 0
        bench::start
        set all [kovra::copy $conn "copy t to stdout"]
        foreach row $all {
            incr bytes [string length [join $row \t]]
        }
        set rows [llength $all]
        unset all
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W5: notifications with distinct payloads, sent by a second connection in one statement,
    # each calling a callback with channel, payload and sender from the event loop: a global
    # procedure taking them (the twin of pg.tcl's script), or a lambda that calls pg.tcl's.
    proc W5.listen {{callback noteWords}} {
        set ::want [bench::size NOTIFIES 20000]
        set ::got 0
        set listener [connect]
        set sender [connect]
        kovra::listen $listener bench $callback
        bench::start
        # Sent as pg.tcl sends them: the rows of the statement are not read.
        pg_result [pg_exec $sender "select pg_notify('bench', g::text) from generate_series(1, $::want) g"] -clear
        set timer [after 120000 {set ::done timeout}]
        vwait ::done
        after cancel $timer
        bench::stop
        return "notifies=$::got"
    }
    proc W5.listen.lambda {} { W5.listen {apply {{channel payload pid} note}} }

    # W6: TPC-B-like transactions written plainly with kovra::transaction and kovra::query
    # (prepared automatically). Pairs of transactions on one account, the second undoing the
    # first, leave the tables as they were.
    proc W6.query {} {
        set n [bench::size TXNS 5000]
        set scale [bench::size SCALE 10]
        set conn [connect]
        set sum 0
        set changed 0
        bench::start
        for {set i 0} {$i < $n} {incr i} {
            set k [expr {$i / 2}]
            set aid [expr {$k * 7919 % (100000 * $scale) + 1}]
            set tid [expr {$i % (10 * $scale) + 1}]
            set bid [expr {$i % $scale + 1}]
            set delta [expr {$i % 2 ? -($k % 9999 + 1) : $k % 9999 + 1}]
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
        }
        bench::stop
        return "txns=$n changed=$changed sum=$sum"
    }
}

bench::main kv:: $argv
