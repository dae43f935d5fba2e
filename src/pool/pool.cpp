// kovra::pool: the pools of an interpreter, their connections and the requests that wait for
// one. Connections are made with kovra::connect's non-blocking connect and are ordinary
// handles of the interpreter; an idle one is watched through the event loop, so a server
// that drops it is seen at once. Everything a pool does happens on the interpreter's thread.
#include <tcl.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "connection/exchange.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/session.h"
#include "pool/pool.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {
namespace pool {

namespace {

const char kAssocKey[] = "kovra::pool";
// In a namespace of its own, so that the ::kovra namespace holds only the public commands.
const char kConnectedCmd[] = "::kovra::pool::connected";
const char kAsyncWhat[] = "kovra::pool acquire -async";
// How long the round trip of -check and of kovra::pool check may take.
const long kCheckMs = 5000;
// The pace of new attempts while connects fail: from the first to the most, doubling, and
// once the failure has been reported.
const long kRetryFirstMs = 50;
const long kRetryMostMs = 500;
const long kRetrySlowMs = 2000;

const char kUsageCreate[] = "create ?-option value ...? conninfo|-params dict";
const char kUsageAcquire[] = "acquire pool ?-timeout ms? ?-async script?";
const char kUsageWith[] = "with pool varName script";

double now() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const char *const kStatNames[11] = {"size",     "idle",     "busy",     "waiting",
                                    "created",  "closed",   "lost",     "timeouts",
                                    "acquired", "wait_ms",  "connect_ms"};

// ---- Records ---------------------------------------------------------------------------------

// A request waiting for a connection: an acquire -async (its callback) or a `with` in a
// coroutine (the coroutine, resumed with the same words).
struct Waiter {
    Pool *pool = nullptr;
    unsigned long serial = 0;
    HookRef script;
    // The coroutine of a `with`, by its command (the same through renames). Its deletion
    // takes the waiter away (withResumed), so the command outlives the waiter.
    Tcl_Command coroutine = nullptr;
    // An -async script that is the name of a coroutine (yieldto ... -async [info coroutine]):
    // its full name. A coroutine gone by the grant gives the connection back; one that gets it
    // owns it as a synchronous acquire in a coroutine does.
    std::string target;
    double since = 0;
    long ms = 0;  // how long it may wait
    Tcl_TimerToken timer = nullptr;
    Entry *granted = nullptr;
    ~Waiter() {
        if (timer != nullptr) Tcl_DeleteTimerHandler(timer);
    }
};

struct PoolSet;

struct Pool {
    PoolSet *set = nullptr;
    Tcl_Interp *interp = nullptr;
    std::string name;
    ObjRef conninfo;  // a conninfo string, or a dict with params
    bool params = false;
    Settings settings;
    std::list<std::unique_ptr<Entry>> entries;
    std::list<std::unique_ptr<Waiter>> waiters;  // in the order they came
    std::list<std::unique_ptr<Waiter>> granted;  // given a connection, told from the event loop
    unsigned long nextSerial = 0;
    Tcl_TimerToken grantTimer = nullptr;
    Tcl_TimerToken retryTimer = nullptr;
    Tcl_TimerToken houseTimer = nullptr;
    // Statistics since creation.
    long created = 0, closed = 0, lost = 0, timeouts = 0, acquired = 0;
    double waitMs = 0, connectMs = 0;
    // Connects failing in a row: since when, how many, the last message, and whether the
    // failure has been reported (-onfailure, the waiters told).
    double failingSince = 0;
    long failures = 0;
    std::string lastError;
    bool reported = false;
    bool closing = false;
    std::minstd_rand random;

