# Runs the benchmark: loads the data into the server that the PG* variables name, runs every
# workload with every client, compares their check lines, and writes the table and the chart.
#
#   tclsh bench/run.tcl -client PATH ?option value ...?
#     -client PATH   the C++ client on libpq (kovra_bench_c), the measure of every row
#     -rows N        rows in t (default 1000000)
#     -runs N        timed runs per row, after one warm-up run (default 5)
#     -pin CPU       run every client on that CPU (pgserver.sh --pin put the server there)
#     -smoke         a quick pass that keeps the harness honest: a few thousand rows, small
#                    counts, one run per row and no warm-up
#     -out FILE      the table, in Markdown (default bench/results.md)
#     -chart FILE    the bar chart of the ratios, PNG (default ratios.png beside -out)
#     -readme FILE   also put the table and the chart into FILE, between its bench markers
#     -only LIST     run only these workloads, for instance W1,W3
#     -note TEXT     a sentence about the run for the table's notes (what else the machine did)
#
# Exits non-zero when a client fails or a check line differs from the C++ client's.
#
# Adding a client or a workload is a table entry: a workload in `workloads`, a row in `rows`,
# a client in `clients` (and, for a new client, a script that prints the same two lines as
# bench/lib.tcl's report: "check key=value ..." and "time wall=S cpu=S rss=KiB").

set here [file dirname [file normalize [info script]]]
set tclsh [info nameofexecutable]

array set opt {-client "" -rows 1000000 -runs 5 -pin "" -smoke 0 -out "" -chart "" -readme "" -only "" -note ""}
for {set i 0} {$i < $argc} {incr i} {
    set o [lindex $argv $i]
    if {![info exists opt($o)]} {
        puts stderr "bench: unknown option $o; options: [lsort [array names opt]]"
        exit 2
    }
    if {$o eq "-smoke"} { set opt(-smoke) 1; continue }
    set opt($o) [lindex $argv [incr i]]
}
if {$opt(-client) eq "" || ![file executable $opt(-client)]} {
    puts stderr "bench: -client names the C++ client (make bench builds it)"
    exit 2
}
set opt(-only) [split $opt(-only) ", "]
if {$opt(-out) eq ""} { set opt(-out) [file join $here results.md] }
if {$opt(-chart) eq ""} { set opt(-chart) [file join [file dirname $opt(-out)] ratios.png] }

# Sizes of one run. The smoke pass keeps every path but makes each one short.
if {$opt(-smoke)} {
    if {$opt(-rows) == 1000000} { set opt(-rows) 3000 }
    set opt(-runs) 1
    set warmups 0
    array set size {CONNECTS 20 TRIPS 200 NOTIFIES 200 TXNS 100 SCALE 1 LO_BYTES 1048576}
} else {
    set warmups 1
    array set size {CONNECTS 500 TRIPS 20000 NOTIFIES 20000 TXNS 5000 SCALE 10 LO_BYTES 67108864}
}
set size(ROWS) $opt(-rows)
# A client that runs longer than this is stopped and its row fails: nothing here can hang.
set limit [expr {$opt(-smoke) ? 120 : 900}]

# The workloads: id and what one run does (%NAME is a size above).
set workloads {
    W0  "connect + disconnect, %CONNECTS times"
    W1  "fetch all %ROWS rows of t, reading every value"
    W2p "%TRIPS round trips of SELECT $1::int + 1"
    W2s "%TRIPS round trips of SELECT 1"
    W3  "COPY %ROWS rows into a table"
    W4  "COPY %ROWS rows out"
    W5  "%NOTIFIES notifications with distinct payloads, each running a script"
    W6  "%TXNS TPC-B-like transactions with parameters (pgbench tables, scale %SCALE)"
    W7  "large object: %LO_MIB MiB written, then read, in 64 KiB chunks"
    W6p "%TXNS W6 transactions, each through kovra::pool with, against one fixed connection"
    W8  "%TXNS W6 transactions by 8 coroutines through kovra::pool with + kovra::query -async, 8 connections, drawn at random as pgbench draws them"
    W9  "%TXNS W6 transactions by 8 Thread workers sharing one -shared pool of 8 connections, drawn at random as pgbench draws them"
}
set size(LO_MIB) [expr {$size(LO_BYTES) / 1048576.0}]
if {$size(LO_MIB) == int($size(LO_MIB))} { set size(LO_MIB) [expr {int($size(LO_MIB))}] }

