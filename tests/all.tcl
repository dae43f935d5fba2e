# Runs every .test file of this folder in its own tclsh process and ends with what the tests
# that failed reported (without their bodies), their names and one summary line, "N passed,
# N failed, N skipped", so that a log's last lines tell what went wrong. Exits non-zero when
# any test fails or any file dies (a crash, a sanitizer report) before tcltest could report on it.
#
#   tclsh tests/all.tcl ?-dir folder? ?-file globPattern? ?other tcltest options?
#
# -dir runs the .test files of another folder (make stress: stress/).
#
# The library comes from $env(KOVRA_LIBDIR) (the build folder) and the server from the
# usual PG* environment variables.

set testDir [file dirname [file normalize [info script]]]
set pattern *.test
set childArgs {}
foreach {option value} $argv {
    if {$option eq "-file"} {
        set pattern $value
    } elseif {$option eq "-dir"} {
        set testDir [file normalize $value]
    } else {
        lappend childArgs $option $value
    }
}

# The test files, the file names they make and the arguments they give psql are UTF-8: a run
# started in a locale of another character set gives the test processes a UTF-8 one.
if {[encoding system] ne "utf-8"} {
    set env(LC_ALL) C.UTF-8
}

# A line of a server message as libpq's default notice processor prints it.
set serverMessage {^(?:(?:ERROR|FATAL|PANIC|WARNING|NOTICE|INFO|LOG|DEBUG|DETAIL|HINT|CONTEXT|QUERY|STATEMENT|LOCATION):  |LINE \d+: ).*\n}

set passed 0
set failed 0
set skipped 0
set brokenFiles {}
set failedTests {}
set failureReports {}
# The report tcltest printed for a failed test, from its "---- " lines to its last line, at
# most 12 lines.
proc failureReport {output test} {
    set lines {}
    set inside 0
    foreach line [split $output \n] {
        if {!$inside} {
            set inside [expr {[string first "==== $test " $line] == 0
                              && [string range $line end-6 end] eq " FAILED"}]
            set shown 0
            continue
        }
        if {$line eq "==== $test FAILED"} break
        if {!$shown && ![string match "---- *" $line]} continue
        set shown 1
        lappend lines $line
    }
    if {[llength $lines] > 12} {
        set lines [lreplace $lines 12 end "    ... ([llength $lines] lines in all)"]
    }
    return [join $lines \n]
}
foreach file [lsort [glob -nocomplain -directory $testDir $pattern]] {
    set name [file tail $file]
    puts "==== $name"
    flush stdout
    set preload {}
    if {[info exists env(KOVRA_PRELOAD)] && $env(KOVRA_PRELOAD) ne ""} {
        # A sanitizer run: the runtime goes into the process that loads the library.
        set preload [list env LD_PRELOAD=$env(KOVRA_PRELOAD)]
    }
    if {[info exists env(KOVRA_WRAP)] && $env(KOVRA_WRAP) ne ""} {
        # A memory-checker run: the checker starts the process that loads the library.
        lappend preload {*}$env(KOVRA_WRAP)
    }
    set code [catch {
        exec {*}$preload [info nameofexecutable] $file {*}$childArgs 2>@1
    } output options]
    set clean 0
    if {[regexp -line {^\S+:\s+Total\s+(\d+)\s+Passed\s+(\d+)\s+Skipped\s+(\d+)\s+Failed\s+(\d+)} \
             $output -> total p s f]} {
        incr passed $p
        incr skipped $s
        incr failed $f
        set clean [expr {$f == 0}]
    } else {
        lappend brokenFiles $name
    }
    if {$code && [lindex [dict get $options -errorcode] 0] ne "NONE"} {
        # The process ended badly (signal, non-zero exit), whatever it printed.
        if {$name ni $brokenFiles} { lappend brokenFiles $name }
        set clean 0
    }
    foreach {-> test} [regexp -all -inline -line {^==== (\S+) FAILED$} $output] {
        lappend failedTests $test
        lappend failureReports "==== $test ($name)\n[failureReport $output $test]"
    }
    if {$clean} {
        # libpq prints server messages that reach no query (a backend the tests terminate, an
        # error ending a COPY) on standard error, in its "SEVERITY:  text" form. For a file
        # that passed they are expected noise; a file that failed shows them with the rest.
        set output [regsub -all -line $serverMessage $output {}]
    }
    puts $output
}
# Repeated at the end, where a log's last lines show them.
if {[llength $failureReports]} {
    puts "what the tests that failed reported:"
    puts [join $failureReports \n]
}
if {[llength $failedTests]} {
    puts "tests that failed: [join $failedTests {, }]"
}
if {[llength $brokenFiles]} {
    puts "files that did not finish cleanly: [join $brokenFiles {, }]"
    incr failed [llength $brokenFiles]
}
puts "$passed passed, $failed failed, $skipped skipped"
exit [expr {$failed > 0}]