    ~Pool() {
        if (grantTimer != nullptr) Tcl_DeleteTimerHandler(grantTimer);
        if (retryTimer != nullptr) Tcl_DeleteTimerHandler(retryTimer);
        if (houseTimer != nullptr) Tcl_DeleteTimerHandler(houseTimer);
    }
    long count(Entry::State state) const noexcept {
        long n = 0;
        for (const auto &e : entries) n += e->state == state ? 1 : 0;
        return n;
    }
};
using PoolRef = std::shared_ptr<Pool>;

// The pools of one interpreter, kept as its associated data.
struct PoolSet {
    Tcl_Interp *interp = nullptr;
    std::list<PoolRef> pools;
    std::vector<std::string> closedNames;
    unsigned long next = 0;
};

// The full name of the coroutine that a one-word script names, or empty when it names none.
std::string coroutineNamed(Tcl_Interp *interp, Tcl_Obj *script) noexcept {
    TclSize count = 0;
    Tcl_Obj **words = nullptr;
    if (Tcl_ListObjGetElements(nullptr, script, &count, &words) != TCL_OK || count != 1) return {};
    Tcl_Command command = Tcl_GetCommandFromObj(interp, words[0]);
    if (command == nullptr) return {};
    ObjRef name(Tcl_NewObj());
    Tcl_GetCommandFullName(interp, command, name.get());
    ObjRef call[2] = {ObjRef(Tcl_NewStringObj("::tcl::unsupported::corotype", -1)),
                      ObjRef(name.get())};
    Tcl_Obj *objv[2] = {call[0].get(), call[1].get()};
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    const bool isCoroutine = Tcl_EvalObjv(interp, 2, objv, TCL_EVAL_GLOBAL) == TCL_OK;
    Tcl_RestoreInterpState(interp, saved);
    return isCoroutine ? std::string(Tcl_GetString(name.get())) : std::string();
}

namespace {

PoolSet *poolSet(Tcl_Interp *interp) noexcept {
    return static_cast<PoolSet *>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
}

PoolRef findPool(Tcl_Interp *interp, const char *name) noexcept {
    PoolSet *set = poolSet(interp);
    if (set == nullptr) return nullptr;
    for (const PoolRef &p : set->pools) {
        if (p->name == name) return p;
    }
    return nullptr;
}

// The pool a word names, or null with KOVRA POOL closed (a pool closed before) or TCL
// LOOKUP POOL raised.
PoolRef lookupPool(Tcl_Interp *interp, Tcl_Obj *word) noexcept {
    const char *name = Tcl_GetString(word);
    if (PoolRef pool = findPool(interp, name)) return pool;
    PoolSet *set = poolSet(interp);
    if (set != nullptr &&
        std::find(set->closedNames.begin(), set->closedNames.end(), name) != set->closedNames.end()) {
        text::raisePoolError(interp, "closed", (std::string("pool \"") + name + "\" is closed").c_str());
        return nullptr;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("pool \"%s\" does not exist", name));
    Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "POOL", name, nullptr);
    return nullptr;
}

// True while the pool still has the entry: a script it ran may have closed the pool.
bool holds(const Pool &pool, const Entry *entry) noexcept {
    for (const auto &e : pool.entries) {
        if (e.get() == entry) return true;
    }
    return false;
}

Entry *entryOf(ConnectionRecord *record) noexcept {
    Session *session = existingSession(record);
    return session != nullptr ? static_cast<Entry *>(session->poolEntry) : nullptr;
}

void refill(Pool &pool) noexcept;
void serveWaiters(Pool &pool) noexcept;
void armHousekeeping(Pool &pool) noexcept;
void giveBack(Pool &pool, Entry *entry) noexcept;

// The coroutine that holds a connection it acquired is renamed (followed) or deleted: the
// connection comes back.
void onOwnerDeleted(ClientData clientData, Tcl_Interp *, const char *, const char *newName,
                    int flags) noexcept {
    auto *entry = static_cast<Entry *>(clientData);
    if ((flags & TCL_TRACE_DELETE) == 0) {
        if (newName != nullptr) entry->owner = newName;
        return;
    }
    entry->owner.clear();
    if (entry->state == Entry::State::busy && !entry->returning && !Tcl_InterpDeleted(entry->pool->interp)) {
        giveBack(*entry->pool, entry);
    }
}

// The connection no longer belongs to the coroutine that acquired it.
void disown(Pool &pool, Entry *entry) noexcept {
    if (entry->owner.empty()) return;
    if (!Tcl_InterpDeleted(pool.interp)) {
        Tcl_UntraceCommand(pool.interp, entry->owner.c_str(), kOwnerTraces, onOwnerDeleted, entry);
    }
    entry->owner.clear();
}

// ---- Connections come and go -------------------------------------------------------------

// Closes the entry's connection (unless the interpreter is being deleted, which closes its
// channels itself) and forgets the entry.
void dropEntry(Pool &pool, Entry *entry, long Pool::*counter) noexcept {
    disown(pool, entry);
    ConnectionRecord *record = entry->record;
    if (record->conn != nullptr) {
        if (Session *session = existingSession(record)) session->poolEntry = nullptr;
        if (record->layerReady != nullptr && entry->state == Entry::State::idle) {
            record->layerMask = 0;
            record->layerReady = nullptr;
        }
        if (!Tcl_InterpDeleted(pool.interp) && Tcl_IsChannelRegistered(pool.interp, record->channel)) {
            Tcl_UnregisterChannel(pool.interp, record->channel);
        }
    }
    if (counter != nullptr) ++(pool.*counter);
    Tcl_Release(record);
    pool.entries.remove_if([entry](const std::unique_ptr<Entry> &e) { return e.get() == entry; });
}

// An idle connection's socket is readable: the server closed it (a restart,
// pg_terminate_backend), or sent a notice. A lost one is dropped and replaced at once.
void onIdleReadable(ConnectionRecord *record, int) noexcept {
    Entry *entry = entryOf(record);
    if (entry == nullptr || entry->state != Entry::State::idle) {
        record->layerMask = 0;
        record->layerReady = nullptr;
        return;
    }
    if (PQconsumeInput(record->conn) != 0 && PQstatus(record->conn) == CONNECTION_OK) {
        while (PGnotify *notify = PQnotifies(record->conn)) PQfreemem(notify);
        return;
    }
    Pool &pool = *entry->pool;
    dropEntry(pool, entry, &Pool::lost);
    refill(pool);
}

void makeIdle(Pool &pool, Entry *entry) noexcept {
    entry->state = Entry::State::idle;
    entry->idleSince = now();
    ConnectionRecord *record = entry->record;
    record->layerMask = TCL_READABLE;
    record->layerReady = onIdleReadable;
    refreshWatch(record);
    armHousekeeping(pool);
}

void makeBusy(Pool &pool, Entry *entry) noexcept {
    entry->state = Entry::State::busy;
    ConnectionRecord *record = entry->record;
    record->layerMask = 0;
    record->layerReady = nullptr;
    refreshWatch(record);
    ++pool.acquired;
}

// Runs a prefix of the pool's with words appended, at global level; the code.
int runPrefix(Tcl_Interp *interp, Tcl_Obj *prefix, int count, Tcl_Obj *const words[]) noexcept {
    ObjRef command(Tcl_DuplicateObj(prefix));
    for (int i = 0; i < count; ++i) {
        if (Tcl_ListObjAppendElement(interp, command.get(), words[i]) != TCL_OK) return TCL_ERROR;
    }
    return Tcl_EvalObjEx(interp, command.get(), TCL_EVAL_GLOBAL);
}

// The -onconnect script for a connection just made: TCL_OK, or the error in interp.
int runOnconnect(Pool &pool, Entry *entry) noexcept {
    if (pool.settings.onconnect.get() == nullptr) return TCL_OK;
    ObjRef handle(Tcl_NewStringObj(entry->handle.c_str(), -1));
    Tcl_Obj *words[1] = {handle.get()};
    ObjRef prefix(pool.settings.onconnect.get());
    return runPrefix(pool.interp, prefix.get(), 1, words);
}

// A new entry for the connection just registered in the pool's interpreter.
Entry *adopt(Pool &pool, ConnectionRecord *record, Entry::State state) noexcept {
    Session *session = sessionOf(pool.interp, record);
    if (session == nullptr) return nullptr;
    auto entry = std::unique_ptr<Entry>(new (std::nothrow) Entry);
    if (!entry) return nullptr;
    entry->pool = &pool;
    entry->record = record;
    entry->handle = record->id;
    entry->state = state;
    entry->born = now();
    std::uniform_real_distribution<double> spread(0.0, 0.05);
    entry->spread = 1.0 - spread(pool.random);
    Tcl_Preserve(record);
    session->poolEntry = entry.get();
    pool.entries.push_back(std::move(entry));
    return pool.entries.back().get();
}

// The kovra::connect words for the pool's conninfo, after the given options.
std::vector<Tcl_Obj *> connectWords(Pool &pool, std::vector<Tcl_Obj *> words) noexcept {
    words.insert(words.begin(), Tcl_NewStringObj("kovra::connect", -1));
    if (pool.params) words.push_back(Tcl_NewStringObj("-params", -1));
    words.push_back(pool.conninfo.get());
    return words;
}

int callConnect(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) noexcept {
    std::vector<ObjRef> held;
    for (Tcl_Obj *w : words) held.emplace_back(w);
    return ConnectCmd(nullptr, interp, static_cast<int>(words.size()), words.data());
}

void onRetry(ClientData clientData) noexcept {
    auto *pool = static_cast<Pool *>(clientData);
    pool->retryTimer = nullptr;
    refill(*pool);
}

// Tells a waiter the outcome, from the event loop: its callback gets the words, or its
// coroutine is resumed with them as one list.
void tellWaiter(Pool &pool, Waiter &waiter, int count, Tcl_Obj *const words[]) noexcept {
    std::vector<ObjRef> held;
    for (int i = 0; i < count; ++i) held.emplace_back(words[i]);
    Tcl_Interp *interp = pool.interp;
    if (Tcl_InterpDeleted(interp)) return;
    // A coroutine named by an -async script that has gone is told nothing.
    Tcl_CmdInfo info;
    if (!waiter.target.empty() && Tcl_GetCommandInfo(interp, waiter.target.c_str(), &info) == 0) {
        return;
    }
    if (waiter.script) {
        waiter.script->run(interp, count, words, HookReport{kAsyncWhat, "callback", false});
        return;
    }
    if (waiter.coroutine == nullptr) return;
    Preserved keep(interp);
    ObjRef call[2] = {ObjRef(Tcl_NewObj()), ObjRef(Tcl_NewListObj(count, words))};
    Tcl_GetCommandFullName(interp, waiter.coroutine, call[0].get());
    Tcl_Obj *objv[2] = {call[0].get(), call[1].get()};
    if (Tcl_EvalObjv(interp, 2, objv, TCL_EVAL_GLOBAL) == TCL_ERROR) {
        Tcl_AddErrorInfo(interp, "\n    (\"kovra::pool with\" resuming its coroutine)");
        Tcl_BackgroundException(interp, TCL_ERROR);
    }
}

// Ends a waiter with an error of the pool (timeout, closed, connect).
void failWaiter(Pool &pool, std::unique_ptr<Waiter> waiter, const char *reason,
                const std::string &message, const std::string &cause) noexcept {
    Tcl_Interp *interp = pool.interp;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    text::raisePoolError(interp, reason, message.c_str(), cause.empty() ? nullptr : cause.c_str());
    ObjRef text(Tcl_GetObjResult(interp));
    ObjRef code(Tcl_GetVar2Ex(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY));
    Tcl_RestoreInterpState(interp, saved);
    ObjRef status(Tcl_NewStringObj("error", -1));
    Tcl_Obj *words[3] = {status.get(), text.get(), code.get() != nullptr ? code.get() : Tcl_NewObj()};
    tellWaiter(pool, *waiter, 3, words);
}

std::string timeoutMessage(const Pool &pool, long ms) {
    std::string message = "no connection of pool \"" + pool.name + "\" within " +
                          std::to_string(ms) + " ms";
    if (!pool.lastError.empty() && pool.failingSince > 0) message += ": " + pool.lastError;
    return message;
}

void onWaiterTimeout(ClientData clientData) noexcept {
    auto *waiter = static_cast<Waiter *>(clientData);
    waiter->timer = nullptr;
    Pool &pool = *waiter->pool;
    PoolRef keep;
    for (const PoolRef &p : pool.set->pools) {
        if (p.get() == &pool) keep = p;
    }
    for (auto it = pool.waiters.begin(); it != pool.waiters.end(); ++it) {
        if (it->get() != waiter) continue;
        std::unique_ptr<Waiter> own = std::move(*it);
        pool.waiters.erase(it);
        ++pool.timeouts;
        const std::string message = timeoutMessage(pool, own->ms);
        failWaiter(pool, std::move(own), "timeout", message, {});
        return;
    }
}

// New connections have failed for -reconnect seconds: the waiters learn it, -onfailure is
// called once, and attempts go on at a slower pace.
void reportFailure(Pool &pool) noexcept {
    pool.reported = true;
    const std::string message = "cannot connect for pool \"" + pool.name + "\": " + pool.lastError;
    while (!pool.waiters.empty()) {
        std::unique_ptr<Waiter> waiter = std::move(pool.waiters.front());
        pool.waiters.pop_front();
        failWaiter(pool, std::move(waiter), "connect", message, pool.lastError);
    }
    if (pool.settings.onfailure.get() != nullptr && !Tcl_InterpDeleted(pool.interp)) {
        ObjRef words[2] = {ObjRef(Tcl_NewStringObj(pool.name.c_str(), -1)),
                           ObjRef(text::newText(pool.lastError.c_str()))};
        Tcl_Obj *objv[2] = {words[0].get(), words[1].get()};
        ObjRef prefix(pool.settings.onfailure.get());
        Tcl_Interp *interp = pool.interp;
        Preserved keep(interp);
        if (runPrefix(interp, prefix.get(), 2, objv) == TCL_ERROR) {
            Tcl_AddErrorInfo(interp, "\n    (\"kovra::pool\" -onfailure script)");
            Tcl_BackgroundException(interp, TCL_ERROR);
        }
    }
}

// A connect failed: the next attempt comes after a pause that grows while they fail.
void connectFailed(Pool &pool, const std::string &message) noexcept {
    pool.lastError = message;
    if (pool.failingSince == 0) pool.failingSince = now();
    ++pool.failures;
    if (!pool.reported && now() - pool.failingSince >= pool.settings.reconnect) reportFailure(pool);
    long delay = kRetryFirstMs;
    for (long i = 1; i < pool.failures && delay < kRetryMostMs; ++i) delay *= 2;
    delay = pool.reported ? kRetrySlowMs : std::min(delay, kRetryMostMs);
    if (pool.retryTimer == nullptr && !pool.closing) {
        pool.retryTimer = Tcl_CreateTimerHandler(static_cast<int>(delay), onRetry, &pool);
    }
}

void connectSucceeded(Pool &pool, Entry *entry) noexcept {
    ++pool.created;
    pool.connectMs += (now() - entry->born) * 1000.0;
    pool.failingSince = 0;
    pool.failures = 0;
    pool.reported = false;
    pool.lastError.clear();
}

// Starts one connect driven by the event loop; it ends in PoolConnectedCmd.
void startConnect(Pool &pool) noexcept {
    Tcl_Interp *interp = pool.interp;
    ObjRef prefix(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, prefix.get(), Tcl_NewStringObj(kConnectedCmd, -1));
    Tcl_ListObjAppendElement(nullptr, prefix.get(), Tcl_NewStringObj(pool.name.c_str(), -1));
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    const int code = callConnect(interp, connectWords(pool, {Tcl_NewStringObj("-async", -1), prefix.get()}));
    if (code != TCL_OK) {
        std::string message = Tcl_GetStringResult(interp);
        Tcl_RestoreInterpState(interp, saved);
        connectFailed(pool, message);
        return;
    }
    ConnectionRecord *record = findConnection(interp, Tcl_GetStringResult(interp));
    Tcl_RestoreInterpState(interp, saved);
    if (record == nullptr || adopt(pool, record, Entry::State::connecting) == nullptr) {
        if (record != nullptr) Tcl_UnregisterChannel(interp, record->channel);
        connectFailed(pool, "not enough memory to connect");
    }
}

// Brings the pool up to -min connections, and to one for each waiting request, within -max.
void refill(Pool &pool) noexcept {
    if (pool.closing || pool.retryTimer != nullptr || Tcl_InterpDeleted(pool.interp)) return;
    const long busy = pool.count(Entry::State::busy);
    const long wanted = std::min(pool.settings.max,
                                 std::max(pool.settings.min, busy + static_cast<long>(pool.waiters.size())));
    const long connecting = pool.count(Entry::State::connecting);
    // At most one attempt at a time while connects fail, so a dead server is not flooded.
    if (pool.failures > 0 && connecting > 0) return;
    while (static_cast<long>(pool.entries.size()) < wanted && pool.retryTimer == nullptr) {
        const std::size_t before = pool.entries.size();
        startConnect(pool);
        if (pool.entries.size() == before || pool.failures > 0) break;
    }
}

// ---- Lending -------------------------------------------------------------------------------

// An idle connection ready to lend, marked busy: the one that came back last, after
// dropping those past their lifetime and, for one idle longer than -check, a round trip.
// Null when none is.
Entry *takeIdle(Pool &pool) noexcept {
    for (;;) {
        Entry *best = nullptr;
        for (const auto &e : pool.entries) {
            if (e->state == Entry::State::idle && (best == nullptr || e->idleSince > best->idleSince)) {
                best = e.get();
            }
        }
        if (best == nullptr) return nullptr;
        const double t = now();
        if (best->record->conn == nullptr || PQstatus(best->record->conn) != CONNECTION_OK) {
            dropEntry(pool, best, &Pool::lost);
            continue;
        }
        if (t - best->born > pool.settings.maxLifetime * best->spread) {
            dropEntry(pool, best, &Pool::closed);
            continue;
        }
        if (t - best->idleSince > pool.settings.check) {
            best->record->layerMask = 0;
            best->record->layerReady = nullptr;
            if (!roundTrip(best->record, std::min(kCheckMs, pool.settings.timeoutMs + 1))) {
                dropEntry(pool, best, &Pool::lost);
                continue;
            }
        }
        makeBusy(pool, best);
        return best;
    }
}

void onGrant(ClientData clientData) noexcept {
    auto *pool = static_cast<Pool *>(clientData);
    pool->grantTimer = nullptr;
    PoolRef keep;
    for (const PoolRef &p : pool->set->pools) {
        if (p.get() == pool) keep = p;
    }
    while (!pool->granted.empty()) {
        std::unique_ptr<Waiter> waiter = std::move(pool->granted.front());
        pool->granted.pop_front();
        Entry *entry = waiter->granted;
        Tcl_CmdInfo info;
        const std::string &coroutine = waiter->target;
        if (!coroutine.empty() && Tcl_GetCommandInfo(pool->interp, coroutine.c_str(), &info) == 0) {
            // The coroutine went while the connection was on its way: it comes back.
            --pool->acquired;
            makeIdle(*pool, entry);
            serveWaiters(*pool);
            continue;
        }
        if (!coroutine.empty() && entry->owner.empty() &&
            Tcl_TraceCommand(pool->interp, coroutine.c_str(), kOwnerTraces, onOwnerDeleted,
                             entry) == TCL_OK) {
            entry->owner = coroutine;
        }
        ObjRef words[2] = {ObjRef(Tcl_NewStringObj("ok", -1)),
                           ObjRef(Tcl_NewStringObj(entry->handle.c_str(), -1))};
        Tcl_Obj *objv[2] = {words[0].get(), words[1].get()};
        tellWaiter(*pool, *waiter, 2, objv);
    }
}

// Gives idle connections to the waiting requests in their order; each learns it from the
// event loop.
void serveWaiters(Pool &pool) noexcept {
    while (!pool.waiters.empty()) {
        Entry *entry = takeIdle(pool);
        if (entry == nullptr) break;
        std::unique_ptr<Waiter> waiter = std::move(pool.waiters.front());
        pool.waiters.pop_front();
        if (waiter->timer != nullptr) Tcl_DeleteTimerHandler(waiter->timer);
        waiter->timer = nullptr;
        waiter->granted = entry;
        pool.waitMs += (now() - waiter->since) * 1000.0;
        pool.granted.push_back(std::move(waiter));
        if (pool.grantTimer == nullptr) pool.grantTimer = Tcl_CreateTimerHandler(0, onGrant, &pool);
    }
    refill(pool);
}

// Takes a connection back from its borrower: cleaned and lent again or kept idle, or
// closed (and replaced when needed) when it cannot be cleaned or its lifetime is over.
void giveBack(Pool &pool, Entry *entry) noexcept {
    if (entry->returning) return;
    entry->returning = true;
    disown(pool, entry);
    ConnectionRecord *record = entry->record;
    Preserved keep(record);
    Handover handover = cleanConnection(pool.interp, record);
    if (handover == Handover::clean && pool.settings.reset.get() != nullptr) {
        ObjRef handle(Tcl_NewStringObj(entry->handle.c_str(), -1));
        Tcl_Obj *words[1] = {handle.get()};
        ObjRef prefix(pool.settings.reset.get());
        Tcl_InterpState saved = Tcl_SaveInterpState(pool.interp, TCL_OK);
        if (runPrefix(pool.interp, prefix.get(), 1, words) != TCL_OK) {
            Tcl_AddErrorInfo(pool.interp, "\n    (\"kovra::pool\" -reset script)");
            Tcl_BackgroundException(pool.interp, TCL_ERROR);
            handover = Handover::unclean;
        }
        Tcl_RestoreInterpState(pool.interp, saved);
        // The script may have closed it, or left it unusable.
        if (handover == Handover::clean && connectionUse(record) != ConnectionUse::Ready) {
            handover = record->conn == nullptr ? Handover::closed : Handover::unclean;
        }
        if (handover == Handover::clean && PQtransactionStatus(record->conn) != PQTRANS_IDLE) {
            handover = cleanConnection(pool.interp, record);
        }
    }
    if (!holds(pool, entry)) return;  // the script closed the pool
    entry->returning = false;
    // Past its lifetime, or over a -max lowered since it was lent: it closes.
    if (handover == Handover::clean &&
        (pool.closing || now() - entry->born > pool.settings.maxLifetime * entry->spread ||
         static_cast<long>(pool.entries.size()) > pool.settings.max)) {
        handover = Handover::unclean;
    }
    switch (handover) {
    case Handover::clean:
        makeIdle(pool, entry);
        serveWaiters(pool);
        return;
    case Handover::lost:
    case Handover::closed:
        dropEntry(pool, entry, &Pool::lost);
        break;
    case Handover::unclean:
        dropEntry(pool, entry, &Pool::closed);
        break;
    }
    refill(pool);
}

// ---- Housekeeping --------------------------------------------------------------------------

void onHousekeeping(ClientData clientData) noexcept {
    auto *pool = static_cast<Pool *>(clientData);
    pool->houseTimer = nullptr;
    const double t = now();
    bool again = true;
    while (again) {
        again = false;
        long idle = pool->count(Entry::State::idle);
        for (const auto &e : pool->entries) {
            if (e->state != Entry::State::idle) continue;
            const bool old = t - e->born > pool->settings.maxLifetime * e->spread;
            const bool unused = idle > pool->settings.min && t - e->idleSince > pool->settings.maxIdle;
            if (old || unused) {
                dropEntry(*pool, e.get(), &Pool::closed);
                again = true;
                break;
            }
        }
    }
    refill(*pool);
    armHousekeeping(*pool);
}

// Looks at the idle connections again once a second, or sooner for short limits.
void armHousekeeping(Pool &pool) noexcept {
    if (pool.houseTimer != nullptr || pool.closing || pool.count(Entry::State::idle) == 0) return;
    double seconds = std::min({1.0, pool.settings.maxIdle, pool.settings.maxLifetime});
    const int ms = std::max(10, static_cast<int>(seconds * 1000.0));
    pool.houseTimer = Tcl_CreateTimerHandler(ms, onHousekeeping, &pool);
}

// ---- Waiting in place ------------------------------------------------------------------------

void onWakeUp(ClientData clientData) noexcept { *static_cast<bool *>(clientData) = true; }

// Runs the event loop until done() or ms milliseconds have passed; true when done().
template <typename Done>
bool waitInLoop(long ms, Done done) noexcept {
    bool expired = false;
    Tcl_TimerToken timer = Tcl_CreateTimerHandler(static_cast<int>(ms), onWakeUp, &expired);
    bool finished = done();
    while (!finished && !expired) {
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
        finished = done();
    }
    if (!expired) Tcl_DeleteTimerHandler(timer);
    return finished;
}

// A connection for a synchronous request: an idle one, a new one made on the spot while
// under -max, or, while connects are under way, the first that is ready within ms. Null
// with the error raised.
Entry *acquireNow(Tcl_Interp *interp, const PoolRef &pool, long ms) noexcept {
    Pool &p = *pool;
    const double asked = now();
    if (Entry *entry = takeIdle(p)) return entry;
    if (static_cast<long>(p.entries.size()) < p.settings.max) {
        ObjRef timeout(Tcl_NewLongObj(ms));
        const int code = callConnect(interp, connectWords(p, {Tcl_NewStringObj("-timeout", -1), timeout.get()}));
        if (code != TCL_OK) {
            std::string cause = Tcl_GetStringResult(interp);
            connectFailed(p, cause);
            Tcl_ResetResult(interp);
            const std::string message = "cannot connect for pool \"" + p.name + "\": " + cause;
            return text::raisePoolError(interp, "connect", message.c_str(), cause.c_str()), nullptr;
        }
        ConnectionRecord *record = findConnection(interp, Tcl_GetStringResult(interp));
        Tcl_ResetResult(interp);
        Entry *entry = record != nullptr ? adopt(p, record, Entry::State::busy) : nullptr;
        if (entry == nullptr) {
            if (record != nullptr) Tcl_UnregisterChannel(interp, record->channel);
            Tcl_SetResult(interp, const_cast<char *>("not enough memory to connect"), TCL_STATIC);
            return nullptr;
        }
        connectSucceeded(p, entry);
        const int ran = runOnconnect(p, entry);
        if (p.closing || !holds(p, entry)) {
            // The script closed the pool, which took the connection with it.
            text::raisePoolError(interp, "closed", ("pool \"" + p.name + "\" is closed").c_str());
            return nullptr;
        }
        if (ran != TCL_OK || record->conn == nullptr) {
            std::string cause = ran != TCL_OK ? Tcl_GetStringResult(interp) : "the connection was closed";
            dropEntry(p, entry, &Pool::closed);
            connectFailed(p, cause);
            const std::string message = "cannot connect for pool \"" + p.name + "\": " + cause;
            return text::raisePoolError(interp, "connect", message.c_str(), cause.c_str()), nullptr;
        }
        makeBusy(p, entry);
        return entry;
    }
    // Nothing else runs while this thread waits, so only a connect under way can help.
    Entry *entry = nullptr;
    if (p.count(Entry::State::connecting) > 0) {
        waitInLoop(ms, [&]() noexcept {
            if (p.closing) return true;
            entry = takeIdle(p);
            return entry != nullptr || p.count(Entry::State::connecting) == 0;
        });
    }
    if (entry != nullptr) {
        p.waitMs += (now() - asked) * 1000.0;
        return entry;
    }
    if (p.closing) {
        text::raisePoolError(interp, "closed", ("pool \"" + p.name + "\" is closed").c_str());
        return nullptr;
    }
    ++p.timeouts;
    const std::string message = p.count(Entry::State::busy) >= p.settings.max
        ? "every connection of pool \"" + p.name + "\" is in use, and no other thread can give one back"
        : timeoutMessage(p, ms);
    text::raisePoolError(interp, "timeout", message.c_str());
    return nullptr;
}

// The waiting requests over -maxwaiting: KOVRA POOL full.
bool roomToWait(Tcl_Interp *interp, Pool &pool) noexcept {
    if (pool.settings.maxWaiting <= 0 || static_cast<long>(pool.waiters.size()) < pool.settings.maxWaiting) {
        return true;
    }
    const std::string message = "pool \"" + pool.name + "\" has " +
                                std::to_string(pool.waiters.size()) + " requests waiting already";
    text::raisePoolError(interp, "full", message.c_str());
    return false;
}

Waiter *addWaiter(Pool &pool, long ms) noexcept {
    auto waiter = std::unique_ptr<Waiter>(new (std::nothrow) Waiter);
    if (!waiter) return nullptr;
    waiter->pool = &pool;
    waiter->serial = ++pool.nextSerial;
    waiter->since = now();
    waiter->ms = ms;
    waiter->timer = Tcl_CreateTimerHandler(static_cast<int>(ms), onWaiterTimeout, waiter.get());
    pool.waiters.push_back(std::move(waiter));
    return pool.waiters.back().get();
}

// ---- Options ---------------------------------------------------------------------------------

const OptionRow poolOptions[] = {
    // -min n: connections kept open, made again when lost.
    {"-min", 1},
    // -max n: the most connections at once.
    {"-max", 1},
    // -timeout ms: how long an acquire waits for a connection.
    {"-timeout", 1},
    // -maxwaiting n: more waiting requests than this fail at once (0: no limit).
    {"-maxwaiting", 1},
    // -maxlifetime s: a connection older than this is closed when it comes back.
    {"-maxlifetime", 1},
    // -maxidle s: an idle connection above -min is closed after this.
    {"-maxidle", 1},
    // -check s: a connection idle longer than this is tested before it is lent.
    {"-check", 1},
    // -onconnect script: called with each new handle appended; an error closes it.
    {"-onconnect", 1},
    // -reset script: called with the handle appended when a connection comes back.
    {"-reset", 1},
    // -shared name: a pool of the whole process under that name.
    {"-shared", 1},
    // -reconnect s: how long connects may fail before the pool reports it.
    {"-reconnect", 1},
    // -onfailure script: called with the pool and libpq's message when they have.
    {"-onfailure", 1},
    // -params dict: libpq keywords and their values, instead of a conninfo string.
    {"-params", 1},
    {nullptr, 0},
};
enum class PoolOption {
    min, max, timeout, maxwaiting, maxlifetime, maxidle, check, onconnect, reset, shared,
    reconnect, onfailure, params
};
static_assert(sizeof poolOptions / sizeof poolOptions[0] == static_cast<int>(PoolOption::params) + 2,
              "the option names and the PoolOption values agree");

int getCount(Tcl_Interp *interp, Tcl_Obj *value, long least, long *out) noexcept {
    Tcl_WideInt n;
    if (Tcl_GetWideIntFromObj(interp, value, &n) != TCL_OK) return TCL_ERROR;
    if (n < least || n > 100000) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("expected a count from %ld to 100000 but got \"%s\"",
                                               least, Tcl_GetString(value)));
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUMBER", nullptr);
        return TCL_ERROR;
    }
    *out = static_cast<long>(n);
    return TCL_OK;
}

