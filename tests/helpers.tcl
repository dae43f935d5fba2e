# Shared set-up for the test files: tcltest, the library under test, and a probe of the
# server named by the PG* environment variables. Every .test file sources this first.
package require tcltest 2.5
namespace import ::tcltest::*
::tcltest::configure {*}$argv

namespace eval kt {
    variable libdir [expr {[info exists ::env(KOVRA_LIBDIR)] ? $::env(KOVRA_LIBDIR) : \
        [file join [file dirname [file dirname [file normalize [info script]]]] build]}]
    # Tcl 9 loads the build named after its own convention (libtcl9...), Tcl 8.6 the other.
    variable library [file join $libdir [expr {[package vsatisfies [package provide Tcl] 9.0-]
        ? "libtcl9kovra1.4" : "libkovra1.4"}][info sharedlibextension]]
}
set ::auto_path [linsert $::auto_path 0 $::kt::libdir]
# The build under test registers itself before anything on the package path can: a Kovra
# installed on this machine must never stand in for it.
apply {{dir} {source [file join $dir pkgIndex.tcl]}} $::kt::libdir
# In a sanitizer run this process was started with the runtime preloaded; the programs that
# the tests start (psql, nm) must not inherit it.
unset -nocomplain ::env(LD_PRELOAD)
package require Kovra

# Files that need a server say so with the "server" constraint.
if {![info exists ::kt::probed]} {
    set ::kt::probed 1
    if {[catch {pg_disconnect [pg_connect -conninfo ""]} msg]} {
        # One line per file: libpq's reason, without its own line breaks.
        set reason [join [lmap line [split [string trim $msg] \n] {string trim $line}] "; "]
        puts stderr "no PostgreSQL server reachable through PGHOST/PGPORT, server tests skip: $reason"
        testConstraint server 0
    } else {
        testConstraint server 1
    }
}

namespace eval kt {
    # A new connection to the test server.
    proc connect {} {
        return [pg_connect -conninfo ""]
    }

    # Runs SQL through psql, an independent client; returns its unaligned output.
    proc psql {sql} {
        return [exec psql -X -q -A -t -v ON_ERROR_STOP=1 -c $sql]
    }

    # Waits in the event loop until the variable is written or ms milliseconds have passed.
    # Returns 1 when the variable was written, 0 on timeout; a test can never hang here.
    proc waitFor {varName {ms 5000}} {
        upvar #0 $varName var
        set id [after $ms [list set ::kt::timedOut($varName) 1]]
        trace add variable var write [list ::kt::WaitDone $varName]
        vwait ::kt::timedOut($varName)
        trace remove variable var write [list ::kt::WaitDone $varName]
        after cancel $id
        set written [expr {$::kt::timedOut($varName) eq "written"}]
        unset ::kt::timedOut($varName)
        return $written
    }
    proc WaitDone {varName args} {
        set ::kt::timedOut($varName) written
    }

    # In a sanitizer run, the runtime that every tclsh loading the library preloads.
    variable preload [expr {[info exists ::env(KOVRA_PRELOAD)] ? $::env(KOVRA_PRELOAD) : ""}]

    # The assignments that give a child tclsh the sanitizer runtime (for `env`); none in a
    # normal run.
    proc preloadEnv {} {
        variable preload
        return [expr {$preload eq "" ? {} : [list LD_PRELOAD=$preload]}]
    }

    # The first line of a child's script: the library on its auto_path.
    proc prelude {} {
        return "[list set ::auto_path [linsert $::auto_path 0 $::kt::libdir]]
            [list apply {{dir} {source [file join $dir pkgIndex.tcl]}} $::kt::libdir]"
    }

    # Runs a script in a fresh tclsh with the library on its auto_path; returns its output.
    proc child {script} {
        return [exec env {*}[preloadEnv] [info nameofexecutable] << "[prelude]\n$script"]
    }
}

# Servers of a test's own, for configurations the shared server does not have (TCP, SSL,
# passwords) and for faults that would disturb other tests (a server stopped at once). Each
# is started by scripts/pgserver.sh in a fresh folder, listens on a unix socket there and,
# when asked, on 127.0.0.1 only, and must be stopped by the test that started it.
namespace eval kt {
    variable pgserver [file join [file dirname [file dirname [file normalize [info script]]]] \
                           scripts pgserver.sh]
    variable serverCount 0

    # Starts a server with the options of scripts/pgserver.sh (--tcp, --ssl, --password PW);
    # returns a dict: dir (also its socket folder), port, and local (a conninfo reaching it
    # through the socket, where it trusts the user postgres).
    proc serverStart {args} {
        variable pgserver
        variable serverCount
        set base [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
        set dir [file join [file normalize $base] kovra-pgt-[pid]-[incr serverCount]-[clock clicks]]
        exec $pgserver {*}$args start $dir
        set port [string trim [readFile [file join $dir port]]]
        return [dict create dir $dir port $port \
                    local "host=$dir port=$port user=postgres dbname=postgres"]
    }

    # Stops the server and removes its folder.
    proc serverStop {server} {
        variable pgserver
        exec $pgserver stop [dict get $server dir]
    }

    # Stops the server at once, as a power cut would: backends end without a goodbye.
    proc serverCrash {server} {
        variable pgserver
        exec $pgserver crash [dict get $server dir]
    }

    # Starts a crashed server again, with the options it was started with.
    proc serverRestart {server} {
        variable pgserver
        exec $pgserver restart [dict get $server dir]
    }

    # Makes a streaming replica of a server started by serverStart and starts it; returns a
    # dict like serverStart's. Stop it with serverStop before its primary.
    proc serverReplica {primary} {
        variable pgserver
        variable serverCount
        set dir [file join [file dirname [dict get $primary dir]] \
                     kovra-pgt-[pid]-[incr serverCount]-[clock clicks]]
        exec $pgserver replica $dir [dict get $primary dir]
        set port [string trim [readFile [file join $dir port]]]
        return [dict create dir $dir port $port \
                    local "host=$dir port=$port user=postgres dbname=postgres"]
    }

    # Promotes a replica to a primary.
    proc serverPromote {server} {
        variable pgserver
        exec $pgserver promote [dict get $server dir]
    }

    # Starts pgbouncer in transaction pooling mode in front of the server (serverStop ends it);
    # returns a conninfo that reaches the server's database through it.
    proc bouncerStart {server} {
        variable pgserver
        set dir [dict get $server dir]
        exec $pgserver bouncer $dir
        set port [string trim [readFile [file join $dir bouncer port]]]
        return "host=[file join $dir bouncer] port=$port user=postgres dbname=postgres"
    }

    # Runs SQL through psql on the given server's socket; returns its unaligned output.
    proc psqlOn {server sql} {
        return [exec psql -X -q -A -t -v ON_ERROR_STOP=1 -d [dict get $server local] -c $sql]
    }

    proc readFile {name} {
        set f [open $name]
        try { return [read $f] } finally { close $f }
    }

    # Was the build tree made with the sanitizers (and so for test runs only)?
    proc sanitizerBuild {build} {
        return [regexp -line {^KOVRA_SANITIZE:BOOL=ON$} [readFile [file join $build CMakeCache.txt]]]
    }
}
