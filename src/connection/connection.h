// The connection layer: connection records, the "pgsql" channel type that carries them,
// the per-connection result slots, and COPY data through the connection channel.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstdint>

#include "base/guards.h"
#include "connection/endline.h"

struct ListenerRecord;
struct MovedEvent;
struct ConnectionRecord;

// What the event layer attaches to a connection. The connection layer knows nothing of listeners or
// queued events; it calls these at the moments that concern them. Every entry may be null.
struct ConnectionEvents {
    // The socket is readable while the notifier runs and no COPY OUT holds the connection.
    void (*readable)(ConnectionRecord *record) noexcept;
    // The connection is closing (its libpq connection still open): release listener
    // records, stop the notifier and detach queued events.
    void (*closing)(ConnectionRecord *record) noexcept;
    // The channel leaves the current thread, or has just arrived in it.
    void (*leavingThread)(ConnectionRecord *record) noexcept;
    void (*arrivedInThread)(ConnectionRecord *record) noexcept;
};

// One result slot: the stored result (null when the slot is free) and the generation it was
// stored with. Every result stored in any slot of a connection gets a new generation, so
// a slot that was emptied and filled again never reads as the result it held before, even
// when libpq hands out the new result at the old one's address.
struct ResultSlot {
    PGresult *result;
    std::uint64_t generation;
};

// Which way the data of a COPY flows.
enum class CopyDirection : int {
    None,  // no COPY holds the connection
    In,    // COPY FROM STDIN: the script writes rows
    Out,   // COPY TO STDOUT: the script reads rows
};

// How the latest COPY of a connection ended.
enum class CopyOutcome : int {
    None,       // none has ended yet, or one is in progress
    Completed,  // the server completed the command
    Failed,     // the server rejected it (or libpq could not finish it)
    Lost,       // the connection was lost in the middle of it
};

// Why a COPY ends.
enum class CopyEnd : int {
    EndLine,  // COPY IN: the script has written the end line
    DataEnd,  // COPY OUT: libpq has handed out the last of the data, or the server failed
    Lost,     // the connection was found lost during the COPY
    Left,     // libpq is no longer in the COPY: a command found the connection idle or broken
};

// The COPY that holds a connection, if any. Part of the connection record, so plain data.
struct CopyState {
    CopyDirection direction;   // None while no COPY is in progress
    int slot;                  // slot of the COPY's result, -1 when no COPY is in progress
    std::uint64_t generation;  // generation of the COPY's result in that slot
    int keepLaterResults;      // 1 for a COPY that pg_getresult fetched: the results of
                               // later statements of its query stay in libpq for it
    EndLineTracker endLine;    // COPY IN: where the data written so far stands in its line
    int outPending;            // COPY OUT: 1 when libpq may hold data the channel has not read
    CopyOutcome outcome;       // how the latest COPY ended
};

// Who holds a connection between the start and the end of one statement.
enum class HoldKind : int {
    None,       // nobody
    Command,    // a command that runs scripts in the middle of its statement
    Statement,  // an asynchronous statement, until its outcome has been read
};

// The state of one connection and the instance data of its channel. Allocated with
// Tcl_Alloc and released with Tcl_EventuallyFree, so it stays a plain struct.
struct ConnectionRecord {
    char id[32];                  // the connection handle, also the channel name
    int handleNumber;             // the N of pgsqlN, reserved for the process until close
    PGconn *conn;                 // owned; null once closeConnection has finished it
    Tcl_Channel channel;          // the connection channel itself
    const ConnectionEvents *events;  // the event layer's entry points, or null
    int resultCapacity;           // slots in results: 16, 32, 64 or 128
    int resultHardLimit;          // 128
    int lastResultSlot;           // slot of the newest stored result, -1 before the first
    CopyState copy;               // the COPY in progress and how the latest one ended
    ResultSlot *results;          // resultCapacity entries; null results are free slots
    std::uint64_t lastGeneration; // generation of the newest stored result, 0 before the first
    int channelBlocking;          // the connection channel's -blocking mode (1 = blocking)

