// The socket watcher's entry points for the connection layer's own channel code; the rest
// of the library uses refreshWatch and socketWatchable from connection.h.
#pragma once

#include <tcl.h>

#include "connection/connection.h"

// Removes the file handler and any pending channel event, for a closing connection or a
// channel that leaves the thread.
void dropWatch(ConnectionRecord *record) noexcept;

// The channel's watch procedure: records the events Tcl wants from the channel.
void watchChannel(ClientData instanceData, int mask) noexcept;
