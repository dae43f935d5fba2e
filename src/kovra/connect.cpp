// kovra::connect and kovra::cancel: opening a connection from a conninfo string, a URI or a
// dict of libpq keywords, at once or driven by the event loop, and cancelling what a
// connection runs.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <new>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/session.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {

namespace {

const char kUsage[] = "?-async script? ?-timeout ms? conninfo|-params dict";
const char kTimedOut[] = "timeout expired";
const char kNoMemory[] = "not enough memory to connect";
const char kNulValue[] = "connection parameter \"%s\" contains a NUL character";
const char kWhat[] = "kovra::connect -async";
// How long kovra::cancel waits for its request to reach a server that does not answer.
constexpr long kCancelWaitMs = 1000;

const OptionRow options[] = {
    // -async script: return the handle at once; the script gets "handle ok" or
    // "handle error message" when the connect has ended.
    {"-async", 1},
    // -timeout ms: the whole connect fails after ms milliseconds.
    {"-timeout", 1},
    // -params dict: libpq keywords and their values, instead of a conninfo string.
    {"-params", 1},
    {nullptr, 0},
};
enum class Option { async, timeout, params };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::params) + 2,
              "the option names and the Option values agree");

// libpq's message of a failed connect, without its trailing line break.
std::string failureText(PGconn *conn) noexcept {
    std::string message = conn != nullptr ? PQerrorMessage(conn) : kNoMemory;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// The keywords of a connect, and the attempts it makes. libpq tries the hosts of a list in
// turn, but enforces connect_timeout only when it waits itself; a connect driven by the
// event loop would stay on a host that accepts and never answers. So when connect_timeout
// is set and several hosts are named, each host is one attempt with a host list of its own,
// and the caller moves to the next one when the attempt fails or its time is up.
class Attempts {
public:
    // From a conninfo string or URI.
    bool fromConninfo(Tcl_Interp *interp, Tcl_Obj *conninfo) noexcept {
        text::Utf8 source;
        if (!check(interp, source.set(conninfo), "conninfo")) return false;
        char *error = nullptr;
        ConninfoPtr parsed(PQconninfoParse(source.data(), &error));
        if (!parsed) {
            std::string message = error != nullptr ? error : kNoMemory;
            if (error != nullptr) PQfreemem(error);
            while (!message.empty() && message.back() == '\n') message.pop_back();
            text::raiseConnectionError(interp, "failed", message.c_str());
            return false;
        }
        for (const PQconninfoOption *o = parsed.get(); o->keyword != nullptr; ++o) {
            if (o->val != nullptr) add(o->keyword, o->val);
        }
        return split();
    }
    // From a dict of keywords; no value is ever read as a conninfo.
    bool fromDict(Tcl_Interp *interp, Tcl_Obj *dict) noexcept {
        Tcl_DictSearch search;
        Tcl_Obj *key = nullptr, *value = nullptr;
        int done = 0;
        if (Tcl_DictObjFirst(interp, dict, &search, &key, &value, &done) != TCL_OK) return false;
        bool ok = true;
        for (; !done; Tcl_DictObjNext(&search, &key, &value, &done)) {
            text::Utf8 k, v;
            if (!check(interp, k.set(key), Tcl_GetString(key)) ||
                !check(interp, v.set(value), Tcl_GetString(key))) {
                ok = false;
                break;
            }
            add(k.data(), v.data());
        }
        Tcl_DictObjDone(&search);
        return ok && split();
    }

    // The number of attempts: one, or one per host.
    std::size_t count() const noexcept { return hosts_.empty() ? 1 : hosts_.size(); }
    // Seconds each attempt may take; 0 when libpq decides.
    long attemptSeconds() const noexcept { return hosts_.empty() ? 0 : seconds_; }

    // Starts attempt i (PQconnectStartParams, or PQconnectdbParams when wait is true); an i
    // beyond the attempts starts one that tries every host.
    PGconn *start(std::size_t i, bool wait) noexcept {
        std::vector<const char *> keys, values;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            const std::string *value = &values_[k];
            if (i < hosts_.size()) {
                if (keys_[k] == "host") value = &hosts_[i];
                if (keys_[k] == "hostaddr") value = &addrs_[i];
                if (keys_[k] == "port") value = &ports_[i];
            }
            keys.push_back(keys_[k].c_str());
            values.push_back(value->c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        return wait ? PQconnectdbParams(keys.data(), values.data(), 0)
                    : PQconnectStartParams(keys.data(), values.data(), 0);
    }

    // Collects the failure of one attempt, for the message of the whole connect.
    void failed(const std::string &message) {
        if (!errors_.empty()) errors_ += '\n';
        errors_ += message;
    }
    const std::string &errors() const noexcept { return errors_; }

    // Starts attempts from *next on until one is under way; returns it and advances *next.
    // When every attempt failed at once, returns the last (failed) one, or null for no memory.
    PGconn *startNext(std::size_t *next) noexcept {
        PGconn *conn = nullptr;
        while (*next < count()) {
            if (conn != nullptr) PQfinish(conn);
            conn = start((*next)++, false);
            if (conn == nullptr) return nullptr;
            if (PQstatus(conn) != CONNECTION_BAD && PQsocket(conn) >= 0) return conn;
            failed(failureText(conn));
        }
        return conn;
    }

private:
    void add(const char *key, const char *value) {
        keys_.emplace_back(key);
        values_.emplace_back(value);
    }
    const std::string *find(const char *key) const noexcept {
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            if (keys_[k] == key) return &values_[k];
        }
        return nullptr;
    }
    static std::vector<std::string> items(const std::string *list) {
        std::vector<std::string> out;
        if (list == nullptr) return out;
        std::size_t from = 0;
        for (;;) {
            std::size_t comma = list->find(',', from);
            out.push_back(list->substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) return out;
            from = comma + 1;
        }
    }
    // Splits the host list when libpq would not time its hosts out itself.
    bool split() {
        const std::string *timeout = find("connect_timeout");
        seconds_ = timeout != nullptr ? std::strtol(timeout->c_str(), nullptr, 10) : 0;
        std::vector<std::string> hosts = items(find("host"));
        std::vector<std::string> addrs = items(find("hostaddr"));
        std::vector<std::string> ports = items(find("port"));
        const std::size_t n = hosts.size() > addrs.size() ? hosts.size() : addrs.size();
        if (seconds_ <= 0 || n < 2) return true;
        if ((!hosts.empty() && hosts.size() != n) || (!addrs.empty() && addrs.size() != n) ||
            (ports.size() > 1 && ports.size() != n)) {
            return true;  // libpq reports the mismatch
        }
        for (std::size_t i = 0; i < n; ++i) {
            hosts_.push_back(hosts.empty() ? std::string() : hosts[i]);
            addrs_.push_back(addrs.empty() ? std::string() : addrs[i]);
            ports_.push_back(ports.empty() ? std::string() : ports[ports.size() == 1 ? 0 : i]);
        }
        return true;
    }
    static bool check(Tcl_Interp *interp, text::Utf8::Status status, const char *name) noexcept {
        switch (status) {
        case text::Utf8::Status::ok:
            return true;
        case text::Utf8::Status::nul:
            Tcl_SetObjResult(interp, Tcl_ObjPrintf(kNulValue, name));
            Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
            return false;
        case text::Utf8::Status::noMemory:
            break;
        }
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return false;
    }

    std::vector<std::string> keys_, values_;
    std::vector<std::string> hosts_, addrs_, ports_;  // one per attempt, when split
    long seconds_ = 0;
    std::string errors_;
};

// Drives PQconnectPoll on the calling thread until the connect ends or the deadline
// passes. Returns false on timeout.
bool pollUntilDone(PGconn *conn, const Deadline &deadline) noexcept {
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) return true;
        const Want want = state == PGRES_POLLING_READING ? Want::Read : Want::Write;
        if (waitSocket(conn, want, deadline) == WaitEnd::TimedOut) return false;
        state = PQconnectPoll(conn);
    }
}