    // The socket watcher: one file handler on libpq's own socket serves the notifier and
    // the channel's watch procedure (see watch.cpp).
    int notifierRunning;          // 1 while the notifier wants the socket's readable events
    int channelInterest;          // the mask Tcl last gave the channel's watch procedure
    int watchedSocket;            // descriptor of the installed file handler, -1 when none
    int watchedMask;              // its mask
    Tcl_TimerToken channelTimer;  // pending synthetic channel event, or null

    // Owned by the event layer (notify.h); the connection layer only initialises them.
    ListenerRecord *listeners;    // per-interpreter listener records
    int dispatching;              // nesting depth of event dispatches running on this connection
    unsigned listenerEpoch;       // changes whenever the listener list is released wholesale
    MovedEvent *movedEvents;      // events taken off a thread's queue while the channel moves

    // Who holds the connection from the start of one statement to its end, if anyone: a
    // command that runs scripts meanwhile (kovra::copy between chunks of data,
    // kovra::foreach between rows), or an asynchronous statement whose outcome the event
    // loop reads. No other command may send anything or take results until it lets go.
    // Taken and given back through ConnectionHold (and by holdCopy and releaseCopy for the
    // COPY that kovra::copy runs).
    HoldKind hold;
    // Counts the times the channel left a thread. A command that ran a script compares it
    // with the count it started with: the script moved the connection to another thread,
    // which now owns it.
    unsigned departures;
    // Moves on whenever a result shows that the server dropped every prepared statement of
    // the session (DISCARD ALL, DEALLOCATE ALL), whichever command ran it: a layer that
    // prepares statements compares it with the count it last saw.
    unsigned statementsDropped;

    // State a higher layer keeps for this connection (the ::kovra commands' settings and
    // prepared statements), freed through freeLayerState when the connection closes.
    void *layerState;
    void (*freeLayerState)(void *state) noexcept;

    // An operation of a higher layer that the event loop drives (a connect or a statement
    // in progress): the socket events it waits for, and the procedure the socket watcher
    // calls with the events that came. layerMask 0 when none.
    int layerMask;
    void (*layerReady)(ConnectionRecord *record, int mask) noexcept;
    int connecting;               // 1 while the connection is still being established
    // Called when the channel leaves the thread, before its socket watch goes: the layer's
    // operation in progress belongs to an interpreter of this thread and ends here.
    void (*layerLeaving)(ConnectionRecord *record) noexcept;
};

// The one channel type record; channels are recognised by this pointer.
const Tcl_ChannelType *connectionChannelType() noexcept;

// Makes the record and channel for a freshly opened connection and registers it in interp.
// On success the interpreter result is the new handle and the record owns conn. The handle
// is "pgsql" and the socket number, or another free number when a live channel of the
// process still holds that name (a lost connection keeps its handle after libpq has given
// its socket up). Then the interpreter's connection hook, if it has one, is called.
int registerConnection(Tcl_Interp *interp, PGconn *conn, const ConnectionEvents *events) noexcept;

// What a higher layer installs in an interpreter to hear of every connection registered
// there afterwards, whichever command made it: registered() is called at the end of
// registerConnection (the handle is the interpreter result, which it must leave as it is).
// A layer embeds it in its own per-interpreter state; at most one per interpreter.
struct ConnectionHook {
    void (*registered)(ConnectionHook *hook, Tcl_Interp *interp, ConnectionRecord *record) noexcept;
};
// Installs the hook in interp for the interpreter's life; freeHook frees it when the
// interpreter is deleted.
void installConnectionHook(Tcl_Interp *interp, ConnectionHook *hook,
                           Tcl_InterpDeleteProc *freeHook) noexcept;
// The hook installed in interp, or null.
ConnectionHook *connectionHook(Tcl_Interp *interp) noexcept;