int getSeconds(Tcl_Interp *interp, Tcl_Obj *value, double *out) noexcept {
    double s;
    if (Tcl_GetDoubleFromObj(interp, value, &s) != TCL_OK) return TCL_ERROR;
    if (!(s >= 0 && s <= 1e9)) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("expected seconds from 0 but got \"%s\"",
                                               Tcl_GetString(value)));
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUMBER", nullptr);
        return TCL_ERROR;
    }
    *out = s;
    return TCL_OK;
}

// Sets one option of a pool's settings; -shared and -params are the caller's.
int setOption(Tcl_Interp *interp, Settings &s, PoolOption option, Tcl_Obj *value) noexcept {
    switch (option) {
    case PoolOption::min:
        return getCount(interp, value, 0, &s.min);
    case PoolOption::max:
        return getCount(interp, value, 1, &s.max);
    case PoolOption::timeout:
        return getTimeout(interp, value, &s.timeoutMs);
    case PoolOption::maxwaiting:
        return getCount(interp, value, 0, &s.maxWaiting);
    case PoolOption::maxlifetime:
        return getSeconds(interp, value, &s.maxLifetime);
    case PoolOption::maxidle:
        return getSeconds(interp, value, &s.maxIdle);
    case PoolOption::check:
        return getSeconds(interp, value, &s.check);
    case PoolOption::reconnect:
        return getSeconds(interp, value, &s.reconnect);
    case PoolOption::onconnect:
    case PoolOption::reset:
    case PoolOption::onfailure: {
        ObjRef &slot = option == PoolOption::onconnect ? s.onconnect
                       : option == PoolOption::reset   ? s.reset
                                                       : s.onfailure;
        slot = Tcl_GetCharLength(value) > 0 ? ObjRef(value) : ObjRef();
        return TCL_OK;
    }
    case PoolOption::shared:
    case PoolOption::params:
        break;
    }
    return TCL_OK;
}

