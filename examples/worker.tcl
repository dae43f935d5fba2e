# An event-driven worker: jobs are rows of a table, and a NOTIFY on "jobs" whose payload is
# the job's id wakes the worker, which claims the job and does it. When the connection is
# lost (the server restarted, a network cut, an administrator's pg_terminate_backend), the
# worker connects again, waiting a little longer after each failed attempt, listens again,
# and does the jobs that were queued while it was away: the table, not the notification,
# holds the work, so no job is lost. The listening connection is the worker's own (a
# pooled one forgets its listeners when it goes back); each job is done on a connection
# borrowed from a pool, which replaces connections the server drops.
#
#   tclsh worker.tcl          a demonstration: a producer in the same program queues jobs,
#                             kills the worker's connection half-way, and stops it at the end
#
# The server is the one PGHOST, PGPORT, PGUSER and PGDATABASE name.
if {[info exists env(KOVRA_LIBDIR)]} {
    set auto_path [linsert $auto_path 0 $env(KOVRA_LIBDIR)]
}
package require Kovra 1.4

namespace eval worker {
    variable conn ""
    variable pool [kovra::pool create -min 1 -max 4 ""]
    variable delay 100      ;# ms before the next connection attempt; doubles up to 5 s

    # Connects, listens and does whatever is queued. On failure, tries again later.
    proc start {} {
        variable conn
        variable delay
        if {[catch {kovra::connect ""} conn]} {
            puts "worker: cannot connect ([string trim $conn]); again in $delay ms"
            set conn ""
            after $delay worker::start
            set delay [expr {min($delay * 2, 5000)}]
            return
        }
        set delay 100
        kovra::configure $conn -onloss worker::lost
        kovra::listen $conn jobs worker::wake
        puts "worker: listening"
        work
    }

    # The notification's script, called with the channel, the payload and the sender's
    # process id. The payload says which job came, but the worker claims every job that
    # waits, so a notification missed while away costs nothing.
    proc wake {channel payload pid} {
        # A connection lost meanwhile is the loss script's business.
        try { work } trap {KOVRA CONNECTION} {} {}
    }

    # Claims and does the waiting jobs, one at a time, each in its own transaction on a
    # connection of the pool.
    proc work {} {
        variable pool
        while {1} {
            set job [kovra::pool with $pool db {
                kovra::query -as dict $db {
                    UPDATE job SET done = now()
                    WHERE id = (SELECT id FROM job WHERE done IS NULL ORDER BY id
                                FOR UPDATE SKIP LOCKED LIMIT 1)
                    RETURNING id, task
                }
            }]
            if {$job eq "" || $job == 0} break
            dict with job {
                puts "worker: job $id: $task"
                if {$task eq "stop"} { set ::finished 1 }
            }
        }
    }

    # The connection-loss script: close the dead handle and connect again.
    proc lost {} {
        variable conn
        puts "worker: connection lost"
        catch {close $conn}
        set conn ""
        after 0 worker::start
    }
}

# The demonstration's producer, on a connection of its own.
set producer [kovra::connect ""]
kovra::query $producer {SET client_min_messages TO warning}
kovra::query $producer {DROP TABLE IF EXISTS job}
kovra::query $producer {CREATE TABLE job (id serial PRIMARY KEY, task text NOT NULL, done timestamptz)}

proc queue {task} {
    set id [kovra::query -as value $::producer {INSERT INTO job (task) VALUES ($1) RETURNING id} $task]
    kovra::notify $::producer jobs $id
}

proc produce {steps} {
    if {![llength $steps]} return
    set steps [lassign $steps step]
    switch -- [lindex $step 0] {
        job  { queue [lindex $step 1] }
        kill {
            # Ends the worker's server process, as an administrator or a restart would.
            # The second argument waits (up to 5 s) until the process has gone.
            set pid [dict get [kovra::status $worker::conn] backend_pid]
            kovra::query $::producer {SELECT pg_terminate_backend($1, 5000)} $pid
            # A job queued while the worker is away is done when it is back.
            queue "while away"
        }
    }
    after 200 [list produce $steps]
}

worker::start
after 100 [list produce {{job "send invoice 1"} {job "send invoice 2"} kill {job "resize photo"} {job stop}}]
after 20000 {set ::finished timeout}
vwait ::finished
if {$::finished eq "timeout"} {
    puts "the worker did not finish"
    exit 1
}
kovra::query $producer {DROP TABLE job}
close $producer
catch {close $worker::conn}
kovra::pool close $worker::pool
