# Shared by the benchmark's Tcl clients: the meter around the measured part of a workload and
# the two lines every client prints (see bench/run.tcl).
namespace eval bench {
    variable ticks 100   ;# clock ticks per second in /proc/self/stat (USER_HZ on Linux)
    variable wall0 0
    variable cpu0 0
    variable wall 0
    variable cpu 0

    # Client CPU seconds so far, user and system, of every thread of this process: from the
    # threads' scheduler statistics (nanoseconds), or in clock ticks where those are missing.
    proc cpu {} {
        variable ticks
        set ns 0
        foreach task [glob -nocomplain /proc/self/task/*/schedstat] {
            if {[catch {open $task} f]} continue
            incr ns [lindex [read $f] 0]
            close $f
        }
        if {$ns > 0} { return [expr {$ns / 1e9}] }
        set f [open /proc/self/stat]
        set stat [read $f]
        close $f
        set fields [string range $stat [string last ")" $stat]+2 end]
        return [expr {([lindex $fields 11] + [lindex $fields 12]) / double($ticks)}]
    }

    # Peak resident memory of this process, in KiB.
    proc rss {} {
        set f [open /proc/self/status]
        set status [read $f]
        close $f
        regexp -line {^VmHWM:\s+(\d+)} $status -> kib
        return $kib
    }

    proc start {} {
        variable wall0 [clock microseconds]
        variable cpu0 [cpu]
    }

    proc stop {} {
        variable wall [expr {([clock microseconds] - $::bench::wall0) / 1e6}]
        variable cpu [expr {[cpu] - $::bench::cpu0}]
    }

    # Prints the check line (the words of check, key=value each) and the time line.
    proc report {check} {
        variable wall
        variable cpu
        puts "check $check"
        puts [format "time wall=%.6f cpu=%.6f rss=%d" $wall $cpu [rss]]
    }

    # Runs the workload procedure named by the command line (the caller's namespace prefix,
    # then the words joined by a period) and reports it.
    proc main {prefix argv} {
        set name $prefix[join $argv .]
        if {[llength $argv] == 0 || [namespace which -command $name] eq ""} {
            puts stderr "no such workload: $argv"
            exit 2
        }
        report [$name]
    }

    # Sizes of the run, from the BENCH_* variables the runner sets.
    proc size {name default} {
        if {[info exists ::env(BENCH_$name)] && $::env(BENCH_$name) ne ""} {
            return $::env(BENCH_$name)
        }
        return $default
    }

    # The COPY text of t (dumped by the runner), as a list of lines.
    proc lines {} {
        set f [open $::env(BENCH_DATA)]
        set lines [split [read -nonewline $f] \n]
        close $f
        return $lines
    }
}

# The script of W5, run once per notification: a call of a global procedure that counts.
proc note {} {
    if {[incr ::got] == $::want} { set ::done 1 }
}

# The same as a callback of kovra::listen, which appends channel, payload and sender.
proc noteWords {channel payload pid} {
    if {[incr ::got] == $::want} { set ::done 1 }
}
