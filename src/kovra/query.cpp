// kovra::query: runs one statement and returns its outcome directly, shaped as the script
// asks; a failure is raised with the server's SQLSTATE and diagnostics.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/named.h"
#include "kovra/options.h"
#include "kovra/session.h"
#include "kovra/shape.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"
#include "text/values.h"

namespace kovra {

namespace {

const char kUsage[] = "?options? conn sql ?param ...?";
const char kCopyRefused[] = "COPY is not run by kovra::query";
const char kBothParams[] = "parameters given both by -params and as arguments";
const char kBothNamed[] = "-named and -vars cannot be used together";
const char kNamedAndPositional[] = "named parameters cannot be mixed with positional ones";
const char kOneStatement[] = "kovra::query runs one statement: use kovra::batch for several";

// The options, in the order Tcl's "bad option" message lists them. words: how many words
// the option takes after its name.
const OptionRow options[] = {
    // -params list: the parameters as one list instead of trailing words.
    {"-params", 1},
    // -named dict: :name placeholders bound from the dict.
    {"-named", 1},
    // -vars: :name placeholders bound from the caller's variables; unset ones bind NULL.
    {"-vars", 0},
    // -as shape: lists, dicts, dict, list, value, count or columns.
    {"-as", 1},
    // -null token: parameters equal to token go as NULL; NULL values read as token.
    {"-null", 1},
    // -binary {index ...}: the parameters (0-based) sent in binary format from their bytes;
    // with -named or -vars, {name ...}: the parameters of those names.
    {"-binary", 1},
    // -timeout ms: the statement is cancelled after ms milliseconds.
    {"-timeout", 1},
    // -async script: send and return at once; the script gets "ok rows" or
    // "error message errorcode diagnostics" when the outcome has arrived.
    {"-async", 1},
    // --: the end of the options.
    {"--", 0},
    {nullptr, 0},
};
enum class Option { params, named, vars, as, null, binary, timeout, async, end };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::end) + 2,
              "the option names and the Option values agree");

struct QueryOptions {
    Tcl_Obj *params = nullptr;
    Tcl_Obj *named = nullptr;
    bool vars = false;
    Shape shape = Shape::lists;
    Tcl_Obj *nullToken = nullptr;
    Tcl_Obj *binary = nullptr;
    long timeout = -1;
    Tcl_Obj *async = nullptr;
};

// Reads the options; *first is then the index of the connection handle.
int parseOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], QueryOptions &opts,
                 int *first) noexcept {
    OptionScan scan(interp, objc, objv, options, kUsage);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::params:
            opts.params = value;
            break;
        case Option::named:
            opts.named = value;
            break;
        case Option::vars:
            opts.vars = true;
            break;
        case Option::as: {
            if (getShape(interp, value, &opts.shape) != TCL_OK) return TCL_ERROR;
            break;
        }
        case Option::null:
            opts.nullToken = value;
            break;
        case Option::binary:
            opts.binary = value;
            break;
        case Option::timeout:
            if (getTimeout(interp, value, &opts.timeout) != TCL_OK) return TCL_ERROR;
            break;
        case Option::async:
            opts.async = value;
            break;
        case Option::end:  // the scan ends there
            break;
        }
    }
    *first = scan.rest();
    return scan.failed() ? TCL_ERROR : TCL_OK;
}

// The parameter objects of one statement, each held by a reference for the whole command (a
// variable's read trace could otherwise free a value read before it). A null entry is sent
// as SQL NULL. The few parameters of most statements need no allocation.
class ParamObjects {
public:
    ParamObjects() noexcept = default;
    ~ParamObjects() {
        for (int i = 0; i < count_; ++i) {
            if (objs_[i] != nullptr) Tcl_DecrRefCount(objs_[i]);
        }
    }
    ParamObjects(const ParamObjects &) = delete;
    ParamObjects &operator=(const ParamObjects &) = delete;

