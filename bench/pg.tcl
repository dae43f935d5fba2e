# The benchmark's client on Kovra's pg_* commands. Every workload does the work of its twin in
# bench/client.cpp and prints the same check line.
#   tclsh bench/pg.tcl WORKLOAD ?VARIANT?
source [file join [file dirname [info script]] lib.tcl]
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra

namespace eval pg {
    proc connect {} { pg_connect -conninfo "" }
    proc run {conn sql args} { pg_result [pg_exec $conn $sql {*}$args] -clear }

    # W0: connect and disconnect.
    proc W0 {} {
        set n [bench::size CONNECTS 500]
        set ok 0
        bench::start
        for {set i 0} {$i < $n} {incr i} {
            pg_disconnect [pg_connect -conninfo ""]
            incr ok
        }
        bench::stop
        return "connects=$ok"
    }

    # W1: every row of t as a list of lists, then every value read.
    proc W1.llist {} {
        set conn [connect]
        set bytes 0
        bench::start
        set r [pg_exec $conn "select id, name, val, ts from t"]
        set all [pg_result $r -llist]
        pg_result $r -clear
        foreach row $all {
            incr bytes [string length [join $row ""]]
        }
        set rows [llength $all]
        unset all
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W1: every row of t through a pg_select loop.
    proc W1.select {} {
        set conn [connect]
        set rows 0
        set bytes 0
        bench::start
        pg_select $conn "select id, name, val, ts from t" a {
            incr rows
            incr bytes [string length $a(id)$a(name)$a(val)$a(ts)]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W2: round trips of one small query; plain pg_exec, or PREPARE then pg_exec_prepared.
    proc trips {sql param prepared} {
        set n [bench::size TRIPS 20000]
        set conn [connect]
        set sum 0
        bench::start
        if {$prepared} {
            run $conn "prepare trip as $sql"
        }
        if {$prepared && $param} {
            for {set i 1} {$i <= $n} {incr i} {
                set r [pg_exec_prepared $conn trip $i]
                incr sum [pg_result $r -getTuple 0]
                pg_result $r -clear
            }
        } elseif {$prepared} {
            for {set i 1} {$i <= $n} {incr i} {
                set r [pg_exec_prepared $conn trip]
                incr sum [pg_result $r -getTuple 0]
                pg_result $r -clear
            }
        } elseif {$param} {
            for {set i 1} {$i <= $n} {incr i} {
                set r [pg_exec $conn $sql $i]
                incr sum [pg_result $r -getTuple 0]
                pg_result $r -clear
            }
        } else {
            for {set i 1} {$i <= $n} {incr i} {
                set r [pg_exec $conn $sql]
                incr sum [pg_result $r -getTuple 0]
                pg_result $r -clear
            }
        }
        bench::stop
        return "trips=$n sum=$sum"
    }
    proc W2p.exec {} { trips {select $1::int + 1} 1 0 }
    proc W2p.prepared {} { trips {select $1::int + 1} 1 1 }
    proc W2s.exec {} { trips {select 1} 0 0 }
    proc W2s.prepared {} { trips {select 1} 0 1 }

    # W3: COPY the rows of t into t_in, one puts per row.
    proc W3 {} {
        set lines [bench::lines]
        set bytes [string length [join $lines ""]]
        set conn [connect]
        run $conn "truncate t_in"
        bench::start
        set r [pg_exec $conn "copy t_in from stdin"]
        foreach line $lines { puts $conn $line }
        puts $conn "\\."
        pg_result $r -clear
        bench::stop
        # What arrived, counted by the server.
        set r [pg_exec $conn "select count(*) from t_in"]
        set rows [pg_result $r -getTuple 0]
        pg_result $r -clear
        return "rows=$rows bytes=$bytes"
    }

    # W4: COPY t out, read with gets.
    proc W4 {} {
        set conn [connect]
        set rows 0
        set bytes 0
        bench::start
        set r [pg_exec $conn "copy t to stdout"]
        while {[set len [gets $conn line]] >= 0} {
            incr rows
            incr bytes $len
        }
        pg_result $r -clear
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W5: notifications with distinct payloads, sent by a second connection in one statement,
    # each running a script (a call of a global procedure) from the event loop.
    proc W5 {} {
        set ::want [bench::size NOTIFIES 20000]
        set ::got 0
        set listener [connect]
        set sender [connect]
        pg_listen $listener bench note
        bench::start
        run $sender "select pg_notify('bench', g::text) from generate_series(1, $::want) g"
        set timer [after 120000 {set ::done timeout}]
        vwait ::done
        after cancel $timer
        bench::stop
        return "notifies=$::got"
    }

    # W6: TPC-B-like transactions with parameters, statements sent with pg_exec or prepared
    # once and run with pg_exec_prepared. Pairs of transactions on one account, the second
    # undoing the first, leave the tables as they were.
    proc W6 {prepared} {
        set n [bench::size TXNS 5000]
        set scale [bench::size SCALE 10]
        set conn [connect]
        set sql {
            acc {update pgbench_accounts set abalance = abalance + $1 where aid = $2}
            sel {select abalance from pgbench_accounts where aid = $1}
            tel {update pgbench_tellers set tbalance = tbalance + $1 where tid = $2}
            bra {update pgbench_branches set bbalance = bbalance + $1 where bid = $2}
            his {insert into pgbench_history (tid, bid, aid, delta, mtime) values ($1, $2, $3, $4, current_timestamp)}
        }
        set sum 0
        set changed 0
        bench::start
        if {$prepared} {
            foreach {name text} $sql { run $conn "prepare $name as $text" }
            set exec pg_exec_prepared
            set acc acc; set sel sel; set tel tel; set bra bra; set his his
        } else {
            set exec pg_exec
            dict with sql {}
        }
        for {set i 0} {$i < $n} {incr i} {
            set k [expr {$i / 2}]
            set aid [expr {$k * 7919 % (100000 * $scale) + 1}]
            set tid [expr {$i % (10 * $scale) + 1}]
            set bid [expr {$i % $scale + 1}]
            set delta [expr {$i % 2 ? -($k % 9999 + 1) : $k % 9999 + 1}]
            pg_result [pg_exec $conn begin] -clear
            set r [$exec $conn $acc $delta $aid]
            incr changed [pg_result $r -cmdTuples]
            pg_result $r -clear
            set r [$exec $conn $sel $aid]
            incr sum [pg_result $r -getTuple 0]
            pg_result $r -clear
            set r [$exec $conn $tel $delta $tid]
            incr changed [pg_result $r -cmdTuples]
            pg_result $r -clear
            set r [$exec $conn $bra $delta $bid]
            incr changed [pg_result $r -cmdTuples]
            pg_result $r -clear
            set r [$exec $conn $his $tid $bid $aid $delta]
            incr changed [pg_result $r -cmdTuples]
            pg_result $r -clear
            pg_result [pg_exec $conn end] -clear
        }
        bench::stop
        return "txns=$n changed=$changed sum=$sum"
    }
    proc W6.naive {} { W6 0 }
    proc W6.prepared {} { W6 1 }

    # W7: a large object written in 64 KiB chunks, read back and checksummed.
    proc W7 {} {
        set total [bench::size LO_BYTES [expr {64 << 20}]]
        for {set j 0} {$j < 256} {incr j} { lappend bytes $j }
        set chunk [string repeat [binary format c* $bytes] 256]
        set conn [connect]
        set written 0
        set read 0
        set crc 0
        bench::start
        run $conn begin
        set oid [pg_lo_creat $conn INV_READ|INV_WRITE]
        set fd [pg_lo_open $conn $oid rw]
        for {set at 0} {$at < $total} {incr at 65536} {
            incr written [pg_lo_write $conn $fd $chunk 65536]
        }
        pg_lo_lseek $conn $fd 0 SEEK_SET
        while {[set n [pg_lo_read $conn $fd buf 65536]] > 0} {
            set crc [zlib crc32 $buf $crc]
            incr read $n
        }
        pg_lo_close $conn $fd
        pg_lo_unlink $conn $oid
        run $conn commit
        bench::stop
        return "written=$written read=$read crc=$crc"
    }
}

bench::main pg:: $argv