// What follows the handle in the message for a connection still being established.
inline constexpr char kStillConnecting[] = " is still connecting";

// Connection handle to libpq connection (and record, when out is not null). On failure
// returns null with "<text> is not a valid postgresql connection" in the result, or, for a
// connection still being established, "<text> is still connecting" with the error code
// KOVRA CONNECTION connecting (and the record in *out).
PGconn *lookupConnection(Tcl_Interp *interp, const char *text,
                         ConnectionRecord **out = nullptr) noexcept;

// The record of a connection handle whatever its state, or null (nothing is set in interp).
ConnectionRecord *findConnection(Tcl_Interp *interp, const char *text) noexcept;

// The channel's close procedure: frees results, lets the event layer release what it
// attached, removes the socket watch, then finishes the libpq connection.
int closeConnection(ClientData instanceData, Tcl_Interp *interp) noexcept;

// The socket watcher (watch.cpp).
//
// Brings the file handler in line with the connection: re-targets it when libpq's socket
// changed or closed, and sets its mask from the notifier and from the channel's interest
// during COPY. Called after any libpq call that may have closed the socket.
void refreshWatch(ConnectionRecord *record) noexcept;
// Removes the socket's file handler, so that the next refreshWatch installs it anew: for a
// caller whose next libpq call may close the socket and open another under the same number.
void resetWatch(ConnectionRecord *record) noexcept;
// True when Tcl's notifier can watch the connection's socket (always, once the socket is
// closed). False, with a message naming the connection in interp when it is not null,
// when the descriptor is beyond what the notifier can take.
bool socketWatchable(Tcl_Interp *interp, const ConnectionRecord *record) noexcept;

// Re-checks the socket watch when the scope ends, for a command whose libpq calls may drop
// the connection and that transfers no notifications (which would check it).
class WatchCheck {
public:
    explicit WatchCheck(ConnectionRecord *record) noexcept : record_(record) {}
    ~WatchCheck() {
        if (record_ != nullptr && record_->conn != nullptr) refreshWatch(record_);
    }
    WatchCheck(const WatchCheck &) = delete;
    WatchCheck &operator=(const WatchCheck &) = delete;

private:
    ConnectionRecord *record_;
};

// A stored result as a command found it through its handle: the record, the slot and the
// generation the slot held then. A command that runs scripts while it reads the result
// (variable traces may clear it, store others or close the connection) preserves the record
// and asks resultStillHeld after each script.
struct HeldResult {
    ConnectionRecord *record;
    int slot;
    std::uint64_t generation;
    PGresult *result;
};

// Stores result in a free slot (growing the table up to its hard limit) under a new
// generation. Returns the slot, with the handle "<connHandle>.<slot>" as the interpreter
// result, or -1 with the reason; on failure the result stays the caller's.
int registerResult(Tcl_Interp *interp, const char *connHandle, PGresult *result) noexcept;

// Result handle to stored result. Returns the slot and fills *out, or returns -1 with
// "Invalid connection handle", "Poorly formated result handle" or "Invalid result handle"
// in the interpreter result (nothing, for a text without a period).
int parseResultHandle(Tcl_Interp *interp, const char *handle, HeldResult *out) noexcept;

// True while the slot still holds the very result that held names.
bool resultStillHeld(const HeldResult &held) noexcept;

// Empties the slot of a result found just before; the result becomes the caller's.
PGresult *releaseResultSlot(const HeldResult &held) noexcept;

// Puts replacement into an occupied slot under a new generation and frees the result it held.
void replaceSlotResult(ConnectionRecord *record, int slot, PGresult *replacement) noexcept;

// Sets the interpreter result to the connection handle of a result handle; TCL_ERROR with
// "<handle> is not a valid connection\n" when its connection part names no connection.
int connectionOfResult(Tcl_Interp *interp, const char *handle) noexcept;

// COPY data through the channel (the channel's input and output procedures).
int readCopyData(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) noexcept;
int writeCopyData(ClientData instanceData, const char *buf, int toWrite,
                  int *errorCodePtr) noexcept;