// ---- The connect driven by the event loop ----------------------------------------------------

// What a connect in progress keeps beside its Pending: the attempts and the timer of the
// current one.
struct ConnectState {
    Attempts attempts;
    std::size_t next = 0;                  // the attempt to start when this one fails
    Tcl_TimerToken attemptTimer = nullptr; // the current attempt's time, when split
    ~ConnectState() {
        if (attemptTimer != nullptr) Tcl_DeleteTimerHandler(attemptTimer);
    }
};

void onConnectReady(ConnectionRecord *record, int mask) noexcept;
void onAttemptTimer(ClientData clientData) noexcept;

ConnectState *stateOf(ConnectionRecord *record) noexcept {
    Session *session = existingSession(record);
    if (session == nullptr || !session->pending) return nullptr;
    return static_cast<ConnectState *>(session->pending->state.get());
}

// Lets go of a failed connection in the interpreter that started the connect and in every
// interpreter it was shared with or moved to meanwhile (interp share, interp transfer), each
// of which holds a reference of its own; the last one closes it. Those are found from the
// root of the starting interpreter's tree down, through "interp children": a script can give
// the handle to no interpreter outside that tree.
void releaseEverywhere(Tcl_Interp *start, Tcl_Channel channel) noexcept {
    if (Tcl_IsChannelRegistered(start, channel) && !Tcl_IsChannelShared(channel)) {
        Tcl_UnregisterChannel(start, channel);
        return;
    }
    Tcl_Interp *root = start;
    while (Tcl_Interp *parent = Tcl_GetParent(root)) root = parent;
    std::vector<Tcl_Interp *> tree{root};
    ObjRef command(Tcl_NewStringObj("::interp", -1));
    ObjRef children(Tcl_NewStringObj("children", -1));
    Tcl_Obj *words[2] = {command.get(), children.get()};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        Tcl_Interp *interp = tree[i];
        Tcl_Preserve(interp);
        if (Tcl_InterpDeleted(interp)) continue;
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        if (Tcl_EvalObjv(interp, 2, words, TCL_EVAL_GLOBAL) == TCL_OK) {
            ObjRef names(Tcl_GetObjResult(interp));
            TclSize n = 0;
            Tcl_Obj **items = nullptr;
            Tcl_ListObjGetElements(nullptr, names.get(), &n, &items);
            for (TclSize k = 0; k < n; ++k) {
                // Tcl_GetChild takes a path: the name as a list of one.
                ObjRef path(Tcl_NewListObj(1, &items[k]));
                if (Tcl_Interp *child = Tcl_GetChild(interp, Tcl_GetString(path.get()))) {
                    tree.push_back(child);
                }
            }
        }
        Tcl_RestoreInterpState(interp, saved);
    }
    for (Tcl_Interp *interp : tree) {
        if (!Tcl_InterpDeleted(interp) && Tcl_IsChannelRegistered(interp, channel)) {
            const bool last = !Tcl_IsChannelShared(channel);
            Tcl_UnregisterChannel(interp, channel);
            if (last) break;
        }
    }
    for (Tcl_Interp *interp : tree) Tcl_Release(interp);
}

