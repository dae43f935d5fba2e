// The -shared pools: one registry for the process, under one mutex, with a condition
// variable for the acquires that wait for another thread's release. An idle connection
// belongs to no thread: its channel is cut out of the thread that gave it back (the channel
// type's thread action lets the connection and event layers follow) and spliced into the
// thread that acquires it next. New connections are made by the thread that needs one, at
// once; a thread waits only for connections that another thread holds. An acquire -async
// waits without blocking: a release in any thread queues an event to the waiting thread, whose
// event loop then takes the connection, or starts kovra::connect's non-blocking connect there.
#include <tcl.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "connection/exchange.h"
#include "kovra/kovra.h"
#include "kovra/session.h"
#include "pool/pool.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {
namespace pool {

// In the pool's namespace of its own, as ::kovra::pool::connected is.
const char kSharedConnectedCmd[] = "::kovra::pool::sharedconnected";

namespace {

const char kInterpKey[] = "kovra::pool shared";
const long kCheckMs = 5000;

double now() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct SharedEntry {
    ConnectionRecord *record = nullptr;  // preserved while the entry lives; null while connecting
    Tcl_Channel channel = nullptr;
    std::string handle;
    bool busy = true;
    bool returning = false;  // being taken back: nobody may release it again meanwhile
    Tcl_ThreadId holder = nullptr;
    Tcl_Interp *holderInterp = nullptr;
    double born = 0, idleSince = 0;
    double spread = 1;  // the share of -maxlifetime it lives
    unsigned long forRequest = 0;  // the acquire -async that this reserved place connects for

    // Back in the pool, lent to no one, idle since the time given.
    void makeIdle(double since) noexcept {
        busy = false;
        returning = false;
        holder = nullptr;
        holderInterp = nullptr;
        idleSince = since;
    }
};

// An acquire -async waiting in the pool: the thread to wake when a connection may be had, and
// whether it has been woken and not yet looked.
struct AsyncWait {
    Tcl_ThreadId thread = nullptr;
    unsigned long serial = 0;
    bool woken = false;
};

// What a shared pool keeps: plain data, no Tcl object (those belong to one thread).
struct SharedPool {
    std::string name;
    std::string conninfo;  // a conninfo, or the text of a -params dict
    bool params = false;
    long min = 1, max = 10, timeoutMs = 30000, maxWaiting = 0;
    double maxLifetime = 3600, maxIdle = 600, check = 30, reconnect = 300;
    std::string onconnect, reset, onfailure;
    std::list<SharedEntry> entries;
    std::list<AsyncWait> asyncWaits;  // in the order they came
    long waiting = 0;
    long created = 0, closed = 0, lost = 0, timeouts = 0, acquired = 0;
    double waitMs = 0, connectMs = 0;
    std::string lastError;
    bool isClosed = false;
    Tcl_Condition changed = nullptr;
    std::minstd_rand random;

