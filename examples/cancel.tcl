# An asynchronous query driven from the event loop, and its cancel: the query is sent with
# pg_sendquery and the script goes on; a timer polls pg_isbusy (which reads what the server
# has sent without waiting), another cancels the query when it runs too long, and the result
# tells whether it completed or was cancelled (SQLSTATE 57014).
#
#   tclsh cancel.tcl ?seconds?     the query sleeps that long (default 30); it is cancelled
#                                  after 1 s
#
# The server is the one PGHOST, PGPORT, PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

set seconds [expr {[llength $argv] ? [lindex $argv 0] : 30}]
set conn [pg_connect -conninfo ""]

# Called from a timer until the result is there; then reads every result of the query.
proc poll {conn} {
    if {[pg_isbusy $conn]} {
        after 20 [list poll $conn]
        return
    }
    after cancel $::deadline
    while {[set r [pg_getresult $conn]] ne ""} {
        if {[pg_result $r -error sqlstate] eq "57014"} {
            set ::outcome "cancelled: [string trim [pg_result $r -error primary]]"
        } elseif {[pg_result $r -status] eq "PGRES_TUPLES_OK"} {
            set ::outcome "completed: [pg_result $r -getTuple 0]"
        } else {
            set ::outcome "failed: [string trim [pg_result $r -error]]"
        }
        pg_result $r -clear
    }
}

pg_sendquery $conn {SELECT 'slept', pg_sleep($1)} $seconds
puts "query sent; the event loop goes on"
set ::deadline [after 1000 [list apply {{conn} {
    puts "taking too long: cancelling"
    pg_cancelrequest $conn
}} $conn]]
after 10 [list poll $conn]
vwait ::outcome
puts $::outcome

# The connection is ready for the next query.
set r [pg_exec $conn {SELECT 'ready'}]
puts [pg_result $r -getTuple 0]
pg_result $r -clear
pg_disconnect $conn
