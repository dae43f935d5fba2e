// libpq errors as a message, an errorCode list and a diagnostics dict.
#include "text/errors.h"

#include <cstring>

#include "text/text.h"

namespace text {

namespace {

// One row of the table that conditionName searches.
struct StateName {
    const char *state;
    const char *condition;
};

// The rows must stand in ascending strcmp order of state: conditionName halves the range on each
// comparison, so a row out of order may never be found and its state would come out as "unknown".
const StateName kStates[] = {
#include "text/sqlstates.inc"
};

// Pairs a dict key with the libpq field code whose value diagnostics stores under it.
struct Field {
    const char *key;
    int code;
};

// The diagnostics keys in the order they appear in the dict.
const Field kFields[] = {
    {"severity", PG_DIAG_SEVERITY_NONLOCALIZED},
    {"sqlstate", PG_DIAG_SQLSTATE},
    {"message", PG_DIAG_MESSAGE_PRIMARY},
    {"detail", PG_DIAG_MESSAGE_DETAIL},
    {"hint", PG_DIAG_MESSAGE_HINT},
    {"position", PG_DIAG_STATEMENT_POSITION},
    {"internal_position", PG_DIAG_INTERNAL_POSITION},
    {"internal_query", PG_DIAG_INTERNAL_QUERY},
    {"context", PG_DIAG_CONTEXT},
    {"schema", PG_DIAG_SCHEMA_NAME},
    {"table", PG_DIAG_TABLE_NAME},
    {"column", PG_DIAG_COLUMN_NAME},
    {"datatype", PG_DIAG_DATATYPE_NAME},
    {"constraint", PG_DIAG_CONSTRAINT_NAME},
    {"file", PG_DIAG_SOURCE_FILE},
    {"line", PG_DIAG_SOURCE_LINE},
    {"routine", PG_DIAG_SOURCE_FUNCTION},
};

// The last resort of errorMessage, so that a raised error has some text even when libpq offers
// none.
const char kNoMessage[] = "no result from the server";

// For plain ASCII words only: the bytes go to Tcl unconverted, whereas server and libpq text has
// to pass through newText. The new object has count 0.
Tcl_Obj *literal(const char *s) noexcept { return Tcl_NewStringObj(s, -1); }

// The SQLSTATE of a result, or null when it has none.
const char *stateOf(const PGresult *result) noexcept {
    if (result == nullptr) return nullptr;
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // An empty state counts as none, which sends errorCode to its CONNECTION form.
    return (state != nullptr && state[0] != '\0') ? state : nullptr;
}

// Expects code and diagnostics as fresh objects: the list takes its own reference to each, so the
// caller need not release them. It leaves the interpreter result to the caller and does not return
// the error code either, so each raise function does both itself.
void putReturnOptions(Tcl_Interp *interp, Tcl_Obj *code, Tcl_Obj *diagnostics) noexcept {
    Tcl_Obj *options = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, options, literal("-code"));
    Tcl_ListObjAppendElement(nullptr, options, Tcl_NewIntObj(TCL_ERROR));
    Tcl_ListObjAppendElement(nullptr, options, literal("-level"));
    Tcl_ListObjAppendElement(nullptr, options, Tcl_NewIntObj(0));
    Tcl_ListObjAppendElement(nullptr, options, literal("-errorcode"));
    Tcl_ListObjAppendElement(nullptr, options, code);
    Tcl_ListObjAppendElement(nullptr, options, literal("-diagnostics"));
    Tcl_ListObjAppendElement(nullptr, options, diagnostics);
    // The list starts at count 0; with this reference held across the call, the decrement below
    // frees it, and with it whatever the interpreter has not kept.
    Tcl_IncrRefCount(options);
    Tcl_SetReturnOptions(interp, options);
    Tcl_DecrRefCount(options);
}

}  // namespace

const char *conditionName(const char *sqlstate) noexcept {
    // A null pointer or a string of another length never reaches the search.
    if (sqlstate == nullptr || std::strlen(sqlstate) != 5) return "unknown";
    std::size_t lo = 0;
    std::size_t hi = sizeof kStates / sizeof kStates[0];
    while (lo < hi) {
        // The range still to search is lo up to but not including hi. With five rows, mid is 2
        // first; if that row sorts before sqlstate, lo becomes 3 and mid 4; if row 4 sorts after
        // it, hi becomes 4 and row 3 is the last one tried.
        std::size_t mid = lo + (hi - lo) / 2;
        int c = std::strcmp(kStates[mid].state, sqlstate);
        if (c == 0) return kStates[mid].condition;
        if (c < 0) {
            lo = mid + 1;
        } else {
            // Not mid - 1, since hi itself is already outside the range.
            hi = mid;
        }
    }
    return "unknown";
}