    bool allocate(int count) noexcept {
        if (count <= kInline) return true;
        if (!heap_.allocate(static_cast<std::size_t>(count))) return false;
        objs_ = heap_.get();
        return true;
    }
    void append(Tcl_Obj *obj) noexcept {
        if (obj != nullptr) Tcl_IncrRefCount(obj);
        objs_[count_++] = obj;
    }
    int count() const noexcept { return count_; }
    Tcl_Obj *const *objects() const noexcept { return objs_; }

private:
    static constexpr int kInline = 8;
    Tcl_Obj *inline_[kInline];
    TclArray<Tcl_Obj *> heap_;
    Tcl_Obj **objs_ = inline_;
    int count_ = 0;
};

// After a variable could not be read: TCL_OK (the interpreter result cleared) when it does
// not exist, so it binds NULL; TCL_ERROR with Tcl's own error when it exists but could not be
// read (an array, a read trace that failed), which must not pass for NULL.
int readFailed(Tcl_Interp *interp, Tcl_Obj *name) noexcept {
    ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
    ObjRef message(Tcl_GetObjResult(interp));
    Tcl_Obj *words[] = {Tcl_NewStringObj("::info", -1), Tcl_NewStringObj("exists", -1), name};
    ObjRef command(Tcl_NewListObj(3, words));
    TclSize n;
    Tcl_Obj **argv;
    Tcl_ListObjGetElements(nullptr, command.get(), &n, &argv);
    int exists = 0;
    if (Tcl_EvalObjv(interp, static_cast<int>(n), argv, 0) != TCL_OK ||
        Tcl_GetBooleanFromObj(nullptr, Tcl_GetObjResult(interp), &exists) != TCL_OK || exists) {
        Tcl_SetObjResult(interp, message.get());
        Tcl_SetReturnOptions(interp, options.get());
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The names of a statement's :name parameters; names[i] is parameter $i+1 of the rewritten
// text.
using ParamNames = std::vector<std::string>;

// The scan of a text bound by name, from the session's cache or made now (null, with the
// error in the interpreter, when there is no memory for it).
std::shared_ptr<const NamedText> scanNamed(Tcl_Interp *interp, Session &session,
                                           std::string_view source, bool backslashEscapes) noexcept {
    auto &cache = session.namedTexts[backslashEscapes ? 1 : 0];
    auto &latest = session.latestNamed[backslashEscapes ? 1 : 0];
    // A text run again and again is known without hashing it.
    if (latest && latest->source == source) return latest;
    try {
        auto found = cache.find(source);
        if (found != cache.end()) {
            latest = found->second;
            return latest;
        }
        auto made = std::make_shared<NamedText>();
        made->source.assign(source.data(), source.size());
        PlaceholderScan scan;
        scanPlaceholders(made->source, backslashEscapes, scan);
        made->positional = scan.positional != std::string_view::npos;
        made->names.assign(scan.names.begin(), scan.names.end());
        for (const std::string &name : made->names) {
            made->keys.emplace_back(Tcl_NewStringObj(name.data(), static_cast<TclSize>(name.size())));
        }
        std::string rewritten;
        rewritePlaceholders(made->source, scan, rewritten);
        made->rewritten = ObjRef(Tcl_NewStringObj(rewritten.data(), static_cast<TclSize>(rewritten.size())));
        if (cache.size() >= StatementCache::kCapacity) cache.clear();
        // The key views the entry's own copy of the text, which lives as long as the entry.
        cache.emplace(std::string_view(made->source), made);
        latest = made;
        return made;
    } catch (...) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the query parameters"),
                      TCL_STATIC);
        return nullptr;
    }
}