    ~SharedPool() { Tcl_ConditionFinalize(&changed); }
    long idle() const noexcept {
        long n = 0;
        for (const SharedEntry &e : entries) n += !e.busy ? 1 : 0;
        return n;
    }
};
using SharedRef = std::shared_ptr<SharedPool>;

// The registry: the one piece of process-wide state, as a pool of every thread must be.
Tcl_Mutex registryMutex = nullptr;
std::list<SharedRef> *registry = nullptr;
bool exitHandlerSet = false;
unsigned long nextSerial = 0;  // of the acquire -async requests, unique in the process

const char kAsyncWhat[] = "kovra::pool acquire -async";

class Locked {
public:
    Locked() noexcept { Tcl_MutexLock(&registryMutex); }
    ~Locked() { Tcl_MutexUnlock(&registryMutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// The pool of that name, open or (with closedToo) closed with connections still lent out.
// The caller holds the lock.
SharedRef findLocked(const char *name, bool closedToo) noexcept {
    if (registry == nullptr) return nullptr;
    for (const SharedRef &p : *registry) {
        if (p->name == name && (closedToo || !p->isClosed)) return p;
    }
    return nullptr;
}

// The event that wakes an acquire -async in its own thread.
struct WakeEvent {
    Tcl_Event header;
    unsigned long serial;
};
int onWake(Tcl_Event *event, int flags) noexcept;

// Something changed that may let a waiter have a connection: a release, a place freed, the
// pool closed or reconfigured. The synchronous waiters are signalled; as many asynchronous
// ones as there are connections or places to have are woken in their threads, first come
// first. The caller holds the lock.
void changedLocked(SharedPool &pool) noexcept {
    Tcl_ConditionNotify(&pool.changed);
    long free = pool.idle() + std::max(0L, pool.max - static_cast<long>(pool.entries.size()));
    for (const AsyncWait &w : pool.asyncWaits) free -= w.woken ? 1 : 0;
    for (AsyncWait &w : pool.asyncWaits) {
        if (!pool.isClosed && free <= 0) break;
        if (w.woken) continue;
        auto *event = static_cast<WakeEvent *>(static_cast<void *>(Tcl_Alloc(sizeof(WakeEvent))));
        event->header.proc = onWake;
        event->header.nextPtr = nullptr;
        event->serial = w.serial;
        w.woken = true;
        --free;
        Tcl_ThreadQueueEvent(w.thread, &event->header, TCL_QUEUE_TAIL);
        Tcl_ThreadAlert(w.thread);
    }
}

// Takes an acquire -async's wait off the pool; one that was woken passes its turn on.
void dropWaitLocked(SharedPool &pool, unsigned long serial) noexcept {
    bool woken = false;
    pool.asyncWaits.remove_if([serial, &woken](const AsyncWait &w) {
        if (w.serial != serial) return false;
        woken = w.woken;
        return true;
    });
    if (woken) changedLocked(pool);
}

void forgetIfDone(const SharedRef &pool) noexcept {
    if (pool->isClosed && pool->entries.empty() && registry != nullptr) registry->remove(pool);
}

int raiseClosed(Tcl_Interp *interp, const std::string &name) noexcept {
    return text::raisePoolError(interp, "closed", ("pool \"" + name + "\" is closed").c_str());
}

int raiseMissing(Tcl_Interp *interp, const char *name) noexcept {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("pool \"%s\" does not exist", name));
    Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "POOL", name, nullptr);
    return TCL_ERROR;
}

// Runs a script of the pool, with the handle appended, at global level.
int runScript(Tcl_Interp *interp, const std::string &script, const char *handle) noexcept {
    ObjRef command(Tcl_NewStringObj(script.c_str(), static_cast<int>(script.size())));
    ObjRef word(Tcl_NewStringObj(handle, -1));
    if (Tcl_ListObjAppendElement(interp, command.get(), word.get()) != TCL_OK) return TCL_ERROR;
    return Tcl_EvalObjEx(interp, command.get(), TCL_EVAL_GLOBAL);
}

// ---- Asynchronous acquires ------------------------------------------------------------------
//
// An acquire -async is a request of the calling thread, kept in that thread's list until it is
// answered; the pool keeps only its wait (thread and serial), which another thread may wake.

struct AsyncRequest {
    unsigned long serial = 0;
    Tcl_Interp *interp = nullptr;
    std::string pool;
    HookRef script;
    std::string target;  // the coroutine the script names, whose deletion withdraws it
    long ms = 0;
    double since = 0;
    bool connecting = false;  // a place is reserved for it and its connect runs
    Tcl_TimerToken timer = nullptr;
    ~AsyncRequest() {
        if (timer != nullptr) Tcl_DeleteTimerHandler(timer);
    }
};
using Requests = std::list<std::unique_ptr<AsyncRequest>>;

// A connection lent to a coroutine (by acquire, or by acquire -async into it): the
// coroutine gives it back when it ends, unless it released it before.
struct Hold {
    Tcl_Interp *interp = nullptr;
    std::string pool;
    std::string handle;
    std::string coroutine;  // its full name, kept through renames
};
using Holds = std::list<std::unique_ptr<Hold>>;

// What a thread keeps of its own: its requests and its coroutines' holds.
struct ThreadLists {
    Requests *requests;
    Holds *holds;
    bool exitHandler;
};
Tcl_ThreadDataKey listsKey;

ThreadLists *threadLists() noexcept {
    return static_cast<ThreadLists *>(Tcl_GetThreadData(&listsKey, sizeof(ThreadLists)));
}

// The thread ends: its interpreters, gone before, took their requests and holds with them;
// the timer layer may be finalized already, so no timer is deleted here.
void freeThreadLists(ClientData) noexcept {
    ThreadLists *t = threadLists();
    if (t->requests != nullptr) {
        for (const auto &r : *t->requests) r->timer = nullptr;
        delete t->requests;
        t->requests = nullptr;
    }
    delete t->holds;
    t->holds = nullptr;
    t->exitHandler = false;
}

// One list of this thread, made on first use; null when there is no memory for it.
template <typename List>
List *threadList(List *ThreadLists::*member) noexcept {
    ThreadLists *t = threadLists();
    if (t->*member == nullptr) {
        t->*member = new (std::nothrow) List;
        if (t->*member != nullptr && !t->exitHandler) {
            Tcl_CreateThreadExitHandler(freeThreadLists, nullptr);
            t->exitHandler = true;
        }
    }
    return t->*member;
}

Requests *threadRequests() noexcept {
    return threadList(&ThreadLists::requests);
}

AsyncRequest *findRequest(unsigned long serial) noexcept {
    Requests *list = threadRequests();
    if (list == nullptr) return nullptr;
    for (const auto &r : *list) {
        if (r->serial == serial) return r.get();
    }
    return nullptr;
}

// Takes the request off the thread's list: the caller answers it.
std::unique_ptr<AsyncRequest> takeRequest(unsigned long serial) noexcept {
    std::unique_ptr<AsyncRequest> out;
    Requests *list = threadRequests();
    if (list == nullptr) return out;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if ((*it)->serial == serial) {
            out = std::move(*it);
            list->erase(it);
            break;
        }
    }
    return out;
}

// ---- Connections lent to coroutines ---------------------------------------------------------

Holds *threadHolds() noexcept {
    return threadList(&ThreadLists::holds);
}

// Takes the hold off the thread's list (null when it is not there).
std::unique_ptr<Hold> takeHold(const Hold *hold) noexcept {
    std::unique_ptr<Hold> out;
    Holds *list = threadHolds();
    if (list == nullptr) return out;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->get() == hold) {
            out = std::move(*it);
            list->erase(it);
            break;
        }
    }
    return out;
}

// The coroutine of a hold is renamed (followed) or deleted: what it holds goes back.
void onHolderGone(ClientData clientData, Tcl_Interp *interp, const char *, const char *newName,
                  int flags) noexcept {
    auto *hold = static_cast<Hold *>(clientData);
    if ((flags & TCL_TRACE_DELETE) == 0) {
        if (newName != nullptr) hold->coroutine = newName;
        return;
    }
    std::unique_ptr<Hold> own = takeHold(hold);
    // An interpreter being deleted gives back everything it holds by itself (interpGone).
    if (!own || Tcl_InterpDeleted(interp)) return;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    ObjRef handle(Tcl_NewStringObj(own->handle.c_str(), static_cast<int>(own->handle.size())));
    sharedRelease(interp, own->pool.c_str(), handle.get());
    Tcl_RestoreInterpState(interp, saved);
}

// The connection comes back by a release: its coroutine no longer holds it.
void dropHold(Tcl_Interp *interp, const char *handle) noexcept {
    Holds *list = threadHolds();
    if (list == nullptr) return;
    for (auto it = list->begin(); it != list->end(); ++it) {
        Hold *hold = it->get();
        if (hold->interp != interp || hold->handle != handle) continue;
        if (!Tcl_InterpDeleted(interp)) {
            Tcl_UntraceCommand(interp, hold->coroutine.c_str(), kOwnerTraces, onHolderGone, hold);
        }
        list->erase(it);
        return;
    }
}

