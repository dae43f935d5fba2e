# A small request server: an HTTP-style protocol over `socket -server`, each request handled
# by a coroutine that borrows a connection from a pool for the time of its query and yields
# while the query runs, so that a few connections serve many requests at once and the event
# loop never waits for the database.
#
#   tclsh server.tcl          a demonstration: the program serves on a port of 127.0.0.1,
#                             sends itself 20 requests at once, prints the answers, and stops
#
# The server is the one PGHOST, PGPORT, PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

namespace eval server {
    variable pool [kovra::pool create -min 2 -max 4 -timeout 5000 ""]
    variable served 0

    # A new client: its requests are read by a coroutine of its own.
    proc accept {sock addr port} {
        chan configure $sock -blocking 0 -buffering full -translation crlf
        coroutine ::server::client$sock server::client $sock
    }

    # Reads one request line ("GET /item/N"), answers it, and closes the socket.
    proc client {sock} {
        chan event $sock readable [info coroutine]
        while {[gets $sock line] < 0 && ![eof $sock]} { yield }
        chan event $sock readable {}
        if {[regexp {^GET /item/(\d+)} $line -> id]} {
            set answer [lookup $id]
        } else {
            set answer [list 400 "bad request"]
        }
        lassign $answer status body
        puts $sock "HTTP/1.0 $status\n\n$body"
        close $sock
    }

    # The item's name from the database, on a pooled connection; the coroutine yields while
    # the query runs.
    proc lookup {id} {
        variable pool
        variable served
        try {
            kovra::pool with $pool db {
                lassign [yieldto kovra::query -async [info coroutine] -as value $db \
                             {SELECT (SELECT name FROM item WHERE id = $1)} $id] status name
            }
        } trap {KOVRA POOL} {message} {
            return [list 503 $message]
        }
        incr served
        if {$status ne "ok"} { return [list 500 $name] }
        if {$name eq ""} { return [list 404 "no item $id"] }
        return [list 200 $name]
    }
}

# The demonstration's data, on a connection of its own.
set setup [kovra::connect ""]
kovra::query $setup {SET client_min_messages TO warning}
kovra::query $setup {DROP TABLE IF EXISTS item}
kovra::query $setup {CREATE TABLE item (id int PRIMARY KEY, name text)}
kovra::query $setup {INSERT INTO item SELECT g, 'item ' || g FROM generate_series(1, 15) g}

set listener [socket -server server::accept -myaddr 127.0.0.1 0]
set port [lindex [chan configure $listener -sockname] 2]

# The clients: 20 requests sent at once, answers gathered as they come.
set answers {}
proc ask {id} {
    set sock [socket 127.0.0.1 $::port]
    chan configure $sock -blocking 0 -translation crlf
    puts $sock "GET /item/$id"
    flush $sock
    chan event $sock readable [list answered $sock $id]
}
proc answered {sock id} {
    if {![eof $sock]} {
        append ::reply($id) [read $sock]
        return
    }
    close $sock
    set lines [split [string trim $::reply($id)] \n]
    lappend ::answers [list $id [lindex $lines 0] [lindex $lines end]]
    if {[llength $::answers] == 20} { set ::finished 1 }
}
for {set id 1} {$id <= 20} {incr id} { ask $id }
after 20000 {set ::finished timeout}
vwait ::finished
if {$::finished eq "timeout"} {
    puts "the server did not answer every request"
    exit 1
}
foreach answer [lsort -integer -index 0 $answers] {
    lassign $answer id status body
    puts "$id: [lrange $status 1 end]: $body"
}
set stats [kovra::pool stats $server::pool]
puts "$server::served requests served on [expr {[dict get $stats size] <= 4 ? "at most 4" : [dict get $stats size]}] connections"
close $listener
kovra::pool close $server::pool
kovra::query $setup {DROP TABLE item}
close $setup