// The value of an option; sharedName is the -shared name, or null.
Tcl_Obj *optionValue(const Settings &s, PoolOption option, const char *sharedName) noexcept {
    auto script = [](const ObjRef &o) noexcept { return o.get() != nullptr ? o.get() : Tcl_NewObj(); };
    switch (option) {
    case PoolOption::min: return Tcl_NewLongObj(s.min);
    case PoolOption::max: return Tcl_NewLongObj(s.max);
    case PoolOption::timeout: return Tcl_NewLongObj(s.timeoutMs);
    case PoolOption::maxwaiting: return Tcl_NewLongObj(s.maxWaiting);
    case PoolOption::maxlifetime: return Tcl_NewDoubleObj(s.maxLifetime);
    case PoolOption::maxidle: return Tcl_NewDoubleObj(s.maxIdle);
    case PoolOption::check: return Tcl_NewDoubleObj(s.check);
    case PoolOption::reconnect: return Tcl_NewDoubleObj(s.reconnect);
    case PoolOption::onconnect: return script(s.onconnect);
    case PoolOption::reset: return script(s.reset);
    case PoolOption::onfailure: return script(s.onfailure);
    case PoolOption::shared: return sharedName != nullptr ? Tcl_NewStringObj(sharedName, -1) : Tcl_NewObj();
    case PoolOption::params: break;
    }
    return Tcl_NewObj();
}

