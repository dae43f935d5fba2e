# A short tour of Kovra. Run it with `make demo`, which starts a throwaway server, or with
# tclsh against your own server named by PGHOST, PGPORT, PGUSER and PGDATABASE.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
puts "Kovra [package require Kovra]"

proc section {title} { puts "\n== $title" }

# --- Connecting -------------------------------------------------------------------------
section "Connection defaults, as libpq sees them now (a password is never shown)"
foreach option [pg_conndefaults] {
    lassign $option keyword label dispchar size value
    if {$keyword in {host port user dbname client_encoding}} {
        puts [format "  %-16s %s" $keyword $value]
    }
}

# A libpq connection string; an empty one takes everything from the environment.
# The handle is a Tcl channel.
set conn [pg_connect -conninfo ""]
puts "Connected: $conn ([fconfigure $conn -buffering]-buffered channel)"

# --- Queries and results ----------------------------------------------------------------
section "Queries, parameters and results"
set r [pg_exec $conn {select $1::int + 1 as answer} 41]
puts "status [pg_result $r -status], answer [lindex [pg_result $r -getTuple 0] 0]"
pg_result $r -clear

set r [pg_exec $conn {select * from (values (1, 'one'), (2, 'two')) v(id, name)}]
puts "columns: [pg_result $r -lAttributes]"
puts "rows:    [pg_result $r -llist]"
pg_result $r -assignbyidx names
puts "names(2,name) = $names(2,name)"
pg_result $r -clear

# A query the server rejects is still a result handle: read its status and error fields.
set r [pg_exec $conn "select no_such_column"]
puts "[pg_result $r -status] [pg_result $r -error sqlstate]: [pg_result $r -error primary]"
pg_result $r -clear

