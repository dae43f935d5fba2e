# A bulk loader: loads a CSV file (with a header line) into a table, all or nothing, with
# COPY. A row that breaks a constraint stops the load, and the message names the
# constraint and the line.
#
#   tclsh csvload.tcl file.csv table      load a file of your own
#   tclsh csvload.tcl                     load a small sample into a temporary table
#
# The server is the one PGHOST, PGPORT, PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

# Loads the CSV file into the table in one transaction; returns the number of rows.
proc load {conn file table} {
    set in [open $file r]
    fconfigure $in -translation binary   ;# the bytes go to the server as they are
    try {
        kovra::transaction $conn {
            kovra::copy $conn "COPY [kovra::quote identifier $conn $table]\
                FROM STDIN (FORMAT csv, HEADER true)" -from $in
        }
    } finally {
        close $in
    }
}

set conn [pg_connect -conninfo ""]
if {[llength $argv] == 2} {
    lassign $argv file table
    puts "[load $conn $file $table] rows loaded into $table"
    pg_disconnect $conn
    exit
}

# The sample: a file written here, then loaded twice; the second load breaks the primary key.
kovra::query $conn {CREATE TEMP TABLE customer (id int PRIMARY KEY, name text, city text)}
set file [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] csvload-[pid].csv]
set out [open $file w]
fconfigure $out -encoding utf-8
puts $out "id,name,city"
puts $out {1,"Smith, Anna",Oslo}
puts $out {2,"O'Brien ""Bob""",Cork}
puts $out "3,Ren\u00e9e,"
close $out

puts "[load $conn $file customer] rows loaded"
try {
    load $conn $file customer
} trap {KOVRA SQLSTATE 23 23505} {message options} {
    set why [dict get $options -diagnostics]
    puts "second load refused: [dict get $why constraint] ([dict get $why context])"
}
foreach row [kovra::query -as dicts -null NULL $conn {SELECT * FROM customer ORDER BY id}] {
    puts "  $row"
}
file delete $file
pg_disconnect $conn
