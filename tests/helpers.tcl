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
