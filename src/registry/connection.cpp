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
#include <fcntl.h>
#include <unistd.h>

#include "notify/notify.h"
#include "registry/registry.h"

namespace {

constexpr int kInitialSlots = 16;
constexpr int kHardLimit = 128;

const char kNotAConnection[] = " is not a valid postgresql connection";
const char kHandleInUse[] = " is still open: the new connection was given the same handle and has been closed";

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

// The socket is watched through the notifier's own channel, never through this one.
void connectionWatch(ClientData, int) noexcept {}

// The channel offers no operating-system handle.
int connectionGetHandle(ClientData, int, ClientData *) noexcept { return TCL_ERROR; }

const Tcl_ChannelType pgsqlChannelType = {
    "pgsql",                              // typeName
    TCL_CHANNEL_VERSION_5,                // version
    TCL_CLOSE2PROC,                       // closeProc: closing goes through close2Proc
    readCopyData,                         // inputProc
    writeCopyData,                        // outputProc
    nullptr,                              // seekProc
    nullptr,                              // setOptionProc
    nullptr,                              // getOptionProc
    connectionWatch,                      // watchProc
    connectionGetHandle,                  // getHandleProc
    connectionClose2,                     // close2Proc
    connectionBlockMode,                  // blockModeProc
    nullptr,                              // flushProc
    nullptr,                              // handlerProc
    nullptr,                              // wideSeekProc
    nullptr,                              // threadActionProc
    nullptr,                              // truncateProc
};

// The watch channel is made from a duplicate of libpq's socket, so closing it (when the
// connection closes, or in Tcl's finalisation at exit) never closes the socket libpq uses.
Tcl_Channel makeWatchChannel(int sock) noexcept {
    int dupFd = fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return nullptr;
    Tcl_Channel channel = Tcl_MakeTcpClientChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(dupFd)));
    if (channel == nullptr) close(dupFd);
    return channel;
}

}  // namespace

const Tcl_ChannelType *connectionChannelType() noexcept { return &pgsqlChannelType; }

int registerConnection(Tcl_Interp *interp, PGconn *conn) noexcept {
    char id[32];
    std::snprintf(id, sizeof id, "pgsql%d", PQsocket(conn));

    // A lost connection keeps its handle open after libpq has closed its socket, and the
    // system may hand the same socket number to this one. The old channel stays as it is.
    if (Tcl_GetChannel(interp, id, nullptr) != nullptr) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "connection handle ", id, kHandleInUse, nullptr);
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);

    auto *record = reinterpret_cast<ConnectionRecord *>(Tcl_Alloc(sizeof(ConnectionRecord)));
    std::memset(record, 0, sizeof *record);
    std::memcpy(record->id, id, sizeof id);
    record->conn = conn;
    record->resultCapacity = kInitialSlots;
    record->resultHardLimit = kHardLimit;
    record->lastResultSlot = -1;
    record->copySlot = -1;
    record->copyState = 0;
    record->results =
        reinterpret_cast<ResultSlot *>(Tcl_Alloc(kInitialSlots * sizeof(ResultSlot)));
    for (int i = 0; i < kInitialSlots; ++i) record->results[i] = ResultSlot{nullptr, 0};
    record->lastGeneration = 0;
    record->listeners = nullptr;
    record->notifierRunning = 0;
    record->channelBlocking = 1;

    record->notifierChannel = makeWatchChannel(PQsocket(conn));
    if (record->notifierChannel != nullptr) Tcl_RegisterChannel(nullptr, record->notifierChannel);

    Tcl_Channel channel = Tcl_CreateChannel(&pgsqlChannelType, record->id, record,
                                            TCL_READABLE | TCL_WRITABLE);
    Tcl_SetChannelOption(interp, channel, "-buffering", "line");
    Tcl_SetResult(interp, record->id, TCL_VOLATILE);
    Tcl_RegisterChannel(interp, channel);
    return TCL_OK;
}

PGconn *lookupConnection(Tcl_Interp *interp, const char *text, ConnectionRecord **out) noexcept {
    Tcl_Channel channel = Tcl_GetChannel(interp, text, nullptr);
    if (channel != nullptr && Tcl_GetChannelType(channel) == &pgsqlChannelType) {
        auto *record = static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));
        if (out != nullptr) *out = record;
        return record->conn;
    }
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, text, kNotAConnection, nullptr);
    if (out != nullptr) *out = nullptr;
    return nullptr;
}

int closeConnection(ClientData instanceData, Tcl_Interp *interp) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);

    for (int i = 0; i < record->resultCapacity; ++i) {
        if (record->results[i].result != nullptr) PQclear(record->results[i].result);
    }
    Tcl_Free(reinterpret_cast<char *>(record->results));
    record->results = nullptr;
    record->resultCapacity = 0;

    // Listener records, the notifier and queued events: no script of a closed connection
    // ever runs.
    releaseListeners(record);
    stopNotifier(record, true);

    PQfinish(record->conn);
    record->conn = nullptr;

    // At exit Tcl closes channels without an interpreter and finalises the watch channel
    // itself; otherwise drop the reference taken at registration.
    if (record->notifierChannel != nullptr && interp != nullptr) {
        Tcl_UnregisterChannel(nullptr, record->notifierChannel);
        record->notifierChannel = nullptr;
    }
    Tcl_EventuallyFree(record, TCL_DYNAMIC);
    return 0;
}
