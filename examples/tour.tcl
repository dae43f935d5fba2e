# A short tour of Kovra. Run it with `make demo`, which starts a throwaway server, or with
# tclsh against your own server named by PGHOST, PGPORT, PGUSER and PGDATABASE.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
puts "Kovra [package require Kovra]"

# Connection defaults, as libpq sees them now (a password is never shown).
puts "\nSome connection defaults:"
foreach option [pg_conndefaults] {
    lassign $option keyword label dispchar size value
    if {$keyword in {host port user dbname client_encoding}} {
        puts [format "  %-16s %s" $keyword $value]
    }
}

# Connect with a libpq connection string; an empty one takes everything from the
# environment. The handle is a Tcl channel.
set conn [pg_connect -conninfo ""]
puts "\nConnected: $conn ([fconfigure $conn -buffering]-buffered channel)"

pg_disconnect $conn
puts "Disconnected."