# The rows of the table: workload, client, variant, label, targets, target peak MiB. A target
# is a ratio to beat or meet (1.3), the same to another row of the workload (its client and
# variant after "@", 2.6@c.single), "<" and another row to be faster than (<tdbc.prepared),
# or a share of that row's time to take at most (0.85<tdbc.allrows); a memory target is MiB,
# or "<" and a row to use no more than. The first row of each workload is the C++
# client's: every ratio is to its median.
set rows {
    W0  c       {}        "libpq"                              {}   {}
    W0  pg      {}        "pg_connect + pg_disconnect"         1.3  {}
    W0  tdbc    {}        "tdbc::postgres"                     {}   {}
    W0  tdbck   {}        "tdbc::kovra"                        {<tdbc} {}
    W1  c       {}        "libpq"                              {}   {}
    W1  c       single    "libpq single-row mode"              {}   {}
    W1  pg      llist     "pg_exec + pg_result -llist"         2.8  650
    W1  floor   llist     "Tcl floor: the -llist loop"         {}   {}
    W1  pg      select    "pg_select"                          4.0  {}
    W1  floor   select    "Tcl floor: the pg_select loop"      {}   {}
    W1  tdbc    allrows   "tdbc allrows -as lists"             {}   {}
    W1  tdbc    foreach   "tdbc foreach"                       {}   {}
    W1  tdbck   allrows   "tdbc::kovra allrows -as lists"      0.85<tdbc.allrows <tdbc.allrows
    W1  tdbck   foreach   "tdbc::kovra foreach"                0.6<tdbc.foreach 32
    W1  kovra   query     "kovra::query"                       {}   {}
    W1  kovra   stream    "kovra::stream, a while loop"        {2.6@c.single} 16
    W1  kovra   foreach   "kovra::foreach (single-row mode)"   {<pg.select 2.6@c.single} 16
    W1  kovra   {foreach locals} "kovra::foreach, its variables the procedure's" {2.6@c.single} 16
    W2p c       exec      "libpq PQexecParams"                 {}   {}
    W2p c       prepared  "libpq PQprepare + PQexecPrepared"   {}   {}
    W2p c       pipeline  "libpq pipeline mode, a sync each"   {}   {}
    W2p c       {pipeline atomic} "libpq pipeline mode, one sync" {}   {}
    W2p pg      exec      "pg_exec"                            1.3  {}
    W2p pg      prepared  "PREPARE + pg_exec_prepared"         0.7  {}
    W2p tdbc    prepared  "tdbc prepared"                      {}   {}
    W2p tdbck   prepared  "tdbc::kovra prepared"               0.8<tdbc.prepared {}
    W2p kovra   query     "kovra::query (prepared by itself)"  {1.1@c.prepared} {}
    W2p kovra   named     "kovra::query -named (prepared by itself)" {1.15@c.prepared} {}
    W2p kovra   batch     "kovra::batch, each alone"           0.25 {}
    W2p kovra   {batch atomic} "kovra::batch -atomic 1"        0.25 {}
    W2s c       exec      "libpq PQexec"                       {}   {}
    W2s c       prepared  "libpq PQprepare + PQexecPrepared"   {}   {}
    W2s pg      exec      "pg_exec"                            {}   {}
    W2s pg      prepared  "PREPARE + pg_exec_prepared"         {}   {}
    W2s tdbc    prepared  "tdbc prepared"                      {}   {}
    W2s tdbck   prepared  "tdbc::kovra prepared"               0.8<tdbc.prepared {}
    W2s kovra   query     "kovra::query (prepared by itself)"  1.0  {}
    W3  c       {}        "libpq PQputCopyData per row"        {}   {}
    W3  c       chunks    "libpq PQputCopyData, 64 KiB chunks" {}   {}
    W3  pg      {}        "puts per row"                       1.45 {}
    W3  floor   {}        "Tcl floor: puts per row to a file"  {}   {}
    W3  kovra   rows      "kovra::copy -rows"                  {1.15@c.chunks <pg} {}
    W3  psql    {}        "psql \\copy (reference)"            {}   {}
    W4  c       {}        "libpq PQgetCopyData"                {}   {}
    W4  pg      {}        "gets loop"                          2.05 {}
    W4  floor   {}        "Tcl floor: gets loop over a file"   {}   {}
    W4  kovra   rows      "kovra::copy, rows as lists"         {}   {}
    W5  c       {}        "libpq PQnotifies"                   {}   {}
    W5  pg      {}        "pg_listen"                          1.6  {}
    W5  kovra   listen    "kovra::listen, a procedure"         2.0  {}
    W5  kovra   {listen lambda} "kovra::listen, an apply lambda" {}   {}
    W5  floor   {}        "Tcl floor: the script alone, as often" {} {}
    W6  c       naive     "libpq PQexecParams"                 {}   {}
    W6  c       prepared  "libpq PQexecPrepared"               {}   {}
    W6  pg      naive     "pg_exec with parameters"            {}   {}
    W6  pg      prepared  "PREPARE + pg_exec_prepared"         0.75 {}
    W6  tdbc    prepared  "tdbc prepared"                      {}   {}
    W6  tdbck   prepared  "tdbc::kovra prepared"               0.9<tdbc.prepared {}
    W6  kovra   query     "kovra::transaction + kovra::query, written plainly" {<tdbc.prepared} {}
    W6  pgbench {}        "pgbench -M prepared, same statements (reference)" {}   {}
    W7  c       {}        "libpq lo_write + lo_read"           {}   {}
    W7  pg      {}        "pg_lo_write + pg_lo_read"           1.05 {}
    W6p pool    fixed     "kovra::transaction on one fixed connection" {} {}
    W6p pool    with      "the same inside kovra::pool with"   1.03 {}
    W8  pgbench8 1        "pgbench -c 8 -j 1 -M prepared, same transactions" {} {}
    W8  pool    {}        "8 coroutines: kovra::pool with, every statement by kovra::query -async" 1.5 {}
    W8  pool    transaction "the same, BEGIN and COMMIT by kovra::transaction (event loop stopped)" {} {}
    W9  pgbench8 8        "pgbench -c 8 -j 8 -M prepared, same transactions" {} {}
    W9  pool    {}        "8 threads on one kovra::pool -shared" 1.3 {}
}

