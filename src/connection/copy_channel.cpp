// COPY data through the connection channel: the channel's input procedure hands COPY TO
// STDOUT rows to Tcl, its output procedure passes COPY FROM STDIN rows to libpq, and endCopy
// ends a COPY, on whatever path it ends, and leaves its outcome in the COPY result's slot.
#include <tcl.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstddef>

#include "connection/connection.h"
#include "connection/exchange.h"

namespace {

// How long one wait for the socket may last on an encrypted connection. libpq can hold
// decrypted bytes that the socket no longer shows, so the wait is bounded there and the
// input read again; on a plain connection the socket tells everything and the wait is open.
constexpr int kEncryptedWaitMs = 20;

// Why the server is told to fail a COPY IN that the channel refused data of.
const char kRefusedData[] = "the script wrote a character that UTF-8 cannot carry";

// True while the COPY's own result still sits in its slot: a script may have cleared it,
// and another result may have taken the slot since.
bool copyResultHeld(const ConnectionRecord *record) noexcept {
    const CopyState &copy = record->copy;
    if (copy.slot < 0 || copy.slot >= record->resultCapacity) return false;
    const ResultSlot &slot = record->results[copy.slot];
    return slot.result != nullptr && slot.generation == copy.generation;
}

// Waits until the connection's socket has something to read (or has closed). False when
// there is no socket to wait on or the wait itself failed.
bool waitForInput(PGconn *conn) noexcept {
    const bool encrypted = PQsslInUse(conn) || PQgssEncInUse(conn);
    // Readable, hung up, or (encrypted) time to look again.
    return waitSocket(conn, Want::Read, encrypted ? Deadline(kEncryptedWaitMs) : Deadline()) !=
           WaitEnd::Failed;
}

bool connectionLost(PGconn *conn) noexcept { return PQstatus(conn) == CONNECTION_BAD; }


// Waits for the COPY's own completion, the one result that ends it, and tells whether it
// says the command completed. The results of later statements stay where they are.
bool ownCompletion(PGconn *conn) noexcept {
    ResultPtr result(PQgetResult(conn));
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
}

// The outcome of a COPY that ends for the given reason, after asking libpq what it allows.
// COPY IN ends with libpq's end message, or, when the channel refused some of its data, with
// the message that makes the server fail it; PQgetResult then sends what libpq still holds
// and waits for the answer, in non-blocking mode too.
CopyOutcome finishWithLibpq(PGconn *conn, CopyEnd why, bool refused) noexcept {
    bool completed = false;
    switch (why) {
    case CopyEnd::EndLine:
        completed = PQputCopyEnd(conn, refused ? kRefusedData : nullptr) == 1 &&
                    ownCompletion(conn);
        break;
    case CopyEnd::DataEnd:
        // Once libpq has reported the end of COPY OUT data it has left its COPY state
        // itself; the command's own outcome is the result that follows.
        completed = ownCompletion(conn);
        break;
    case CopyEnd::Lost:
    case CopyEnd::Left:
        break;
    }
    if (completed) return CopyOutcome::Completed;
    return connectionLost(conn) ? CopyOutcome::Lost : CopyOutcome::Failed;
}

// Copies the COPY OUT rows that libpq has buffered into buf, as many as fit. In blocking
// mode it waits for the server when nothing has arrived; in non-blocking mode it reports
// EAGAIN instead. 0 means the COPY has ended. When the connection is lost, the rows that
// arrived before go out first, then the COPY ends with the connection's error. Leaves
// outPending set when libpq may still hold data the channel has not read (a full buffer,
// or rows before the end of the data).
int readCopyRows(ConnectionRecord *record, char *buf, int toRead, int *errorCodePtr) noexcept {
    PGconn *conn = record->conn;
    int got = 0;
    bool inputRead = false;  // the socket was read since the last row came out
    bool lost = connectionLost(conn);
    record->copy.outPending = 0;
    for (;;) {
        int n = PQgetlineAsync(conn, buf + got, toRead - got);
        if (n > 0) {
            got += n;
            inputRead = false;
            if (got == toRead) {
                record->copy.outPending = 1;
                return got;
            }
            continue;
        }
        // Rows already copied go out first; the end of the data is seen on the next call.
        if (got > 0) {
            record->copy.outPending = (n < 0 || lost) ? 1 : 0;
            return got;
        }
        if (n < 0) return endCopy(record, CopyEnd::DataEnd, errorCodePtr);
        if (lost) return endCopy(record, CopyEnd::Lost, errorCodePtr);

        // Nothing complete is buffered: only now is the socket read, so libpq never moves a
        // large buffered remainder once per row.
        if (inputRead) {
            if (!record->channelBlocking) {
                *errorCodePtr = EAGAIN;
                return -1;
            }
            if (!waitForInput(conn)) {
                if (PQsocket(conn) < 0) return endCopy(record, CopyEnd::Lost, errorCodePtr);
                *errorCodePtr = EIO;
                return -1;
            }
        }
        if (PQconsumeInput(conn) == 0) {
            if (!connectionLost(conn)) {
                *errorCodePtr = EIO;
                return -1;
            }
            lost = true;  // whatever arrived before the loss still goes out
            continue;
        }
        inputRead = true;
    }
}

}  // namespace

