// The exchange with libpq that every command shares: waiting for the socket with a deadline,
// reading a statement's whole outcome, cancelling it, reading away what is left of one, and
// ending a COPY that no command asked for. A statement that outlives its deadline and the
// grace its cancel gets leaves its connection broken, never a command waiting for good.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <chrono>

#include "base/guards.h"
#include "connection/connection.h"

// When a wait must end; a deadline that is not set never passes.
class Deadline {
public:
    Deadline() noexcept = default;
    explicit Deadline(long milliseconds) noexcept
        : set_(true), ms_(milliseconds),
          at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
    bool set() const noexcept { return set_; }
    // The length it was set for, in milliseconds.
    long length() const noexcept { return ms_; }
    // Milliseconds left, at least 0; -1 when not set.
    int remaining() const noexcept;

private:
    bool set_ = false;
    long ms_ = 0;
    std::chrono::steady_clock::time_point at_{};
};

// How long a cancelled statement has to end before its connection is given up, for a
// statement whose deadline was ms milliseconds.
long cancelGrace(long ms) noexcept;

// True for the statuses of a failed statement.
bool isFailure(const PGresult *result) noexcept;

// True for the statuses libpq hands out while it is in a COPY.
bool isCopyStatus(ExecStatusType status) noexcept;

enum class WaitEnd { Ready, TimedOut, Failed };
// What a wait is for: input, room for output, or either (output still to flush, while the
// server may need its input read first).
enum class Want { Read, Write, Either };
// Waits until the socket is ready as wanted or the deadline passes. Failed when libpq has
// no socket or the wait itself failed.
WaitEnd waitSocket(PGconn *conn, Want want, const Deadline &deadline) noexcept;

// Sends whatever libpq still buffers (a connection in non-blocking mode keeps some back),
// reading input meanwhile. False when libpq failed.
bool flushOutput(PGconn *conn) noexcept;

// Asks the server to cancel what the connection runs, waiting at most waitMs milliseconds
// for the request to be delivered. The request travels on a connection of its own, which
// libpq opens without a time limit (a partitioned server leaves it trying for minutes), so
// it is sent from a thread of its own that outlives the wait when it must. False when the
// request could not be made, or was not delivered within the wait.
bool cancelStatement(PGconn *conn, long waitMs) noexcept;

// Keeps the connection in non-blocking mode for a scope, so that sending a statement never
// waits on the socket: what it cannot take stays in libpq's buffer, for collectOutcome to
// send within the statement's deadline (a large statement sent into a broken network would
// otherwise wait until the kernel gives up, many minutes later). At the end blocking mode is
// back, unless the connection was non-blocking already.
class SendWithoutBlocking {
public:
    SendWithoutBlocking(PGconn *conn, bool wanted) noexcept : conn_(nullptr) {
        if (wanted && PQisnonblocking(conn) == 0 && PQsetnonblocking(conn, 1) == 0) conn_ = conn;
    }
    ~SendWithoutBlocking() {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) PQsetnonblocking(conn_, 0);
    }
    SendWithoutBlocking(const SendWithoutBlocking &) = delete;
    SendWithoutBlocking &operator=(const SendWithoutBlocking &) = delete;

private:
    PGconn *conn_;
};

// Breaks the connection at the socket: libpq then finds it lost at its next read, however
// its protocol stood. For a connection that stopped answering.
void breakConnection(PGconn *conn) noexcept;

// Ends a COPY that a statement started and no command runs: COPY IN is refused with the
// reason, COPY OUT read to its end and dropped. With cancel the server is first asked to
// stop a COPY OUT, and a server that then sends nothing for the grace gets its connection
// broken (false returned).
bool abandonCopy(PGconn *conn, ExecStatusType status, const char *reason,
                 bool cancel = false) noexcept;

// Collects and frees every result still waiting in libpq, so that the next statement starts
// on an idle connection. While libpq is in a COPY (a later COPY of the same query text) it
// hands out a COPY result on every call, so collecting stops at the first of those: that
// COPY is left to whoever asks next.
void drainResults(PGconn *conn) noexcept;

// What collectOutcome found besides the outcome.
struct Collected {
    bool copyStarted = false;  // the statement started a COPY, which was ended
    bool timedOut = false;     // the deadline passed and the cancel did not end the
                               // statement in its grace: the connection was broken
};

// Reads the whole outcome of the statement just sent: the result to report (the first
// failure if any), or null when libpq had none (the connection's error says why). When the
// deadline passes the statement is cancelled; when it has still not ended after the grace,
// the connection is broken. The deadline bounds the sending of what libpq still keeps of
// the statement too. A COPY it starts is ended with copyRefusal. Every result passes
// noteResult. Notifications read meanwhile stay queued in libpq for the caller.
ResultPtr collectOutcome(ConnectionRecord *record, const Deadline &deadline,
                         const char *copyRefusal, Collected &collected) noexcept;

// Reads away and frees every result still due on the connection (ending a COPY on the way),
// for a command that leaves its statement early. With cancel the server is first asked to
// stop, and the reading is bounded: a server that sends nothing for the grace after the
// cancel gets its connection broken. Returns false when it was.
bool drainOutcome(ConnectionRecord *record, bool cancel, const char *copyRefusal) noexcept;

// After a failure that libpq made up itself (no SQLSTATE): libpq may have met a closed
// socket while writing and still call the connection good. A look at the socket, without
// waiting, lets it find the loss, so that the failure is reported as the loss it is.
void settleFailure(PGconn *conn, const PGresult *result) noexcept;

// Every result a command takes from libpq passes here: a DISCARD ALL or DEALLOCATE ALL
// (which drop the session's prepared statements) moves record->statementsDropped on.
void noteResult(ConnectionRecord *record, const PGresult *result) noexcept;
