// kovra::transaction: runs a script in a transaction, or in a savepoint when one is already
// open, committing when the script completes and rolling back when it fails. The script runs
// through Tcl's non-recursive evaluation, so it may yield from a coroutine.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/session.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"

namespace kovra {

namespace {

const char kUsage[] = "?-isolation level? ?-readonly bool? ?-deferrable bool? ?-retry n? conn script";
const char kOuterOnly[] = "-isolation, -readonly and -deferrable apply only to the outermost transaction";
const char kClosed[] = "the connection was closed inside the transaction";
const char kAborted[] = "the transaction was rolled back: a statement in it failed";
const char kSavepointAborted[] = "the savepoint was rolled back: a statement in it failed";
const char kLeftRunning[] = "the transaction was rolled back: a statement sent in it was still running";
const char kLeftHeld[] = "the transaction was left open: another command still holds the connection";
const char kSavepointLeftHeld[] = "the savepoint was left open: another command still holds the connection";
const char kSavepointLeftRunning[] = "the savepoint was rolled back: a statement sent in it was still running";
const char kMoved[] = "the connection was moved to another thread inside the transaction";
const char kOtherOwner[] = "a transaction that another coroutine runs is open on this connection";

const OptionRow options[] = {
    // -isolation serializable|repeatable|committed|uncommitted: the isolation level.
    {"-isolation", 1},
    // -readonly bool: READ ONLY or READ WRITE.
    {"-readonly", 1},
    // -deferrable bool: DEFERRABLE or NOT DEFERRABLE.
    {"-deferrable", 1},
    // -retry n: run the script again up to n times after a serialization failure or deadlock.
    {"-retry", 1},
    {nullptr, 0},
};
enum class Option { isolation, readonly, deferrable, retry };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::retry) + 2,
              "the option names and the Option values agree");

const char *const levelNames[] = {"serializable", "repeatable", "committed", "uncommitted", nullptr};
const char *const levelClauses[] = {" ISOLATION LEVEL SERIALIZABLE", " ISOLATION LEVEL REPEATABLE READ",
                                    " ISOLATION LEVEL READ COMMITTED",
                                    " ISOLATION LEVEL READ UNCOMMITTED"};

// One running kovra::transaction, from its start to its callback. Plain: Tcl_Alloc'd.
struct Frame {
    ConnectionRecord *record;  // preserved until the callback has finished
    Tcl_Obj *script;           // referenced
    char begin[160];           // BEGIN or SAVEPOINT, run again for a retry
    char savepoint[40];        // the savepoint's name, empty at the outermost level
    int retriesLeft;
    unsigned departures;       // the record's count at the start (movedSince)
};

void freeFrame(Frame *frame) noexcept {
    Tcl_DecrRefCount(frame->script);
    Tcl_Release(frame->record);
    Tcl_Free(reinterpret_cast<char *>(frame));
}

// Runs one fixed command (BEGIN, COMMIT, SAVEPOINT ...); null when it succeeded, else its
// failure (an empty pointer with failed set when there is no result at all).
ResultPtr runCommand(ConnectionRecord *record, const char *sql, bool &failed) noexcept {
    ResultPtr result(PQexec(record->conn, sql));
    transferNotifies(record);
    failed = !result || PQresultStatus(result.get()) != PGRES_COMMAND_OK;
    if (!failed) result.reset();
    return result;
}

// Raises the failure of a fixed command.
int raiseCommand(Tcl_Interp *interp, ConnectionRecord *record, const PGresult *result) noexcept {
    return raiseFailure(interp, result, record->conn);
}

// A serialization failure, a deadlock, or a statement prepared automatically whose plan a
// change to a table it reads made stale (the server refuses it inside a transaction; the
// stale copy is already forgotten, so the script's next run prepares it afresh).
bool retryableState(const char *state, const char *routine) noexcept {
    if (state == nullptr) return false;
    if (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0) return true;
    return std::strcmp(state, "0A000") == 0 && routine != nullptr &&
           std::strcmp(routine, "RevalidateCachedQuery") == 0;
}

// True when a script's error is one that running the script again may mend.
bool retryable(Tcl_Interp *interp) noexcept {
    ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
    ObjRef key(Tcl_NewStringObj("-errorcode", -1));
    Tcl_Obj *code = nullptr;
    if (Tcl_DictObjGet(nullptr, options.get(), key.get(), &code) != TCL_OK || code == nullptr) {
        return false;
    }
    TclSize n;
    Tcl_Obj **words;
    if (Tcl_ListObjGetElements(nullptr, code, &n, &words) != TCL_OK || n < 4) return false;
    if (std::strcmp(Tcl_GetString(words[0]), "KOVRA") != 0 ||
        std::strcmp(Tcl_GetString(words[1]), "SQLSTATE") != 0) {
        return false;
    }
    const char *routine = nullptr;
    ObjRef dkey(Tcl_NewStringObj("-diagnostics", -1));
    ObjRef rkey(Tcl_NewStringObj("routine", -1));
    Tcl_Obj *diagnostics = nullptr, *value = nullptr;
    if (Tcl_DictObjGet(nullptr, options.get(), dkey.get(), &diagnostics) == TCL_OK &&
        diagnostics != nullptr &&
        Tcl_DictObjGet(nullptr, diagnostics, rkey.get(), &value) == TCL_OK && value != nullptr) {
        routine = Tcl_GetString(value);
    }
    return retryableState(Tcl_GetString(words[3]), routine);
}