// The interpreter will be deleted: what it still holds goes back to its pools as free
// places (the interpreter's deletion closes the channels themselves).
void interpGone(ClientData, Tcl_Interp *interp) noexcept {
    std::vector<ConnectionRecord *> released;
    std::vector<unsigned long> requests;
    if (Requests *list = threadRequests()) {
        list->remove_if([interp, &requests](const std::unique_ptr<AsyncRequest> &r) {
            if (r->interp != interp) return false;
            requests.push_back(r->serial);
            return true;
        });
    }
    {
        Locked lock;
        if (registry == nullptr) return;
        std::list<SharedRef> pools = *registry;
        for (const SharedRef &p : pools) {
            for (unsigned long serial : requests) dropWaitLocked(*p, serial);
            bool any = false;
            for (auto it = p->entries.begin(); it != p->entries.end();) {
                if (it->busy && it->holderInterp == interp) {
                    if (it->record != nullptr) released.push_back(it->record);
                    ++p->closed;
                    it = p->entries.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
            if (any) changedLocked(*p);
            forgetIfDone(p);
        }
    }
    for (ConnectionRecord *record : released) Tcl_Release(record);
}

void followInterp(Tcl_Interp *interp) noexcept {
    if (Tcl_GetAssocData(interp, kInterpKey, nullptr) == nullptr) {
        Tcl_SetAssocData(interp, kInterpKey, interpGone, interp);
    }
}

// Moves the channel of a connection that came back clean out of this thread; it then
// belongs to no thread until the next acquire splices it in.
void cutOut(Tcl_Interp *interp, Tcl_Channel channel) noexcept {
    Tcl_RegisterChannel(nullptr, channel);
    Tcl_UnregisterChannel(interp, channel);
    Tcl_ClearChannelHandlers(channel);
    Tcl_CutChannel(channel);
}

void spliceIn(Tcl_Interp *interp, Tcl_Channel channel) noexcept {
    Tcl_SpliceChannel(channel);
    Tcl_RegisterChannel(interp, channel);
    Tcl_UnregisterChannel(nullptr, channel);
}

// Takes the entry of the record off the pool, counting it; wakes the waiters, whose turn it
// may be to connect. Takes the lock itself.
void removeEntry(const SharedRef &pool, ConnectionRecord *record, long SharedPool::*counter) noexcept {
    {
        Locked lock;
        pool->entries.remove_if([record](const SharedEntry &e) { return e.record == record; });
        if (counter != nullptr) ++((*pool).*counter);
        changedLocked(*pool);
        forgetIfDone(pool);
    }
    if (record != nullptr) Tcl_Release(record);
}

// Makes a connection in this thread for an entry reserved (record null) in the pool;
// registered in interp and busy there. False with the error raised and the reservation
// gone.
bool settleConnect(Tcl_Interp *interp, const SharedRef &pool, SharedEntry *reserved,
                   ConnectionRecord *record, std::string cause, double started) noexcept;

bool connectFor(Tcl_Interp *interp, const SharedRef &pool, SharedEntry *reserved, long ms) noexcept {
    std::vector<ObjRef> words;
    words.emplace_back(Tcl_NewStringObj("kovra::connect", -1));
    words.emplace_back(Tcl_NewStringObj("-timeout", -1));
    words.emplace_back(Tcl_NewLongObj(ms));
    if (pool->params) words.emplace_back(Tcl_NewStringObj("-params", -1));
    words.emplace_back(Tcl_NewStringObj(pool->conninfo.c_str(), static_cast<int>(pool->conninfo.size())));
    std::vector<Tcl_Obj *> objv;
    for (const ObjRef &w : words) objv.push_back(w.get());
    const double started = now();
    std::string cause;
    ConnectionRecord *record = nullptr;
    if (ConnectCmd(nullptr, interp, static_cast<int>(objv.size()), objv.data()) != TCL_OK) {
        cause = Tcl_GetStringResult(interp);
    } else {
        record = findConnection(interp, Tcl_GetStringResult(interp));
        Tcl_ResetResult(interp);
    }
    return settleConnect(interp, pool, reserved, record, cause, started);
}

// The connect for a reserved place has ended, with record registered in interp, or null and
// cause: the -onconnect script runs, and the place gets the connection (busy, interp's) or
// is given up with KOVRA POOL connect raised.
bool settleConnect(Tcl_Interp *interp, const SharedRef &pool, SharedEntry *reserved,
                   ConnectionRecord *record, std::string cause, double started) noexcept {
    std::string onconnect;
    {
        Locked lock;
        onconnect = pool->onconnect;
    }
    if (record != nullptr && !onconnect.empty() &&
        runScript(interp, onconnect, record->id) != TCL_OK) {
        cause = Tcl_GetStringResult(interp);
        if (record->conn != nullptr) Tcl_UnregisterChannel(interp, record->channel);
        record = nullptr;
    }
    Locked lock;
    if (record == nullptr || record->conn == nullptr) {
        pool->entries.remove_if([reserved](const SharedEntry &e) { return &e == reserved; });
        pool->lastError = cause;
        changedLocked(*pool);
        const std::string message = "cannot connect for pool \"" + pool->name + "\": " + cause;
        Tcl_ResetResult(interp);
        text::raisePoolError(interp, "connect", message.c_str(), cause.c_str());
        return false;
    }
    Tcl_Preserve(record);
    reserved->record = record;
    reserved->channel = record->channel;
    reserved->handle = record->id;
    reserved->born = started;
    std::uniform_real_distribution<double> spread(0.0, 0.05);
    reserved->spread = 1.0 - spread(pool->random);
    ++pool->created;
    pool->connectMs += (now() - started) * 1000.0;
    pool->lastError.clear();
    return true;
}

// A connection just spliced in: still fit to lend? The socket is read without waiting (a
// server that closed it shows it now), and one idle longer than -check gets a round trip.
bool fit(ConnectionRecord *record, double idleFor, double check) noexcept {
    if (record->conn == nullptr || PQstatus(record->conn) != CONNECTION_OK) return false;
    if (PQconsumeInput(record->conn) == 0 || PQstatus(record->conn) != CONNECTION_OK) return false;
    while (PGnotify *notify = PQnotifies(record->conn)) PQfreemem(notify);
    return idleFor <= check || roundTrip(record, kCheckMs);
}

Tcl_Obj *text(const std::string &s) noexcept {
    return s.empty() ? nullptr : Tcl_NewStringObj(s.c_str(), static_cast<int>(s.size()));
}

std::string textOf(const ObjRef &o) {
    return o.get() != nullptr ? std::string(Tcl_GetString(o.get())) : std::string();
}

// Takes off the pool the idle connections above -min that have been idle longer than
// -maxidle, and those past their lifetime; the caller holds the lock, and closes them
// (closeIdle) once it has let go of it.
std::vector<ConnectionRecord *> pruneIdle(SharedPool &pool) noexcept {
    std::vector<ConnectionRecord *> out;
    const double t = now();
    long idle = pool.idle();
    for (auto it = pool.entries.begin(); it != pool.entries.end();) {
        const bool unused = idle > pool.min && t - it->idleSince > pool.maxIdle;
        if (!it->busy && (unused || t - it->born > pool.maxLifetime * it->spread)) {
            out.push_back(it->record);
            ++pool.closed;
            --idle;
            it = pool.entries.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Marks the pool closed and moves its idle connections to *idle, for closeIdle once the lock
// is let go; those lent out stay listed until their release. The caller holds the lock.
void closeLocked(SharedPool &pool, std::vector<ConnectionRecord *> *idle) noexcept {
    pool.isClosed = true;
    for (auto it = pool.entries.begin(); it != pool.entries.end();) {
        if (!it->busy) {
            idle->push_back(it->record);
            it = pool.entries.erase(it);
        } else {
            ++it;
        }
    }
}

void closeIdle(const std::vector<ConnectionRecord *> &records) noexcept {
    for (ConnectionRecord *record : records) {
        Tcl_SpliceChannel(record->channel);
        Tcl_UnregisterChannel(nullptr, record->channel);
        Tcl_Release(record);
    }
}

}  // namespace

bool sharedPoolNamed(const char *name) noexcept {
    Locked lock;
    return findLocked(name, false) != nullptr;
}

// The process exits: the idle connections of every shared pool are closed here, in the
// thread that exits; those still lent close with their interpreters.
void closeAtExit(ClientData) noexcept {
    std::vector<ConnectionRecord *> idle;
    {
        Locked lock;
        if (registry == nullptr) return;
        for (const SharedRef &p : *registry) {
            closeLocked(*p, &idle);
        }
        delete registry;
        registry = nullptr;
    }
    closeIdle(idle);
}

// Lends the idle connection that came back last, spliced into this thread and registered
// in interp, after dropping those past their lifetime or found unfit (*tried is then set:
// the lock was let go meanwhile). Null when no idle one is fit. The caller holds the lock.
ConnectionRecord *lendIdleLocked(Tcl_Interp *interp, const SharedRef &pool, bool *tried) noexcept {
    SharedEntry *idle = nullptr;
    for (SharedEntry &e : pool->entries) {
        if (!e.busy && (idle == nullptr || e.idleSince > idle->idleSince)) idle = &e;
    }
    if (idle == nullptr) return nullptr;
    idle->busy = true;
    idle->holder = Tcl_GetCurrentThread();
    idle->holderInterp = interp;
    ++pool->acquired;
    ConnectionRecord *record = idle->record;
    const double idleFor = now() - idle->idleSince;
    const bool old = now() - idle->born > pool->maxLifetime * idle->spread;
    const double check = pool->check;
    Tcl_MutexUnlock(&registryMutex);
    spliceIn(interp, record->channel);
    if (!old && fit(record, idleFor, check)) {
        Tcl_MutexLock(&registryMutex);
        return record;
    }
    if (record->conn != nullptr) Tcl_UnregisterChannel(interp, record->channel);
    removeEntry(pool, record, old ? &SharedPool::closed : &SharedPool::lost);
    Tcl_MutexLock(&registryMutex);
    --pool->acquired;
    *tried = true;
    return nullptr;
}

int sharedCreate(Tcl_Interp *interp, const char *name, const Settings &settings, Tcl_Obj *conninfo,
                 bool params) noexcept {
    auto pool = std::shared_ptr<SharedPool>(new (std::nothrow) SharedPool);
    if (!pool) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for a pool"), TCL_STATIC);
        return TCL_ERROR;
    }
    pool->name = name;
    pool->conninfo = Tcl_GetString(conninfo);
    pool->params = params;
    pool->random.seed(static_cast<unsigned>(now() * 1000003.0));
    {
        Locked lock;
        if (findLocked(name, false) != nullptr) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("a pool named \"%s\" exists already", name));
            Tcl_SetErrorCode(interp, "TCL", "VALUE", "POOL", name, nullptr);
            return TCL_ERROR;
        }
        if (registry == nullptr) registry = new (std::nothrow) std::list<SharedRef>;
        if (registry == nullptr) {
            Tcl_SetResult(interp, const_cast<char *>("not enough memory for a pool"), TCL_STATIC);
            return TCL_ERROR;
        }
        registry->push_back(pool);
        if (!exitHandlerSet) {
            exitHandlerSet = true;
            Tcl_CreateExitHandler(closeAtExit, nullptr);
        }
    }
    if (sharedConfigure(interp, name, settings) != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

void sharedHold(Tcl_Interp *interp, const char *name, const char *handle,
                const std::string &coroutine) noexcept {
    Holds *list = threadHolds();
    auto hold = std::unique_ptr<Hold>(new (std::nothrow) Hold);
    if (list == nullptr || !hold) return;
    hold->interp = interp;
    hold->pool = name;
    hold->handle = handle;
    hold->coroutine = coroutine;
    if (Tcl_TraceCommand(interp, coroutine.c_str(), kOwnerTraces, onHolderGone, hold.get()) != TCL_OK) {
        return;
    }
    list->push_back(std::move(hold));
}

int sharedAcquire(Tcl_Interp *interp, const char *name, long ms) noexcept {
    followInterp(interp);
    const Tcl_ThreadId self = Tcl_GetCurrentThread();
    SharedRef pool;
    std::vector<ConnectionRecord *> unused;
    {
        Locked lock;
        pool = findLocked(name, false);
        if (pool) unused = pruneIdle(*pool);
    }
    closeIdle(unused);
    if (!pool) return raiseMissing(interp, name);
    if (ms < 0) ms = pool->timeoutMs;
    const Deadline deadline(ms);
    const double asked = now();
    bool waited = false;
    Tcl_MutexLock(&registryMutex);
    for (;;) {
        if (pool->isClosed) {
            Tcl_MutexUnlock(&registryMutex);
            return raiseClosed(interp, pool->name);
        }
        bool tried = false;
        if (ConnectionRecord *record = lendIdleLocked(interp, pool, &tried)) {
            if (waited) pool->waitMs += (now() - asked) * 1000.0;
            Tcl_MutexUnlock(&registryMutex);
            Tcl_SetObjResult(interp, Tcl_NewStringObj(record->id, -1));
            return TCL_OK;
        }
        if (tried) continue;  // the lock was let go: the pool may have closed meanwhile
        if (static_cast<long>(pool->entries.size()) < pool->max) {
            pool->entries.emplace_back();
            SharedEntry *reserved = &pool->entries.back();
            reserved->holder = self;
            reserved->holderInterp = interp;
            ++pool->acquired;
            Tcl_MutexUnlock(&registryMutex);
            const long left = deadline.remaining();
            if (!connectFor(interp, pool, reserved, left > 0 ? left : 1)) {
                Locked lock;
                --pool->acquired;
                return TCL_ERROR;
            }
            Tcl_SetObjResult(interp, Tcl_NewStringObj(reserved->handle.c_str(), -1));
            return TCL_OK;
        }
        // Only another thread can give one back: none holds one here, waiting cannot help.
        bool others = false;
        for (const SharedEntry &e : pool->entries) others = others || e.holder != self;
        const int left = deadline.remaining();
        if (!others || left <= 0) {
            ++pool->timeouts;
            const std::string message = others
                ? "no connection of pool \"" + pool->name + "\" within " + std::to_string(ms) + " ms"
                : "every connection of pool \"" + pool->name +
                      "\" is in use by this thread, and no other thread can give one back";
            Tcl_MutexUnlock(&registryMutex);
            return text::raisePoolError(interp, "timeout", message.c_str());
        }
        if (!waited && pool->maxWaiting > 0 && pool->waiting >= pool->maxWaiting) {
            const std::string message = "pool \"" + pool->name + "\" has " +
                                        std::to_string(pool->waiting) + " requests waiting already";
            Tcl_MutexUnlock(&registryMutex);
            return text::raisePoolError(interp, "full", message.c_str());
        }
        waited = true;
        ++pool->waiting;
        Tcl_Time time = {left / 1000, (left % 1000) * 1000};
        Tcl_ConditionWait(&pool->changed, &registryMutex, &time);
        --pool->waiting;
    }
}

namespace {

// Answers a request: its callback gets the words, from the event loop that called us.
void answer(std::unique_ptr<AsyncRequest> request, int count, Tcl_Obj *const words[]) noexcept {
    std::vector<ObjRef> held;
    for (int i = 0; i < count; ++i) held.emplace_back(words[i]);
    Tcl_Interp *interp = request->interp;
    HookRef script = std::move(request->script);
    const std::string pool = request->pool;
    const std::string target = request->target;
    request.reset();
    if (Tcl_InterpDeleted(interp) || !script) return;
    Tcl_CmdInfo info;
    if (!target.empty() && Tcl_GetCommandInfo(interp, target.c_str(), &info) == 0) {
        // The coroutine went while it waited: a connection it got goes back at once.
        if (count == 2) {
            Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
            sharedRelease(interp, pool.c_str(), words[1]);
            Tcl_RestoreInterpState(interp, saved);
        }
        return;
    }
    // A coroutine resumed with a connection holds it as one that acquired it does.
    if (!target.empty() && count == 2) sharedHold(interp, pool.c_str(), Tcl_GetString(words[1]), target);
    script->run(interp, count, words, HookReport{kAsyncWhat, "callback", false});
}

void answerHandle(std::unique_ptr<AsyncRequest> request, const char *handle) noexcept {
    ObjRef words[2] = {ObjRef(Tcl_NewStringObj("ok", -1)), ObjRef(Tcl_NewStringObj(handle, -1))};
    Tcl_Obj *objv[2] = {words[0].get(), words[1].get()};
    answer(std::move(request), 2, objv);
}

// Answers with the error that interp holds: error message errorcode.
void answerError(std::unique_ptr<AsyncRequest> request, Tcl_Interp *interp) noexcept {
    ObjRef words[3] = {ObjRef(Tcl_NewStringObj("error", -1)), ObjRef(Tcl_GetObjResult(interp)),
                       ObjRef(Tcl_GetVar2Ex(interp, "errorCode", nullptr, TCL_GLOBAL_ONLY))};
    if (words[2].get() == nullptr) words[2] = ObjRef(Tcl_NewObj());
    Tcl_Obj *objv[3] = {words[0].get(), words[1].get(), words[2].get()};
    Tcl_ResetResult(interp);
    answer(std::move(request), 3, objv);
}

void failRequest(std::unique_ptr<AsyncRequest> request, const char *reason,
                 const std::string &message) noexcept {
    if (!request) return;
    Tcl_Interp *interp = request->interp;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    text::raisePoolError(interp, reason, message.c_str());
    answerError(std::move(request), interp);
    Tcl_RestoreInterpState(interp, saved);
}

// Starts the non-blocking connect for a request whose place is reserved; it ends in
// SharedConnectedCmd.
void startConnect(AsyncRequest *request, const SharedRef &pool, SharedEntry *reserved) noexcept {
    Tcl_Interp *interp = request->interp;
    std::string conninfo;
    bool params;
    {
        Locked lock;
        conninfo = pool->conninfo;
        params = pool->params;
    }
    std::vector<ObjRef> words;
    words.emplace_back(Tcl_NewStringObj("kovra::connect", -1));
    words.emplace_back(Tcl_NewStringObj("-async", -1));
    Tcl_Obj *callback = Tcl_NewListObj(0, nullptr);
    words.emplace_back(callback);
    Tcl_ListObjAppendElement(nullptr, callback, Tcl_NewStringObj(kSharedConnectedCmd, -1));
    Tcl_ListObjAppendElement(nullptr, callback, Tcl_NewStringObj(request->pool.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, callback,
                             Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(request->serial)));
    if (params) words.emplace_back(Tcl_NewStringObj("-params", -1));
    words.emplace_back(Tcl_NewStringObj(conninfo.c_str(), static_cast<int>(conninfo.size())));
    std::vector<Tcl_Obj *> objv;
    for (const ObjRef &w : words) objv.push_back(w.get());
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    if (ConnectCmd(nullptr, interp, static_cast<int>(objv.size()), objv.data()) == TCL_OK) {
        Tcl_RestoreInterpState(interp, saved);
        return;
    }
    const std::string cause = Tcl_GetStringResult(interp);
    const unsigned long serial = request->serial;
    if (!settleConnect(interp, pool, reserved, nullptr, cause, now())) {
        {
            Locked lock;
            --pool->acquired;
        }
        if (std::unique_ptr<AsyncRequest> r = takeRequest(serial)) answerError(std::move(r), interp);
    }
    Tcl_RestoreInterpState(interp, saved);
}

// A woken request looks at its pool: it takes an idle connection, or reserves a place and
// starts a connect, or waits on; a pool closed meanwhile ends it.
void attempt(AsyncRequest *request) noexcept {
    Tcl_Interp *interp = request->interp;
    const unsigned long serial = request->serial;
    Tcl_MutexLock(&registryMutex);
    SharedRef pool = findLocked(request->pool.c_str(), true);
    for (;;) {
        if (!pool || pool->isClosed) {
            if (pool) dropWaitLocked(*pool, serial);
            Tcl_MutexUnlock(&registryMutex);
            const std::string message = "pool \"" + request->pool + "\" is closed";
            failRequest(takeRequest(serial), "closed", message);
            return;
        }
        bool tried = false;
        if (ConnectionRecord *record = lendIdleLocked(interp, pool, &tried)) {
            pool->asyncWaits.remove_if([serial](const AsyncWait &w) { return w.serial == serial; });
            pool->waitMs += (now() - request->since) * 1000.0;
            Tcl_MutexUnlock(&registryMutex);
            answerHandle(takeRequest(serial), record->id);
            return;
        }
        if (!tried) break;
    }
    if (static_cast<long>(pool->entries.size()) < pool->max) {
        pool->asyncWaits.remove_if([serial](const AsyncWait &w) { return w.serial == serial; });
        pool->entries.emplace_back();
        SharedEntry *reserved = &pool->entries.back();
        reserved->holder = Tcl_GetCurrentThread();
        reserved->holderInterp = interp;
        reserved->forRequest = serial;
        reserved->born = now();
        ++pool->acquired;
        Tcl_MutexUnlock(&registryMutex);
        request->connecting = true;
        startConnect(request, pool, reserved);
        return;
    }
    for (AsyncWait &w : pool->asyncWaits) {
        if (w.serial == serial) w.woken = false;
    }
    Tcl_MutexUnlock(&registryMutex);
}

int onWake(Tcl_Event *event, int flags) noexcept {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;
    AsyncRequest *request = findRequest(reinterpret_cast<WakeEvent *>(event)->serial);
    if (request != nullptr && !request->connecting) attempt(request);
    return 1;
}

void onRequestTimeout(ClientData clientData) noexcept {
    const auto serial = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(clientData));
    AsyncRequest *request = findRequest(serial);
    if (request == nullptr) return;
    request->timer = nullptr;
    {
        Locked lock;
        if (SharedRef pool = findLocked(request->pool.c_str(), true)) {
            dropWaitLocked(*pool, serial);
            ++pool->timeouts;
        }
    }
    // A connect still running for it gives its connection to the pool when it ends.
    const std::string message = "no connection of pool \"" + request->pool + "\" within " +
                                std::to_string(request->ms) + " ms";
    failRequest(takeRequest(serial), "timeout", message);
}

}  // namespace

int sharedAcquireAsync(Tcl_Interp *interp, const char *name, long ms, Tcl_Obj *script) noexcept {
    followInterp(interp);
    Requests *list = threadRequests();
    auto request = std::unique_ptr<AsyncRequest>(new (std::nothrow) AsyncRequest);
    if (list == nullptr || !request) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory"), TCL_STATIC);
        return TCL_ERROR;
    }
    {
        Locked lock;
        SharedRef pool = findLocked(name, false);
        if (!pool) return raiseMissing(interp, name);
        if (ms < 0) ms = pool->timeoutMs;
        const long waiting = pool->waiting + static_cast<long>(pool->asyncWaits.size());
        if (pool->maxWaiting > 0 && pool->idle() == 0 && waiting >= pool->maxWaiting) {
            const std::string message = "pool \"" + pool->name + "\" has " + std::to_string(waiting) +
                                        " requests waiting already";
            return text::raisePoolError(interp, "full", message.c_str());
        }
        request->serial = ++nextSerial;
        AsyncWait wait;
        wait.thread = Tcl_GetCurrentThread();
        wait.serial = request->serial;
        pool->asyncWaits.push_back(wait);
        // Wakes it at once when a connection or a place is free: the answer comes from the
        // event loop all the same.
        changedLocked(*pool);
    }
    request->interp = interp;
    request->pool = name;
    request->script = HookRef(Hook::prefix(script));
    request->target = coroutineNamed(interp, script);
    request->ms = ms;
    request->since = now();
    const auto serial = reinterpret_cast<ClientData>(static_cast<std::uintptr_t>(request->serial));
    request->timer = Tcl_CreateTimerHandler(static_cast<int>(ms), onRequestTimeout, serial);
    list->push_back(std::move(request));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// ::kovra::pool::sharedconnected pool serial handle ok|error ?message?: the connect of an
// acquire -async has ended.
int SharedConnectedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 5) return TCL_OK;
    Tcl_WideInt wide = 0;
    if (Tcl_GetWideIntFromObj(nullptr, objv[2], &wide) != TCL_OK) return TCL_OK;
    const auto serial = static_cast<unsigned long>(wide);
    const char *handle = Tcl_GetString(objv[3]);
    const bool ok = std::strcmp(Tcl_GetString(objv[4]), "ok") == 0;
    ConnectionRecord *record = ok ? findConnection(interp, handle) : nullptr;
    std::string cause = objc > 5 ? Tcl_GetString(objv[5]) : "connect failed";
    SharedRef pool;
    SharedEntry *reserved = nullptr;
    double started = 0;
    {
        Locked lock;
        pool = findLocked(Tcl_GetString(objv[1]), true);
        if (pool) {
            for (SharedEntry &e : pool->entries) {
                if (e.forRequest == serial && e.record == nullptr) reserved = &e;
            }
        }
        if (reserved != nullptr) started = reserved->born;
    }
    if (reserved == nullptr) {
        // The pool is gone: the connection is not wanted.
        if (record != nullptr) Tcl_UnregisterChannel(interp, record->channel);
        if (std::unique_ptr<AsyncRequest> r = takeRequest(serial)) {
            const std::string message = "pool \"" + std::string(Tcl_GetString(objv[1])) + "\" is closed";
            failRequest(std::move(r), "closed", message);
        }
        return TCL_OK;
    }
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    if (!settleConnect(interp, pool, reserved, ok ? record : nullptr, cause, started)) {
        {
            Locked lock;
            --pool->acquired;
        }
        if (std::unique_ptr<AsyncRequest> r = takeRequest(serial)) answerError(std::move(r), interp);
        Tcl_RestoreInterpState(interp, saved);
        return TCL_OK;
    }
    Tcl_RestoreInterpState(interp, saved);
    bool closing;
    {
        Locked lock;
        reserved->forRequest = 0;
        closing = pool->isClosed;
    }
    std::unique_ptr<AsyncRequest> request = takeRequest(serial);
    if (closing) {
        Tcl_UnregisterChannel(interp, record->channel);
        removeEntry(pool, record, &SharedPool::closed);
        failRequest(std::move(request), "closed", "pool \"" + pool->name + "\" is closed");
    } else if (request) {
        {
            Locked lock;
            pool->waitMs += (now() - request->since) * 1000.0;
        }
        answerHandle(std::move(request), record->id);
    } else {
        // Its request timed out meanwhile: the connection is the pool's, idle.
        cutOut(interp, record->channel);
        Locked lock;
        reserved->makeIdle(now());
        --pool->acquired;
        changedLocked(*pool);
    }
    return TCL_OK;
}

