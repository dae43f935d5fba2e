// The release of listener records, shared by the two files of the event layer only.
#pragma once

#include "notify/notify.h"

// Takes every listener record off the connection and frees it, or leaves it to the
// deletion callback of its interpreter when that is being deleted (see ListenerRecord).
void releaseListeners(ConnectionRecord *record) noexcept;

// Frees the records of deleted interpreters that a dispatch left in place.
void sweepForgottenListeners(ConnectionRecord *record) noexcept;
