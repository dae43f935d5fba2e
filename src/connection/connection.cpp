// Connection records and the "pgsql" channel type whose instance data they are.
//
// A connection lives exactly as long as its channel: pg_disconnect, close, the deletion of
// the last interpreter holding the channel and Tcl's finalisation all end in
// closeConnection.
#include <tcl.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "connection/connection.h"
#include "connection/watch.h"

namespace {

constexpr int kInitialSlots = 16;
constexpr int kHardLimit = 128;

const char kNotAConnection[] = " is not a valid postgresql connection";
const char kHookKey[] = "pgsql::connectionHook";

// The handle numbers of the process's open connections. Interpreters of every thread draw
// from it, so a handle that a lost connection keeps is never given to a new one, in any
// interpreter (Tcl panics when a channel is shared or transferred into an interpreter that
// already has a channel of that name). Created with the first connection and freed with the
// last.
TCL_DECLARE_MUTEX(handleMutex)
Tcl_HashTable *handlesInUse = nullptr;

// Reserves and returns the first number, from the socket number up, that no open connection
// holds and that names no channel of interp.
int reserveHandleNumber(Tcl_Interp *interp, int sock) noexcept {
    Tcl_MutexLock(&handleMutex);
    if (handlesInUse == nullptr) {
        handlesInUse = reinterpret_cast<Tcl_HashTable *>(Tcl_Alloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(handlesInUse, TCL_ONE_WORD_KEYS);
    }
    int number = sock;
    for (;; ++number) {
        auto key = reinterpret_cast<const char *>(static_cast<intptr_t>(number));
        if (Tcl_FindHashEntry(handlesInUse, key) != nullptr) continue;
        char id[32];
        std::snprintf(id, sizeof id, "pgsql%d", number);
        if (Tcl_GetChannel(interp, id, nullptr) != nullptr) continue;
        int isNew = 0;
        Tcl_CreateHashEntry(handlesInUse, key, &isNew);
        break;
    }
    Tcl_MutexUnlock(&handleMutex);
    Tcl_ResetResult(interp);
    return number;
}

void releaseHandleNumber(int number) noexcept {
    Tcl_MutexLock(&handleMutex);
    if (handlesInUse != nullptr) {
        auto key = reinterpret_cast<const char *>(static_cast<intptr_t>(number));
        if (Tcl_HashEntry *entry = Tcl_FindHashEntry(handlesInUse, key)) {
            Tcl_DeleteHashEntry(entry);
        }
        if (handlesInUse->numEntries == 0) {
            Tcl_DeleteHashTable(handlesInUse);
            Tcl_Free(reinterpret_cast<char *>(handlesInUse));
            handlesInUse = nullptr;
        }
    }
    Tcl_MutexUnlock(&handleMutex);
}

// Tcl only changes its own flag for -blocking; the record keeps a copy so the COPY reader
// knows whether it may wait for the server.
int connectionBlockMode(ClientData instanceData, int mode) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    record->channelBlocking = (mode == TCL_MODE_BLOCKING) ? 1 : 0;
    return 0;
}

// A connection channel is never closed by halves.
int connectionClose2(ClientData instanceData, Tcl_Interp *interp, int flags) noexcept {
    if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
    return closeConnection(instanceData, interp);
}

// The channel offers no operating-system handle.
int connectionGetHandle(ClientData, int, ClientData *) noexcept { return TCL_ERROR; }

// The channel moves between threads (thread::transfer): the file handler and timer belong
// to the notifier of the thread that installed them, so they are removed in the old thread
// and installed again in the new one, and the event layer moves what it keeps.
void connectionThreadAction(ClientData instanceData, int action) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    if (action == TCL_CHANNEL_THREAD_REMOVE) {
        // A command of this thread that holds the connection finds it gone when its script
        // returns, and touches it no more; the new thread finds it free of that hold.
        ++record->departures;
        record->hold = HoldKind::None;
        if (record->layerLeaving != nullptr) record->layerLeaving(record);
        record->layerMask = 0;
        record->layerReady = nullptr;
        dropWatch(record);
        record->channelInterest = 0;
        if (record->events != nullptr && record->events->leavingThread != nullptr) {
            record->events->leavingThread(record);
        }
    } else {
        if (record->events != nullptr && record->events->arrivedInThread != nullptr) {
            record->events->arrivedInThread(record);
        }
        if (record->conn != nullptr) refreshWatch(record);
    }
}

