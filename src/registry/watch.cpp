// The socket watcher: the one Tcl file handler of a connection, installed on libpq's own
// socket. Tcl allows one handler per descriptor, so this handler serves both the notifier
// (readable while it runs, except during COPY OUT, whose data it must leave to the channel)
// and the channel's watch procedure (readable during COPY OUT, writable during COPY IN,
// when a script or fcopy asks for channel events).
//
// libpq may close its socket inside any call that reads or writes (a lost connection), and
// the number may then be given to another file. So every path that has called libpq ends in
// refreshWatch, which removes the handler of a socket libpq no longer has before anything
// else can reuse the number; a handler that fires on such a socket removes itself.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <sys/select.h>

#include "registry/registry.h"
#include "registry/watch.h"

namespace {

const char kUnwatchable[] = "cannot deliver events of %s: its socket %d is beyond the "
                            "descriptors that Tcl's notifier can watch (below %d)";

// Tcl 8's notifier watches descriptors through select(), whose sets end at FD_SETSIZE; a
// larger descriptor would abort the process there. Tcl 9 waits on epoll or kqueue.
bool notifierTakes(int fd) noexcept {
    if (fd < FD_SETSIZE) return true;
    int major = 0;
    Tcl_GetVersion(&major, nullptr, nullptr, nullptr);
    return major >= 9;
}

bool inCopy(const ConnectionRecord *record, ExecStatusType direction) noexcept {
    return copyChannelOpen(record, direction == PGRES_COPY_IN ? CopyDirection::In
                                                               : CopyDirection::Out);
}

void onSocketReady(ClientData clientData, int mask) noexcept;
void onChannelTimer(ClientData clientData) noexcept;

// Removes the installed handler, if any.
void removeHandler(ConnectionRecord *record) noexcept {
    if (record->watchedSocket >= 0) Tcl_DeleteFileHandler(record->watchedSocket);
    record->watchedSocket = -1;
    record->watchedMask = 0;
}

// The channel events that are due without the socket: COPY OUT data that libpq already
// holds, or a socket that has closed, so that the next read or write reports it.
int syntheticChannelMask(const ConnectionRecord *record, int sock) noexcept {
    int mask = 0;
    if ((record->channelInterest & TCL_READABLE) && inCopy(record, PGRES_COPY_OUT) &&
        (record->copy.outPending || sock < 0)) {
        mask |= TCL_READABLE;
    }
    if ((record->channelInterest & TCL_WRITABLE) && inCopy(record, PGRES_COPY_IN) && sock < 0) {
        mask |= TCL_WRITABLE;
    }
    return mask;
}

// Handler on libpq's socket: passes readiness to the channel during COPY, to the notifier
// otherwise.
void onSocketReady(ClientData clientData, int mask) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    int sock = record->conn != nullptr ? PQsocket(record->conn) : -1;
    if (sock != record->watchedSocket) {
        // libpq has given this socket up. Tcl called this handler for it, so the handler on
        // that number is still this one and may be removed.
        removeHandler(record);
        refreshWatch(record);
        return;
    }
    Preserved keep(record);
    if (inCopy(record, PGRES_COPY_OUT)) {
        if ((mask & TCL_READABLE) && (record->channelInterest & TCL_READABLE)) {
            Tcl_NotifyChannel(record->channel, TCL_READABLE);
        }
    } else {
        if ((mask & TCL_WRITABLE) && (record->channelInterest & TCL_WRITABLE) &&
            inCopy(record, PGRES_COPY_IN)) {
            Tcl_NotifyChannel(record->channel, TCL_WRITABLE);
        }
        if ((mask & TCL_READABLE) && record->conn != nullptr && record->notifierRunning &&
            !inCopy(record, PGRES_COPY_OUT) && record->events != nullptr &&
            record->events->readable != nullptr) {
            record->events->readable(record);
        }
    }
    // A script run from here may have closed the connection, which removed the watch.
    if (record->conn != nullptr) refreshWatch(record);
}

// Timer for channel events that the socket does not show.
void onChannelTimer(ClientData clientData) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    record->channelTimer = nullptr;
    if (record->conn == nullptr) return;
    int sock = PQsocket(record->conn);
    int mask = syntheticChannelMask(record, sock);
    if (mask == 0) return;
    Preserved keep(record);
    Tcl_NotifyChannel(record->channel, mask);
    if (record->conn != nullptr) refreshWatch(record);
}

}  // namespace

void refreshWatch(ConnectionRecord *record) noexcept {
    int sock = record->conn != nullptr ? PQsocket(record->conn) : -1;
    if (record->watchedSocket >= 0 && record->watchedSocket != sock) removeHandler(record);

    int mask = 0;
    if (sock >= 0 && notifierTakes(sock)) {
        const bool copyOut = inCopy(record, PGRES_COPY_OUT);
        if (record->notifierRunning && !copyOut) mask |= TCL_READABLE;
        if (copyOut && (record->channelInterest & TCL_READABLE)) mask |= TCL_READABLE;
        if ((record->channelInterest & TCL_WRITABLE) && inCopy(record, PGRES_COPY_IN)) {
            mask |= TCL_WRITABLE;
        }
    }
    if (mask == 0) {
        removeHandler(record);
    } else if (mask != record->watchedMask || sock != record->watchedSocket) {
        Tcl_CreateFileHandler(sock, mask, onSocketReady, record);
        record->watchedSocket = sock;
        record->watchedMask = mask;
    }

    if (syntheticChannelMask(record, sock) != 0) {
        if (record->channelTimer == nullptr) {
            record->channelTimer = Tcl_CreateTimerHandler(0, onChannelTimer, record);
        }
    } else if (record->channelTimer != nullptr) {
        Tcl_DeleteTimerHandler(record->channelTimer);
        record->channelTimer = nullptr;
    }
}

bool socketWatchable(Tcl_Interp *interp, const ConnectionRecord *record) noexcept {
    int sock = record->conn != nullptr ? PQsocket(record->conn) : -1;
    if (sock < 0 || notifierTakes(sock)) return true;
    if (interp != nullptr) {
        char message[sizeof kUnwatchable + sizeof record->id + 48];
        std::snprintf(message, sizeof message, kUnwatchable, record->id, sock, FD_SETSIZE);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    }
    return false;
}

void dropWatch(ConnectionRecord *record) noexcept {
    removeHandler(record);
    if (record->channelTimer != nullptr) {
        Tcl_DeleteTimerHandler(record->channelTimer);
        record->channelTimer = nullptr;
    }
}

void watchChannel(ClientData instanceData, int mask) noexcept {
    auto *record = static_cast<ConnectionRecord *>(instanceData);
    record->channelInterest = mask;
    if (record->conn != nullptr) refreshWatch(record);
}
