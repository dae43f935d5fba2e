# An asynchronous query driven from the event loop, and its cancel: kovra::query -async sends
# the query and returns at once; the event loop reads the outcome and hands it to a script.
# A timer cancels the query when it runs too long, and the outcome tells whether it completed
# or was cancelled (SQLSTATE 57014, caught by its error code).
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
set conn [kovra::connect ""]

# Called by the event loop with "ok rows" or "error message errorcode diagnostics".
proc done {status args} {
    after cancel $::deadline
    if {$status eq "ok"} {
        set ::outcome "completed: [lindex $args 0 0]"
    } elseif {[lrange [lindex $args 1] 0 3] eq {KOVRA SQLSTATE 57 57014}} {
        set ::outcome "cancelled: [lindex $args 0]"
    } else {
        set ::outcome "failed: [lindex $args 0]"
    }
}

kovra::query -async done $conn {SELECT 'slept', pg_sleep($1)} $seconds
puts "query sent; the event loop goes on"
set ::deadline [after 1000 [list apply {{conn} {
    puts "taking too long: cancelling"
    kovra::cancel $conn
}} $conn]]
vwait ::outcome
puts $::outcome

# The connection is ready for the next query.
puts [kovra::query -as value $conn {SELECT 'ready'}]
close $conn