Tcl_Obj *diagnostics(const PGresult *result) noexcept {
    Tcl_Obj *dict = Tcl_NewDictObj();
    if (result == nullptr) return dict;
    for (const Field &f : kFields) {
        const char *v = PQresultErrorField(result, f.code);
        // Servers before 9.6 send only the localised severity.
        if (v == nullptr && f.code == PG_DIAG_SEVERITY_NONLOCALIZED) {
            v = PQresultErrorField(result, PG_DIAG_SEVERITY);
        }
        if (v != nullptr) Tcl_DictObjPut(nullptr, dict, literal(f.key), newText(v));
    }
    return dict;
}

// Tries the primary message, then the result's whole message, then the connection's, then
// kNoMessage.
Tcl_Obj *errorMessage(const PGresult *result, PGconn *conn) noexcept {
    const char *primary =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr) return newText(primary);
    const char *m = result != nullptr ? PQresultErrorMessage(result) : "";
    if (m[0] == '\0' && conn != nullptr) m = PQerrorMessage(conn);
    // Trailing newlines and spaces are dropped by shortening the count, as the text belongs to
    // libpq: "no route\n" goes from 9 to 8.
    std::size_t length = std::strlen(m);
    while (length > 0 && (m[length - 1] == '\n' || m[length - 1] == ' ')) --length;
    if (length == 0) return literal(kNoMessage);
    return newText(m, static_cast<TclSize>(length));
}

Tcl_Obj *errorCode(const PGresult *result, PGconn *conn) noexcept {
    Tcl_Obj *code = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, code, literal("KOVRA"));
    const char *state = stateOf(result);
    // A connection that is gone is lost whatever the server said last (a terminated
    // backend's admin_shutdown): its fields stay in the diagnostics.
    const bool gone = conn != nullptr && PQstatus(conn) == CONNECTION_BAD;
    // A null conn is not gone, so a result with a state still gives the SQLSTATE form without a
    // connection.
    if (state != nullptr && !gone) {
        Tcl_ListObjAppendElement(nullptr, code, literal("SQLSTATE"));
        Tcl_ListObjAppendElement(nullptr, code, Tcl_NewStringObj(state, 2));
        Tcl_ListObjAppendElement(nullptr, code, newText(state));
        Tcl_ListObjAppendElement(nullptr, code, literal(conditionName(state)));
    } else {
        // Without a state, a null conn is reported as lost.
        bool lost = conn == nullptr || PQstatus(conn) == CONNECTION_BAD;
        Tcl_ListObjAppendElement(nullptr, code, literal("CONNECTION"));
        Tcl_ListObjAppendElement(nullptr, code, literal(lost ? "lost" : "failed"));
    }
    return code;
}

Tcl_Obj *errorDiagnostics(const PGresult *result, PGconn *conn) noexcept {
    Tcl_Obj *dict = diagnostics(result);
    Tcl_Obj *key = literal("message");
    Tcl_Obj *present = nullptr;
    // The key serves both the lookup and the possible insertion, so it is held until both are
    // done.
    Tcl_IncrRefCount(key);
    Tcl_DictObjGet(nullptr, dict, key, &present);
    // Reached for a null result, or one without a primary message; the key then comes last in the
    // dict.
    if (present == nullptr) Tcl_DictObjPut(nullptr, dict, key, errorMessage(result, conn));
    Tcl_DecrRefCount(key);
    return dict;
}

// Call it before any other libpq call on conn, because its current status and error text are read
// here.
int raiseError(Tcl_Interp *interp, const PGresult *result, PGconn *conn) noexcept {
    Tcl_SetObjResult(interp, errorMessage(result, conn));
    putReturnOptions(interp, errorCode(result, conn), errorDiagnostics(result, conn));
    return TCL_ERROR;
}

// Reads nothing from libpq, so it also suits refusals made before any call, such as busy.
int raiseConnectionError(Tcl_Interp *interp, const char *reason, const char *message) noexcept {
    Tcl_Obj *code = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, code, literal("KOVRA"));
    Tcl_ListObjAppendElement(nullptr, code, literal("CONNECTION"));
    Tcl_ListObjAppendElement(nullptr, code, literal(reason));
    Tcl_Obj *dict = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, dict, literal("message"), newText(message));
    Tcl_SetObjResult(interp, newText(message));
    putReturnOptions(interp, code, dict);
    return TCL_ERROR;
}

int raisePoolError(Tcl_Interp *interp, const char *reason, const char *message,
                   const char *cause) noexcept {
    Tcl_Obj *code = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, code, literal("KOVRA"));
    Tcl_ListObjAppendElement(nullptr, code, literal("POOL"));
    Tcl_ListObjAppendElement(nullptr, code, literal(reason));
    Tcl_Obj *dict = Tcl_NewDictObj();
    // The two texts may differ: the script sees message as its result, while the dict keeps the
    // underlying cause.
    Tcl_DictObjPut(nullptr, dict, literal("message"), newText(cause != nullptr ? cause : message));
    Tcl_SetObjResult(interp, newText(message));
    putReturnOptions(interp, code, dict);
    return TCL_ERROR;
}

}  // namespace text
