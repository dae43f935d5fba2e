// Reading result handles ("<connection>.<slot>"): where the connection part ends and what
// slot number the rest names. Only text is read here; no interpreter or connection is
// looked at.
#pragma once

#include <cstddef>

// The length of the connection part of handle: the bytes before its first period. False
// when the handle has no period, and so names no result.
bool splitResultHandle(const char *handle, std::size_t *connectionLength) noexcept;

// Reads the slot number after the period: whatever Tcl takes for an integer, signs, blanks
// and its other bases included. Plain short digit strings, which is what handles are, are
// read here directly (a leading zero goes to Tcl, whose reading of it depends on the
// version). Returns false for text that is no integer; a number beyond an int becomes -1,
// which names no slot (Tcl_GetInt would wrap it onto a real slot).
bool readSlotNumber(const char *text, int *slot) noexcept;