int checkLimits(Tcl_Interp *interp, const Settings &s) noexcept {
    if (s.min > s.max) return usageError(interp, "-min cannot exceed -max");
    return TCL_OK;
}

// ---- Subcommands -----------------------------------------------------------------------------

// kovra::pool create ?-option value ...? conninfo|-params dict
int createPool(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    PoolSet *set = poolSet(interp);
    auto pool = std::shared_ptr<Pool>(new (std::nothrow) Pool);
    if (!pool || set == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for a pool"), TCL_STATIC);
        return TCL_ERROR;
    }
    Tcl_Obj *params = nullptr;
    Tcl_Obj *shared = nullptr;
    // The words after "create": the last is the conninfo, even one that starts with '-'.
    OptionScan scan(interp, objc - 1, objv + 1, poolOptions, kUsageCreate);
    scan.keepLast(1);
    while (scan.next()) {
        const auto option = static_cast<PoolOption>(scan.index());
        if (option == PoolOption::params) {
            params = scan.value();
            scan.keepLast(0);
        } else if (option == PoolOption::shared) {
            shared = scan.value();
        } else if (setOption(interp, pool->settings, option, scan.value()) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    const int rest = scan.rest() + 1;
    if (objc - rest != (params == nullptr ? 1 : 0)) return wrongArgs(interp, objv, kUsageCreate);
    if (checkLimits(interp, pool->settings) != TCL_OK) return TCL_ERROR;
    if (shared != nullptr) {
        return sharedCreate(interp, Tcl_GetString(shared), pool->settings,
                            params != nullptr ? params : objv[rest], params != nullptr);
    }
    pool->set = set;
    pool->interp = interp;
    pool->name = "kovrapool" + std::to_string(++set->next);
    pool->params = params != nullptr;
    pool->conninfo = ObjRef(params != nullptr ? params : objv[rest]);
    pool->random.seed(static_cast<unsigned>(now() * 1000003.0) ^ static_cast<unsigned>(set->next));
    set->pools.push_back(pool);
    refill(*pool);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(pool->name.c_str(), -1));
    return TCL_OK;
}

// The pool's entry for a handle it lent, or null.
Entry *lentEntry(Tcl_Interp *interp, Pool &pool, Tcl_Obj *handle) noexcept {
    const char *name = Tcl_GetString(handle);
    for (const auto &e : pool.entries) {
        if (e->state == Entry::State::busy && !e->returning && e->handle == name) {
            return findConnection(interp, name) == e->record || e->record->conn == nullptr
                       ? e.get() : nullptr;
        }
    }
    return nullptr;
}

int raiseForeign(Tcl_Interp *interp, const Pool &pool, Tcl_Obj *handle) noexcept {
    const std::string message = "\"" + std::string(Tcl_GetString(handle)) +
                                "\" is no connection lent by pool \"" + pool.name + "\"";
    return text::raisePoolError(interp, "foreign", message.c_str());
}

const OptionRow acquireOptions[] = {
    // -timeout ms: wait at most this long instead of the pool's -timeout.
    {"-timeout", 1},
    // -async script: return at once; the script gets "ok handle" or "error message code".
    {"-async", 1},
    {nullptr, 0},
};
enum class AcquireOption { timeout, async };

// True when the word names no pool of the interpreter but a -shared one.
bool sharedTarget(Tcl_Interp *interp, Tcl_Obj *word) noexcept {
    const char *name = Tcl_GetString(word);
    return !findPool(interp, name) && sharedPoolNamed(name);
}

// kovra::pool acquire pool ?-timeout ms? ?-async script?
int acquire(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    // Each option has its value: the scan below never finds one missing (its message would
    // name the pool where the command belongs).
    if (objc < 3 || (objc - 3) % 2 != 0) return wrongArgs(interp, objv, kUsageAcquire);
    const bool shared = sharedTarget(interp, objv[2]);
    PoolRef pool = shared ? nullptr : lookupPool(interp, objv[2]);
    if (!shared && !pool) return TCL_ERROR;
    long ms = shared ? -1 : pool->settings.timeoutMs;
    Tcl_Obj *script = nullptr;
    OptionScan scan(interp, objc - 2, objv + 2, acquireOptions, kUsageAcquire);
    while (scan.next()) {
        switch (static_cast<AcquireOption>(scan.index())) {
        case AcquireOption::timeout:
            if (getTimeout(interp, scan.value(), &ms) != TCL_OK) return TCL_ERROR;
            break;
        case AcquireOption::async:
            script = scan.value();
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    if (scan.rest() + 2 != objc) return wrongArgs(interp, objv, kUsageAcquire);
    if (shared) {
        if (script != nullptr) return sharedAcquireAsync(interp, Tcl_GetString(objv[2]), ms, script);
        if (sharedAcquire(interp, Tcl_GetString(objv[2]), ms) != TCL_OK) return TCL_ERROR;
        // Acquired in a coroutine: the coroutine's end gives it back if nothing else has.
        std::string coroutine = currentCoroutine(interp);
        if (!coroutine.empty()) {
            sharedHold(interp, Tcl_GetString(objv[2]), Tcl_GetStringResult(interp), coroutine);
        }
        return TCL_OK;
    }
    if (script == nullptr) {
        Entry *entry = acquireNow(interp, pool, ms);
        if (entry == nullptr) return TCL_ERROR;
        // Acquired in a coroutine: the coroutine's end gives it back if nothing else has.
        std::string coroutine = currentCoroutine(interp);
        if (!coroutine.empty() &&
            Tcl_TraceCommand(interp, coroutine.c_str(), kOwnerTraces, onOwnerDeleted, entry) == TCL_OK) {
            entry->owner = coroutine;
        }
        Tcl_SetObjResult(interp, Tcl_NewStringObj(entry->handle.c_str(), -1));
        return TCL_OK;
    }
    if (!pool->waiters.empty() || pool->count(Entry::State::idle) == 0) {
        if (!roomToWait(interp, *pool)) return TCL_ERROR;
    }
    Waiter *waiter = addWaiter(*pool, ms);
    if (waiter == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory"), TCL_STATIC);
        return TCL_ERROR;
    }
    waiter->script = HookRef(Hook::prefix(script));
    waiter->target = coroutineNamed(interp, script);
    serveWaiters(*pool);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// kovra::pool release pool conn
int release(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return wrongArgs(interp, objv, "release pool conn");
    if (sharedTarget(interp, objv[2])) return sharedRelease(interp, Tcl_GetString(objv[2]), objv[3]);
    PoolRef pool = lookupPool(interp, objv[2]);
    if (!pool) return TCL_ERROR;
    Entry *entry = lentEntry(interp, *pool, objv[3]);
    if (entry == nullptr) return raiseForeign(interp, *pool, objv[3]);
    giveBack(*pool, entry);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// What the steps of `with` keep between them.
struct WithState {
    PoolRef pool;
    std::string shared;  // the name of the -shared pool it came from, else empty
    std::string handle;
    ObjRef varName;
    ObjRef script;
    unsigned long waiter = 0;  // the serial of the waiter while the coroutine waits
};

int withBody(Tcl_Interp *interp, std::unique_ptr<WithState> state, Entry *entry) noexcept;

// A waiter of the pool (waiting or granted) by its serial, taken off its list.
std::unique_ptr<Waiter> takeWaiter(Pool &pool, unsigned long serial) noexcept {
    for (auto *list : {&pool.waiters, &pool.granted}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if ((*it)->serial == serial) {
                std::unique_ptr<Waiter> own = std::move(*it);
                list->erase(it);
                return own;
            }
        }
    }
    return nullptr;
}

// The coroutine that waited in `with` is resumed: with the connection, an error of the
// pool, or (deleted, or resumed by someone else) something else.
int withResumed(ClientData data[], Tcl_Interp *interp, int result) noexcept {
    std::unique_ptr<WithState> state(static_cast<WithState *>(data[0]));
    Pool &pool = *state->pool;
    if (std::unique_ptr<Waiter> waiter = takeWaiter(pool, state->waiter)) {
        // Not resumed by the pool: the waiter goes, and a connection given to it comes back.
        if (waiter->granted != nullptr) {
            --pool.acquired;
            giveBack(pool, waiter->granted);
        }
        if (result == TCL_OK) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("kovra::pool with: its coroutine was resumed "
                                                      "while it waited for a connection", -1));
            Tcl_SetErrorCode(interp, "KOVRA", "POOL", "resumed", nullptr);
            return TCL_ERROR;
        }
        return result;
    }
    if (result != TCL_OK) return result;
    ObjRef words(Tcl_GetObjResult(interp));
    TclSize n = 0;
    Tcl_Obj **items = nullptr;
    if (Tcl_ListObjGetElements(nullptr, words.get(), &n, &items) != TCL_OK || n < 2) return TCL_ERROR;
    if (std::strcmp(Tcl_GetString(items[0]), "ok") != 0) {
        Tcl_SetObjResult(interp, items[1]);
        if (n > 2) Tcl_SetObjErrorCode(interp, items[2]);
        return TCL_ERROR;
    }
    Entry *entry = lentEntry(interp, pool, items[1]);
    if (entry == nullptr) return raiseForeign(interp, pool, items[1]);
    return withBody(interp, std::move(state), entry);
}

// The script of `with` has ended: the connection comes back, whatever its outcome.
int withDone(ClientData data[], Tcl_Interp *interp, int result) noexcept {
    std::unique_ptr<WithState> state(static_cast<WithState *>(data[0]));
    if (result == TCL_ERROR) {
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (\"kovra::pool with\" body line %d)",
                                                       Tcl_GetErrorLine(interp)));
    }
    if (Tcl_InterpDeleted(interp)) return result;
    if (!state->shared.empty()) {
        // Released already by the script, or given back now.
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, result);
        ObjRef handle(Tcl_NewStringObj(state->handle.c_str(), -1));
        sharedRelease(interp, state->shared.c_str(), handle.get());
        return Tcl_RestoreInterpState(interp, saved);
    }
    Pool &pool = *state->pool;
    // The script may have released it itself, or closed the pool.
    for (const auto &e : pool.entries) {
        if (e->state == Entry::State::busy && !e->returning && e->handle == state->handle) {
            Tcl_InterpState saved = Tcl_SaveInterpState(interp, result);
            giveBack(pool, e.get());
            return Tcl_RestoreInterpState(interp, saved);
        }
    }
    return result;
}

