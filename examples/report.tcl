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

set format "%-10s %-8s %5s %10s"
puts [format $format region month sales total]
puts [string repeat - 36]

# The rows are printed as they arrive (kovra::foreach), so the report runs in the memory of a
# few rows however long it is. Each row is a dict; a NULL region reads as the token.
set grand 0
set lines [kovra::foreach -null NULL row $conn {
    SELECT region, to_char(sold, 'YYYY-MM') AS month, count(*) AS sales, sum(amount) AS total
    FROM sale
    WHERE sold >= $1
    GROUP BY region, month
    ORDER BY month, region NULLS LAST
} 2026-01-01 {
    dict with row {
        if {$region eq "NULL"} { set region "(none)" }
        puts [format $format $region $month $sales $total]
        set grand [expr {$grand + $total}]
    }
}]
puts [string repeat - 36]
puts [format "%-25s %10.2f" "total of $lines lines" $grand]

pg_disconnect $conn