// Puts the connection into COPY state for the COPY result just stored in slot. With
// keepLaterResults the end of the COPY leaves the results of later statements of the same
// query to pg_getresult; otherwise it collects them, as a synchronous query would.
void beginCopy(ConnectionRecord *record, int slot, bool keepLaterResults) noexcept;

// True while a COPY in the given direction holds the connection and its result is still in
// its slot: the channel then carries the COPY's data.
bool copyChannelOpen(const ConnectionRecord *record, CopyDirection direction) noexcept;

// True while a COPY holds the connection. A COPY that libpq has already left (the
// connection broke, or libpq went idle) is ended here first, so that no command is refused
// on account of a COPY that no longer exists.
bool copyInProgress(ConnectionRecord *record) noexcept;

// A COPY that one command runs from its start to its end by itself (kovra::copy), with no
// result in a slot. While it runs the connection is in COPY state for the query commands,
// which refuse to send anything, and for the socket watcher, while the channel carries no
// data (its reads and writes fail with EBUSY). holdCopy enters that state after the COPY
// has started; releaseCopy leaves it with the outcome once libpq has finished the COPY, and
// lets the notifier read the socket again.
void holdCopy(ConnectionRecord *record, CopyDirection direction) noexcept;
void releaseCopy(ConnectionRecord *record, CopyOutcome outcome) noexcept;

// Ends the COPY in progress, whatever the reason: finishes it with libpq as far as the
// reason allows, replaces the COPY's result in its slot by an empty PGRES_COMMAND_OK result
// or, carrying the connection's error message, PGRES_BAD_RESPONSE, and takes the
// connection out of COPY state. Returns 0 when the server completed the COPY, or -1 with
// EIO in *errorCodePtr.
int endCopy(ConnectionRecord *record, CopyEnd why, int *errorCodePtr) noexcept;

// ---- What a connection is free for --------------------------------------------------------

// What stands in the way of a new statement on a connection, checked in this order. Every
// command asks connectionUse before it sends anything, and each layer words the answer
// its own way.
enum class ConnectionUse : int {
    Ready,       // nothing: a statement may be sent
    Closed,      // the connection was closed (the record outlived it)
    Connecting,  // still being established
    Lost,        // libpq reports the connection broken
    Copy,        // a COPY holds it, through the channel or run by one command
    Statement,   // an asynchronous statement awaits its outcome
    Command,     // a command that runs scripts mid-statement holds it
    Results,     // a statement sent without waiting still has results to be read
};

// The answer for the connection now. A COPY that libpq has already left is ended here, so
// that no command is refused on account of a COPY that no longer exists.
ConnectionUse connectionUse(ConnectionRecord *record) noexcept;

// True when the connection has left the thread since its departures read `departures`.
// (Closing the channel also takes it out of the thread; a closed connection is no move.)
inline bool movedSince(const ConnectionRecord *record, unsigned departures) noexcept {
    return record->departures != departures && record->conn != nullptr;
}

// A command's hold on a connection (see ConnectionRecord::hold), with the record preserved
// while it lasts. Letting go refreshes the socket watch, so that the notifier, which leaves
// the socket alone while a command reads from it, reads it again. A hold whose connection
// moved to another thread meanwhile lets go of nothing there: the thread action has given
// the hold up already, and the connection belongs to the other thread.
class ConnectionHold {
public:
    ConnectionHold() noexcept = default;
    ~ConnectionHold() { release(); }
    ConnectionHold(const ConnectionHold &) = delete;
    ConnectionHold &operator=(const ConnectionHold &) = delete;

    void take(ConnectionRecord *record, HoldKind kind) noexcept;
    void release() noexcept;
    // True when the connection has left this thread since the hold was taken.
    bool moved() const noexcept { return record_ != nullptr && movedSince(record_, departures_); }

private:
    ConnectionRecord *record_ = nullptr;
    unsigned departures_ = 0;
};
