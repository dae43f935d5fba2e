# A report over a query: sales per region and month, with NULL regions shown as such, totals,
# and the figures aligned. Run it with tclsh against the server that PGHOST, PGPORT, PGUSER
# and PGDATABASE name (or `tclsh report.tcl "dbname=shop"`).
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

set conn [pg_connect -conninfo [lindex $argv 0]]

# Some data to report on; a temporary table goes when the connection closes.
kovra::query $conn {
    CREATE TEMP TABLE sale (region text, sold date, amount numeric(10, 2))
}
kovra::copy -null NULL $conn {COPY sale FROM STDIN} -rows {
    {north 2026-01-05 120.50}  {north 2026-01-20 80.00}  {south 2026-01-11 42.25}
    {north 2026-02-02 99.99}   {south 2026-02-14 310.00} {NULL  2026-02-28 15.00}
}

# One statement does the work; the rows come back as dicts, a NULL region as the token.
set rows [kovra::query -as dicts -null NULL $conn {
    SELECT region, to_char(sold, 'YYYY-MM') AS month, count(*) AS sales, sum(amount) AS total
    FROM sale
    WHERE sold >= $1
    GROUP BY region, month
    ORDER BY month, region NULLS LAST
} 2026-01-01]

set format "%-10s %-8s %5s %10s"
puts [format $format region month sales total]
puts [string repeat - 36]
set grand 0
foreach row $rows {
    set region [dict get $row region]
    if {$region eq "NULL"} { set region "(none)" }
    puts [format $format $region [dict get $row month] [dict get $row sales] [dict get $row total]]
    set grand [expr {$grand + [dict get $row total]}]
}
puts [string repeat - 36]
puts [format "%-25s %10.2f" "total of [llength $rows] lines" $grand]

pg_disconnect $conn