// One level less of the session's transactions.
void leaveLevel(Session *session) noexcept {
    if (session == nullptr || session->transactionDepth == 0) return;
    if (--session->transactionDepth == 0) session->transactionOwner = nullptr;
}

// Ends the transaction or savepoint with a rollback, leaving the interpreter alone.
void rollBack(const Frame *frame) noexcept {
    // Nothing to roll back when the script ended the transaction itself.
    if (PQtransactionStatus(frame->record->conn) == PQTRANS_IDLE) return;
    bool failed;
    if (frame->savepoint[0] == '\0') {
        runCommand(frame->record, "ROLLBACK", failed);
    } else {
        std::string sql = std::string("ROLLBACK TO SAVEPOINT ") + frame->savepoint +
                          "; RELEASE SAVEPOINT " + frame->savepoint;
        runCommand(frame->record, sql.c_str(), failed);
    }
}

int finish(ClientData data[], Tcl_Interp *interp, int result) noexcept;

// Starts (or restarts) the transaction and evaluates the script, with finish to follow.
int start(Tcl_Interp *interp, Frame *frame) noexcept {
    bool failed;
    ResultPtr failure = runCommand(frame->record, frame->begin, failed);
    if (failed) {
        int code = raiseCommand(interp, frame->record, failure.get());
        leaveLevel(existingSession(frame->record));
        freeFrame(frame);
        return code;
    }
    Tcl_NRAddCallback(interp, finish, frame, nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, frame->script, 0);
}

// After the script: commit on any completion but an error, roll back on an error (and run
// again when a retry is due).
int finish(ClientData data[], Tcl_Interp *interp, int result) noexcept {
    auto *frame = static_cast<Frame *>(data[0]);
    ConnectionRecord *record = frame->record;
    if (movedSince(record, frame->departures)) {
        // The script moved the connection to another thread, which owns it now: nothing is
        // sent from here, and the transaction is that thread's to end.
        freeFrame(frame);
        if (result == TCL_ERROR) return result;
        return text::raiseConnectionError(interp, "moved", kMoved);
    }
    if (record->conn == nullptr) {
        // The script closed the connection: the server has rolled back.
        freeFrame(frame);
        if (result == TCL_ERROR) return result;
        return text::raiseConnectionError(interp, "closed", kClosed);
    }
    Session *session = existingSession(record);
    const bool outermost = frame->savepoint[0] == '\0';

    if (record->hold != HoldKind::None) {
        // A row loop or COPY that the script left suspended (in a coroutine), or an
        // asynchronous statement it sent, still owns the connection: a COMMIT or ROLLBACK now
        // would take its rows. Nothing is sent; the transaction stays open, and that is said
        // as an error.
        leaveLevel(session);
        freeFrame(frame);
        return text::raiseConnectionError(interp, "busy", outermost ? kLeftHeld : kSavepointLeftHeld);
    }

    if (result == TCL_ERROR) {
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (\"kovra::transaction\" body line %d)",
                                                       Tcl_GetErrorLine(interp)));
        rollBack(frame);
        if (outermost && frame->retriesLeft > 0 && retryable(interp) &&
            PQtransactionStatus(record->conn) == PQTRANS_IDLE) {
            --frame->retriesLeft;
            Tcl_ResetResult(interp);
            return start(interp, frame);
        }
        leaveLevel(session);
        freeFrame(frame);
        return result;
    }

    // The script completed. A statement that failed inside it (its error caught) has aborted
    // the transaction: a commit would only roll back, so that is said as an error.
    PGTransactionStatusType status = PQtransactionStatus(record->conn);
    bool failed = false;
    ResultPtr failure;
    int code = result;
    if (status == PQTRANS_INERROR) {
        rollBack(frame);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(outermost ? kAborted : kSavepointAborted, -1));
        Tcl_SetErrorCode(interp, "KOVRA", "SQLSTATE", "25", "25P02", "in_failed_sql_transaction",
                         nullptr);
        code = TCL_ERROR;
    } else if (status == PQTRANS_ACTIVE) {
        // The script left a query or a COPY running. Committing would first have to end it
        // (a COPY IN ended so fails, and the commit then only rolls back), so what the script
        // did is not committed, and that is said as an error.
        rollBack(frame);
        text::raiseConnectionError(interp, "busy", outermost ? kLeftRunning : kSavepointLeftRunning);
        code = TCL_ERROR;
    } else if (outermost && status == PQTRANS_IDLE) {
        // The script ended the transaction itself.
    } else {
        std::string sql = outermost ? std::string("COMMIT")
                                    : std::string("RELEASE SAVEPOINT ") + frame->savepoint;
        failure = runCommand(record, sql.c_str(), failed);
        if (failed) {
            // A serializable transaction may fail only at its commit.
            if (outermost && frame->retriesLeft > 0 && failure &&
                retryableState(PQresultErrorField(failure.get(), PG_DIAG_SQLSTATE),
                               PQresultErrorField(failure.get(), PG_DIAG_SOURCE_FUNCTION)) &&
                PQtransactionStatus(record->conn) == PQTRANS_IDLE) {
                --frame->retriesLeft;
                Tcl_ResetResult(interp);
                return start(interp, frame);
            }
            code = raiseCommand(interp, record, failure.get());
            if (!outermost && PQtransactionStatus(record->conn) == PQTRANS_INERROR) rollBack(frame);
        }
    }
    leaveLevel(session);
    freeFrame(frame);
    return code;
}

}  // namespace

