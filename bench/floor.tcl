# The Tcl floor: the Tcl part of a workload, the same loop over the same values already in
# memory or in a file, with no database. No binding can go below it.
#   tclsh bench/floor.tcl WORKLOAD ?VARIANT?
source [file join [file dirname [info script]] lib.tcl]

namespace eval floor {
    # The rows of t as a list of lists of values, from the COPY text.
    proc rows {} {
        set rows {}
        foreach line [bench::lines] { lappend rows [split $line \t] }
        return $rows
    }

    # W1 -llist: the loop that reads every value of the list of rows.
    proc W1.llist {} {
        set all [rows]
        set bytes 0
        bench::start
        foreach row $all {
            incr bytes [string length [join $row ""]]
        }
        set rows [llength $all]
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W1 pg_select: each row put into an array, then the loop body.
    proc W1.select {} {
        set all [rows]
        set rows 0
        set bytes 0
        bench::start
        foreach row $all {
            lassign $row a(id) a(name) a(val) a(ts)
            incr rows
            incr bytes [string length $a(id)$a(name)$a(val)$a(ts)]
        }
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W3: each line written with puts, to a file.
    proc W3 {} {
        set lines [bench::lines]
        set bytes [string length [join $lines ""]]
        set out [open [file join $::env(BENCH_WORK) floor.out] w]
        bench::start
        foreach line $lines { puts $out $line }
        close $out
        bench::stop
        return "rows=[llength $lines] bytes=$bytes"
    }

    # W4: each line read with gets, from the file.
    proc W4 {} {
        set rows 0
        set bytes 0
        bench::start
        set in [open $::env(BENCH_DATA)]
        while {[set len [gets $in line]] >= 0} {
            incr rows
            incr bytes $len
        }
        close $in
        bench::stop
        return "rows=$rows bytes=$bytes"
    }

    # W5: the notification script run as often at global level, without the event loop.
    proc W5 {} {
        set ::want [bench::size NOTIFIES 20000]
        set ::got 0
        set script note
        bench::start
        for {set i 0} {$i < $::want} {incr i} { uplevel #0 $script }
        bench::stop
        return "notifies=$::got"
    }
}

bench::main floor:: $argv
