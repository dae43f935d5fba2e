// COPY data through the connection channel: the channel's input procedure hands COPY TO
// STDOUT rows to Tcl, its output procedure passes COPY FROM STDIN rows to libpq, and
// completeCopy ends the COPY and leaves its outcome in the COPY result's slot.
#include <tcl.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "registry/registry.h"

namespace {

// How long one wait for the socket may last on an encrypted connection. libpq can hold
// decrypted bytes that the socket no longer shows, so the wait is bounded there and the
// input read again; on a plain connection the socket tells everything and the wait is open.
constexpr int kEncryptedWaitMs = 20;

// The end-of-data line a script writes to finish COPY FROM STDIN.
const char kEndMarker[] = "\\.\n";
constexpr int kEndMarkerLength = 3;

// True when the flushed bytes end in the end-of-data line: the marker alone, or the marker
// after a newline. A row whose last value ends in a backslash and a period also ends in
// these three bytes (the value's own backslash is escaped before them) and is data.
bool endsWithEndLine(const char *buf, int count) noexcept {
    if (count < kEndMarkerLength) return false;
    const char *tail = buf + count - kEndMarkerLength;
    if (std::memcmp(tail, kEndMarker, kEndMarkerLength) != 0) return false;
    return count == kEndMarkerLength || tail[-1] == '\n';
}

// True when the result in the COPY slot is in the given COPY direction.
bool copyInDirection(const ConnectionRecord *record, ExecStatusType direction) noexcept {
    if (record->copySlot < 0 || record->conn == nullptr) return false;
    return PQresultStatus(record->results[record->copySlot].result) == direction;
}

// Waits until the connection's socket has something to read (or has closed). False when
// there is no socket to wait on or the wait itself failed.
bool waitForInput(PGconn *conn) noexcept {
    int sock = PQsocket(conn);
    if (sock < 0) return false;
    int timeout = (PQsslInUse(conn) || PQgssEncInUse(conn)) ? kEncryptedWaitMs : -1;
    pollfd fd{};
    fd.fd = sock;
    fd.events = POLLIN;
    for (;;) {
        int ready = poll(&fd, 1, timeout);
        if (ready >= 0) return true;  // readable, hung up, or (encrypted) time to look again
        if (errno != EINTR) return false;
    }
}

// True for the results libpq makes up while it is in a COPY.
bool isCopyStatus(ExecStatusType status) noexcept {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

// Collects and frees every result the command still has waiting in libpq, so that the next
// query starts on an idle connection. Returns the status of the first one, the COPY's own
// completion, or PGRES_FATAL_ERROR when there was none. While libpq is in a COPY (a later
// COPY of the same query text, a COPY that a query sent meanwhile started, or a COPY IN
// whose end could not be sent yet) it hands out a COPY result on every call, so collecting
// stops at the first of those: that COPY is left to pg_getresult or to the next query.
ExecStatusType drainResults(PGconn *conn) noexcept {
    ExecStatusType first = PGRES_FATAL_ERROR;
    bool any = false;
    while (PGresult *result = PQgetResult(conn)) {
        ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (!any) first = status;
        any = true;
        if (isCopyStatus(status)) break;
    }
    return first;
}

// Copies the COPY OUT rows that libpq has buffered into buf, as many as fit, waiting for
// the server in blocking mode when nothing has arrived; reports EAGAIN in non-blocking
// mode instead. 0 means the COPY has ended. Leaves copyOutPending set when libpq may still
// hold data the channel has not read (a full buffer, or rows before the end of the data).
int readCopyRows(ConnectionRecord *record, char *buf, int toRead, int *errorCodePtr) noexcept {
    PGconn *conn = record->conn;
    int got = 0;
    bool inputRead = false;  // the socket was read since the last row came out
    record->copyOutPending = 0;
    for (;;) {
        int n = PQgetlineAsync(conn, buf + got, toRead - got);
        if (n > 0) {
            got += n;
            inputRead = false;
            if (got == toRead) {
                record->copyOutPending = 1;
                return got;
            }
            continue;
        }
        // Rows already copied go out first; the end of the data is seen on the next call.
        if (got > 0) {
            record->copyOutPending = n < 0 ? 1 : 0;
            return got;
        }
        if (n < 0) return completeCopy(record, errorCodePtr);

        // Nothing complete is buffered: only now is the socket read, so libpq never moves a
        // large buffered remainder once per row.
        if (inputRead) {
            if (!record->channelBlocking) {
                *errorCodePtr = EAGAIN;
                return -1;
            }
            if (!waitForInput(conn)) {
                *errorCodePtr = EIO;
                return -1;
            }
        }
        if (PQconsumeInput(conn) == 0) {
            *errorCodePtr = EIO;
            return -1;
        }
        inputRead = true;
    }
}

}  // namespace

// The channel's input procedure: hands Tcl the COPY OUT rows, as readCopyRows reads them.
int readCopyData(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    if (!copyInDirection(record, PGRES_COPY_OUT)) {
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
// A flush that ends in the end-of-data line finishes the COPY; the channel is line-buffered,
// so a script's puts of that line reaches here as the end of a flush.
int writeCopyData(ClientData instanceData, const char *buf, int toWrite,
                  int *errorCodePtr) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    if (!copyInDirection(record, PGRES_COPY_IN)) {
        *errorCodePtr = EBUSY;
        return -1;
    }
    if (PQputnbytes(record->conn, buf, toWrite) != 0) {
        refreshWatch(record);
        *errorCodePtr = EIO;
        return -1;
    }
    if (endsWithEndLine(buf, toWrite) && completeCopy(record, errorCodePtr) != 0) return -1;
    return toWrite;
}

// Ends the COPY in progress: libpq is brought back to an idle connection, and the COPY
// result in its slot is replaced by an empty PGRES_COMMAND_OK or, carrying the
// connection's error message, PGRES_BAD_RESPONSE result.
int completeCopy(ConnectionRecord *record, int *errorCodePtr) noexcept {
    record->copyState = 0;
    PGconn *conn = record->conn;
    const int slot = record->copySlot;

    bool ok;
    if (PQresultStatus(record->results[slot].result) == PGRES_COPY_IN) {
        ok = PQendcopy(conn) == 0;
    } else {
        // Once libpq has reported the end of COPY OUT data it has left its COPY state
        // itself; the command's own outcome is in the results that follow.
        ok = drainResults(conn) == PGRES_COMMAND_OK;
    }
    // The replacement takes the connection's error message now, before anything else
    // can change it.
    PGresult *replacement =
        PQmakeEmptyPGresult(conn, ok ? PGRES_COMMAND_OK : PGRES_BAD_RESPONSE);
    drainResults(conn);

    replaceSlotResult(record, slot, replacement);
    record->copySlot = -1;
    record->copyOutPending = 0;
    // Out of COPY: the notifier may read the socket again. Notifications that came with
    // the end of the COPY were read with it, and the socket will not show them again.
    refreshWatch(record);
    if (record->notifierRunning && record->events != nullptr &&
        record->events->readable != nullptr) {
        record->events->readable(record);
    }
    if (!ok) {
        *errorCodePtr = EIO;
        return -1;
    }
    return 0;
}