// kovra::transaction ?-isolation level? ?-readonly bool? ?-deferrable bool? ?-retry n? conn script
int TransactionCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    int level = -1;
    int readonly = -1;
    int deferrable = -1;
    int retries = 0;
    // Every word before conn and script is an option or its value.
    OptionScan scan(interp, objc, objv, options, kUsage);
    scan.allBefore(2);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::isolation:
            if (Tcl_GetIndexFromObj(interp, value, levelNames, "isolation level", 0, &level) != TCL_OK) {
                return TCL_ERROR;
            }
            break;
        case Option::readonly:
            if (Tcl_GetBooleanFromObj(interp, value, &readonly) != TCL_OK) return TCL_ERROR;
            break;
        case Option::deferrable:
            if (Tcl_GetBooleanFromObj(interp, value, &deferrable) != TCL_OK) return TCL_ERROR;
            break;
        case Option::retry:
            if (Tcl_GetIntFromObj(interp, value, &retries) != TCL_OK) return TCL_ERROR;
            if (retries < 0) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad retry count \"%s\": must be 0 or more",
                                                       Tcl_GetString(value)));
                Tcl_SetErrorCode(interp, "TCL", "VALUE", "RETRY", nullptr);
                return TCL_ERROR;
            }
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    if (scan.rest() != objc - 2) return wrongArgs(interp, objv, kUsage);
    ConnectionRecord *record = usableConnection(interp, objv[objc - 2]);
    if (record == nullptr) return TCL_ERROR;
    Session *session = sessionOf(interp, record);
    if (session == nullptr) return TCL_ERROR;
    // A script suspended in a coroutine inside a transaction still runs it: a transaction
    // begun meanwhile by anyone else would only nest in it, to be undone with it.
    Tcl_Command owner = currentCoroutineCommand(interp);
    if (session->transactionDepth > 0 && owner != session->transactionOwner) {
        return text::raiseConnectionError(interp, "busy", kOtherOwner);
    }

    auto *frame = reinterpret_cast<Frame *>(Tcl_Alloc(sizeof(Frame)));
    std::memset(frame, 0, sizeof *frame);
    frame->retriesLeft = retries;
    const PGTransactionStatusType status = PQtransactionStatus(record->conn);
    if (status == PQTRANS_IDLE) {
        std::snprintf(frame->begin, sizeof frame->begin, "BEGIN%s%s%s",
                      level >= 0 ? levelClauses[level] : "",
                      readonly < 0 ? "" : readonly ? " READ ONLY" : " READ WRITE",
                      deferrable < 0 ? "" : deferrable ? " DEFERRABLE" : " NOT DEFERRABLE");
    } else {
        if (level >= 0 || readonly >= 0 || deferrable >= 0) {
            Tcl_Free(reinterpret_cast<char *>(frame));
            return usageError(interp, kOuterOnly);
        }
        // Inside a transaction (or an aborted one, which the server then refuses).
        std::snprintf(frame->savepoint, sizeof frame->savepoint, "kovra_savepoint_%d",
                      session->transactionDepth + 1);
        std::snprintf(frame->begin, sizeof frame->begin, "SAVEPOINT %s", frame->savepoint);
    }
    frame->record = record;
    frame->departures = record->departures;
    Tcl_Preserve(record);
    frame->script = objv[objc - 1];
    Tcl_IncrRefCount(frame->script);
    if (session->transactionDepth++ == 0) session->transactionOwner = owner;
    return start(interp, frame);
}

std::string currentCoroutine(Tcl_Interp *interp) noexcept {
    Tcl_Obj *words[] = {Tcl_NewStringObj("::info", -1), Tcl_NewStringObj("coroutine", -1)};
    ObjRef command(Tcl_NewListObj(2, words));
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    std::string name;
    if (Tcl_EvalObjEx(interp, command.get(), TCL_EVAL_GLOBAL) == TCL_OK) {
        name = Tcl_GetString(Tcl_GetObjResult(interp));
    }
    Tcl_RestoreInterpState(interp, saved);
    return name;
}

Tcl_Command currentCoroutineCommand(Tcl_Interp *interp) noexcept {
    const std::string name = currentCoroutine(interp);
    return name.empty() ? nullptr : Tcl_FindCommand(interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

}  // namespace kovra