// Ends the connect: the callback gets "handle ok", or "handle error message" after the
// failed connection has been closed.
void finishConnect(ConnectionRecord *record, bool ok, std::string message) noexcept {
    Preserved keep(record);
    std::unique_ptr<Pending> pending = takePending(record);
    record->connecting = 0;
    if (!pending) return;
    pending->state.reset();
    ObjRef handle(Tcl_NewStringObj(record->id, -1));
    if (ok) {
        Tcl_Interp *interp = pending->link != nullptr ? pending->link->interp : nullptr;
        if (interp != nullptr && !Tcl_InterpDeleted(interp)) applyConnectionDefaults(interp, record);
        refreshWatch(record);
        Tcl_Obj *words[2] = {handle.get(), Tcl_NewStringObj("ok", 2)};
        runCallback(*pending, 2, words, kWhat);
        return;
    }
    Tcl_Interp *interp = pending->link != nullptr ? pending->link->interp : nullptr;
    if (interp != nullptr && !Tcl_InterpDeleted(interp) && record->conn != nullptr) {
        releaseEverywhere(interp, record->channel);
    }
    Tcl_Obj *words[3] = {handle.get(), Tcl_NewStringObj("error", 5), text::newText(message.c_str())};
    runCallback(*pending, 3, words, kWhat);
}

// Watches the socket in the direction libpq asked for, on the socket it has now.
void watchConnect(ConnectionRecord *record, PostgresPollingStatusType state) noexcept {
    record->layerMask = state == PGRES_POLLING_READING ? TCL_READABLE : TCL_WRITABLE;
    record->layerReady = onConnectReady;
    refreshWatch(record);
}