int withBody(Tcl_Interp *interp, std::unique_ptr<WithState> state, Entry *entry) noexcept {
    if (entry != nullptr) state->handle = entry->handle;
    ObjRef handle(Tcl_NewStringObj(state->handle.c_str(), -1));
    if (Tcl_ObjSetVar2(interp, state->varName.get(), nullptr, handle.get(), TCL_LEAVE_ERR_MSG) == nullptr) {
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_ERROR);
        if (entry != nullptr) {
            giveBack(*state->pool, entry);
        } else {
            sharedRelease(interp, state->shared.c_str(), handle.get());
        }
        return Tcl_RestoreInterpState(interp, saved);
    }
    Tcl_Obj *script = state->script.get();
    Tcl_NRAddCallback(interp, withDone, state.release(), nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, script, 0);
}

// kovra::pool with pool varName script
int with(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) return wrongArgs(interp, objv, kUsageWith);
    if (sharedTarget(interp, objv[2])) {
        // A thread waits for another's release in the acquire itself.
        auto state = std::unique_ptr<WithState>(new (std::nothrow) WithState);
        if (!state) {
            Tcl_SetResult(interp, const_cast<char *>("not enough memory"), TCL_STATIC);
            return TCL_ERROR;
        }
        state->shared = Tcl_GetString(objv[2]);
        state->varName = ObjRef(objv[3]);
        state->script = ObjRef(objv[4]);
        if (sharedAcquire(interp, state->shared.c_str(), -1) != TCL_OK) return TCL_ERROR;
        state->handle = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        return withBody(interp, std::move(state), nullptr);
    }
    PoolRef pool = lookupPool(interp, objv[2]);
    if (!pool) return TCL_ERROR;
    auto state = std::unique_ptr<WithState>(new (std::nothrow) WithState);
    if (!state) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory"), TCL_STATIC);
        return TCL_ERROR;
    }
    state->pool = pool;
    state->varName = ObjRef(objv[3]);
    state->script = ObjRef(objv[4]);
    if (pool->waiters.empty()) {
        if (Entry *entry = takeIdle(*pool)) return withBody(interp, std::move(state), entry);
    }
    // In a coroutine the request waits in line, the coroutine suspended meanwhile; outside
    // one it is a synchronous acquire.
    Tcl_Command coroutine = currentCoroutineCommand(interp);
    if (coroutine == nullptr) {
        Entry *entry = acquireNow(interp, pool, pool->settings.timeoutMs);
        if (entry == nullptr) return TCL_ERROR;
        return withBody(interp, std::move(state), entry);
    }
    if (!roomToWait(interp, *pool)) return TCL_ERROR;
    Waiter *waiter = addWaiter(*pool, pool->settings.timeoutMs);
    if (waiter == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory"), TCL_STATIC);
        return TCL_ERROR;
    }
    waiter->coroutine = coroutine;
    state->waiter = waiter->serial;
    serveWaiters(*pool);
    Tcl_NRAddCallback(interp, withResumed, state.release(), nullptr, nullptr, nullptr);
    ObjRef yield(Tcl_NewStringObj("::yield", -1));
    return Tcl_NREvalObj(interp, yield.get(), 0);
}


