// The -shared pools: one registry for the process, under one mutex, with a condition
// variable for the acquires that wait for another thread's release. An idle connection
// belongs to no thread: its channel is cut out of the thread that gave it back (the channel
// type's thread action lets the connection and event layers follow) and spliced into the
// thread that acquires it next. New connections are made by the thread that needs one, at
// once; a thread waits only for connections that another thread holds.
#include <tcl.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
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

// The interpreter will be deleted: what it still holds goes back to its pools as free
// places (the interpreter's deletion closes the channels themselves).
void interpGone(ClientData, Tcl_Interp *interp) noexcept {
    std::vector<ConnectionRecord *> released;
    {
        Locked lock;
        if (registry == nullptr) return;
        std::list<SharedRef> pools = *registry;
        for (const SharedRef &p : pools) {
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
            if (any) Tcl_ConditionNotify(&p->changed);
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
        Tcl_ConditionNotify(&pool->changed);
        forgetIfDone(pool);
    }
    if (record != nullptr) Tcl_Release(record);
}

// Makes a connection in this thread for an entry reserved (record null) in the pool;
// registered in interp and busy there. False with the error raised and the reservation
// gone.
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
        if (record != nullptr && !pool->onconnect.empty() &&
            runScript(interp, pool->onconnect, record->id) != TCL_OK) {
            cause = Tcl_GetStringResult(interp);
            if (record->conn != nullptr) Tcl_UnregisterChannel(interp, record->channel);
            record = nullptr;
        }
    }
    Locked lock;
    if (record == nullptr || record->conn == nullptr) {
        pool->entries.remove_if([reserved](const SharedEntry &e) { return &e == reserved; });
        pool->lastError = cause;
        Tcl_ConditionNotify(&pool->changed);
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
            p->isClosed = true;
            for (auto it = p->entries.begin(); it != p->entries.end();) {
                if (!it->busy) {
                    idle.push_back(it->record);
                    it = p->entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        delete registry;
        registry = nullptr;
    }
    closeIdle(idle);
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
        SharedEntry *idle = nullptr;
        for (SharedEntry &e : pool->entries) {
            if (!e.busy && (idle == nullptr || e.idleSince > idle->idleSince)) idle = &e;
        }
        if (idle != nullptr) {
            idle->busy = true;
            idle->holder = self;
            idle->holderInterp = interp;
            ++pool->acquired;
            if (waited) pool->waitMs += (now() - asked) * 1000.0;
            ConnectionRecord *record = idle->record;
            const double idleFor = now() - idle->idleSince;
            const bool old = now() - idle->born > pool->maxLifetime * idle->spread;
            const double check = pool->check;
            Tcl_MutexUnlock(&registryMutex);
            spliceIn(interp, record->channel);
            if (!old && fit(record, idleFor, check)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(record->id, -1));
                return TCL_OK;
            }
            if (record->conn != nullptr) Tcl_UnregisterChannel(interp, record->channel);
            removeEntry(pool, record, old ? &SharedPool::closed : &SharedPool::lost);
            Tcl_MutexLock(&registryMutex);
            --pool->acquired;
            continue;
        }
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
    bool closing;
    {
        Locked lock;
        closing = pool->isClosed;
    }
    if (handover == Handover::clean && !closing && now() - born <= lifetime) {
        cutOut(interp, record->channel);
        Locked lock;
        for (SharedEntry &e : pool->entries) {
            if (e.record == record) {
                e.busy = false;
                e.returning = false;
                e.holder = nullptr;
                e.holderInterp = nullptr;
                e.idleSince = now();
            }
        }
        Tcl_ConditionNotify(&pool->changed);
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
        const long in[] = {size, idle, size - idle, p->waiting, p->created, p->closed, p->lost,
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
    Tcl_ConditionNotify(&p->changed);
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
        reserved->busy = false;
        reserved->holder = nullptr;
        reserved->holderInterp = nullptr;
        reserved->idleSince = now();
        Tcl_ConditionNotify(&pool->changed);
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
            for (SharedEntry &e : pool->entries) {
                if (e.record == record) {
                    e.busy = false;
                    e.holder = nullptr;
                    e.holderInterp = nullptr;
                }
            }
            Tcl_ConditionNotify(&pool->changed);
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
        pool->isClosed = true;
        for (auto it = pool->entries.begin(); it != pool->entries.end();) {
            if (!it->busy) {
                idle.push_back(it->record);
                it = pool->entries.erase(it);
            } else {
                ++it;
            }
        }
        Tcl_ConditionNotify(&pool->changed);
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
