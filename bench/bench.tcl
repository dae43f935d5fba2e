# Times Kovra on bulk work: fetching rows, looping over them, and COPY in each direction.
# Usage: tclsh bench/bench.tcl ?rows?   (the server comes from the PG* environment variables)
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra
set rows [expr {$argc > 0 ? [lindex $argv 0] : 1000000}]
set conn [pg_connect -conninfo ""]
set query "select g, 'row ' || g from generate_series(1, $rows) g"

proc timed {label script} {
    set t [clock microseconds]
    uplevel 1 $script
    puts [format "%-14s %8.3f s" $label [expr {([clock microseconds] - $t) / 1e6}]]
}

timed "exec+llist" {
    set r [pg_exec $conn $query]
    set all [pg_result $r -llist]
    pg_result $r -clear
    unset all
}
timed "pg_select" {
    pg_select $conn $query row { }
}
timed "pg_execute" {
    pg_execute $conn $query { }
}
timed "copy out" {
    set r [pg_exec $conn "copy ($query) to stdout"]
    set n 0
    while {[gets $conn line] >= 0} { incr n }
    pg_result $r -clear
}
pg_result [pg_exec $conn "create temporary table sink (g int, t text)"] -clear
timed "copy in" {
    set r [pg_exec $conn "copy sink from stdin"]
    for {set i 1} {$i <= $rows} {incr i} { puts $conn "$i\trow $i" }
    puts $conn "\\."
    pg_result $r -clear
}
pg_disconnect $conn