// kovra::pool stats pool
int stats(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return wrongArgs(interp, objv, "stats pool");
    if (sharedTarget(interp, objv[2])) return sharedStats(interp, Tcl_GetString(objv[2]));
    PoolRef pool = lookupPool(interp, objv[2]);
    if (!pool) return TCL_ERROR;
    const Pool &p = *pool;
    const long values[] = {static_cast<long>(p.entries.size()), p.count(Entry::State::idle),
                           p.count(Entry::State::busy), static_cast<long>(p.waiters.size()),
                           p.created, p.closed, p.lost, p.timeouts, p.acquired,
                           static_cast<long>(p.waitMs), static_cast<long>(p.connectMs)};
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(kStatNames[i], -1), Tcl_NewLongObj(values[i]));
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

// kovra::pool configure pool ?option? ?value option value ...?
int configure(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    const char *usage = "configure pool ?-option? ?value -option value ...?";
    if (objc < 3) return wrongArgs(interp, objv, usage);
    const char *sharedName = sharedTarget(interp, objv[2]) ? Tcl_GetString(objv[2]) : nullptr;
    PoolRef pool = sharedName != nullptr ? nullptr : lookupPool(interp, objv[2]);
    Settings sharedSettingsNow;
    if (sharedName != nullptr && !sharedSettings(sharedName, &sharedSettingsNow)) {
        // Closed by another thread since.
        lookupPool(interp, objv[2]);
        return TCL_ERROR;
    }
    if (sharedName == nullptr && !pool) return TCL_ERROR;
    const Settings &current = pool ? pool->settings : sharedSettingsNow;
    const int words = objc - 3;
    auto lookup = [&](Tcl_Obj *word, int *index) noexcept {
        return Tcl_GetIndexFromObjStruct(interp, word, poolOptions, sizeof(OptionRow), "option", 0, index);
    };
    if (words == 0) {
        Tcl_Obj *dict = Tcl_NewDictObj();
        for (int i = 0; i < static_cast<int>(PoolOption::params); ++i) {
            Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(poolOptions[i].name, -1),
                           optionValue(current, static_cast<PoolOption>(i), sharedName));
        }
        Tcl_SetObjResult(interp, dict);
        return TCL_OK;
    }
    if (words == 1) {
        int index;
        if (lookup(objv[3], &index) != TCL_OK) return TCL_ERROR;
        if (static_cast<PoolOption>(index) == PoolOption::params) {
            return usageError(interp, "-params is read only by kovra::pool create");
        }
        Tcl_SetObjResult(interp, optionValue(current, static_cast<PoolOption>(index), sharedName));
        return TCL_OK;
    }
    if (words % 2 != 0) return wrongArgs(interp, objv, usage);
    Settings changed{current.min, current.max, current.timeoutMs, current.maxWaiting,
                     current.maxLifetime, current.maxIdle, current.check, current.reconnect,
                     ObjRef(current.onconnect.get()), ObjRef(current.reset.get()),
                     ObjRef(current.onfailure.get())};
    for (int i = 3; i < objc; i += 2) {
        int index;
        if (lookup(objv[i], &index) != TCL_OK) return TCL_ERROR;
        const auto option = static_cast<PoolOption>(index);
        if (option == PoolOption::shared || option == PoolOption::params) {
            return usageError(interp, "-shared and -params are fixed when the pool is created");
        }
        if (setOption(interp, changed, option, objv[i + 1]) != TCL_OK) return TCL_ERROR;
    }
    if (checkLimits(interp, changed) != TCL_OK) return TCL_ERROR;
    if (sharedName != nullptr) return sharedConfigure(interp, sharedName, changed);
    pool->settings = std::move(changed);
    // A lower -max: the idle connections beyond it close now, the lent ones when they come
    // back.
    const auto isIdle = [](const std::unique_ptr<Entry> &e) { return e->state == Entry::State::idle; };
    while (static_cast<long>(pool->entries.size()) > pool->settings.max) {
        auto idle = std::find_if(pool->entries.begin(), pool->entries.end(), isIdle);
        if (idle == pool->entries.end()) break;
        dropEntry(*pool, idle->get(), &Pool::closed);
    }
    refill(*pool);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

const OptionRow timeoutOption[] = {
    // -timeout ms: how long to wait.
    {"-timeout", 1},
    {nullptr, 0},
};

// Reads "pool ?-timeout ms?" after the subcommand.
// A -shared pool is no PoolRef: *shared tells it (the result is then null without error).
PoolRef poolAndTimeout(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *usage,
                       long *ms, bool *shared) noexcept {
    if (objc < 3 || (objc - 3) % 2 != 0) return wrongArgs(interp, objv, usage), nullptr;
    PoolRef pool = shared != nullptr && sharedTarget(interp, objv[2]) ? nullptr : lookupPool(interp, objv[2]);
    if (shared != nullptr) *shared = !pool;
    if (!pool && (shared == nullptr || !*shared)) return nullptr;
    OptionScan scan(interp, objc - 2, objv + 2, timeoutOption, usage);
    while (scan.next()) {
        if (getTimeout(interp, scan.value(), ms) != TCL_OK) {
            if (shared != nullptr) *shared = false;
            return nullptr;
        }
    }
    if (scan.failed()) {
        if (shared != nullptr) *shared = false;
        return nullptr;
    }
    if (scan.rest() + 2 != objc) {
        if (shared != nullptr) *shared = false;
        return wrongArgs(interp, objv, usage), nullptr;
    }
    return pool;
}

