// libFuzzer target for the reading of result handles (src/connection/handles.cpp): arbitrary
// text taken as a handle. Checked: the connection part ends at the first period; the slot
// number agrees with Tcl's own reading of the same text (the quick path for plain digits
// included); a handle that names a slot formats back to "<connection>.<slot>", which reads
// as the same connection part and slot; and every int formatted as a handle's slot reads
// back as itself, or as no slot when it is negative. Run by make fuzz for a fixed number of
// inputs.
#include <tcl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection/handles.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "handle_fuzz: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

// What Tcl itself makes of the slot text, as readSlotNumber promises to.
bool tclSlot(const char *text, int *slot) {
    Tcl_Obj *word = Tcl_NewStringObj(text, -1);
    Tcl_IncrRefCount(word);
    Tcl_WideInt wide = 0;
    bool ok = Tcl_GetWideIntFromObj(nullptr, word, &wide) == TCL_OK;
    Tcl_DecrRefCount(word);
    if (ok) *slot = (wide < 0 || wide > INT_MAX) ? -1 : static_cast<int>(wide);
    return ok;
}

void checkHandle(const std::string &handle) {
    std::size_t connLength = 0;
    bool split = splitResultHandle(handle.c_str(), &connLength);
    std::size_t firstDot = handle.find('.');
    if (split != (firstDot != std::string::npos)) fail("split disagrees on the period", handle);
    if (!split) return;
    if (connLength != firstDot) fail("connection part does not end at the first period", handle);

    const char *slotText = handle.c_str() + connLength + 1;
    int slot = -2, expected = -2;
    bool ok = readSlotNumber(slotText, &slot);
    bool tclOk = tclSlot(slotText, &expected);
    if (ok != tclOk) fail("slot text accepted differently from Tcl", handle);
    if (!ok) return;
    if (slot != expected) fail("slot number differs from Tcl's", handle);
    if (slot < -1) fail("slot below -1", handle);
    if (slot < 0) return;

    std::string formatted = handle.substr(0, connLength) + "." + std::to_string(slot);
    if (std::strcmp(slotText, std::to_string(slot).c_str()) == 0 && formatted != handle) {
        fail("plain handle does not format back to itself", handle);
    }
    std::size_t again = 0;
    int slotAgain = -2;
    if (!splitResultHandle(formatted.c_str(), &again) || again != connLength ||
        !readSlotNumber(formatted.c_str() + again + 1, &slotAgain) || slotAgain != slot) {
        fail("formatted handle does not read back", handle);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A handle is a C string: the text up to the first NUL byte.
    std::string handle(reinterpret_cast<const char *>(data), size);
    handle.resize(std::strlen(handle.c_str()));
    checkHandle(handle);

    if (size >= 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, data, 4);
        int n = static_cast<int>(bits);
        std::string made = "pgsql" + std::to_string(bits % 1000) + "." + std::to_string(n);
        std::size_t connLength = 0;
        int slot = -2;
        if (!splitResultHandle(made.c_str(), &connLength) ||
            !readSlotNumber(made.c_str() + connLength + 1, &slot) || slot != (n < 0 ? -1 : n)) {
            fail("formatted slot does not read back", made);
        }
        checkHandle(made);
    }
    return 0;
}