// Binds :name placeholders: the text in $n form and its names come from the scan (in
// scanned), and one value per distinct name from the dict or from the caller's variables.
int bindNamed(Tcl_Interp *interp, Session &session, PGconn *conn, Tcl_Obj *sql,
              const QueryOptions &opts, std::shared_ptr<const NamedText> &scanned,
              ParamObjects &params) noexcept {
    TclSize length;
    const char *text = Tcl_GetStringFromObj(sql, &length);
    const std::string_view source(text, static_cast<std::size_t>(length));
    // Only a backslash reads otherwise with standard_conforming_strings off: a text without
    // one is scanned alike either way, and the setting is not looked up for it.
    bool backslashEscapes = false;
    if (source.find('\\') != std::string_view::npos) {
        const char *scs = PQparameterStatus(conn, "standard_conforming_strings");
        backslashEscapes = scs != nullptr && std::strcmp(scs, "off") == 0;
    }

    // Held here: a variable trace run below may empty the session's cache.
    scanned = scanNamed(interp, session, source, backslashEscapes);
    if (!scanned) return TCL_ERROR;
    const NamedText &named = *scanned;
    if (named.positional) return usageError(interp, kNamedAndPositional);
    if (checkParamCount(interp, named.names.size()) != TCL_OK) return TCL_ERROR;
    if (!params.allocate(static_cast<int>(named.names.size()))) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the query parameters"),
                      TCL_STATIC);
        return TCL_ERROR;
    }
    for (const ObjRef &keyRef : named.keys) {
        Tcl_Obj *key = keyRef.get();
        Tcl_Obj *value = nullptr;
        if (opts.named != nullptr) {
            if (Tcl_DictObjGet(interp, opts.named, key, &value) != TCL_OK) return TCL_ERROR;
            if (value == nullptr) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("no value for parameter :%s",
                                                       Tcl_GetString(key)));
                Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "PARAMETER", Tcl_GetString(key),
                                 nullptr);
                return TCL_ERROR;
            }
        } else {
            value = Tcl_ObjGetVar2(interp, key, nullptr, TCL_LEAVE_ERR_MSG);
            if (value == nullptr && readFailed(interp, key) != TCL_OK) return TCL_ERROR;
        }
        params.append(value);  // null: an unset variable, sent as NULL
    }
    return TCL_OK;
}

// The parameter of -binary's element for a statement bound by name: the index of the name,
// written with or without its colon; -1 with the error raised when no parameter has it. An
// index is no name, so that a script written for the order of first appearance fails
// rather than sending another parameter as bytes.
int namedIndex(Tcl_Interp *interp, Tcl_Obj *element, const ParamNames &names) noexcept {
    TclSize length;
    const char *given = Tcl_GetStringFromObj(element, &length);
    std::string_view name(given, static_cast<std::size_t>(length));
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    // The statement's names, the first few of them, tell what -binary could have said.
    constexpr std::size_t kListed = 10;
    Tcl_Obj *message = Tcl_ObjPrintf("-binary name \"%s\" is not a parameter of the statement: it has ", given);
    if (names.empty()) Tcl_AppendToObj(message, "none", -1);
    for (std::size_t i = 0; i < names.size() && i < kListed; ++i) {
        Tcl_AppendToObj(message, i == 0 ? ":" : ", :", -1);
        Tcl_AppendToObj(message, names[i].data(), static_cast<TclSize>(names[i].size()));
    }
    if (names.size() > kListed) {
        Tcl_AppendPrintfToObj(message, ", ... (%d in all)", static_cast<int>(names.size()));
    }
    Tcl_SetObjResult(interp, message);
    ObjRef key(Tcl_NewStringObj(name.data(), static_cast<TclSize>(name.size())));
    Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "PARAMETER", Tcl_GetString(key.get()), nullptr);
    return -1;
}

// The flags of the parameters listed by -binary, one per parameter: indexes, or with names
// (a statement bound by name) the parameters' names.
int binaryFlags(Tcl_Interp *interp, Tcl_Obj *list, int count, const ParamNames *names,
                TclArray<unsigned char> &flags) noexcept {
    TclSize n;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, list, &n, &elements) != TCL_OK) return TCL_ERROR;
    if (!flags.allocate(static_cast<std::size_t>(count))) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the query parameters"),
                      TCL_STATIC);
        return TCL_ERROR;
    }
    std::memset(flags.get(), 0, static_cast<std::size_t>(count > 0 ? count : 1));
    for (TclSize k = 0; k < n; ++k) {
        int index;
        if (names != nullptr) {
            index = namedIndex(interp, elements[k], *names);
            if (index < 0) return TCL_ERROR;
        } else if (Tcl_GetIntFromObj(interp, elements[k], &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (index < 0 || index >= count) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("-binary index %d out of range: the statement has %d parameter%s",
                                                   index, count, count == 1 ? "" : "s"));
            Tcl_SetErrorCode(interp, "TCL", "VALUE", "INDEX", nullptr);
            return TCL_ERROR;
        }
        flags[static_cast<std::size_t>(index)] = 1;
    }
    return TCL_OK;
}

