// Result slots: where a stored result goes, how the table grows, and how result handles
// ("<connection>.<slot>") name stored results.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>

#include "registry/registry.h"

namespace {

// Stores query results in a connection's slot table and turns textual handles back into stored
// results. Storing picks a free slot, doubling the table when none is left, and leaves the handle
// as the interpreter result. Reading goes the other way: the text before the first period finds
// the channel, whose instance data is the record, and the number after it picks the slot. Lookup
// and release both rest on that one parse, so they accept and reject the same handles.
const char kHardLimitReached[] = "hard limit on result handles reached";
const char kInvalidConnection[] = "Invalid connection handle";
const char kPoorlyFormated[] = "Poorly formated result handle";
const char kInvalidResult[] = "Invalid result handle";
const char kNotAValidConnection[] = " is not a valid connection\n";

// Finds the "pgsql" channel named by the text before the first period of handle. The
// caller's text is never changed: the connection part is copied out for the lookup.
// Returns null when there is no period (*dot null) or no such connection channel.
Tcl_Channel channelOfHandle(Tcl_Interp *interp, const char *handle, const char **dot) noexcept {
    *dot = std::strchr(handle, '.');
    if (*dot == nullptr) return nullptr;
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Tcl_DStringAppend(&name, handle, static_cast<TclSize>(*dot - handle));
    Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_DStringValue(&name), nullptr);
    Tcl_DStringFree(&name);
    // The type test must come before the instance data is cast to a ConnectionRecord, since a file
    // or socket channel carries other data.
    if (channel == nullptr || Tcl_GetChannelType(channel) != connectionChannelType()) {
        return nullptr;
    }
    return channel;
}

}  // namespace

int registerResult(Tcl_Interp *interp, const char *connHandle, PGresult *result) noexcept {
    Tcl_Channel channel = Tcl_GetChannel(interp, connHandle, nullptr);
    if (channel == nullptr) return -1;
    auto *record = static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));

    // Search from the slot after the one used last, wrapping, each slot once.
    int slot = -1;
    for (int n = 0; n < record->resultCapacity; ++n) {
        // With 16 slots and slot 14 used last, the order is 15, 0, 1 and so on; the initial -1
        // starts at 0. A handle just freed is thus not reused at once.
        int candidate = (record->lastResultSlot + 1 + n) % record->resultCapacity;
        if (record->results[candidate] == nullptr) {
            slot = candidate;
            break;
        }
    }
    if (slot < 0) {
        if (record->resultCapacity >= record->resultHardLimit) {
            Tcl_SetResult(interp, const_cast<char *>(kHardLimitReached), TCL_STATIC);
            return -1;
        }
        int oldCapacity = record->resultCapacity;
        int newCapacity = oldCapacity * 2;
        if (newCapacity > record->resultHardLimit) newCapacity = record->resultHardLimit;
        record->results = reinterpret_cast<PGresult **>(Tcl_Realloc(
            reinterpret_cast<char *>(record->results), newCapacity * sizeof(PGresult *)));
        // Tcl_Realloc leaves the added entries uninitialised; closeConnection clears every
        // non-null entry up to the capacity, so they must be null first.
        for (int i = oldCapacity; i < newCapacity; ++i) record->results[i] = nullptr;
        record->resultCapacity = newCapacity;
        slot = oldCapacity;
    }
    record->lastResultSlot = slot;
    record->results[slot] = result;

    Tcl_Obj *name = Tcl_NewStringObj(connHandle, -1);
    Tcl_AppendPrintfToObj(name, ".%d", slot);
    Tcl_SetObjResult(interp, name);
    return slot;
}

int parseResultHandle(Tcl_Interp *interp, const char *handle, ConnectionRecord **out) noexcept {
    const char *dot = nullptr;
    Tcl_Channel channel = channelOfHandle(interp, handle, &dot);
    // A missing period also gives a null channel, so this test has to come first to return without
    // a message.
    if (dot == nullptr) return -1;
    if (channel == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kInvalidConnection), TCL_STATIC);
        return -1;
    }
    int slot = 0;
    // The whole remainder must be an integer: "pgsql5.3.1" leaves "3.1" and fails here.
    if (Tcl_GetInt(interp, dot + 1, &slot) != TCL_OK) {
        Tcl_SetResult(interp, const_cast<char *>(kPoorlyFormated), TCL_STATIC);
        return -1;
    }
    auto *record = static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));
    // The range is checked before the slot is read.
    if (slot < 0 || slot >= record->resultCapacity || record->results[slot] == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kInvalidResult), TCL_STATIC);
        return -1;
    }
    *out = record;
    return slot;
}

// The returned pointer is borrowed: the slot still holds it, and closing the connection clears it.
PGresult *lookupResult(Tcl_Interp *interp, const char *handle) noexcept {
    if (handle == nullptr) return nullptr;
    ConnectionRecord *record = nullptr;
    int slot = parseResultHandle(interp, handle, &record);
    if (slot < 0) return nullptr;
    return record->results[slot];
}

// Empties the slot without calling PQclear, so the caller must already have the pointer from a
// lookup.
void releaseResultSlot(Tcl_Interp *interp, const char *handle) noexcept {
    ConnectionRecord *record = nullptr;
    int slot = parseResultHandle(interp, handle, &record);
    if (slot >= 0) record->results[slot] = nullptr;
}

// The slot part is not checked, so "pgsql5.99" yields "pgsql5" while that connection is open.
int connectionOfResult(Tcl_Interp *interp, const char *handle) noexcept {
    const char *dot = nullptr;
    Tcl_Channel channel = channelOfHandle(interp, handle, &dot);
    if (channel == nullptr) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, handle, kNotAValidConnection, nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
    return TCL_OK;
}