void beginCopy(ConnectionRecord *record, int slot, bool keepLaterResults) noexcept {
    CopyState &copy = record->copy;
    const ResultSlot &held = record->results[slot];
    copy.direction = PQresultStatus(held.result) == PGRES_COPY_IN ? CopyDirection::In
                                                                   : CopyDirection::Out;
    copy.slot = slot;
    copy.generation = held.generation;
    copy.keepLaterResults = keepLaterResults ? 1 : 0;
    resetEndLine(copy.endLine);
    copy.outcome = CopyOutcome::None;
#if TCL_MAJOR_VERSION >= 9
    // Tcl 9's strict profile stops converting a write at a character UTF-8 cannot carry and
    // keeps the bytes before it buffered, to go out with the next write as part of its line;
    // and it fails every read of a row that is not UTF-8, which leaves the COPY stuck. With
    // the profile of Tcl 8.6 the bytes come through: writeCopyData checks each write whole,
    // and rows read as query results do (a byte that is not UTF-8 as its Latin-1 character).
    Tcl_SetChannelOption(nullptr, record->channel, "-profile", "tcl8");
#endif
    // libpq may already hold the first rows of a COPY OUT; the socket watch now serves the
    // channel, and the notifier leaves the COPY data alone.
    copy.outPending = copy.direction == CopyDirection::Out ? 1 : 0;
    refreshWatch(record);
}

bool copyChannelOpen(const ConnectionRecord *record, CopyDirection direction) noexcept {
    if (record->conn == nullptr || record->results == nullptr) return false;
    if (record->copy.direction != direction) return false;
    return copyResultHeld(record);
}

bool copyInProgress(ConnectionRecord *record) noexcept {
    if (record->copy.direction == CopyDirection::None) return false;
    PGconn *conn = record->conn;
    // During a COPY libpq is never idle, so an idle or broken connection has left it.
    if (!connectionLost(conn) && PQtransactionStatus(conn) == PQTRANS_ACTIVE) return true;
    int ignored = 0;
    endCopy(record, CopyEnd::Left, &ignored);
    return false;
}

int endCopy(ConnectionRecord *record, CopyEnd why, int *errorCodePtr) noexcept {
    CopyState &copy = record->copy;
    PGconn *conn = record->conn;
    const bool keepLater = copy.keepLaterResults != 0;
    copy.direction = CopyDirection::None;

    const CopyOutcome outcome = finishWithLibpq(conn, why, copy.endLine.refused != 0);
    // The replacement takes the connection's error message now, before anything else can
    // change it.
    ResultPtr replacement(PQmakeEmptyPGresult(
        conn, outcome == CopyOutcome::Completed ? PGRES_COMMAND_OK : PGRES_BAD_RESPONSE));
    // The results of later statements: a COPY that pg_getresult fetched leaves them to it; a
    // broken connection has nothing more to give and libpq hands out its error at once.
    if (!keepLater || outcome == CopyOutcome::Lost) drainResults(conn);

    if (copyResultHeld(record)) replaceSlotResult(record, copy.slot, replacement.release());
    copy.slot = -1;
    copy.generation = 0;
    copy.outPending = 0;
    copy.outcome = outcome;
    // Out of COPY: the notifier may read the socket again. Notifications that came with
    // the end of the COPY were read with it, and the socket will not show them again.
    refreshWatch(record);
    if (record->notifierRunning && record->events != nullptr &&
        record->events->readable != nullptr) {
        record->events->readable(record);
    }
    if (outcome != CopyOutcome::Completed) {
        *errorCodePtr = EIO;
        return -1;
    }
    return 0;
}