const Tcl_ChannelType pgsqlChannelType = {
    "pgsql",                              // typeName
    TCL_CHANNEL_VERSION_5,                // version
    TCL_CLOSE2PROC,                       // closeProc: closing goes through close2Proc
    readCopyData,                         // inputProc
    writeCopyData,                        // outputProc
    nullptr,                              // seekProc
    nullptr,                              // setOptionProc
    nullptr,                              // getOptionProc
    watchChannel,                         // watchProc
    connectionGetHandle,                  // getHandleProc
    connectionClose2,                     // close2Proc
    connectionBlockMode,                  // blockModeProc
    nullptr,                              // flushProc
    nullptr,                              // handlerProc
    nullptr,                              // wideSeekProc
    connectionThreadAction,               // threadActionProc
    nullptr,                              // truncateProc
};

}  // namespace

const Tcl_ChannelType *connectionChannelType() noexcept { return &pgsqlChannelType; }

int registerConnection(Tcl_Interp *interp, PGconn *conn, const ConnectionEvents *events) noexcept {
    auto *record = reinterpret_cast<ConnectionRecord *>(Tcl_Alloc(sizeof(ConnectionRecord)));
    std::memset(record, 0, sizeof *record);
    // A connection that failed as it started has no socket: its number is the first free one.
    const int sock = PQsocket(conn);
    record->handleNumber = reserveHandleNumber(interp, sock >= 0 ? sock : 0);
    std::snprintf(record->id, sizeof record->id, "pgsql%d", record->handleNumber);
    record->conn = conn;
    record->events = events;
    record->resultCapacity = kInitialSlots;
    record->resultHardLimit = kHardLimit;
    record->lastResultSlot = -1;
    record->copy.direction = CopyDirection::None;
    record->copy.slot = -1;
    record->copy.generation = 0;
    resetEndLine(record->copy.endLine);
    record->copy.outPending = 0;
    record->copy.outcome = CopyOutcome::None;
    record->results =
        reinterpret_cast<ResultSlot *>(Tcl_Alloc(kInitialSlots * sizeof(ResultSlot)));
    for (int i = 0; i < kInitialSlots; ++i) record->results[i] = ResultSlot{nullptr, 0};
    record->lastGeneration = 0;
    record->channelBlocking = 1;
    record->notifierRunning = 0;
    record->channelInterest = 0;
    record->watchedSocket = -1;
    record->watchedMask = 0;
    record->channelTimer = nullptr;
    record->listeners = nullptr;
    record->dispatching = 0;
    record->listenerEpoch = 0;
    record->movedEvents = nullptr;
    record->hold = HoldKind::None;
    record->departures = 0;
    record->statementsDropped = 0;
    record->layerState = nullptr;
    record->freeLayerState = nullptr;
    record->layerMask = 0;
    record->layerReady = nullptr;
    record->connecting = 0;
    record->layerLeaving = nullptr;

    Tcl_Channel channel = Tcl_CreateChannel(&pgsqlChannelType, record->id, record,
                                            TCL_READABLE | TCL_WRITABLE);
    record->channel = channel;
    Tcl_SetChannelOption(interp, channel, "-buffering", "line");
    // COPY data is in the client encoding, UTF-8, whatever Tcl's system encoding is.
    Tcl_SetChannelOption(interp, channel, "-encoding", "utf-8");
    // COPY lines end in a newline, and a carriage return inside a CSV value is data.
    Tcl_SetChannelOption(interp, channel, "-translation", "lf");
    Tcl_SetResult(interp, record->id, TCL_VOLATILE);
    Tcl_RegisterChannel(interp, channel);
    if (ConnectionHook *hook = connectionHook(interp)) hook->registered(hook, interp, record);
    return TCL_OK;
}