# pg_quote makes an SQL string literal.
set r [pg_exec $conn "select [pg_quote "it's quoted"]"]
puts "quoted and back: [pg_result $r -list]"
pg_result $r -clear

# --- Looping over rows ------------------------------------------------------------------
section "pg_execute and pg_select"
pg_execute $conn "create temporary table fruit (name text, qty int)"
puts "inserted: [pg_execute $conn "insert into fruit values ('apple', 3), ('pear', 5), ('fig', null)"]"
puts "rows: [pg_execute $conn {select name, qty from fruit order by qty desc nulls last}],\
      first: $name $qty"
pg_execute -array f $conn {select name, qty from fruit order by name} {
    puts "  $f(name): [expr {$f(qty) eq {} ? {unknown} : $f(qty)}]"
}
pg_select $conn {select name, qty * 2 as double from fruit where qty is not null} row {
    if {$row(.tupno) == 0} { puts "columns: $row(.headers)" }
    puts "  row $row(.tupno): $row(name) -> $row(double)"
}
# pg_execute turns a server-side error into a Tcl error: the status and the message.
if {[catch {pg_execute $conn {select * from no_such_table}} err]} {
    lassign $err status message
    puts "$status: [lindex [split $message \n] 0]"
}

# --- Asynchronous queries ---------------------------------------------------------------
section "Asynchronous queries and a cancel"
pg_sendquery $conn {select pg_sleep(0.2), 'async answer'}
set polls 0
while {[pg_isbusy $conn]} { incr polls; after 20 }
while {[set r [pg_getresult $conn]] ne ""} {
    puts "async result after $polls polls: [lindex [pg_result $r -getTuple 0] 1]"
    pg_result $r -clear
}
# A cancel: the server abandons the long query, and its result says so.
pg_sendquery $conn {select pg_sleep(30)}
after 200
pg_cancelrequest $conn
set r [pg_getresult $conn]
puts "cancelled: [pg_result $r -error sqlstate] [pg_result $r -error primary]"
pg_result $r -clear
pg_getresult $conn

# --- COPY -------------------------------------------------------------------------------
section "COPY through the connection handle"
set r [pg_exec $conn {copy fruit from stdin}]
foreach {name qty} {plum 8 kiwi 2} { puts $conn "$name\t$qty" }
puts $conn "\\."
puts "COPY FROM STDIN: [pg_result $r -status]"
pg_result $r -clear
set r [pg_exec $conn {copy (select name, qty * 2 from fruit where qty > 4 order by name) to stdout}]
while {[gets $conn line] >= 0} { puts "  copied out: [split $line \t]" }
puts "COPY TO STDOUT: [pg_result $r -status]"
pg_result $r -clear

# --- The ::kovra commands ---------------------------------------------------------------
section "kovra::query, kovra::transaction and structured errors"
kovra::query $conn {create temp table stock (id int primary key, name text, qty int, photo bytea)}
# Rows come back directly; NULL is told apart with -null, bytes go and come as byte arrays.
kovra::query -binary {3} -null NULL $conn {insert into stock values ($1, $2, $3, $4)} \
    1 tea NULL [binary format H* 00ff10]
kovra::query -named {id 2 name "caf\u00e9"} $conn {insert into stock (id, name, qty) values (:id, :name, 7)}
puts "dicts: [kovra::query -as dicts -null NULL $conn {select id, name, qty from stock order by id}]"
puts "photo: [binary encode hex [kovra::query -as value $conn {select photo from stock where id = 1}]]"
# A failure is a Tcl error with the SQLSTATE and the server's diagnostics.
try {
    kovra::query $conn {insert into stock (id) values ($1)} 1
} trap {KOVRA SQLSTATE 23 23505} {msg options} {
    puts "trapped [lrange [dict get $options -errorcode] 2 end]: [dict get $options -diagnostics detail]"
}
# A transaction commits when its script completes; an inner one is a savepoint.
kovra::transaction $conn {
    kovra::query $conn {update stock set qty = 1 where id = 1}
    catch {
        kovra::transaction $conn {
            kovra::query $conn {update stock set qty = 0 where id = 2}
            error "changed my mind"
        }
    }
}
puts "after the transaction: [kovra::query -as list $conn {select qty from stock order by id}]"
puts "status: [dict filter [kovra::status $conn] key status transaction autoprepare prepared]"

# --- Large objects ----------------------------------------------------------------------
section "Large objects"
# A file goes in with pg_lo_import and comes back with pg_lo_export; in between it is read
# and written through a descriptor. Descriptors last one transaction.
set chan [file tempfile path]
fconfigure $chan -translation binary
puts -nonewline $chan "Kovra\x00\xff binary data"
close $chan
pg_result [pg_exec $conn begin] -clear
set oid [pg_lo_import $conn $path]
set fd [pg_lo_open $conn $oid rw]
puts "size: [pg_lo_lseek $conn $fd 0 SEEK_END] bytes"
pg_lo_lseek $conn $fd 0 SEEK_SET
pg_lo_read $conn $fd head 5
pg_lo_lseek $conn $fd 0 SEEK_SET
pg_lo_write $conn $fd "KOVRA" 5
pg_lo_close $conn $fd
pg_lo_export $conn $oid $path.out
pg_lo_unlink $conn $oid
pg_result [pg_exec $conn commit] -clear
set chan [open $path.out rb]
puts "read back: $head, exported: [binary encode hex [read $chan]]"
close $chan
file delete $path $path.out

# --- Notifications ----------------------------------------------------------------------
section "LISTEN/NOTIFY through the event loop"
# pg_listen sends LISTEN and runs its script at global level whenever the event loop
# services file events. Names fold to lower case unless written in double quotes.
pg_listen $conn Orders {
    puts "  notification on orders"
    set ::heard 1
}
pg_on_connection_loss $conn {puts "  the server went away"}

# Any client may send it; here a second connection does.
set other [pg_connect -conninfo ""]
pg_result [pg_exec $other "notify orders"] -clear
pg_disconnect $other

puts "waiting for a notification:"
set timeout [after 5000 {set ::heard 0}]
vwait ::heard
after cancel $timeout
# Without a script pg_listen removes the registration (and sends UNLISTEN).
pg_listen $conn Orders

# --- Events in the ::kovra commands -------------------------------------------------------
section "Event-driven: connect, statements, notifications with payload, notices"
# The connect runs from the event loop; the script learns how it ended.
kovra::connect -async {apply {{handle status args} {
    puts "  connect: $status"
    set ::worker $handle
}}} -params [list dbname [dict get [kovra::status $conn] dbname]]
vwait ::worker
# Server notices go to a script instead of standard error.
kovra::configure $worker -notices {apply {{d} { puts "  [dict get $d severity]: [dict get $d message]" }}}
kovra::query $worker {do $$ begin raise notice 'stock is low'; end $$}
# Notifications carry their payload and the sender's process ID.
kovra::listen $worker restock {apply {{channel payload pid} {
    puts "  $channel: $payload (from process $pid)"
    set ::restocked 1
}}}
kovra::notify $conn restock "tea, 40 boxes"
vwait ::restocked
# A statement whose outcome the event loop reads; a coroutine waits for it in one line.
coroutine counter apply {{db} {
    lassign [yieldto kovra::query -async [info coroutine] -as value $db {select count(*) from pg_class}] status rows
    puts "  async query: $status, $rows relations"
    set ::counted 1
}} $worker
vwait ::counted
close $worker

pg_disconnect $conn
puts "\nDisconnected."