void holdCopy(ConnectionRecord *record, CopyDirection direction) noexcept {
    CopyState &copy = record->copy;
    copy.direction = direction;
    copy.slot = -1;
    copy.generation = 0;
    copy.keepLaterResults = 0;
    resetEndLine(copy.endLine);
    copy.outPending = 0;
    copy.outcome = CopyOutcome::None;
    record->hold = HoldKind::Command;
    refreshWatch(record);
}

void releaseCopy(ConnectionRecord *record, CopyOutcome outcome) noexcept {
    CopyState &copy = record->copy;
    copy.direction = CopyDirection::None;
    copy.slot = -1;
    copy.generation = 0;
    copy.outPending = 0;
    copy.outcome = outcome;
    record->hold = HoldKind::None;
    if (record->conn == nullptr) return;
    refreshWatch(record);
    if (record->notifierRunning && record->events != nullptr &&
        record->events->readable != nullptr) {
        record->events->readable(record);
    }
}

// The channel's input procedure: hands Tcl the COPY OUT rows, as readCopyRows reads them.
int readCopyData(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    if (!copyChannelOpen(record, CopyDirection::Out)) {
        *errorCodePtr = EBUSY;
        return -1;
    }
    int got = readCopyRows(record, buf, toRead, errorCodePtr);
    // The socket watch follows what is left: rows libpq may still hold, the end of the COPY,
    // or a socket that libpq closed.
    if (record->conn != nullptr) refreshWatch(record);
    return got;
}

// The channel's output procedure: passes the bytes of one flush to libpq as COPY IN data.
// The flush that ends with the end line finishes the COPY. The line may have begun in an
// earlier flush: Tcl flushes its buffers as they fill, so the end line of a long puts can
// be split across two.
//
// A flush that is not UTF-8 fails with EILSEQ and nothing of it is sent; Tcl then discards
// what it still had buffered. Part of the failing line, or lines that earlier writes left
// buffered, may be gone or already sent, so the COPY cannot complete any more: from then
// on nothing is sent, and the end line makes the server fail the COPY.
int writeCopyData(ClientData instanceData, const char *buf, int toWrite,
                  int *errorCodePtr) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    if (!copyChannelOpen(record, CopyDirection::In)) {
        *errorCodePtr = EBUSY;
        return -1;
    }
    PGconn *conn = record->conn;
    if (connectionLost(conn)) return endCopy(record, CopyEnd::Lost, errorCodePtr);
    EndLineTracker &tracker = record->copy.endLine;
    const auto count = static_cast<std::size_t>(toWrite);
    if (!tracker.refused && !continuesUtf8(tracker, buf, count)) {
        tracker.refused = 1;
        // The refused flush may itself end with the end line; otherwise the script's next
        // write begins a line of its own, since Tcl drops the rest of the failing one.
        if (feedEndLine(tracker, buf, count)) {
            endCopy(record, CopyEnd::EndLine, errorCodePtr);
        } else {
            tracker.matched = 0;
        }
        *errorCodePtr = EILSEQ;
        return -1;
    }
    if (tracker.refused) {
        if (!feedEndLine(tracker, buf, count)) return toWrite;
        return endCopy(record, CopyEnd::EndLine, errorCodePtr);
    }
    if (PQputCopyData(conn, buf, toWrite) != 1) {
        if (connectionLost(conn)) return endCopy(record, CopyEnd::Lost, errorCodePtr);
        refreshWatch(record);
        *errorCodePtr = EIO;
        return -1;
    }
    if (feedEndLine(tracker, buf, count) && endCopy(record, CopyEnd::EndLine, errorCodePtr) != 0) {
        return -1;
    }
    return toWrite;
}