// kovra::pool wait pool ?-timeout ms?
int waitReady(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    long ms = -1;
    bool shared = false;
    PoolRef pool = poolAndTimeout(interp, objc, objv, "wait pool ?-timeout ms?", &ms, &shared);
    if (shared) return sharedWait(interp, Tcl_GetString(objv[2]), ms);
    if (!pool) return TCL_ERROR;
    if (ms < 0) ms = pool->settings.timeoutMs;
    Pool &p = *pool;
    refill(p);
    auto ready = [&]() noexcept {
        return p.closing || p.count(Entry::State::idle) + p.count(Entry::State::busy) >= p.settings.min;
    };
    if (!waitInLoop(ms, ready)) {
        std::string message = "pool \"" + p.name + "\" has not opened its " +
                              std::to_string(p.settings.min) + " connections within " +
                              std::to_string(ms) + " ms";
        if (!p.lastError.empty()) message += ": " + p.lastError;
        return text::raisePoolError(interp, "timeout", message.c_str(),
                                    p.lastError.empty() ? nullptr : p.lastError.c_str());
    }
    if (p.closing) return text::raisePoolError(interp, "closed", ("pool \"" + p.name + "\" is closed").c_str());
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// kovra::pool check pool
int check(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return wrongArgs(interp, objv, "check pool");
    if (sharedTarget(interp, objv[2])) return sharedCheck(interp, Tcl_GetString(objv[2]));
    PoolRef pool = lookupPool(interp, objv[2]);
    if (!pool) return TCL_ERROR;
    long dead = 0;
    std::vector<Entry *> idle;
    for (const auto &e : pool->entries) {
        if (e->state == Entry::State::idle) idle.push_back(e.get());
    }
    for (Entry *e : idle) {
        e->record->layerMask = 0;
        e->record->layerReady = nullptr;
        if (roundTrip(e->record, kCheckMs)) {
            makeIdle(*pool, e);
        } else {
            dropEntry(*pool, e, &Pool::lost);
            ++dead;
        }
    }
    refill(*pool);
    Tcl_SetObjResult(interp, Tcl_NewLongObj(dead));
    return TCL_OK;
}

// Ends a pool's work: its waiters are told, its connections closed (none when the
// interpreter is being deleted, which closes them itself).
void shutDown(Pool &pool) noexcept {
    pool.closing = true;
    const std::string message = "pool \"" + pool.name + "\" is closed";
    while (!pool.waiters.empty()) {
        std::unique_ptr<Waiter> waiter = std::move(pool.waiters.front());
        pool.waiters.pop_front();
        if (!Tcl_InterpDeleted(pool.interp)) failWaiter(pool, std::move(waiter), "closed", message, {});
    }
    pool.granted.clear();
    while (!pool.entries.empty()) dropEntry(pool, pool.entries.front().get(), nullptr);
    // A `with` still running may keep the record alive past its interpreter: no timer of it
    // may fire then.
    for (Tcl_TimerToken *timer : {&pool.grantTimer, &pool.retryTimer, &pool.houseTimer}) {
        if (*timer != nullptr) Tcl_DeleteTimerHandler(*timer);
        *timer = nullptr;
    }
}

// kovra::pool close pool ?-timeout ms?
int closePool(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    long ms = 0;
    bool shared = false;
    PoolRef pool = poolAndTimeout(interp, objc, objv, "close pool ?-timeout ms?", &ms, &shared);
    if (shared) return sharedClose(interp, Tcl_GetString(objv[2]), ms);
    if (!pool) return TCL_ERROR;
    Pool &p = *pool;
    PoolSet *set = p.set;
    set->pools.remove(pool);
    set->closedNames.push_back(p.name);
    p.closing = true;
    // Idle and connecting ones go now; those lent out are waited for up to ms.
    for (bool again = true; again;) {
        again = false;
        for (const auto &e : p.entries) {
            if (e->state != Entry::State::busy) {
                dropEntry(p, e.get(), nullptr);
                again = true;
                break;
            }
        }
    }
    if (ms > 0) waitInLoop(ms, [&]() noexcept { return p.entries.empty(); });
    shutDown(p);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// kovra::pool names
int names(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) return wrongArgs(interp, objv, "names");
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    if (PoolSet *set = poolSet(interp)) {
        for (const PoolRef &p : set->pools) {
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(p->name.c_str(), -1));
        }
    }
    sharedNames(list);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

// ::kovra::pool::connected pool handle ok|error ?message?: a connect of the pool has ended.
int PoolConnectedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return TCL_OK;
    const char *handle = Tcl_GetString(objv[2]);
    const bool ok = std::strcmp(Tcl_GetString(objv[3]), "ok") == 0;
    PoolRef pool = findPool(interp, Tcl_GetString(objv[1]));
    Entry *entry = nullptr;
    if (pool) {
        for (const auto &e : pool->entries) {
            if (e->state == Entry::State::connecting && e->handle == handle) entry = e.get();
        }
    }
    if (entry == nullptr) {
        // The pool was closed meanwhile: the new connection is not wanted.
        ConnectionRecord *record = ok ? findConnection(interp, handle) : nullptr;
        if (record != nullptr) Tcl_UnregisterChannel(interp, record->channel);
        return TCL_OK;
    }
    Pool &p = *pool;
    if (!ok) {
        std::string message = objc > 4 ? Tcl_GetString(objv[4]) : "connect failed";
        dropEntry(p, entry, nullptr);
        connectFailed(p, message);
        return TCL_OK;
    }
    connectSucceeded(p, entry);
    if (runOnconnect(p, entry) != TCL_OK) {
        std::string message = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        for (const auto &e : p.entries) {
            if (e.get() == entry) {
                dropEntry(p, entry, &Pool::closed);
                break;
            }
        }
        connectFailed(p, message);
        return TCL_OK;
    }
    if (!holds(p, entry)) return TCL_OK;  // the script closed the pool
    if (entry->record->conn == nullptr) {
        // The script closed the connection.
        dropEntry(p, entry, &Pool::closed);
        refill(p);
        return TCL_OK;
    }
    makeIdle(p, entry);
    serveWaiters(p);
    return TCL_OK;
}

void freePoolSet(ClientData clientData, Tcl_Interp *) noexcept {
    auto *set = static_cast<PoolSet *>(clientData);
    std::list<PoolRef> pools = std::move(set->pools);
    for (const PoolRef &p : pools) shutDown(*p);
    pools.clear();
    delete set;
}

struct Subcommand {
    const char *name;
    int (*proc)(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
};
const Subcommand subcommands[] = {
    {"create", createPool}, {"acquire", acquire}, {"release", release}, {"with", with},
    {"stats", stats},       {"configure", configure}, {"wait", waitReady}, {"check", check},
    {"close", closePool},   {"names", names},         {nullptr, nullptr},
};

}  // namespace

int PoolNreCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], subcommands, sizeof(Subcommand), "subcommand", 0,
                                  &index) != TCL_OK) {
        return TCL_ERROR;
    }
    return subcommands[index].proc(interp, objc, objv);
}

int PoolCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return Tcl_NRCallObjProc(interp, PoolNreCmd, clientData, objc, objv);
}

int initPool(Tcl_Interp *interp) noexcept {
    auto *set = new (std::nothrow) PoolSet;
    if (set == nullptr) return TCL_ERROR;
    set->interp = interp;
    Tcl_SetAssocData(interp, kAssocKey, freePoolSet, set);
    Tcl_CreateObjCommand(interp, kConnectedCmd, PoolConnectedCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, kSharedConnectedCmd, SharedConnectedCmd, nullptr, nullptr);
    return TCL_OK;
}

}  // namespace pool
}  // namespace kovra