// A parameter value the statement cannot take (text::Params has raised "parameter $N ..."):
// the errorcode names it as TCL VALUE PARAMETER N, or, for a statement bound by name, the
// message says ":name" for "$N" and the errorcode carries the name, as the script wrote it
// without the colon (the key of the -named dict, the variable of -vars).
void nameFailedParameter(Tcl_Interp *interp, int index, const ParamNames *names) noexcept {
    if (names == nullptr || static_cast<std::size_t>(index) >= names->size()) {
        Tcl_SetObjErrorCode(interp, Tcl_ObjPrintf("TCL VALUE PARAMETER %d", index + 1));
        return;
    }
    const std::string &name = (*names)[static_cast<std::size_t>(index)];
    ObjRef numbered(Tcl_ObjPrintf("parameter $%d ", index + 1));
    TclSize prefixLength, length;
    const char *prefix = Tcl_GetStringFromObj(numbered.get(), &prefixLength);
    const char *message = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length);
    if (length >= prefixLength && std::memcmp(message, prefix, static_cast<std::size_t>(prefixLength)) == 0) {
        Tcl_Obj *named = Tcl_NewStringObj("parameter :", -1);
        Tcl_AppendToObj(named, name.data(), static_cast<TclSize>(name.size()));
        Tcl_AppendToObj(named, message + prefixLength - 1, length - prefixLength + 1);
        Tcl_SetObjResult(interp, named);
    }
    ObjRef key(Tcl_NewStringObj(name.data(), static_cast<TclSize>(name.size())));
    Tcl_SetErrorCode(interp, "TCL", "VALUE", "PARAMETER", Tcl_GetString(key.get()), nullptr);
}

// The server parses one statement per text in the extended protocol, which kovra::query
// uses, and refuses several with "cannot insert multiple commands into a prepared
// statement", though the script prepared nothing. Known by its SQLSTATE and the routine
// that raises it (exec_parse_message), or by its message where a server does not name the
// routine.
bool severalStatements(const PGresult *result) noexcept {
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr || std::strcmp(state, "42601") != 0) return false;
    const char *routine = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
    if (routine != nullptr) return std::strcmp(routine, "exec_parse_message") == 0;
    const char *message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return message != nullptr &&
           std::strcmp(message, "cannot insert multiple commands into a prepared statement") == 0;
}

// Raises a statement's failure; several statements in one text get a message that says what
// to do, with the server's errorcode and diagnostics (its own message among them).
int raiseStatementFailure(Tcl_Interp *interp, const PGresult *result, PGconn *conn) noexcept {
    const int code = raiseFailure(interp, result, conn);
    if (result != nullptr && severalStatements(result)) {
        Tcl_SetResult(interp, const_cast<char *>(kOneStatement), TCL_STATIC);
    }
    return code;
}

// Sets the interpreter result to a statement's outcome, shaped as opts asks, or raises its
// failure.
int deliverOutcome(Tcl_Interp *interp, ConnectionRecord *record, Session *session,
                   const PGresult *result, const Collected &collected,
                   const QueryOptions &opts) noexcept {
    PGconn *conn = record->conn;
    if (collected.timedOut) return raiseFailure(interp, result, conn, true);
    if (collected.copyStarted) {
        Tcl_SetResult(interp, const_cast<char *>(kCopyRefused), TCL_STATIC);
        Tcl_SetErrorCode(interp, "KOVRA", "COPY", nullptr);
        return TCL_ERROR;
    }
    if (result == nullptr) return raiseFailure(interp, nullptr, conn);

    if (outcomeOf(result) == Outcome::failure) return raiseStatementFailure(interp, result, conn);
    Tcl_Obj *outcome = shapeOutcome(interp, conn, session, result, opts.shape, opts.nullToken);
    if (outcome == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, outcome);
    return TCL_OK;
}

// ---- Statements whose outcome the event loop reads -------------------------------------------

const char kAsyncWhat[] = "kovra::query -async";

