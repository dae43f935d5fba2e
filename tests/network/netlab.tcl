# Shared set-up for the network-fault tests: the usual helpers, and the network that
# scripts/netlab.sh built around the server (faults, addresses, timing). Every .test file of
# this folder sources this first. Run them with `make test-network`.
source [file join [file dirname [file dirname [file normalize [info script]]]] helpers.tcl]

# The "network" constraint: the test network is there (netlab.sh run set its addresses).
testConstraint network [expr {[testConstraint server] && [info exists ::env(KOVRA_NET_HOST)]}]
if {![testConstraint network]} {
    puts stderr "no test network (run these through make test-network, as root): network tests skip"
}
# The "pool" constraint: kovra::pool exists in the build under test.
testConstraint pool [expr {[info commands ::kovra::pool] ne ""}]

namespace eval net {
    # Settings that let the kernel find a dead peer within about three seconds: a probe after
    # a second of quiet, one a second after that, and data or probes unanswered for 2 s
    # ending the connection.
    variable keepalive "keepalives=1 keepalives_idle=1 keepalives_interval=1 keepalives_count=2 tcp_user_timeout=2000"

    # A conninfo reaching the server over a link (direct or slow), with extra settings.
    proc conninfo {{link direct} {extra ""}} {
        set host [expr {$link eq "slow" ? $::env(KOVRA_NET_SLOW_HOST) : $::env(KOVRA_NET_HOST)}]
        return "host=$host port=$::env(PGPORT) user=postgres dbname=postgres application_name=net $extra"
    }

    # A connection over the link, made with the keepalive settings.
    proc connect {{link direct} {extra ""}} {
        variable keepalive
        return [kovra::connect [conninfo $link "$keepalive $extra"]]
    }

    # A connection through the server's unix socket, which no fault reaches.
    proc control {} {
        return [kovra::connect ""]
    }

    # The faults: partition ?direct|slow?, loss PCT, heal.
    proc fault {args} {
        exec $::env(KOVRA_NETLAB) fault $::env(KOVRA_NET_NS) {*}$args
    }

    # Prints a figure a test measured, for the run's record ("measured: what: value").
    proc measured {what value} {
        puts "measured: $what: $value"
    }

    # Runs the script in the caller's frame; returns {milliseconds code result errorcode}.
    proc timed {script} {
        set start [clock milliseconds]
        set code [catch {uplevel 1 $script} result options]
        set ms [expr {[clock milliseconds] - $start}]
        set errorcode [expr {$code == 1 ? [dict get $options -errorcode] : ""}]
        return [list $ms $code $result $errorcode]
    }

    # A ticker in the event loop every 10 ms; tickStop returns the longest gap seen (ms).
    variable tick
    proc tickStart {} {
        variable tick
        set tick [dict create last [clock milliseconds] gap 0 id {}]
        Tick
    }
    proc Tick {} {
        variable tick
        set now [clock milliseconds]
        set gap [expr {$now - [dict get $tick last]}]
        if {$gap > [dict get $tick gap]} { dict set tick gap $gap }
        dict set tick last $now
        dict set tick id [after 10 ::net::Tick]
    }
    proc tickStop {} {
        variable tick
        after cancel [dict get $tick id]
        # The time since the last tick counts too: a block may end just before this is called.
        set gap [expr {[clock milliseconds] - [dict get $tick last]}]
        return [expr {max($gap, [dict get $tick gap])}]
    }

    # Waits in the event loop until the variable is written or ms milliseconds have passed;
    # returns the milliseconds waited, or -1 on timeout.
    proc waitMs {varName ms} {
        set start [clock milliseconds]
        if {![kt::waitFor $varName $ms]} { return -1 }
        return [expr {[clock milliseconds] - $start}]
    }

    # Signals a process of the server (its pid) with STOP or CONT. A stopped process is
    # resumed by a background guard after at most guardMs milliseconds, so that no fault
    # outlives its test even when the test fails; returns the guard's pid.
    proc freeze {pid {guardMs 15000}} {
        exec kill -STOP $pid
        return [exec sh -c "sleep [expr {$guardMs / 1000.0}]; kill -CONT $pid" >/dev/null 2>@1 &]
    }
    proc thaw {pid guard} {
        exec kill -CONT $pid
        catch {exec kill $guard}
    }

    # Runs a fault from a background process after ms milliseconds (for a fault that must
    # strike while a command blocks); returns its pid.
    proc faultAfter {ms args} {
        return [exec sh -c "sleep [expr {$ms / 1000.0}]; exec \"\$0\" fault \"\$1\" $args" \
                    $::env(KOVRA_NETLAB) $::env(KOVRA_NET_NS) >/dev/null 2>@1 &]
    }

    # Waits (at most 10 s) until a background process has ended.
    proc reap {pid} {
        for {set i 0} {$i < 200} {incr i} {
            if {[catch {open /proc/$pid/stat} f]} return
            set state [lindex [split [read $f] " "] 2]
            close $f
            if {$state eq "Z"} return
            after 50
        }
    }

    # The descriptors this process has open.
    proc descriptors {} {
        return [llength [glob -nocomplain /proc/self/fd/*]]
    }

    # The backend of the connection (its pid in the server's namespace, as the server says).
    proc backend {conn} {
        return [kovra::query -as value $conn {select pg_backend_pid()}]
    }

    # The postmaster's pid.
    proc postmaster {} {
        set f [open [file join $::env(PGHOST) data postmaster.pid]]
        set pid [gets $f]
        close $f
        return $pid
    }

    # After a fault: the network heals, and the connections the tests made over it are ended
    # from the server's side so that none lingers into the next test.
    proc healAll {} {
        fault heal
        set c [control]
        kovra::query $c {select pg_terminate_backend(pid) from pg_stat_activity
                         where application_name = 'net' and pid <> pg_backend_pid()}
        close $c
    }

    # The resident memory of this process, in kB.
    proc rss {} {
        set f [open /proc/self/status]
        set text [read $f]
        close $f
        regexp {VmRSS:\s+(\d+)} $text -> kb
        return $kb
    }
}
