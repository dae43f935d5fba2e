# A program written for TDBC, running on Kovra: the only lines that name the driver are the
# package require and the connection's class. Run it with tclsh against the server that
# PGHOST, PGPORT, PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    # The build under test, before any Kovra installed on this machine.
    apply {{dir} {source [file join $dir pkgIndex.tcl]}} $env(KOVRA_LIBDIR)
}
package require tdbc::kovra

tdbc::kovra::connection create db
db allrows {CREATE TEMP TABLE stock (item text PRIMARY KEY, qty int NOT NULL, note text)}

# One statement, prepared on the server once, run for every row.
set add [db prepare {INSERT INTO stock (item, qty, note) VALUES (:item, :qty, :note)}]
foreach {item qty note} {tea 12 {} coffee 3 {last sack} cocoa 0 {}} {
    # An empty note goes in as NULL: a variable that does not exist binds NULL.
    if {$note eq ""} { unset note }
    $add allrows
}
$add close

# A transaction inside a transaction is a savepoint: the failed inner part is undone alone.
db transaction {
    db allrows {UPDATE stock SET qty = qty - 1 WHERE item = 'tea'}
    try {
        db transaction {
            db allrows {UPDATE stock SET qty = qty - 1 WHERE item = 'cocoa'}
            db allrows {INSERT INTO stock (item, qty) VALUES ('tea', 1)}
        }
    } trap {TDBC CONSTRAINT_VIOLATION} {msg options} {
        puts "refused: [dict get $options -diagnostics detail]"
    }
}

# Rows stream through foreach; NULL columns are absent from a row's dict.
db foreach -columnsvariable columns row {SELECT item, qty, note FROM stock ORDER BY item} {
    puts [format "%-7s %3d  %s" [dict get $row item] [dict get $row qty] \
        [expr {[dict exists $row note] ? [dict get $row note] : "-"}]]
}
puts "columns: $columns"
db close
