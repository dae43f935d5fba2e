// The exchange with libpq that every command shares.
#include "connection/exchange.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The least and the most time a cancelled statement gets to end.
constexpr long kGraceMinMs = 200;
constexpr long kGraceMaxMs = 1000;
// How long a statement being read away after a cancel may go without sending anything.
constexpr long kDrainGraceMs = 1000;

// Reads input until a result is complete in libpq's buffer. When the deadline passes the
// statement is cancelled once and gets its grace; when that passes too the connection is
// broken (timedOut set), and libpq reports the loss. Progress restarts a drain's grace.
struct Waiter {
    Deadline deadline;
    bool cancelled = false;
    bool restartOnProgress = false;
    bool timedOut = false;

    void untilReady(PGconn *conn) noexcept {
        while (PQisBusy(conn)) {
            WaitEnd end = waitSocket(conn, Want::Read, deadline);
            if (end == WaitEnd::TimedOut) {
                if (!cancelled) {
                    cancelled = true;
                    const long grace = cancelGrace(deadline.length());
                    cancelStatement(conn);
                    deadline = Deadline(grace);
                    continue;
                }
                timedOut = true;
                breakConnection(conn);
            }
            if (PQconsumeInput(conn) == 0) return;  // PQgetResult reports the failure
            if (restartOnProgress && deadline.set()) deadline = Deadline(deadline.length());
        }
    }
};

}  // namespace

int Deadline::remaining() const noexcept {
    if (!set_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
}

long cancelGrace(long ms) noexcept {
    if (ms < kGraceMinMs) return kGraceMinMs;
    return ms > kGraceMaxMs ? kGraceMaxMs : ms;
}

bool isFailure(const PGresult *result) noexcept {
    ExecStatusType status = PQresultStatus(result);
    return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
           status == PGRES_NONFATAL_ERROR;
}

bool isCopyStatus(ExecStatusType status) noexcept {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

WaitEnd waitSocket(PGconn *conn, Want want, const Deadline &deadline) noexcept {
    for (;;) {
        pollfd p{};
        p.fd = PQsocket(conn);
        if (p.fd < 0) return WaitEnd::Failed;
        p.events = static_cast<short>(want == Want::Read    ? POLLIN
                                      : want == Want::Write ? POLLOUT
                                                            : POLLIN | POLLOUT);
        int rc = poll(&p, 1, deadline.remaining());
        if (rc > 0) return WaitEnd::Ready;
        if (rc == 0) return WaitEnd::TimedOut;
        if (errno != EINTR) return WaitEnd::Failed;
    }
}

bool flushOutput(PGconn *conn) noexcept {
    for (;;) {
        const int pending = PQflush(conn);
        if (pending <= 0) return pending == 0;
        if (waitSocket(conn, Want::Either, Deadline()) != WaitEnd::Ready) return false;
        if (PQconsumeInput(conn) == 0) return false;
    }
}

bool cancelStatement(PGconn *conn) noexcept {
    CancelPtr cancel(PQgetCancel(conn));
    if (!cancel) return false;
    char message[256];  // why the request failed; the caller only needs to know that it did
    return PQcancel(cancel.get(), message, sizeof message) != 0;
}

void breakConnection(PGconn *conn) noexcept {
    const int sock = PQsocket(conn);
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

bool abandonCopy(PGconn *conn, ExecStatusType status, const char *reason, bool cancel) noexcept {
    if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
        PQputCopyEnd(conn, reason);
        flushOutput(conn);
    }
    if (status != PGRES_COPY_OUT && status != PGRES_COPY_BOTH) return true;
    if (cancel) cancelStatement(conn);
    Deadline grace = cancel ? Deadline(kDrainGraceMs) : Deadline();
    for (;;) {
        char *data = nullptr;
        const int n = PQgetCopyData(conn, &data, 1);
        if (n > 0) {
            PQfreemem(data);
            if (cancel) grace = Deadline(kDrainGraceMs);
            continue;
        }
        if (n < 0) return true;  // the end of the data, or a failure PQgetResult reports
        if (waitSocket(conn, Want::Read, grace) == WaitEnd::TimedOut) {
            breakConnection(conn);
            PQconsumeInput(conn);
            return false;
        }
        if (PQconsumeInput(conn) == 0) return true;
    }
}

void drainResults(PGconn *conn) noexcept {
    while (PGresult *result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (isCopyStatus(status) || PQstatus(conn) == CONNECTION_BAD) break;
    }
}

ResultPtr collectOutcome(ConnectionRecord *record, const Deadline &deadline,
                         const char *copyRefusal, Collected &collected) noexcept {
    PGconn *conn = record->conn;
    // A connection in non-blocking mode may keep part of the statement back.
    flushOutput(conn);
    Waiter waiter;
    waiter.deadline = deadline;
    ResultPtr outcome;
    for (;;) {
        if (deadline.set()) waiter.untilReady(conn);
        ResultPtr next(PQgetResult(conn));
        if (!next) break;
        noteResult(record, next.get());
        ExecStatusType status = PQresultStatus(next.get());
        if (isCopyStatus(status)) {
            collected.copyStarted = true;
            abandonCopy(conn, status, copyRefusal);
            continue;
        }
        if (!outcome || (isFailure(next.get()) && !isFailure(outcome.get()))) {
            outcome = std::move(next);
        }
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    collected.timedOut = waiter.timedOut;
    return outcome;
}

bool drainOutcome(ConnectionRecord *record, bool cancel, const char *copyRefusal) noexcept {
    PGconn *conn = record->conn;
    Waiter waiter;
    if (cancel) {
        cancelStatement(conn);
        // The cancel is sent: what follows is its grace, restarted by each arrival.
        waiter.cancelled = true;
        waiter.restartOnProgress = true;
        waiter.deadline = Deadline(kDrainGraceMs);
    }
    for (;;) {
        if (cancel) waiter.untilReady(conn);
        PGresult *next = PQgetResult(conn);
        if (next == nullptr) break;
        noteResult(record, next);
        ExecStatusType status = PQresultStatus(next);
        PQclear(next);
        if (isCopyStatus(status)) abandonCopy(conn, status, copyRefusal);
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return !waiter.timedOut;
}

void settleFailure(PGconn *conn, const PGresult *result) noexcept {
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return;
    if (result != nullptr) {
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (state != nullptr && state[0] != '\0') return;
    }
    if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) return;
    pollfd p{};
    p.fd = PQsocket(conn);
    if (p.fd < 0) return;
    p.events = POLLIN;
    if (poll(&p, 1, 0) > 0) PQconsumeInput(conn);
}

void noteResult(ConnectionRecord *record, const PGresult *result) noexcept {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) return;
    const char *tag = PQcmdStatus(const_cast<PGresult *>(result));
    if (tag[0] == 'D' &&
        (std::strcmp(tag, "DISCARD ALL") == 0 || std::strcmp(tag, "DEALLOCATE ALL") == 0)) {
        ++record->statementsDropped;
    }
}