# The clients: name, then a script that returns the command for one row (workload and variant
# in $w and $v), and whether the client reports itself ("self": the two lines) or is a tool
# timed from outside by GNU time ("tool"). A tool's check comes from its output.
set clients {
    c       self {list $opt(-client) $w {*}$v}
    pg      self {list $tclsh [file join $here pg.tcl] $w {*}$v}
    tdbc    self {list $tclsh [file join $here tdbc.tcl] $w {*}$v}
    tdbck   self {list env BENCH_TDBC=kovra $tclsh [file join $here tdbc.tcl] $w {*}$v}
    floor   self {list $tclsh [file join $here floor.tcl] $w {*}$v}
    kovra   self {list $tclsh [file join $here kovra.tcl] $w {*}$v}
    psql    tool {list psql -X -v ON_ERROR_STOP=1 -c "truncate t_in" -c "\\copy t_in from '$env(BENCH_DATA)'"}
    pgbench tool {list pgbench -n -M prepared -s $size(SCALE) -f $pgbench_script -t [expr {$size(TXNS) / 2}]}
    pool    self {list $tclsh [file join $here pool.tcl] $w {*}$v}
    pgbench8 tool {list pgbench -n -M prepared -s $size(SCALE) -f $pgbench_script -c 8 -j $v -t [expr {$size(TXNS) / 16}]}
}