// Arms the time of the attempt now under way, when the hosts are tried one by one.
void armAttempt(ConnectionRecord *record, ConnectState &state) noexcept {
    if (state.attemptTimer != nullptr) Tcl_DeleteTimerHandler(state.attemptTimer);
    state.attemptTimer = nullptr;
    const long seconds = state.attempts.attemptSeconds();
    if (seconds > 0 && state.attempts.count() > 1) {
        const long ms = seconds > 1000000 ? 1000000000L : seconds * 1000;
        state.attemptTimer = Tcl_CreateTimerHandler(static_cast<int>(ms), onAttemptTimer, record);
    }
}

// The current attempt failed (message says why): the next one starts, or the connect fails.
void nextAttempt(ConnectionRecord *record, ConnectState &state, const std::string &message) noexcept {
    state.attempts.failed(message);
    if (state.next >= state.attempts.count()) {
        finishConnect(record, false, state.attempts.errors());
        return;
    }
    resetWatch(record);
    PQfinish(record->conn);
    record->conn = state.attempts.startNext(&state.next);
    if (record->conn == nullptr || PQstatus(record->conn) == CONNECTION_BAD) {
        if (record->conn == nullptr) record->conn = PQconnectStart("");  // keeps the record whole
        finishConnect(record, false, state.attempts.errors());
        return;
    }
    armAttempt(record, state);
    watchConnect(record, PGRES_POLLING_WRITING);
}

void onConnectReady(ConnectionRecord *record, int) noexcept {
    // libpq may close this socket and open the next host's under the same number, which a
    // notifier that watches by registration (epoll) would no longer see.
    resetWatch(record);
    PostgresPollingStatusType state = PQconnectPoll(record->conn);
    switch (state) {
    case PGRES_POLLING_OK:
        finishConnect(record, true, std::string());
        return;
    case PGRES_POLLING_FAILED:
        if (ConnectState *s = stateOf(record)) {
            nextAttempt(record, *s, failureText(record->conn));
        } else {
            finishConnect(record, false, failureText(record->conn));
        }
        return;
    default:
        watchConnect(record, state);
        return;
    }
}

void onAttemptTimer(ClientData clientData) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    ConnectState *state = stateOf(record);
    if (state == nullptr) return;
    state->attemptTimer = nullptr;
    std::string host = PQhost(record->conn) != nullptr ? PQhost(record->conn) : "";
    nextAttempt(record, *state, "connection to server on \"" + host + "\" failed: " + kTimedOut);
}

// The whole connect's time is up, or it failed as it started.
void onConnectTimer(ClientData clientData) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    Session *session = existingSession(record);
    if (session == nullptr || !session->pending) return;
    session->pending->timer = nullptr;
    ConnectState *state = stateOf(record);
    if (PQstatus(record->conn) == CONNECTION_BAD) {
        finishConnect(record, false, state != nullptr ? state->attempts.errors() : failureText(record->conn));
    } else {
        finishConnect(record, false, kTimedOut);
    }
}

// Connects on the calling thread: with a deadline, each attempt is polled until it ends,
// its own time is up or the deadline passes.
int connectNow(Tcl_Interp *interp, Attempts &attempts, long timeout) noexcept {
    ConnPtr conn;
    if (timeout < 0) {
        conn.reset(attempts.start(attempts.count() > 1 ? attempts.count() : 0, true));
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
            return text::raiseConnectionError(interp, "failed", failureText(conn.get()).c_str());
        }
    } else {
        const Deadline deadline(timeout);
        std::size_t next = 0;
        for (;;) {
            conn.reset(attempts.startNext(&next));
            if (!conn) return text::raiseConnectionError(interp, "failed", kNoMemory);
            if (PQstatus(conn.get()) == CONNECTION_BAD) {
                return text::raiseConnectionError(interp, "failed", attempts.errors().c_str());
            }
            const long seconds = attempts.attemptSeconds();
            const bool split = seconds > 0 && attempts.count() > 1;
            const bool own = split && seconds * 1000 < deadline.remaining();
            if (!pollUntilDone(conn.get(), own ? Deadline(seconds * 1000) : deadline)) {
                if (!own) return text::raiseConnectionError(interp, "timeout", kTimedOut);
                attempts.failed(std::string("connection to server on \"") + PQhost(conn.get()) +
                                "\" failed: " + kTimedOut);
            } else if (PQstatus(conn.get()) == CONNECTION_OK) {
                break;
            } else {
                attempts.failed(failureText(conn.get()));
            }
            if (next >= attempts.count()) {
                return text::raiseConnectionError(interp, "failed", attempts.errors().c_str());
            }
        }
    }
    if (registerConnection(interp, conn.get(), connectionEvents()) != TCL_OK) return TCL_ERROR;
    static_cast<void>(conn.release());  // the channel owns it now
    return TCL_OK;
}

}  // namespace

