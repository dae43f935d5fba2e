// Result slots: where a stored result goes, how the table grows, and how result handles
// ("<connection>.<slot>") name stored results.
#include <tcl.h>
#include <libpq-fe.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "connection/connection.h"
#include "connection/handles.h"

namespace {

const char kHardLimitReached[] = "hard limit on result handles reached";
const char kInvalidConnection[] = "Invalid connection handle";
const char kPoorlyFormated[] = "Poorly formated result handle";
const char kInvalidResult[] = "Invalid result handle";
const char kNotAValidConnection[] = " is not a valid connection\n";

// Finds the "pgsql" channel named by the text before the first period of handle. The
// caller's text is never changed: the connection part is copied out for the lookup.
// Returns null when there is no period (*dot null) or no such connection channel.
Tcl_Channel channelOfHandle(Tcl_Interp *interp, const char *handle, const char **dot) noexcept {
    std::size_t connectionLength = 0;
    if (!splitResultHandle(handle, &connectionLength)) {
        *dot = nullptr;
        return nullptr;
    }
    *dot = handle + connectionLength;
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Tcl_DStringAppend(&name, handle, static_cast<TclSize>(connectionLength));
    Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_DStringValue(&name), nullptr);
    Tcl_DStringFree(&name);
    if (channel == nullptr) {
        // The lookup's message and errorCode (TCL LOOKUP CHANNEL) are not this command's:
        // the caller reports the handle in its own words, with no errorCode.
        Tcl_ResetResult(interp);
        return nullptr;
    }
    if (Tcl_GetChannelType(channel) != connectionChannelType()) return nullptr;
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
        int candidate = (record->lastResultSlot + 1 + n) % record->resultCapacity;
        if (record->results[candidate].result == nullptr) {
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
        record->results = reinterpret_cast<ResultSlot *>(Tcl_Realloc(
            reinterpret_cast<char *>(record->results), newCapacity * sizeof(ResultSlot)));
        for (int i = oldCapacity; i < newCapacity; ++i) record->results[i] = ResultSlot{nullptr, 0};
        record->resultCapacity = newCapacity;
        slot = oldCapacity;
    }
    record->lastResultSlot = slot;
    record->results[slot] = ResultSlot{result, ++record->lastGeneration};

    // The handle is the connection as the script wrote it, a dot and the slot, made in one
    // piece: this runs once per query.
    char buffer[96];
    std::size_t length = std::strlen(connHandle);
    int suffix = 0;
    if (length < sizeof buffer - 16) {
        std::memcpy(buffer, connHandle, length);
        suffix = std::snprintf(buffer + length, sizeof buffer - length, ".%d", slot);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(buffer, static_cast<TclSize>(length) + suffix));
    } else {
        char digits[16];
        suffix = std::snprintf(digits, sizeof digits, ".%d", slot);
        Tcl_Obj *name = Tcl_NewStringObj(connHandle, static_cast<TclSize>(length));
        Tcl_AppendToObj(name, digits, suffix);
        Tcl_SetObjResult(interp, name);
    }
    return slot;
}

int parseResultHandle(Tcl_Interp *interp, const char *handle, HeldResult *out) noexcept {
    const char *dot = nullptr;
    Tcl_Channel channel = channelOfHandle(interp, handle, &dot);
    if (dot == nullptr) return -1;
    if (channel == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kInvalidConnection), TCL_STATIC);
        return -1;
    }
    int slot = 0;
    if (!readSlotNumber(dot + 1, &slot)) {
        Tcl_SetResult(interp, const_cast<char *>(kPoorlyFormated), TCL_STATIC);
        return -1;
    }
    auto *record = static_cast<ConnectionRecord *>(Tcl_GetChannelInstanceData(channel));
    if (slot < 0 || slot >= record->resultCapacity || record->results[slot].result == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kInvalidResult), TCL_STATIC);
        return -1;
    }
    const ResultSlot &held = record->results[slot];
    *out = HeldResult{record, slot, held.generation, held.result};
    return slot;
}

bool resultStillHeld(const HeldResult &held) noexcept {
    const ConnectionRecord *record = held.record;
    // A closed connection has no slots left.
    if (held.slot >= record->resultCapacity) return false;
    const ResultSlot &slot = record->results[held.slot];
    return slot.result != nullptr && slot.generation == held.generation;
}

PGresult *releaseResultSlot(const HeldResult &held) noexcept {
    ResultSlot &slot = held.record->results[held.slot];
    PGresult *result = slot.result;
    slot = ResultSlot{nullptr, 0};
    return result;
}

void replaceSlotResult(ConnectionRecord *record, int slot, PGresult *replacement) noexcept {
    PQclear(record->results[slot].result);
    record->results[slot] = ResultSlot{replacement, ++record->lastGeneration};
}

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
