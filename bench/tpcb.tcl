# A TPC-B-like loop written the way a script would write it, timed through four clients on the
# same connection settings:
#   kovra      kovra::transaction + kovra::query, written naively (the statements are
#              prepared automatically)
#   tdbc       tdbc::postgres with every statement prepared by hand once
#   pg_prep    SQL PREPARE once + pg_exec_prepared, every result cleared by hand
#   pg_exec    pg_exec with parameters, unprepared
# Each transaction: update an account, read its balance, update its teller and branch, insert
# a history row. Standalone: run it against a throwaway server with
#   scripts/pgserver.sh run tclsh bench/tpcb.tcl ?transactions? ?rounds?
# It prints one line per client: the median time of the rounds and its ratio to tdbc's.
set transactions [expr {$argc > 0 ? [lindex $argv 0] : 5000}]
set rounds [expr {$argc > 1 ? [lindex $argv 1] : 3}]
set here [file dirname [file normalize [info script]]]
set ::auto_path [linsert $::auto_path 0 \
    [expr {[info exists env(KOVRA_LIBDIR)] ? $env(KOVRA_LIBDIR) : [file join $here .. build]}]]
package require Kovra
set haveTdbc [expr {![catch {package require tdbc::postgres}]}]

set accounts 10000
set tellers 10

proc setup {} {
    global accounts tellers
    set c [pg_connect -conninfo ""]
    foreach sql [list \
        {set client_min_messages = warning} \
        {drop table if exists tb_accounts, tb_tellers, tb_branches, tb_history} \
        {create table tb_branches (bid int primary key, bbalance int)} \
        {create table tb_tellers (tid int primary key, bid int, tbalance int)} \
        {create table tb_accounts (aid int primary key, bid int, abalance int, filler char(84))} \
        {create table tb_history (tid int, bid int, aid int, delta int, mtime timestamp)} \
        {insert into tb_branches values (1, 0)} \
        "insert into tb_tellers select t, 1, 0 from generate_series(1, $tellers) t" \
        "insert into tb_accounts select a, 1, 0, '' from generate_series(1, $accounts) a" \
        {vacuum analyze}] {
        pg_result [pg_exec $c $sql] -clear
    }
    pg_disconnect $c
}

# The same pseudo-random sequence of (aid, tid, delta) for every client.
proc work {n} {
    global accounts tellers
    expr {srand(42)}
    set items {}
    for {set i 0} {$i < $n} {incr i} {
        lappend items [expr {int(rand() * $accounts) + 1}] [expr {int(rand() * $tellers) + 1}] \
            [expr {int(rand() * 10000) - 5000}]
    }
    return $items
}

proc run_kovra {items} {
    set c [pg_connect -conninfo ""]
    foreach {aid tid delta} $items {
        kovra::transaction $c {
            kovra::query $c {update tb_accounts set abalance = abalance + $1 where aid = $2} $delta $aid
            kovra::query -as value $c {select abalance from tb_accounts where aid = $1} $aid
            kovra::query $c {update tb_tellers set tbalance = tbalance + $1 where tid = $2} $delta $tid
            kovra::query $c {update tb_branches set bbalance = bbalance + $1 where bid = 1} $delta
            kovra::query $c {insert into tb_history values ($1, 1, $2, $3, now())} $tid $aid $delta
        }
    }
    pg_disconnect $c
}

proc run_tdbc {items} {
    tdbc::postgres::connection create db -host $::env(PGHOST) -port $::env(PGPORT) \
        -user $::env(PGUSER) -db $::env(PGDATABASE)
    set s1 [db prepare {update tb_accounts set abalance = abalance + :delta where aid = :aid}]
    set s2 [db prepare {select abalance from tb_accounts where aid = :aid}]
    set s3 [db prepare {update tb_tellers set tbalance = tbalance + :delta where tid = :tid}]
    set s4 [db prepare {update tb_branches set bbalance = bbalance + :delta where bid = 1}]
    set s5 [db prepare {insert into tb_history values (:tid, 1, :aid, :delta, now())}]
    foreach {aid tid delta} $items {
        set p [dict create aid $aid tid $tid delta $delta]
        db transaction {
            $s1 allrows $p
            $s2 allrows -as lists $p
            $s3 allrows $p
            $s4 allrows $p
            $s5 allrows $p
        }
    }
    db close
}

proc run_pg_prep {items} {
    set c [pg_connect -conninfo ""]
    foreach sql {
        {prepare s1 (int, int) as update tb_accounts set abalance = abalance + $1 where aid = $2}
        {prepare s2 (int) as select abalance from tb_accounts where aid = $1}
        {prepare s3 (int, int) as update tb_tellers set tbalance = tbalance + $1 where tid = $2}
        {prepare s4 (int) as update tb_branches set bbalance = bbalance + $1 where bid = 1}
        {prepare s5 (int, int, int) as insert into tb_history values ($1, 1, $2, $3, now())}
    } {
        pg_result [pg_exec $c $sql] -clear
    }
    foreach {aid tid delta} $items {
        pg_result [pg_exec $c begin] -clear
        pg_result [pg_exec_prepared $c s1 $delta $aid] -clear
        set r [pg_exec_prepared $c s2 $aid]
        pg_result $r -getTuple 0
        pg_result $r -clear
        pg_result [pg_exec_prepared $c s3 $delta $tid] -clear
        pg_result [pg_exec_prepared $c s4 $delta] -clear
        pg_result [pg_exec_prepared $c s5 $tid $aid $delta] -clear
        pg_result [pg_exec $c commit] -clear
    }
    pg_disconnect $c
}

proc run_pg_exec {items} {
    set c [pg_connect -conninfo ""]
    foreach {aid tid delta} $items {
        pg_result [pg_exec $c begin] -clear
        pg_result [pg_exec $c {update tb_accounts set abalance = abalance + $1 where aid = $2} $delta $aid] -clear
        set r [pg_exec $c {select abalance from tb_accounts where aid = $1} $aid]
        pg_result $r -getTuple 0
        pg_result $r -clear
        pg_result [pg_exec $c {update tb_tellers set tbalance = tbalance + $1 where tid = $2} $delta $tid] -clear
        pg_result [pg_exec $c {update tb_branches set bbalance = bbalance + $1 where bid = 1} $delta] -clear
        pg_result [pg_exec $c {insert into tb_history values ($1, 1, $2, $3, now())} $tid $aid $delta] -clear
        pg_result [pg_exec $c commit] -clear
    }
    pg_disconnect $c
}

proc median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

setup
set items [work $transactions]
set clients {kovra pg_prep pg_exec}
if {$haveTdbc} { set clients [linsert $clients 1 tdbc] } else { puts "tdbc::postgres not installed: its row is left out" }
foreach client $clients { run_$client [work 200] }  ;# warm-up
set times [dict create]
for {set round 0} {$round < $rounds} {incr round} {
    foreach client $clients {
        set start [clock microseconds]
        run_$client $items
        dict lappend times $client [expr {([clock microseconds] - $start) / 1e6}]
    }
}
puts "TPC-B-like loop, $transactions transactions, median of $rounds rounds"
set base [expr {$haveTdbc ? [median [dict get $times tdbc]] : [median [dict get $times kovra]]}]
foreach client $clients {
    set t [median [dict get $times $client]]
    puts [format "%-8s %7.3f s  %7.0f tx/s  %5.2fx %s" $client $t [expr {$transactions / $t}] \
        [expr {$t / $base}] [expr {$haveTdbc ? "tdbc's time" : "kovra's time"}]]
}