// What an asynchronous statement keeps besides its Pending.
struct StatementState {
    bool draining = false;  // reading away the data of a COPY OUT the statement started
    bool sending = false;   // libpq still keeps part of the statement, sent as the socket
                            // takes it: the event loop never waits for a full socket
    bool madeNonBlocking = false;  // the connection was put into non-blocking mode for that
};

// Sends what libpq still keeps of the statement. Once it is all out (or sending failed,
// which the results report), the connection is back in blocking mode and only input is
// watched; false while some is left.
bool sendRest(ConnectionRecord *record, StatementState &state) noexcept {
    if (!state.sending) return true;
    if (PQflush(record->conn) > 0) return false;
    state.sending = false;
    if (state.madeNonBlocking) {
        state.madeNonBlocking = false;
        PQsetnonblocking(record->conn, 0);
    }
    record->layerMask = TCL_READABLE;
    return true;
}

// The outcome has arrived: the callback gets it, shaped, or the failure.
void finishStatement(ConnectionRecord *record) noexcept {
    Preserved keep(record);
    std::unique_ptr<Pending> pending = takePending(record);
    if (!pending) return;
    auto *state = static_cast<StatementState *>(pending->state.get());
    if (state != nullptr && state->madeNonBlocking && record->conn != nullptr &&
        PQstatus(record->conn) == CONNECTION_OK) {
        PQsetnonblocking(record->conn, 0);
    }
    Tcl_Interp *interp = pending->link != nullptr ? pending->link->interp : nullptr;
    if (interp == nullptr || Tcl_InterpDeleted(interp)) return;
    Preserved keepInterp(interp);
    QueryOptions opts;
    opts.shape = static_cast<Shape>(pending->shape);
    opts.nullToken = pending->nullToken.get();
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Collected collected;
    collected.copyStarted = pending->copyStarted;
    collected.timedOut = pending->timedOut;
    int code = deliverOutcome(interp, record, existingSession(record), pending->outcome.get(),
                              collected, opts);
    pending->outcome.reset();
    ObjRef words[4];
    int count = 0;
    if (code == TCL_OK) {
        words[0] = ObjRef(Tcl_NewStringObj("ok", 2));
        words[1] = ObjRef(Tcl_GetObjResult(interp));
        count = 2;
    } else {
        ObjRef options(Tcl_GetReturnOptions(interp, code));
        ObjRef key(Tcl_NewStringObj("-errorcode", -1));
        Tcl_Obj *errorCode = nullptr, *diagnostics = nullptr;
        Tcl_DictObjGet(nullptr, options.get(), key.get(), &errorCode);
        ObjRef dkey(Tcl_NewStringObj("-diagnostics", -1));
        Tcl_DictObjGet(nullptr, options.get(), dkey.get(), &diagnostics);
        words[0] = ObjRef(Tcl_NewStringObj("error", 5));
        words[1] = ObjRef(Tcl_GetObjResult(interp));
        words[2] = ObjRef(errorCode != nullptr ? errorCode : Tcl_NewStringObj("NONE", 4));
        words[3] = ObjRef(diagnostics != nullptr ? diagnostics : Tcl_NewDictObj());
        count = 4;
    }
    Tcl_RestoreInterpState(interp, saved);
    Tcl_Obj *items[4] = {words[0].get(), words[1].get(), words[2].get(), words[3].get()};
    runCallback(*pending, count, items, kAsyncWhat);
}