# What a tool's output shows of the work it did, in check-line form.
proc tool_check {client output} {
    switch $client {
        psql {
            if {[regexp -line {^COPY (\d+)$} $output -> n]} { return "rows=$n" }
        }
        pgbench - pgbench8 {
            # Each run of its script is two transactions.
            if {[regexp {actually processed: (\d+)/} $output -> n]} { return "txns=[expr {2 * $n}]" }
        }
    }
    return ""
}

# Why a client cannot run here, or empty when it can.
proc unavailable {client} {
    global tclsh
    switch $client {
        tdbc {
            if {[catch {exec $tclsh << {exit [catch {package require tdbc::postgres}]} 2>@1}]} {
                return "tdbc::postgres does not load in this Tcl (Debian: tcl8.6-tdbc-postgres, for Tcl 8.6)"
            }
        }
        tdbck {
            if {[catch {exec $tclsh << {exit [catch {package require tdbc}]} 2>@1}]} {
                return "tdbc does not load in this Tcl (Debian: tcl8.6-tdbc, for Tcl 8.6)"
            }
        }
        pool {
            if {[catch {exec $tclsh << {exit [catch {package require Thread}]} 2>@1}]} {
                return "the Thread package does not load in this Tcl (Debian: tcl-thread)"
            }
        }
        psql - pgbench - pgbench8 {
            set tool [string trimright $client 8]
            if {[auto_execok $tool] eq ""} { return "$tool is not installed" }
            if {[auto_execok /usr/bin/time] eq ""} { return "GNU time is not installed (Debian: time)" }
        }
    }
    return ""
}

proc say {text} { puts $text; flush stdout }

# ---------------------------------------------------------------------------------------------
# Data: t with ROWS rows, an empty t_in like it, the COPY text of t in a file, pgbench's tables.

set work [file join [file dirname $opt(-out)] [expr {$opt(-smoke) ? ".bench-smoke-work" : ".bench-work"}]]
file delete -force $work
file mkdir $work
array set env [list BENCH_DATA [file join $work t.copy] BENCH_WORK $work]
foreach name [array names size] { set env(BENCH_$name) $size($name) }

# pgbench runs TPC-B-like transactions in pairs, the second undoing the first, as the other
# clients do, so that every W6 run reads the same balances. Its :scale is 1 for a script of
# our own unless -s says otherwise: the commands below give the data's, so that it draws over
# every branch, teller and account as bench/pool.tcl's W8 and W9 do.
set pgbench_script [file join $work tpcb-pairs.sql]
set f [open $pgbench_script w]
puts $f {\set aid random(1, 100000 * :scale)
\set bid random(1, 1 * :scale)
\set tid random(1, 10 * :scale)
\set delta random(1, 9999)
BEGIN;
UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE tid = :tid;
UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;
INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, CURRENT_TIMESTAMP);
END;
\set delta -1 * :delta
BEGIN;
UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE tid = :tid;
UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;
INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, CURRENT_TIMESTAMP);
END;}
close $f

set pin {}
if {$opt(-pin) ne ""} { set pin [list taskset -c $opt(-pin)] }
set timeout [list timeout --kill-after=10 $limit]

proc psql {sql} {
    exec psql -X -q -A -t -v ON_ERROR_STOP=1 -c $sql 2>@ stderr
}

say "bench: loading $size(ROWS) rows into t and pgbench's tables at scale $size(SCALE)"
psql "set client_min_messages = warning; drop table if exists t, t_in"
psql "create table t (id int primary key, name text, val float8, ts timestamptz)"
psql "insert into t select g, 'name ' || g, g * 0.25,
          timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second'
      from generate_series(1, $size(ROWS)) g"
psql "create table t_in (like t including all)"
psql "vacuum analyze t"
psql "\\copy t to '$env(BENCH_DATA)'"
exec pgbench -i -q -s $size(SCALE) 2>@1
psql "vacuum analyze"

# ---------------------------------------------------------------------------------------------
# Running.

