// kovra::status: what a connection is, as a dict.
#include <tcl.h>
#include <libpq-fe.h>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/session.h"
#include "text/text.h"

namespace kovra {

namespace {

// Builds a dict in place, key by key.
class DictBuilder {
public:
    // The new dict starts with no reference of its own, which keeps it unshared, as Tcl_DictObjPut
    // requires of a dict it changes in place.
    DictBuilder() noexcept : dict_(Tcl_NewDictObj()) {}
    void put(const char *key, Tcl_Obj *value) noexcept {
        // The key is held only for this call, because the dict takes its own reference. The value
        // may arrive fresh and unreferenced, and putting a key twice replaces its earlier value.
        ObjRef k(Tcl_NewStringObj(key, -1));
        Tcl_DictObjPut(nullptr, dict_, k.get(), value);
    }
    void putText(const char *key, const char *value) noexcept { put(key, text::newText(value)); }
    void putInt(const char *key, Tcl_WideInt value) noexcept { put(key, Tcl_NewWideIntObj(value)); }
    Tcl_Obj *get() const noexcept { return dict_; }

private:
    // Not counted here: the interpreter's result becomes the owner, so once a builder exists the
    // command must reach Tcl_SetObjResult without an early return.
    Tcl_Obj *dict_;
};

// The default case covers PQTRANS_UNKNOWN, which libpq reports for a connection that is bad.
const char *transactionWord(PGTransactionStatusType status) noexcept {
    switch (status) {
    case PQTRANS_IDLE:
        return "idle";
    case PQTRANS_ACTIVE:
        return "active";
    case PQTRANS_INTRANS:
        return "intrans";
    case PQTRANS_INERROR:
        return "inerror";
    default:
        return "unknown";
    }
}

}  // namespace

// kovra::status conn
int StatusCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn");
        return TCL_ERROR;
    }
    ConnectionRecord *record = anyConnection(interp, objv[1], true);
    if (record == nullptr) return TCL_ERROR;
    PGconn *conn = record->conn;
    const Session *session = existingSession(record);

    DictBuilder d;
    // The connecting flag is tested first, since a handshake under way has a PQstatus other than
    // CONNECTION_OK and would otherwise read as "bad".
    d.putText("status", record->connecting ? "connecting" : PQstatus(conn) == CONNECTION_OK ? "ok" : "bad");
    d.putText("transaction", transactionWord(PQtransactionStatus(conn)));
    d.putInt("server_version", PQserverVersion(conn));
    d.putInt("protocol", PQprotocolVersion(conn));
    d.putInt("backend_pid", PQbackendPID(conn));
    d.putText("user", PQuser(conn));
    d.putText("dbname", PQdb(conn));
    d.putText("host", PQhost(conn));
    d.putText("port", PQport(conn));
    const int ssl = PQsslInUse(conn);
    d.putInt("ssl", ssl ? 1 : 0);
    // These two keys exist only when ssl is 1, so a script has to test ssl before it reads them.
    if (ssl) {
        d.putText("ssl_protocol", PQsslAttribute(conn, "protocol"));
        d.putText("ssl_cipher", PQsslAttribute(conn, "cipher"));
    }
    d.putText("client_encoding", PQparameterStatus(conn, "client_encoding"));
    // An asynchronous statement is busy until its callback has been called.
    const bool pending = session != nullptr && session->pending &&
                         session->pending->kind == Pending::Kind::statement;
    // PQisBusy is not asked while the connection is still being made. A pending entry of another
    // kind does not count by itself; then PQisBusy alone decides.
    d.putInt("busy", pending || (!record->connecting && PQisBusy(conn)) ? 1 : 0);
    d.putInt("pipeline", PQpipelineStatus(conn) != PQ_PIPELINE_OFF ? 1 : 0);
    // A connection without a session reports autoprepare 1 and prepared 0.
    d.putInt("autoprepare", session == nullptr || session->autoprepare ? 1 : 0);
    d.putInt("prepared", session == nullptr ? 0 : static_cast<Tcl_WideInt>(session->statements.prepared()));
    Tcl_SetObjResult(interp, d.get());
    return TCL_OK;
}

}  // namespace kovra
