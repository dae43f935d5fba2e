// kovra::configure: the settings of the ::kovra commands for one connection, and the
// defaults of an interpreter for the connections made in it afterwards.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>
#include <new>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/session.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {

namespace {

// The defaults of one interpreter, set by kovra::configure without a connection: the
// settings every connection registered in the interpreter afterwards starts with. Made when
// a default is first set and kept as the interpreter's connection hook, which applies them.
struct Defaults : ConnectionHook {
    bool autoprepare = true;
    ObjRef notices;  // null: none (libpq prints notices); an empty script silences them
    ObjRef onloss;   // null: none
};

// The settings of kovra::configure, in the order they are listed. Each reads its value for
// the interpreter from the connection and its session (which may be null: the defaults) and
// sets it from an object; and reads and sets the interpreter's default (defaults may be
// null: none set yet; setDefault with null defaults only checks the value).
struct Setting {
    const char *name;
    Tcl_Obj *(*get)(Tcl_Interp *interp, const ConnectionRecord *record, const Session *session) noexcept;
    int (*set)(Tcl_Interp *interp, ConnectionRecord *record, Session &session, Tcl_Obj *value) noexcept;
    Tcl_Obj *(*getDefault)(const Defaults *defaults) noexcept;
    int (*setDefault)(Tcl_Interp *interp, Defaults *defaults, Tcl_Obj *value) noexcept;
};

// A default script as it reads: empty when none is set.
Tcl_Obj *scriptOrEmpty(const ObjRef &script) noexcept {
    return script.get() != nullptr ? script.get() : Tcl_NewObj();
}

// -autoprepare bool: statements run again and again with parameters are prepared
// automatically. Turning it off drops the statements prepared so far.
Tcl_Obj *getAutoprepare(Tcl_Interp *, const ConnectionRecord *, const Session *session) noexcept {
    return Tcl_NewBooleanObj(session == nullptr || session->autoprepare);
}
int setAutoprepare(Tcl_Interp *interp, ConnectionRecord *record, Session &session,
                   Tcl_Obj *value) noexcept {
    int on;
    if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) return TCL_ERROR;
    session.autoprepare = on != 0;
    if (!session.autoprepare) {
        session.statements.clear();
        if (PQstatus(record->conn) == CONNECTION_OK && !PQisBusy(record->conn) &&
            !copyInProgress(record)) {
            deallocateRetired(record->conn, session);
        }
    }
    return TCL_OK;
}

Tcl_Obj *getDefaultAutoprepare(const Defaults *defaults) noexcept {
    return Tcl_NewBooleanObj(defaults == nullptr || defaults->autoprepare);
}
int setDefaultAutoprepare(Tcl_Interp *interp, Defaults *defaults, Tcl_Obj *value) noexcept {
    int on;
    if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) return TCL_ERROR;
    if (defaults != nullptr) defaults->autoprepare = on != 0;
    return TCL_OK;
}

// The script the interpreter registered on the connection through one of its listener
// record's fields; empty when none.
Tcl_Obj *listenerScript(Tcl_Interp *interp, const ConnectionRecord *record,
                        Hook *ListenerRecord::*field) noexcept {
    for (const ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->link.interp == interp && l->*field != nullptr) return (l->*field)->registered();
    }
    return Tcl_NewObj();
}

// -notices script: server notices and warnings go to the script (called with their
// diagnostics dict appended) instead of standard error; an empty script silences them.
Tcl_Obj *getNotices(Tcl_Interp *interp, const ConnectionRecord *record, const Session *) noexcept {
    return listenerScript(interp, record, &ListenerRecord::noticeScript);
}
int setNotices(Tcl_Interp *interp, ConnectionRecord *record, Session &, Tcl_Obj *value) noexcept {
    setNoticeScript(record, interp, value);
    return TCL_OK;
}
Tcl_Obj *getDefaultNotices(const Defaults *defaults) noexcept {
    return defaults != nullptr ? scriptOrEmpty(defaults->notices) : Tcl_NewObj();
}
int setDefaultNotices(Tcl_Interp *, Defaults *defaults, Tcl_Obj *value) noexcept {
    if (defaults != nullptr) defaults->notices = ObjRef(value);
    return TCL_OK;
}

// -onloss script: run once when the connection is found lost; the registration of
// pg_on_connection_loss. An empty script removes it.
Tcl_Obj *getOnloss(Tcl_Interp *interp, const ConnectionRecord *record, const Session *) noexcept {
    return listenerScript(interp, record, &ListenerRecord::connLossScript);
}
// Sets the loss script of interp on the connection (null: none) and starts the notifier for
// it where Tcl's notifier can watch the socket.
void setLossScript(Tcl_Interp *interp, ConnectionRecord *record, Tcl_Obj *script) noexcept {
    ListenerRecord *listener = listenerFor(record, interp);
    setHook(listener->connLossScript, script != nullptr ? Hook::script(script) : nullptr);
    if (script != nullptr && socketWatchable(nullptr, record)) startNotifier(record);
}
int setOnloss(Tcl_Interp *interp, ConnectionRecord *record, Session &, Tcl_Obj *value) noexcept {
    const bool set = Tcl_GetCharLength(value) > 0;
    if (set && !socketWatchable(interp, record)) return TCL_ERROR;
    setLossScript(interp, record, set ? value : nullptr);
    return TCL_OK;
}
Tcl_Obj *getDefaultOnloss(const Defaults *defaults) noexcept {
    return defaults != nullptr ? scriptOrEmpty(defaults->onloss) : Tcl_NewObj();
}
int setDefaultOnloss(Tcl_Interp *, Defaults *defaults, Tcl_Obj *value) noexcept {
    if (defaults != nullptr) defaults->onloss = Tcl_GetCharLength(value) > 0 ? ObjRef(value) : ObjRef();
    return TCL_OK;
}