proc median {values} {
    set s [lsort -real $values]
    set n [llength $s]
    if {$n % 2} { return [lindex $s [expr {$n / 2}]] }
    expr {([lindex $s [expr {$n / 2 - 1}]] + [lindex $s [expr {$n / 2}]]) / 2.0}
}

# Runs one row once; returns a dict: check, wall, cpu, rss (KiB), or error.
proc run_once {client kind command} {
    global pin timeout work
    if {$kind eq "self"} {
        if {[catch {exec {*}$timeout {*}$pin {*}$command 2>@ stderr} out]} {
            return [dict create error $out]
        }
        if {![regexp -line {^check (.*)$} $out -> check] ||
            ![regexp -line {^time wall=(\S+) cpu=(\S+) rss=(\d+)$} $out -> wall cpu rss]} {
            return [dict create error "no check or time line in: $out"]
        }
    } else {
        set tf [file join $work time.out]
        set format "wall=%e user=%U sys=%S rss=%M"
        if {[catch {exec {*}$timeout {*}$pin /usr/bin/time -f $format -o $tf {*}$command 2>@1} out]} {
            return [dict create error $out]
        }
        set f [open $tf]
        set times [read $f]
        close $f
        regexp {wall=(\S+) user=(\S+) sys=(\S+) rss=(\d+)} $times -> wall user sys rss
        set cpu [expr {$user + $sys}]
        set check [tool_check $client $out]
    }
    dict create check $check wall $wall cpu $cpu rss $rss
}

# Whether two check lines agree on every key they share (tools show only part of the work).
proc check_dict {line} {
    set d [dict create]
    foreach word [split $line " "] {
        if {[regexp {^([^=]+)=(.*)$} $word -> k v]} { dict set d $k $v }
    }
    return $d
}
proc checks_agree {a b} {
    set da [check_dict $a]
    set db [check_dict $b]
    set shared 0
    dict for {k v} $da {
        if {[dict exists $db $k]} {
            if {[dict get $db $k] ne $v} { return 0 }
            incr shared
        }
    }
    expr {$shared > 0}
}

set results {}
set skipped {}
set failed 0

# The rows of one workload run in turn, one run of each row at a time, so that a change in the
# machine's load falls on every client alike. The first row's check line is the one every
# other run must agree with.
set order {}
foreach {w client v label target memtarget} $rows {
    if {$opt(-only) ne "" && $w ni $opt(-only)} continue
    if {$w ni $order} { lappend order $w }
    dict lappend group $w [list $client $v $label $target $memtarget]
}
foreach w $order {
    set members {}
    foreach entry [dict get $group $w] {
        lassign $entry client v label target memtarget
        set why [unavailable $client]
        if {$why ne ""} {
            dict set skipped $client $why
            continue
        }
        set at [lsearch -exact $clients $client]
        lappend members [dict create client $client id [string trimright $client.$v .] label $label target $target \
            memtarget $memtarget kind [lindex $clients $at+1] command [eval [lindex $clients $at+2]] \
            walls {} cpus {} rsss {} problem "" check ""]
    }
    set refcheck ""
    for {set run 0} {$run < $warmups + $opt(-runs)} {incr run} {
        for {set m 0} {$m < [llength $members]} {incr m} {
            set mem [lindex $members $m]
            if {[dict get $mem problem] ne ""} continue
            set r [run_once [dict get $mem client] [dict get $mem kind] [dict get $mem command]]
            if {[dict exists $r error]} {
                dict set mem problem "failed: [string trim [dict get $r error]]"
            } else {
                set check [dict get $r check]
                dict set mem check $check
                if {$refcheck eq ""} {
                    set refcheck $check
                } elseif {$check eq "" || ![checks_agree $refcheck $check]} {
                    dict set mem problem "check differs: $check, the C++ client's: $refcheck"
                }
            }
            if {[dict get $mem problem] eq "" && $run >= $warmups} {
                dict lappend mem walls [dict get $r wall]
                dict lappend mem cpus [dict get $r cpu]
                dict lappend mem rsss [dict get $r rss]
            }
            lset members $m $mem
        }
    }
    set refwall ""
    foreach mem $members {
        set label [dict get $mem label]
        set problem [dict get $mem problem]
        if {$problem ne ""} {
            incr failed
            say [format "%-4s %-50s %s" $w $label $problem]
            lappend results [dict create w $w client [dict get $mem client] label $label problem $problem]
            continue
        }
        set wall [median [dict get $mem walls]]
        set ref [expr {$refwall eq ""}]
        if {$ref} { set refwall $wall }
        set row [dict create ref $ref w $w client [dict get $mem client] id [dict get $mem id] label $label wall $wall \
            cpu [median [dict get $mem cpus]] \
            rss [expr {[tcl::mathfunc::max {*}[dict get $mem rsss]] / 1024.0}] \
            ratio [expr {$wall / $refwall}] target [dict get $mem target] \
            memtarget [dict get $mem memtarget] check [dict get $mem check]]
        say [format "%-4s %-50s %8.3f s  %6.2fx  %s" $w $label $wall [dict get $row ratio] [dict get $mem check]]
        lappend results $row
    }
}