// kovra::connect ?-async script? ?-timeout ms? conninfo|-params dict
int ConnectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    Tcl_Obj *script = nullptr, *params = nullptr, *conninfo = nullptr;
    long timeout = -1;
    // The last word is the conninfo, even one that starts with '-', until -params is given.
    OptionScan scan(interp, objc, objv, options, kUsage);
    scan.keepLast(1);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::async:
            script = value;
            break;
        case Option::timeout:
            if (getTimeout(interp, value, &timeout) != TCL_OK) return TCL_ERROR;
            break;
        case Option::params:
            params = value;
            scan.keepLast(0);
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    int i = scan.rest();
    if (params == nullptr && objc - i == 1) conninfo = objv[i++];
    if (i != objc || (params == nullptr) == (conninfo == nullptr)) return wrongArgs(interp, objv, kUsage);

    auto state = std::shared_ptr<ConnectState>(new (std::nothrow) ConnectState);
    if (!state) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    Attempts &attempts = state->attempts;
    if (params != nullptr ? !attempts.fromDict(interp, params) : !attempts.fromConninfo(interp, conninfo)) {
        return TCL_ERROR;
    }
    if (script == nullptr) return connectNow(interp, attempts, timeout);

    auto pending = std::unique_ptr<Pending>(new (std::nothrow) Pending);
    if (!pending) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    ConnPtr conn(attempts.startNext(&state->next));
    if (!conn) return text::raiseConnectionError(interp, "failed", kNoMemory);
    if (registerConnection(interp, conn.get(), connectionEvents()) != TCL_OK) return TCL_ERROR;
    static_cast<void>(conn.release());  // the channel owns it now
    ConnectionRecord *record = findConnection(interp, Tcl_GetStringResult(interp));
    ObjRef handle(Tcl_NewStringObj(record->id, -1));
    Session *session = sessionOf(interp, record);
    if (session == nullptr) {
        Tcl_UnregisterChannel(interp, record->channel);
        return TCL_ERROR;
    }
    if (!socketWatchable(interp, record)) {
        // The event loop could never see this socket (Tcl 8, a descriptor of 1024 or more).
        ObjRef message(Tcl_GetObjResult(interp));
        Tcl_UnregisterChannel(interp, record->channel);
        return text::raiseConnectionError(interp, "unwatchable", Tcl_GetString(message.get()));
    }
    pending->kind = Pending::Kind::connect;
    pending->record = record;
    pending->link = linkInterp(interp);
    pending->script = HookRef(Hook::prefix(script));
    const bool failedAtOnce = PQstatus(record->conn) == CONNECTION_BAD || PQsocket(record->conn) < 0;
    // A connect that failed as it started is reported from the event loop all the same, so
    // the script always learns the outcome the same way.
    if (failedAtOnce || timeout >= 0) {
        pending->timer = Tcl_CreateTimerHandler(failedAtOnce ? 0 : static_cast<int>(timeout),
                                                onConnectTimer, record);
    }
    pending->state = state;
    session->pending = std::move(pending);
    record->connecting = 1;
    if (!failedAtOnce) {
        armAttempt(record, *state);
        // libpq starts by waiting for the socket to become writable.
        watchConnect(record, PGRES_POLLING_WRITING);
    }
    Tcl_SetObjResult(interp, handle.get());
    return TCL_OK;
}

// kovra::cancel conn
int CancelCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn");
        return TCL_ERROR;
    }
    ConnectionRecord *record = anyConnection(interp, objv[1]);
    if (record == nullptr) return TCL_ERROR;
    const bool sent = record->conn != nullptr && cancelStatement(record->conn, kCancelWaitMs);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(sent));
    return TCL_OK;
}

}  // namespace kovra
