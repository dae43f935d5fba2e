# A file stored in the database as a large object and fetched back: pg_lo_import reads a file
# of this machine into a new large object, a table row keeps its OID under a name, and the
# object is read back in pieces through a descriptor and written to another file.
#
#   tclsh largeobject.tcl ?file?     (without a file, a sample file is made)
#
# Large-object descriptors live only inside a transaction, and pg_lo_import and pg_lo_export
# need one too: each step runs inside kovra::transaction. The server is the one PGHOST, PGPORT,
# PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
if {[llength $argv]} {
    set file [lindex $argv 0]
} else {
    set file [file join $tmp largeobject-[pid].bin]
    set out [open $file wb]
    for {set i 0} {$i < 5000} {incr i} { puts -nonewline $out [binary format Iu $i] }
    close $out
}

set conn [pg_connect -conninfo ""]
kovra::query $conn {CREATE TEMP TABLE document (name text PRIMARY KEY, content oid NOT NULL)}

# Store: the object and the row that names it commit together.
kovra::transaction $conn {
    set oid [pg_lo_import $conn $file]
    kovra::query $conn {INSERT INTO document VALUES ($1, $2)} [file tail $file] $oid
}
puts "stored [file size $file] bytes"

# Fetch: read the object in pieces of 4096 bytes into a new file.
set copy $file.copy
kovra::transaction $conn {
    set oid [kovra::query -as value $conn {SELECT content FROM document WHERE name = $1} [file tail $file]]
    set fd [pg_lo_open $conn $oid r]
    set out [open $copy wb]
    while {[set n [pg_lo_read $conn $fd piece 4096]] > 0} {
        puts -nonewline $out $piece
    }
    close $out
    pg_lo_close $conn $fd
}
proc contents {name} {
    set f [open $name rb]
    set data [read $f]
    close $f
    return $data
}
puts "fetched [file size $copy] bytes, [expr {[contents $file] eq [contents $copy] ? "the same" : "NOT the same"}]"

# Remove: the object goes with its row (a large object is not removed with the row by itself).
kovra::transaction $conn {
    pg_lo_unlink $conn $oid
    kovra::query $conn {DELETE FROM document WHERE content = $1} $oid
}
puts "objects left: [kovra::query -as value $conn {SELECT count(*) FROM pg_largeobject_metadata WHERE oid = $1} $oid]"

file delete $copy
if {![llength $argv]} { file delete $file }
pg_disconnect $conn