# ---------------------------------------------------------------------------------------------
# The table, the chart and the README.

proc first_line {args} {
    if {[catch {exec {*}$args 2>@1} out]} { return "" }
    lindex [split $out \n] 0
}
proc file_value {path pattern} {
    if {[catch {open $path} f]} { return "" }
    set text [read $f]
    close $f
    if {[regexp -line $pattern $text -> v]} { return [string trim $v] }
    return ""
}

set cpu_model [file_value /proc/cpuinfo {^model name\s*:\s*(.*)$}]
set mem_gib [format %.0f [expr {[file_value /proc/meminfo {^MemTotal:\s*(\d+)}] / 1048576.0}]]
set machine "$cpu_model, [first_line nproc] CPUs, $mem_gib GiB memory, Linux [first_line uname -r]"
set debian [file_value /etc/debian_version {^(.*)$}]
if {$debian ne ""} { append machine ", Debian $debian" }
set kovra_rev [first_line git -C [file dirname $here] describe --always --dirty]
set versions [list "Kovra 1.4[expr {$kovra_rev ne "" ? " ($kovra_rev)" : ""}]" \
    "Tcl [info patchlevel]" \
    "libpq [lindex [first_line $opt(-client) version] end]" \
    "PostgreSQL [psql {show server_version}]"]
if {![dict exists $skipped tdbc]} {
    lappend versions "tdbc::postgres [exec $tclsh << {puts [package require tdbc::postgres]}]"
}
lappend versions [first_line c++ --version]

proc fmt {value digits} { format %.${digits}f $value }

set md {}
lappend md "Run on [clock format [clock seconds] -format {%Y-%m-%d %H:%M UTC} -gmt 1]" \
    "with `[expr {$opt(-smoke) ? "make bench-smoke" : "make bench"}][expr {$opt(-pin) ne "" ? " PIN=$opt(-pin)" : ""}]`." \
    "" \
    "- Machine: $machine." \
    "- Versions: [join $versions {, }]." \
    "- Server: a throwaway PostgreSQL with fsync off, shared_buffers 512MB, autovacuum off;\
       [expr {$opt(-pin) ne "" ? "the server and every client pinned to CPU $opt(-pin) (taskset)" : "not pinned (the targets are for `PIN=N`)"}]." \
    "- Each row: the median of $opt(-runs) timed run[expr {$opt(-runs) > 1 ? "s" : ""}][expr {$warmups ? " after a warm-up run" : ""}].\
       Wall and CPU seconds cover the client's measured part (after its connection and set-up;\
       tools marked reference are timed whole by GNU time); peak RSS is the whole client process.\
       The ratio is median wall time over the first (C++ on libpq) row of the workload[expr {$failed ? "" : "; every\
       client's check line (row count, byte sum, ...) matched that row's"}]." \
    "- Tcl floor rows run the same Tcl loop over the same values already in memory or in a file,\
       with no database: the part of a figure that no binding can remove." \
    {*}[expr {$opt(-note) ne "" ? [list "- $opt(-note)"] : {}}] \
    "" \
    "| workload | client | wall s | CPU s | peak RSS MiB | ratio to C | target | |" \
    "|---|---|---:|---:|---:|---:|---|---|"
