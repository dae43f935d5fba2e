// The exchange with libpq that every command shares.
#include "connection/exchange.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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

    // The deadline has passed: the first time the statement is cancelled and gets its grace
    // (true), the second time the connection is broken (false).
    bool expire(PGconn *conn) noexcept {
        if (!cancelled) {
            cancelled = true;
            // Sending the cancel counts against its grace.
            deadline = Deadline(cancelGrace(deadline.length()));
            cancelStatement(conn, deadline.remaining());
            return true;
        }
        timedOut = true;
        breakConnection(conn);
        return false;
    }

    void untilReady(PGconn *conn) noexcept {
        while (PQisBusy(conn)) {
            WaitEnd end = waitSocket(conn, Want::Read, deadline);
            if (end == WaitEnd::TimedOut && expire(conn)) continue;
            if (PQconsumeInput(conn) == 0) return;  // PQgetResult reports the failure
            if (restartOnProgress && deadline.set()) deadline = Deadline(deadline.length());
        }
    }

    // Sends what a non-blocking connection keeps back, reading input meanwhile.
    void untilSent(PGconn *conn) noexcept {
        while (PQflush(conn) > 0) {
            WaitEnd end = waitSocket(conn, Want::Either, deadline);
            if (end == WaitEnd::TimedOut && expire(conn)) continue;
            if (end == WaitEnd::Failed || timedOut) return;
            if (PQconsumeInput(conn) == 0) return;  // PQgetResult reports the failure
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

bool cancelStatement(PGconn *conn, long waitMs) noexcept {
    CancelPtr cancel(PQgetCancel(conn));
    if (!cancel) return false;
    // PGcancel holds a copy of the address and key, so the request needs nothing of the
    // connection: it may close meanwhile, and the sender frees its copy when it ends.
    struct Request {
        CancelPtr cancel;
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        bool sent = false;
    };
    std::shared_ptr<Request> request;
    bool started = false;
    try {
        request = std::make_shared<Request>();
        request->cancel = std::move(cancel);
        std::thread([request]() noexcept {
            char message[256];  // why the request failed; the caller only needs that it did
            const bool sent = PQcancel(request->cancel.get(), message, sizeof message) != 0;
            std::lock_guard<std::mutex> hold(request->lock);
            request->done = true;
            request->sent = sent;
            request->ended.notify_all();
        }).detach();
        started = true;
        std::unique_lock<std::mutex> hold(request->lock);
        request->ended.wait_for(hold, std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs),
                                [&request] { return request->done; });
        return request->done && request->sent;
    } catch (...) {
        if (started) return false;  // the sender has the request
        // No thread to be had: the request is sent here, as libpq bounds it.
        PGcancel *own = cancel ? cancel.get() : request ? request->cancel.get() : nullptr;
        if (own == nullptr) return false;
        char message[256];
        return PQcancel(own, message, sizeof message) != 0;
    }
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
    Deadline grace = cancel ? Deadline(kDrainGraceMs) : Deadline();
    if (cancel) cancelStatement(conn, grace.remaining());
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
    Waiter waiter;
    waiter.deadline = deadline;
    // A connection in non-blocking mode may keep part of the statement back.
    if (deadline.set()) {
        waiter.untilSent(conn);
    } else {
        flushOutput(conn);
    }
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
        // The cancel's grace, restarted by each arrival, counts its sending too.
        waiter.cancelled = true;
        waiter.restartOnProgress = true;
        waiter.deadline = Deadline(kDrainGraceMs);
        cancelStatement(conn, waiter.deadline.remaining());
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
