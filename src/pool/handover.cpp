// The hand-over of a pooled connection from one borrower to the next: whatever the last one
// left running or registered ends here, with the same exchange the commands use, so that the
// next one gets a connection as a fresh connect gives it, its prepared statements aside.
#include <tcl.h>
#include <libpq-fe.h>

#include "connection/exchange.h"
#include "kovra/kovra.h"
#include "kovra/session.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "pool/pool.h"

namespace kovra {
namespace pool {

namespace {

const char kReturned[] = "connection returned to its pool";
// How long the statements of the hand-over may take before the connection is given up.
const long kCleanMs = 5000;

// Runs one statement of the pool's own; true when the server completed it.
bool runOwn(ConnectionRecord *record, const char *sql, long ms) noexcept {
    Collected collected;
    ResultPtr result = runStatement(record, nullptr, Statement{sql, 0, nullptr, nullptr, nullptr},
                                    Deadline(ms), collected);
    if (!result) return false;
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY || status == PGRES_TUPLES_OK;
}

// Ends a COPY that a statement started through the channel: COPY IN refused, so that none
// of its rows stay, COPY OUT cancelled and read away.
void endChannelCopy(ConnectionRecord *record) noexcept {
    const ExecStatusType status =
        record->copy.direction == CopyDirection::In ? PGRES_COPY_IN : PGRES_COPY_OUT;
    abandonCopy(record->conn, status, kReturned, true);
    int error = 0;
    endCopy(record, CopyEnd::Left, &error);
}

// Frees the results the borrower kept by handle: the next one must not find them.
void freeResults(ConnectionRecord *record) noexcept {
    for (int i = 0; i < record->resultCapacity; ++i) {
        if (record->results[i].result != nullptr) {
            PQclear(record->results[i].result);
            record->results[i].result = nullptr;
        }
    }
    record->lastResultSlot = -1;
}

}  // namespace

Handover cleanConnection(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    if (record->conn == nullptr) return Handover::closed;
    Preserved keep(record);
    WatchCheck check(record);
    Session *session = existingSession(record);
    // A statement sent with -async: its callback never runs, its outcome is read away.
    if (session != nullptr && session->pending) {
        std::unique_ptr<Pending> pending = takePending(record);
        if (pending->kind == Pending::Kind::connect) return Handover::unclean;
        pending.reset();
    }
    // A command still running scripts on it (a paused kovra::foreach or kovra::copy, a
    // kovra::transaction whose script gave the connection back) would go on on the next
    // borrower's connection: it is closed instead.
    if (record->hold == HoldKind::Command) return Handover::unclean;
    if (session != nullptr && session->transactionDepth > 0) return Handover::unclean;
    if (copyInProgress(record)) {
        if (record->copy.slot < 0) return Handover::unclean;
        endChannelCopy(record);
    }
    if (PQstatus(record->conn) != CONNECTION_OK) return Handover::lost;
    // Results still due (pg_sendquery): the server is asked to stop, and they are read away.
    if (PQisBusy(record->conn) || PQtransactionStatus(record->conn) == PQTRANS_ACTIVE) {
        if (!drainOutcome(record, true, kReturned)) return Handover::lost;
    }
    while (PGresult *left = PQgetResult(record->conn)) {
        const ExecStatusType status = PQresultStatus(left);
        PQclear(left);
        if (isCopyStatus(status)) return Handover::unclean;
    }
    if (PQstatus(record->conn) != CONNECTION_OK) return Handover::lost;
    freeResults(record);
    if (PQisnonblocking(record->conn)) PQsetnonblocking(record->conn, 0);

    const bool listened = record->listeners != nullptr || record->notifierRunning;
    forgetListeners(record);
    switch (PQtransactionStatus(record->conn)) {
    case PQTRANS_IDLE:
        break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
        if (!runOwn(record, "ROLLBACK", kCleanMs)) return Handover::lost;
        break;
    default:
        return Handover::unclean;
    }
    // LISTEN outside any registration (a query that ran it) stays on the server otherwise.
    if (listened && !runOwn(record, "UNLISTEN *", kCleanMs)) return Handover::lost;
    while (PGnotify *notify = PQnotifies(record->conn)) PQfreemem(notify);
    if (PQstatus(record->conn) != CONNECTION_OK) return Handover::lost;
    // The ::kovra settings return to those a new connection of the interpreter gets.
    if (session != nullptr) {
        session->autoprepare = true;
        deallocateRetired(record->conn, *session);
    }
    applyConnectionDefaults(interp, record);
    return PQstatus(record->conn) == CONNECTION_OK ? Handover::clean : Handover::lost;
}

bool roundTrip(ConnectionRecord *record, long ms) noexcept {
    if (record->conn == nullptr || connectionUse(record) != ConnectionUse::Ready) return false;
    if (PQconsumeInput(record->conn) == 0) return false;
    return runOwn(record, "", ms) && PQstatus(record->conn) == CONNECTION_OK;
}

}  // namespace pool
}  // namespace kovra