set sizemap {}
foreach {k v} [array get size] { lappend sizemap %$k $v }
# The rows of each workload by client and variant, for targets that name another row.
foreach r $results {
    if {[dict exists $r problem]} continue
    lappend results_by_w([dict get $r w]) [list [dict get $r id] [dict get $r label] [dict get $r wall] \
        [dict get $r rss]]
}
set lastw ""
foreach r $results {
    set w [dict get $r w]
    set wcell ""
    if {$w ne $lastw} {
        set wcell "$w [string map $sizemap [dict get $workloads $w]]"
        set lastw $w
    }
    set label [string map {| \\|} [dict get $r label]]
    if {[dict exists $r problem]} {
        lappend md "| $wcell | $label | | | | | | **[dict get $r problem]** |"
        continue
    }
    set target {}
    set met 1
    foreach cond [dict get $r target] {
        if {[regexp {^([0-9.]*)<(.+)$} $cond -> factor id]} {
            # Faster than another row of the workload, named by its client and variant; with
            # a factor before the "<", in at most that share of its time.
            set other [lsearch -inline -index 0 $results_by_w($w) $id]
            if {$other eq ""} continue
            if {$factor eq ""} {
                lappend target "< [lindex $other 1]"
                set met [expr {$met && [dict get $r wall] < [lindex $other 2]}]
            } else {
                lappend target "≤ $factor× [lindex $other 1]"
                set met [expr {$met && [dict get $r wall] <= $factor * [lindex $other 2]}]
            }
        } elseif {[regexp {^([0-9.]+)@(.+)$} $cond -> limit id]} {
            # A ratio to another row of the workload (the C++ client's twin of the same way).
            set other [lsearch -inline -index 0 $results_by_w($w) $id]
            if {$other eq ""} continue
            set ratio [expr {[dict get $r wall] / [lindex $other 2]}]
            lappend target "≤ $limit× [lindex $other 1] (is [fmt $ratio 2]×)"
            set met [expr {$met && $ratio <= $limit}]
        } else {
            lappend target "≤ $cond×"
            set met [expr {$met && [dict get $r ratio] <= $cond}]
        }
    }
    foreach cond [dict get $r memtarget] {
        if {[string index $cond 0] eq "<"} {
            # No more memory than another row of the workload.
            set other [lsearch -inline -index 0 $results_by_w($w) [string range $cond 1 end]]
            if {$other eq ""} continue
            lappend target "≤ the MiB of [lindex $other 1]"
            set met [expr {$met && [dict get $r rss] <= [lindex $other 3]}]
        } else {
            lappend target "≤ $cond MiB"
            set met [expr {$met && [dict get $r rss] <= $cond}]
        }
    }
    set verdict [expr {[llength $target] == 0 ? "" : $met ? "met" : "**missed**"}]
    set target [join $target ", "]
    lappend md "| $wcell | $label | [fmt [dict get $r wall] 3] | [fmt [dict get $r cpu] 2] |\
        [fmt [dict get $r rss] 0] | [fmt [dict get $r ratio] 2]× | $target | $verdict |"
}
if {[dict size $skipped]} {
    lappend md ""
    dict for {client why} $skipped { lappend md "Skipped: the $client rows, since $why." }
}
if {$failed} {
    lappend md "" "**$failed row(s) failed; see the table.**"
}

