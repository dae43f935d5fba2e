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
#include <poll.h>
#include <sys/select.h>

#include "connection/connection.h"
#include "connection/watch.h"

namespace {

// How often the socket of a connection that Tcl's notifier cannot watch is polled while a
// script or fcopy waits for its COPY data on the channel.
constexpr int kPollMs = 10;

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

bool inCopyOut(const ConnectionRecord *record) noexcept {
    return copyChannelOpen(record, CopyDirection::Out);
}
bool inCopyIn(const ConnectionRecord *record) noexcept {
    return copyChannelOpen(record, CopyDirection::In);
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
    if ((record->channelInterest & TCL_READABLE) && inCopyOut(record) &&
        (record->copy.outPending || sock < 0)) {
        mask |= TCL_READABLE;
    }
    if ((record->channelInterest & TCL_WRITABLE) && inCopyIn(record) && sock < 0) {
        mask |= TCL_WRITABLE;
    }
    return mask;
}

// True when the channel waits for COPY data on a socket that Tcl's notifier cannot watch, so
// that the socket is polled from a timer instead.
bool channelPolled(const ConnectionRecord *record, int sock) noexcept {
    if (sock < 0 || notifierTakes(sock)) return false;
    return ((record->channelInterest & TCL_READABLE) && inCopyOut(record)) ||
           ((record->channelInterest & TCL_WRITABLE) && inCopyIn(record));
}

// The channel events that a polled socket shows now, asked without waiting.
int polledChannelMask(const ConnectionRecord *record, int sock) noexcept {
    pollfd fd{};
    fd.fd = sock;
    if ((record->channelInterest & TCL_READABLE) && inCopyOut(record)) fd.events |= POLLIN;
    if ((record->channelInterest & TCL_WRITABLE) && inCopyIn(record)) fd.events |= POLLOUT;
    if (fd.events == 0 || poll(&fd, 1, 0) <= 0) return 0;
    const short failed = POLLHUP | POLLERR;
    int mask = 0;
    if ((fd.events & POLLIN) && (fd.revents & (POLLIN | failed))) mask |= TCL_READABLE;
    if ((fd.events & POLLOUT) && (fd.revents & (POLLOUT | failed))) mask |= TCL_WRITABLE;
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
    // An operation in progress takes the events it waits for; reading the socket, it also
    // reads what the notifier would have.
    if ((mask & record->layerMask) != 0 && record->layerReady != nullptr) {
        record->layerReady(record, mask & record->layerMask);
        if (record->conn != nullptr) refreshWatch(record);
        return;
    }
    if (inCopyOut(record)) {
        if ((mask & TCL_READABLE) && (record->channelInterest & TCL_READABLE)) {
            Tcl_NotifyChannel(record->channel, TCL_READABLE);
        }
    } else {
        if ((mask & TCL_WRITABLE) && (record->channelInterest & TCL_WRITABLE) &&
            inCopyIn(record)) {
            Tcl_NotifyChannel(record->channel, TCL_WRITABLE);
        }
        if ((mask & TCL_READABLE) && record->conn != nullptr && record->notifierRunning &&
            record->hold == HoldKind::None && record->events != nullptr &&
            record->events->readable != nullptr) {
            record->events->readable(record);
        }
    }
    // A script run from here may have closed the connection, which removed the watch.
    if (record->conn != nullptr) refreshWatch(record);
}

// Timer for channel events that the socket's handler does not report: data libpq already
// holds, a closed socket, or a socket that is polled.
void onChannelTimer(ClientData clientData) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    record->channelTimer = nullptr;
    if (record->conn == nullptr) return;
    int sock = PQsocket(record->conn);
    int mask = syntheticChannelMask(record, sock);
    if (channelPolled(record, sock)) mask |= polledChannelMask(record, sock);
    Preserved keep(record);
    if (mask != 0) Tcl_NotifyChannel(record->channel, mask);
    // Armed again while events are still due or the socket is still polled.
    if (record->conn != nullptr) refreshWatch(record);
}

}  // namespace

void refreshWatch(ConnectionRecord *record) noexcept {
    // Nobody wants the socket's events and nothing is installed: so it stays, whatever libpq
    // did with the socket (the common case, after every statement of a plain connection).
    if (record->watchedSocket < 0 && record->channelTimer == nullptr && record->layerMask == 0 &&
        !record->notifierRunning && record->channelInterest == 0) {
        return;
    }
    int sock = record->conn != nullptr ? PQsocket(record->conn) : -1;
    if (record->watchedSocket >= 0 && record->watchedSocket != sock) removeHandler(record);

    int mask = 0;
    if (sock >= 0 && notifierTakes(sock)) {
        mask |= record->layerMask;
        const bool copyOut = inCopyOut(record);
        // A command that reads its statement's outcome itself holds the connection: were
        // the notifier to read the socket meanwhile, libpq would take in the whole rest of
        // the outcome (every row of a loop paused in the event loop). Notifications that
        // arrive meanwhile are delivered when the command lets go.
        if (record->notifierRunning && !copyOut && record->hold == HoldKind::None) {
            mask |= TCL_READABLE;
        }
        if (copyOut && (record->channelInterest & TCL_READABLE)) mask |= TCL_READABLE;
        if ((record->channelInterest & TCL_WRITABLE) && inCopyIn(record)) {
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

    const bool due = syntheticChannelMask(record, sock) != 0;
    if (due || channelPolled(record, sock)) {
        if (record->channelTimer == nullptr) {
            record->channelTimer =
                Tcl_CreateTimerHandler(due ? 0 : kPollMs, onChannelTimer, record);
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

void resetWatch(ConnectionRecord *record) noexcept { removeHandler(record); }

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