void installConnectionHook(Tcl_Interp *interp, ConnectionHook *hook,
                           Tcl_InterpDeleteProc *freeHook) noexcept {
    Tcl_SetAssocData(interp, kHookKey, freeHook, hook);
}

ConnectionHook *connectionHook(Tcl_Interp *interp) noexcept {
    return static_cast<ConnectionHook *>(Tcl_GetAssocData(interp, kHookKey, nullptr));
}

ConnectionRecord *findConnection(Tcl_Interp *interp, const char *text) noexcept {
    Tcl_Channel channel = Tcl_GetChannel(interp, text, nullptr);
    if (channel != nullptr && Tcl_GetChannelType(channel) == &pgsqlChannelType) {
        return static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));
    }
    Tcl_ResetResult(interp);
    return nullptr;
}

PGconn *lookupConnection(Tcl_Interp *interp, const char *text, ConnectionRecord **out) noexcept {
    Tcl_Channel channel = Tcl_GetChannel(interp, text, nullptr);
    if (channel != nullptr && Tcl_GetChannelType(channel) == &pgsqlChannelType) {
        auto *record = static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));
        if (out != nullptr) *out = record;
        if (record->connecting) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, text, kStillConnecting, nullptr);
            Tcl_SetErrorCode(interp, "KOVRA", "CONNECTION", "connecting", nullptr);
            return nullptr;
        }
        // Catches a socket that libpq gave up in a call made since the last check.
        if (record->conn != nullptr && record->watchedSocket >= 0) refreshWatch(record);
        return record->conn;
    }
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, text, kNotAConnection, nullptr);
    if (out != nullptr) *out = nullptr;
    return nullptr;
}

int closeConnection(ClientData instanceData, Tcl_Interp *) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);

    // Listener records, the notifier and queued events: no script of a closed connection
    // ever runs. The socket's handler goes while libpq's socket is still open.
    if (record->events != nullptr && record->events->closing != nullptr) {
        record->events->closing(record);
    }
    record->notifierRunning = 0;
    record->layerMask = 0;
    record->layerReady = nullptr;
    record->connecting = 0;
    dropWatch(record);

    for (int i = 0; i < record->resultCapacity; ++i) {
        if (record->results[i].result != nullptr) PQclear(record->results[i].result);
    }
    Tcl_Free(reinterpret_cast<char *>(record->results));
    record->results = nullptr;
    record->resultCapacity = 0;
    record->copy.direction = CopyDirection::None;
    record->copy.slot = -1;

    if (record->freeLayerState != nullptr) record->freeLayerState(record->layerState);
    record->layerState = nullptr;
    record->freeLayerState = nullptr;

    PQfinish(record->conn);
    record->conn = nullptr;
    releaseHandleNumber(record->handleNumber);
    Tcl_EventuallyFree(record, TCL_DYNAMIC);
    return 0;
}

ConnectionUse connectionUse(ConnectionRecord *record) noexcept {
    if (record->conn == nullptr) return ConnectionUse::Closed;
    if (record->connecting) return ConnectionUse::Connecting;
    // Asked first: a COPY that libpq left as the connection broke ends here.
    if (copyInProgress(record)) return ConnectionUse::Copy;
    if (PQstatus(record->conn) != CONNECTION_OK) return ConnectionUse::Lost;
    if (record->hold == HoldKind::Statement) return ConnectionUse::Statement;
    if (record->hold == HoldKind::Command) return ConnectionUse::Command;
    if (PQtransactionStatus(record->conn) == PQTRANS_ACTIVE) return ConnectionUse::Results;
    return ConnectionUse::Ready;
}

void ConnectionHold::take(ConnectionRecord *record, HoldKind kind) noexcept {
    release();
    record_ = record;
    departures_ = record->departures;
    Tcl_Preserve(record);
    record->hold = kind;
    // The notifier leaves the socket to the holder from now on.
    if (record->conn != nullptr) refreshWatch(record);
}

void ConnectionHold::release() noexcept {
    ConnectionRecord *record = record_;
    if (record == nullptr) return;
    record_ = nullptr;
    if (record->departures == departures_) {
        record->hold = HoldKind::None;
        if (record->conn != nullptr) refreshWatch(record);
    }
    Tcl_Release(record);
}