# The chart: one bar per row that is not a workload's C++ measure, its target as a mark.
set chart_note ""
if {[auto_execok gnuplot] eq ""} {
    set chart_note "no chart: gnuplot is not installed (Debian: gnuplot-nox)"
} else {
    set dat [file join $work ratios.dat]
    set f [open $dat w]
    set n 0
    set colours {pg 0x1f77b4 kovra 0x17becf tdbc 0xff7f0e tdbck 0xd62728 floor 0x999999 c 0x2ca02c psql 0x9467bd pgbench 0x9467bd pool 0x17becf pgbench8 0x9467bd}
    foreach r $results {
        if {[dict exists $r problem] || [dict get $r ref]} continue
        # The mark is the ratio to meet, when the row has one.
        set t NaN
        foreach cond [dict get $r target] {
            if {[string is double -strict $cond]} { set t $cond }
        }
        puts $f [format "%d \"%s %s\" %.4f %s %d" $n [dict get $r w] [string map {\" '} [dict get $r label]] \
            [dict get $r ratio] $t [dict get $colours [dict get $r client]]]
        incr n
    }
    close $f
    set plot [file join $work ratios.gp]
    set f [open $plot w]
    puts $f [string map [list @OUT@ $opt(-chart) @DAT@ $dat @N@ $n @TITLE@ \
        "Kovra: wall time as a multiple of the C++ client on libpq[expr {$opt(-pin) ne "" ? " (pinned to one CPU)" : ""}]"] {
set terminal pngcairo size 1400,800 font "DejaVu Sans,10" noenhanced
set output "@OUT@"
set title "@TITLE@"
set style fill solid 0.85 border -1
set boxwidth 0.7
set grid ytics
set ylabel "ratio to the C++ client (lower is better)"
set xtics rotate by -50 left nomirror font ",9"
set xrange [-0.7:@N@-0.3]
set yrange [0:*]
set bmargin 14
set rmargin 16
set key outside top center horizontal box
plot "@DAT@" using 1:3:5:xtic(2) with boxes lc rgb variable notitle, \
     "" using 1:4 with points pt 7 ps 1.4 lc rgb "#d62728" title "target", \
     1 with lines dt 2 lc rgb "#2ca02c" title "C++ on libpq = 1", \
     NaN with boxes lc rgb "#1f77b4" title "Kovra pg_*", \
     NaN with boxes lc rgb "#17becf" title "Kovra ::kovra", \
     NaN with boxes lc rgb "#ff7f0e" title "tdbc::postgres", \
     NaN with boxes lc rgb "#2ca02c" title "libpq, other ways", \
     NaN with boxes lc rgb "#999999" title "Tcl floor (no database)", \
     NaN with boxes lc rgb "#9467bd" title "psql, pgbench"
}]
    close $f
    if {[catch {exec gnuplot $plot 2>@1} msg]} {
        set chart_note "no chart: gnuplot failed: $msg"
    }
}
if {$chart_note ne ""} {
    lappend md "" $chart_note
    say "bench: $chart_note"
}

set f [open $opt(-out) w]
puts $f "# Kovra benchmark results\n"
puts $f [join $md \n]
if {$chart_note eq ""} {
    puts $f "\n!\[ratios to the C++ client\]([file tail $opt(-chart)])"
}
close $f
say "bench: wrote $opt(-out)[expr {$chart_note eq "" ? " and $opt(-chart)" : ""}]"

# The README keeps the latest table between its markers.
if {$opt(-readme) ne ""} {
    set f [open $opt(-readme)]
    set text [read $f]
    close $f
    set begin "<!-- bench results: written by make bench -->"
    set end "<!-- end of bench results -->"
    set a [string first $begin $text]
    set b [string first $end $text]
    if {$a < 0 || $b < $a} {
        say "bench: $opt(-readme) has no bench markers; left as it is"
    } else {
        set readme_dir [file dirname [file normalize $opt(-readme)]]
        set chart [file normalize $opt(-chart)]
        if {[string first $readme_dir/ $chart] == 0} {
            set chart [string range $chart [string length $readme_dir/] end]
        }
        set body [join $md \n]
        if {$chart_note eq ""} { append body "\n\n!\[ratios to the C++ client\]($chart)" }
        set text "[string range $text 0 [expr {$a + [string length $begin] - 1}]]\n$body\n[string range $text $b end]"
        set f [open $opt(-readme) w]
        puts -nonewline $f $text
        close $f
        say "bench: updated $opt(-readme)"
    }
}

file delete -force $work
exit [expr {$failed ? 1 : 0}]