const Setting settings[] = {
    {"-autoprepare", getAutoprepare, setAutoprepare, getDefaultAutoprepare, setDefaultAutoprepare},
    {"-notices", getNotices, setNotices, getDefaultNotices, setDefaultNotices},
    {"-onloss", getOnloss, setOnloss, getDefaultOnloss, setDefaultOnloss},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives a connection just established the interpreter's defaults. The interpreter result
// (the new handle) stays; the session's memory running out leaves the autoprepare default
// unapplied, like any setting of a connection whose session cannot be had.
void applyDefaults(const Defaults &defaults, Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    if (!defaults.autoprepare) {
        if (Session *session = sessionOf(interp, record)) session->autoprepare = false;
    }
    if (defaults.notices.get() != nullptr) setNoticeScript(record, interp, defaults.notices.get());
    // On a socket Tcl 8's notifier cannot watch, the script runs when a command finds the
    // connection lost.
    if (defaults.onloss.get() != nullptr) setLossScript(interp, record, defaults.onloss.get());
    Tcl_RestoreInterpState(interp, state);
}

// The connection hook: a connection being established (kovra::connect -async, whose libpq
// connection is replaced for each host it tries) gets the defaults when it is established.
void connectionRegistered(ConnectionHook *hook, Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    if (record->conn == nullptr || PQstatus(record->conn) != CONNECTION_OK) return;
    applyDefaults(*static_cast<Defaults *>(hook), interp, record);
}

void freeDefaults(ClientData clientData, Tcl_Interp *) noexcept {
    delete static_cast<Defaults *>(static_cast<ConnectionHook *>(clientData));
}

// The interpreter's defaults, or null when none was ever set; with make, made when there are
// none (null only when memory runs out).
Defaults *defaultsOf(Tcl_Interp *interp, bool make) noexcept {
    ConnectionHook *hook = connectionHook(interp);
    if (hook != nullptr) return hook->registered == connectionRegistered ? static_cast<Defaults *>(hook) : nullptr;
    if (!make) return nullptr;
    auto *defaults = new (std::nothrow) Defaults;
    if (defaults == nullptr) return nullptr;
    defaults->registered = connectionRegistered;
    installConnectionHook(interp, defaults, freeDefaults);
    return defaults;
}

}  // namespace

void applyConnectionDefaults(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    if (Defaults *defaults = defaultsOf(interp, false)) applyDefaults(*defaults, interp, record);
}

// kovra::configure ?conn? ?-option? ?value -option value ...?
// Without a connection (no word, or an option first) it reads and sets the interpreter's
// defaults.
int ConfigureCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    const bool defaults = objc == 1 || Tcl_GetString(objv[1])[0] == '-';
    const int first = defaults ? 1 : 2;  // the first option
    const int words = objc - first;
    if (words < 0 || (words > 1 && words % 2 != 0)) {
        Tcl_WrongNumArgs(interp, 1, objv, "?conn? ?-option? ?value -option value ...?");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    if (!defaults) {
        record = anyConnection(interp, objv[1]);
        if (record == nullptr) return TCL_ERROR;
    }
    const Defaults *current = defaults ? defaultsOf(interp, false) : nullptr;
    auto valueOf = [&](const Setting &s) noexcept {
        return defaults ? s.getDefault(current) : s.get(interp, record, existingSession(record));
    };

    if (words == 0) {
        // Every setting, as a dict.
        Tcl_Obj *all = Tcl_NewDictObj();
        for (const Setting *s = settings; s->name != nullptr; ++s) {
            Tcl_DictObjPut(nullptr, all, Tcl_NewStringObj(s->name, -1), valueOf(*s));
        }
        Tcl_SetObjResult(interp, all);
        return TCL_OK;
    }
    if (words == 1) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, objv[first], settings, sizeof(Setting), "option", 0,
                                      &index) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, valueOf(settings[index]));
        return TCL_OK;
    }
    // Every name is checked before any setting changes, and every value of a default.
    for (int i = first; i < objc; i += 2) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, objv[i], settings, sizeof(Setting), "option", 0,
                                      &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (defaults && settings[index].setDefault(interp, nullptr, objv[i + 1]) != TCL_OK) return TCL_ERROR;
    }
    if (defaults) {
        Defaults *made = defaultsOf(interp, true);
        if (made == nullptr) {
            Tcl_SetResult(interp, const_cast<char *>("not enough memory for the defaults"), TCL_STATIC);
            return TCL_ERROR;
        }
        for (int i = first; i < objc; i += 2) {
            int index;
            Tcl_GetIndexFromObjStruct(nullptr, objv[i], settings, sizeof(Setting), "option", 0, &index);
            settings[index].setDefault(interp, made, objv[i + 1]);
        }
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    Session *session = sessionOf(interp, record);
    if (session == nullptr) return TCL_ERROR;
    for (int i = first; i < objc; i += 2) {
        int index;
        Tcl_GetIndexFromObjStruct(nullptr, objv[i], settings, sizeof(Setting), "option", 0, &index);
        if (settings[index].set(interp, record, *session, objv[i + 1]) != TCL_OK) return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace kovra
