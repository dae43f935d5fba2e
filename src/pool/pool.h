// kovra::pool: connections kept open and lent to the requests of a program, one at a time,
// taken back clean. What the files of the pool share: its records and the hand-over.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <list>
#include <memory>
#include <string>

#include "base/guards.h"
#include "connection/connection.h"
#include "notify/hook.h"

namespace kovra {
namespace pool {

// kovra::pool create|acquire|release|with|stats|configure|wait|check|close|names
int PoolCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
int PoolNreCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// Registers kovra::pool and what it needs in interp.
int initPool(Tcl_Interp *interp) noexcept;

struct Pool;

// One connection of a pool, from the start of its connect to its close.
struct Entry {
    enum class State { connecting, idle, busy };
    Pool *pool = nullptr;
    ConnectionRecord *record = nullptr;  // preserved while the entry lives
    std::string handle;
    State state = State::connecting;
    double born = 0;       // when the connect started, in seconds (monotonic)
    double spread = 1;     // the share of -maxlifetime this one lives: 0.95 to 1, at random
    double idleSince = 0;  // when it last came back
    double askedAt = 0;    // when the acquire that got it asked, for wait_ms
    // The coroutine that acquired it, whose deletion gives it back; empty when none.
    std::string owner;
    bool returning = false;  // busy, and being taken back: nobody may release it again
};

// The settings of a pool, as create and configure take them.
struct Settings {
    long min = 1;
    long max = 10;
    long timeoutMs = 30000;
    long maxWaiting = 0;
    double maxLifetime = 3600;
    double maxIdle = 600;
    double check = 30;
    double reconnect = 300;
    ObjRef onconnect;
    ObjRef reset;
    ObjRef onfailure;
};

// The command traces that follow the coroutine holding a connection: its renames (so that
// a release finds it by its name of the moment) and its deletion (which gives it back).
constexpr int kOwnerTraces = TCL_TRACE_RENAME | TCL_TRACE_DELETE;

// The full name of the coroutine that a one-word script names (an acquire -async into
// [info coroutine]), or empty when it names none.
std::string coroutineNamed(Tcl_Interp *interp, Tcl_Obj *script) noexcept;

// Why the hand-over found a returned connection unfit to be lent again.
enum class Handover { clean, closed, lost, unclean };

// Ends what the last borrower left on the connection: its statement, COPY, transaction,
// listeners, result handles and ::kovra settings (interp's defaults again). Prepared
// statements stay. Returns clean when the connection may be lent again.
Handover cleanConnection(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// A round trip on an idle connection, bounded by ms: true when the server answered.
bool roundTrip(ConnectionRecord *record, long ms) noexcept;

// ---- Pools of the whole process (shared.cpp) ------------------------------------------------
//
// A -shared pool lives in a registry of the process, under a mutex; its idle connections
// belong to no thread (their channels cut out of the thread that gave them back), and an
// acquire splices one into the calling thread and registers it in the calling interpreter.
// Every call names the pool by its shared name; each raises its errors in interp.

// True when a shared pool of that name is open.
bool sharedPoolNamed(const char *name) noexcept;
int sharedCreate(Tcl_Interp *interp, const char *name, const Settings &settings,
                 Tcl_Obj *conninfo, bool params) noexcept;
// The handle of a connection in the interpreter result; ms < 0: the pool's -timeout.
int sharedAcquire(Tcl_Interp *interp, const char *name, long ms) noexcept;
// The connection is the coroutine's (a full name): the coroutine's end releases it unless
// a release came first.
void sharedHold(Tcl_Interp *interp, const char *name, const char *handle,
                const std::string &coroutine) noexcept;
// Returns at once; script gets "ok handle" or "error message errorcode" from this thread's
// event loop when another thread's release, or a connect made here, gives it a connection.
int sharedAcquireAsync(Tcl_Interp *interp, const char *name, long ms, Tcl_Obj *script) noexcept;
// The callback of the non-blocking connects that sharedAcquireAsync starts.
int SharedConnectedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
extern const char kSharedConnectedCmd[];
int sharedRelease(Tcl_Interp *interp, const char *name, Tcl_Obj *handle) noexcept;
int sharedStats(Tcl_Interp *interp, const char *name) noexcept;
// The settings of the pool (scripts as new objects of this thread), or changed to these.
bool sharedSettings(const char *name, Settings *out) noexcept;
int sharedConfigure(Tcl_Interp *interp, const char *name, const Settings &settings) noexcept;
int sharedWait(Tcl_Interp *interp, const char *name, long ms) noexcept;
int sharedCheck(Tcl_Interp *interp, const char *name) noexcept;
int sharedClose(Tcl_Interp *interp, const char *name, long ms) noexcept;
// Appends the names of the open shared pools.
void sharedNames(Tcl_Obj *list) noexcept;
// The statistics in the order kovra::pool stats lists them.
extern const char *const kStatNames[11];

}  // namespace pool
}  // namespace kovra