// The socket is readable: takes in what arrived and every result that is complete.
void onStatementReady(ConnectionRecord *record, int) noexcept {
    Session *session = existingSession(record);
    if (session == nullptr || !session->pending) return;
    Pending &pending = *session->pending;
    auto *state = static_cast<StatementState *>(pending.state.get());
    PGconn *conn = record->conn;
    PQconsumeInput(conn);  // a failure shows in the results
    if (!sendRest(record, *state) && PQstatus(conn) != CONNECTION_BAD) {
        // Results are taken once the statement is all out: libpq would wait to send the rest.
        transferNotifies(record);
        return;
    }
    bool done = false;
    for (;;) {
        if (state->draining) {
            char *data = nullptr;
            int n = PQgetCopyData(conn, &data, 1);
            if (n > 0) {
                PQfreemem(data);
                continue;
            }
            if (n == 0) break;  // more to come
            state->draining = false;
        }
        if (PQisBusy(conn)) break;
        ResultPtr next(PQgetResult(conn));
        if (!next) {
            done = true;
            break;
        }
        noteResult(record, next.get());
        ExecStatusType status = PQresultStatus(next.get());
        if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
            pending.copyStarted = true;
            PQputCopyEnd(conn, kQueryCopyEnded);
            continue;
        }
        if (status == PGRES_COPY_OUT) {
            pending.copyStarted = true;
            state->draining = true;
            continue;
        }
        if (!pending.outcome || (isFailure(next.get()) && !isFailure(pending.outcome.get()))) {
            pending.outcome = std::move(next);
        }
        if (PQstatus(conn) == CONNECTION_BAD) {
            done = true;
            break;
        }
    }
    transferNotifies(record);
    if (done || PQstatus(conn) == CONNECTION_BAD) finishStatement(record);
}

// -timeout: the statement's time is up; the server is asked to cancel it, and its outcome
// (57014) arrives as any other. A statement that has not ended when the cancel's grace is
// up too has a connection that no longer answers: it is broken, and the callback hears
// KOVRA CONNECTION timeout once libpq has seen the loss.
void onStatementTimer(ClientData clientData) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    Session *session = existingSession(record);
    if (session == nullptr || !session->pending) return;
    Pending &pending = *session->pending;
    pending.timer = nullptr;
    if (!pending.cancelled) {
        pending.cancelled = true;
        // The event loop does not wait for the request: the grace timer bounds it.
        cancelStatement(record->conn, 0);
        pending.timer = Tcl_CreateTimerHandler(static_cast<int>(cancelGrace(pending.timeoutMs)),
                                               onStatementTimer, record);
        return;
    }
    pending.timedOut = true;
    breakConnection(record->conn);
}

// Sends the statement and leaves its outcome to the event loop.
int sendAsync(Tcl_Interp *interp, ConnectionRecord *record, const Statement &statement,
              const QueryOptions &opts) noexcept {
    if (!socketWatchable(interp, record)) {
        Tcl_SetErrorCode(interp, "KOVRA", "CONNECTION", "unwatchable", nullptr);
        return TCL_ERROR;
    }
    Session *session = sessionOf(interp, record);
    if (session == nullptr) return TCL_ERROR;
    auto pending = std::unique_ptr<Pending>(new (std::nothrow) Pending);
    auto state = std::shared_ptr<StatementState>(new (std::nothrow) StatementState);
    if (!pending || !state) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the statement"), TCL_STATIC);
        return TCL_ERROR;
    }
    PGconn *conn = record->conn;
    // Sent without blocking: what the socket does not take now is sent from the event loop.
    state->madeNonBlocking = PQisnonblocking(conn) == 0 && PQsetnonblocking(conn, 1) == 0;
    if (!PQsendQueryParams(conn, statement.sql, statement.count, nullptr, statement.values,
                           statement.lengths, statement.formats, 0)) {
        if (state->madeNonBlocking) PQsetnonblocking(conn, 0);
        transferNotifies(record);
        return raiseFailure(interp, nullptr, conn);
    }
    state->sending = true;
    pending->kind = Pending::Kind::statement;
    pending->record = record;
    pending->link = linkInterp(interp);
    pending->script = HookRef(Hook::prefix(opts.async));
    pending->shape = static_cast<int>(opts.shape);
    pending->nullToken = ObjRef(opts.nullToken);
    pending->state = state;
    if (opts.timeout >= 0) {
        pending->timeoutMs = opts.timeout;
        pending->timer = Tcl_CreateTimerHandler(static_cast<int>(opts.timeout), onStatementTimer, record);
    }
    // Until its outcome has been read for the callback, no other command may send on the
    // connection or take results from it (takePending lets go).
    pending->hold.take(record, HoldKind::Statement);
    session->pending = std::move(pending);
    record->layerMask = TCL_READABLE;
    if (!sendRest(record, *state)) record->layerMask |= TCL_WRITABLE;
    record->layerReady = onStatementReady;
    refreshWatch(record);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace

// kovra::query ?options? conn sql ?param ...?
int QueryCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    QueryOptions opts;
    int first = 0;
    if (parseOptions(interp, objc, objv, opts, &first) != TCL_OK) return TCL_ERROR;
    if (objc - first < 2) return wrongArgs(interp, objv, kUsage);
    Tcl_Obj *const *words = objv + first + 2;
    const int wordCount = objc - first - 2;
    if (opts.params != nullptr && wordCount > 0) return usageError(interp, kBothParams);
    if (opts.named != nullptr && opts.vars) return usageError(interp, kBothNamed);
    const bool named = opts.named != nullptr || opts.vars;
    if (named && (wordCount > 0 || opts.params != nullptr)) {
        return usageError(interp, kNamedAndPositional);
    }

    ConnectionRecord *record = usableConnection(interp, objv[first]);
    if (record == nullptr) return TCL_ERROR;
    // Reading the caller's variables runs their traces, which may close the connection;
    // nothing else this command does before its statement runs a script.
    std::optional<Preserved> keep;
    if (opts.vars) keep.emplace(record);
    PGconn *conn = record->conn;

    // The parameter objects and the statement text, then both in libpq's form.
    ParamObjects params;
    std::shared_ptr<const NamedText> scanned;
    const ParamNames *names = nullptr;
    Tcl_Obj *sql = objv[first + 1];
    if (named) {
        Session *session = sessionOf(interp, record);
        if (session == nullptr) return TCL_ERROR;
        if (bindNamed(interp, *session, conn, sql, opts, scanned, params) != TCL_OK) return TCL_ERROR;
        names = &scanned->names;
        if (opts.vars && !stillUsable(interp, record)) return TCL_ERROR;
        conn = record->conn;
    } else {
        TclSize n = wordCount;
        Tcl_Obj **list = const_cast<Tcl_Obj **>(words);
        if (opts.params != nullptr &&
            Tcl_ListObjGetElements(interp, opts.params, &n, &list) != TCL_OK) {
            return TCL_ERROR;
        }
        if (checkParamCount(interp, n) != TCL_OK) return TCL_ERROR;
        if (!params.allocate(static_cast<int>(n))) {
            Tcl_SetResult(interp, const_cast<char *>("not enough memory for the query parameters"),
                          TCL_STATIC);
            return TCL_ERROR;
        }
        for (TclSize k = 0; k < n; ++k) params.append(list[k]);
    }
    TclArray<unsigned char> flags;
    if (opts.binary != nullptr &&
        binaryFlags(interp, opts.binary, params.count(), names, flags) != TCL_OK) {
        return TCL_ERROR;
    }
    text::Params values;
    if (!values.collect(interp, params.count(), params.objects(), opts.nullToken,
                        opts.binary != nullptr ? flags.get() : nullptr)) {
        // A value the statement cannot take (a NUL character, not bytes): which one.
        if (values.failedIndex() >= 0) nameFailedParameter(interp, values.failedIndex(), names);
        return TCL_ERROR;
    }
    Session *session = sessionOf(interp, record);
    if (session == nullptr) return TCL_ERROR;
    // The converted text may point into the object's own string, which scanned holds.
    if (named) sql = scanned->rewritten.get();
    text::Utf8 statementText;
    const char *sqlText;
    if (sql == session->plainText.get()) {
        sqlText = Tcl_GetString(sql);
    } else {
        if (!text::sqlText(interp, sql, statementText)) {
            Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
            return TCL_ERROR;
        }
        sqlText = statementText.data();
        if (!statementText.copied()) session->plainText = ObjRef(sql);
    }

    const Statement statement{sqlText, values.count(), values.values(), values.lengths(),
                              values.formats()};
    if (opts.async != nullptr) return sendAsync(interp, record, statement, opts);
    const Deadline deadline = opts.timeout >= 0 ? Deadline(opts.timeout) : Deadline();
    Collected collected;
    ResultPtr result = runStatement(record, session != nullptr && session->autoprepare ? session : nullptr,
                                    statement, deadline, collected);
    transferNotifies(record);
    return deliverOutcome(interp, record, session, result.get(), collected, opts);
}

}  // namespace kovra