int sharedRelease(Tcl_Interp *interp, const char *name, Tcl_Obj *handle) noexcept {
    const Tcl_ThreadId self = Tcl_GetCurrentThread();
    const char *text = Tcl_GetString(handle);
    SharedRef pool;
    ConnectionRecord *record = nullptr;
    double born = 0, lifetime = 0;
    std::string reset;
    {
        Locked lock;
        pool = findLocked(name, true);
        if (!pool) return raiseMissing(interp, name);
        for (SharedEntry &e : pool->entries) {
            if (e.busy && !e.returning && e.record != nullptr && e.holder == self &&
                e.holderInterp == interp && e.handle == text &&
                (e.record->conn == nullptr || findConnection(interp, text) == e.record)) {
                record = e.record;
                born = e.born;
                lifetime = pool->maxLifetime * e.spread;
                e.returning = true;
            }
        }
        reset = pool->reset;
    }
    if (record == nullptr) {
        const std::string message = "\"" + std::string(text) + "\" is no connection lent by pool \"" +
                                    std::string(name) + "\"";
        return text::raisePoolError(interp, "foreign", message.c_str());
    }
    dropHold(interp, text);
    Preserved keep(record);
    Handover handover = cleanConnection(interp, record);
    if (handover == Handover::clean && !reset.empty()) {
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        if (runScript(interp, reset, record->id) != TCL_OK) {
            Tcl_AddErrorInfo(interp, "\n    (\"kovra::pool\" -reset script)");
            Tcl_BackgroundException(interp, TCL_ERROR);
            handover = Handover::unclean;
        }
        Tcl_RestoreInterpState(interp, saved);
        if (handover == Handover::clean) handover = cleanConnection(interp, record);
    }
    bool closing, over;
    {
        Locked lock;
        closing = pool->isClosed;
        over = static_cast<long>(pool->entries.size()) > pool->max;  // a -max lowered since
    }
    if (handover == Handover::clean && !closing && !over && now() - born <= lifetime) {
        cutOut(interp, record->channel);
        Locked lock;
        for (SharedEntry &e : pool->entries) {
            if (e.record == record) e.makeIdle(now());
        }
        changedLocked(*pool);
    } else {
        if (record->conn != nullptr && Tcl_IsChannelRegistered(interp, record->channel)) {
            Tcl_UnregisterChannel(interp, record->channel);
        }
        removeEntry(pool, record, handover == Handover::lost || handover == Handover::closed
                                      ? &SharedPool::lost : &SharedPool::closed);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int sharedStats(Tcl_Interp *interp, const char *name) noexcept {
    long values[11];
    {
        Locked lock;
        SharedRef p = findLocked(name, false);
        if (!p) return raiseMissing(interp, name);
        const long idle = p->idle();
        const long size = static_cast<long>(p->entries.size());
        const long waiting = p->waiting + static_cast<long>(p->asyncWaits.size());
        const long in[] = {size, idle, size - idle, waiting, p->created, p->closed, p->lost,
                           p->timeouts, p->acquired, static_cast<long>(p->waitMs),
                           static_cast<long>(p->connectMs)};
        std::copy(std::begin(in), std::end(in), values);
    }
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (int i = 0; i < 11; ++i) {
        Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(kStatNames[i], -1), Tcl_NewLongObj(values[i]));
    }
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

bool sharedSettings(const char *name, Settings *out) noexcept {
    Locked lock;
    SharedRef p = findLocked(name, false);
    if (!p) return false;
    out->min = p->min;
    out->max = p->max;
    out->timeoutMs = p->timeoutMs;
    out->maxWaiting = p->maxWaiting;
    out->maxLifetime = p->maxLifetime;
    out->maxIdle = p->maxIdle;
    out->check = p->check;
    out->reconnect = p->reconnect;
    out->onconnect = ObjRef(text(p->onconnect));
    out->reset = ObjRef(text(p->reset));
    out->onfailure = ObjRef(text(p->onfailure));
    return true;
}

int sharedConfigure(Tcl_Interp *interp, const char *name, const Settings &s) noexcept {
    std::string onconnect = textOf(s.onconnect), reset = textOf(s.reset), onfailure = textOf(s.onfailure);
    std::vector<ConnectionRecord *> over;
    {
        Locked lock;
        SharedRef p = findLocked(name, false);
        if (!p) return raiseMissing(interp, name);
        p->min = s.min;
        p->max = s.max;
        p->timeoutMs = s.timeoutMs;
        p->maxWaiting = s.maxWaiting;
        p->maxLifetime = s.maxLifetime;
        p->maxIdle = s.maxIdle;
        p->check = s.check;
        p->reconnect = s.reconnect;
        p->onconnect = std::move(onconnect);
        p->reset = std::move(reset);
        p->onfailure = std::move(onfailure);
        // A lower -max: the idle connections beyond it close here, the lent ones when they
        // come back.
        for (auto it = p->entries.begin();
             it != p->entries.end() && static_cast<long>(p->entries.size()) > p->max;) {
            if (!it->busy && it->record != nullptr) {
                over.push_back(it->record);
                ++p->closed;
                it = p->entries.erase(it);
            } else {
                ++it;
            }
        }
        changedLocked(*p);
    }
    closeIdle(over);
    return TCL_OK;
}

int sharedWait(Tcl_Interp *interp, const char *name, long ms) noexcept {
    // Opens connections in this thread and gives them to the pool until -min are open.
    const Deadline deadline(ms < 0 ? 30000 : ms);
    for (;;) {
        SharedRef pool;
        SharedEntry *reserved = nullptr;
        {
            Locked lock;
            pool = findLocked(name, false);
            if (!pool) return raiseMissing(interp, name);
            long open = 0;
            for (const SharedEntry &e : pool->entries) open += e.record != nullptr ? 1 : 0;
            if (open >= pool->min) break;
            if (static_cast<long>(pool->entries.size()) < pool->max) {
                pool->entries.emplace_back();
                reserved = &pool->entries.back();
                reserved->holder = Tcl_GetCurrentThread();
                reserved->holderInterp = interp;
            }
        }
        const int left = deadline.remaining();
        if (reserved == nullptr) {
            // Another thread is connecting for the pool: its outcome is waited for.
            if (left <= 0) break;
            Locked lock;
            Tcl_Time time = {0, 20000};
            Tcl_ConditionWait(&pool->changed, &registryMutex, &time);
            continue;
        }
        if (left <= 0 || !connectFor(interp, pool, reserved, left)) {
            const std::string cause = left <= 0 ? std::string("no time left") : Tcl_GetStringResult(interp);
            const std::string message = "pool \"" + std::string(name) + "\" has not opened its " +
                                        std::to_string(pool->min) + " connections: " + cause;
            Tcl_ResetResult(interp);
            return text::raisePoolError(interp, "timeout", message.c_str(), cause.c_str());
        }
        cutOut(interp, reserved->channel);
        Locked lock;
        reserved->makeIdle(now());
        changedLocked(*pool);
    }
    Locked lock;
    SharedRef pool = findLocked(name, false);
    long open = 0;
    if (pool) {
        for (const SharedEntry &e : pool->entries) open += e.record != nullptr ? 1 : 0;
    }
    if (!pool || open < pool->min) {
        const std::string message = "pool \"" + std::string(name) + "\" has not opened its connections in time";
        return text::raisePoolError(interp, "timeout", message.c_str());
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int sharedCheck(Tcl_Interp *interp, const char *name) noexcept {
    SharedRef pool;
    std::vector<ConnectionRecord *> idle;
    {
        Locked lock;
        pool = findLocked(name, false);
        if (!pool) return raiseMissing(interp, name);
        for (SharedEntry &e : pool->entries) {
            if (!e.busy) {
                e.busy = true;
                e.holder = Tcl_GetCurrentThread();
                e.holderInterp = interp;
                idle.push_back(e.record);
            }
        }
    }
    long dead = 0;
    for (ConnectionRecord *record : idle) {
        spliceIn(interp, record->channel);
        if (fit(record, 1e9, 0)) {
            cutOut(interp, record->channel);
            Locked lock;
            // Idle since it last came back: a check is not a use.
            for (SharedEntry &e : pool->entries) {
                if (e.record == record) e.makeIdle(e.idleSince);
            }
            changedLocked(*pool);
        } else {
            ++dead;
            if (record->conn != nullptr) Tcl_UnregisterChannel(interp, record->channel);
            removeEntry(pool, record, &SharedPool::lost);
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewLongObj(dead));
    return TCL_OK;
}

int sharedClose(Tcl_Interp *interp, const char *name, long ms) noexcept {
    SharedRef pool;
    std::vector<ConnectionRecord *> idle;
    {
        Locked lock;
        pool = findLocked(name, false);
        if (!pool) return raiseMissing(interp, name);
        closeLocked(*pool, &idle);
        changedLocked(*pool);
        forgetIfDone(pool);
    }
    // The idle ones are closed here; those lent out are closed by their release.
    closeIdle(idle);
    const Deadline deadline(ms);
    Locked lock;
    while (!pool->entries.empty() && deadline.remaining() > 0) {
        const int left = deadline.remaining();
        Tcl_Time time = {left / 1000, (left % 1000) * 1000};
        Tcl_ConditionWait(&pool->changed, &registryMutex, &time);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

void sharedNames(Tcl_Obj *list) noexcept {
    Locked lock;
    if (registry == nullptr) return;
    for (const SharedRef &p : *registry) {
        if (!p->isClosed) Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(p->name.c_str(), -1));
    }
}

}  // namespace pool
}  // namespace kovra
