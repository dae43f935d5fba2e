// libFuzzer target for the switches of pg_connect's older form (src/commands/connect_args.cpp):
// argument words made from the input, in an interpreter of its own; nothing connects. The
// input is split at newlines into words: the first is the database name, and a switch word
// whose first byte is a control character becomes one of the switch names or a near miss.
// In a value, a NUL byte stands for a NUL character and a byte with the high bit set for "é".
// Checked against a plain model: success exactly when every switch is one of the four, every
// switch has its value and no value holds a NUL; then each switch keeps its last value and
// the others are not set; otherwise the interpreter holds the model's message. Run by make
// fuzz for a fixed number of inputs.
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/connect_args.h"

namespace {

Tcl_Interp *interp = nullptr;

const char *const switchNames[] = {"-host", "-port", "-tty", "-options"};
const char *const nearMisses[] = {"-host", "-port", "-tty", "-options", "-conninfo", "-Host",
                                  "-hos", "", "host", "-options "};

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "connect_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// A value in Tcl's internal form: NUL as the two bytes Tcl uses for it.
std::string tclValue(const std::string &raw, bool *nul) {
    std::string out;
    *nul = false;
    for (char c : raw) {
        if (c == '\0') {
            out += "\xC0\x80";
            *nul = true;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            out += "\xC3\xA9";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words{"pg_connect"};
    std::vector<bool> nuls{false};
    for (std::size_t start = 0; words.size() < 14;) {
        std::size_t end = input.find('\n', start);
        std::string raw = input.substr(start, end == std::string::npos ? end : end - start);
        bool isSwitch = words.size() >= 2 && words.size() % 2 == 0;
        bool nul = false;
        if (isSwitch && !raw.empty() && static_cast<unsigned char>(raw[0]) < 0x20) {
            words.push_back(nearMisses[static_cast<unsigned char>(raw[0]) % 10]);
        } else {
            words.push_back(tclValue(raw, &nul));
        }
        nuls.push_back(nul);
        if (end == std::string::npos) break;
        start = end + 1;
    }

    // The model.
    int objc = static_cast<int>(words.size());
    std::string message;
    const std::string *expected[4] = {nullptr, nullptr, nullptr, nullptr};
    int i = 2;
    for (; message.empty() && i + 1 < objc; i += 2) {
        int index = -1;
        for (int k = 0; k < 4; ++k) {
            if (words[i] == switchNames[k]) index = k;
        }
        if (index < 0) {
            message = "bad switch \"" + words[i] + "\": must be -host, -port, -tty, or -options";
        } else if (nuls[i + 1]) {
            message = "connection parameter contains a NUL character";
        } else {
            expected[index] = &words[i + 1];
        }
    }
    if (message.empty() && objc > 2 && i != objc) {
        message = "wrong # args: should be \"pg_connect databaseName ?-host hostName? ?-port "
                  "portNumber? ?-tty pgtty? ?-options pgoptions?\"";
    }
    if (message.empty() && nuls[1]) message = "database name contains a NUL character";

    std::vector<Tcl_Obj *> objv;
    for (const std::string &w : words) {
        Tcl_Obj *o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
        Tcl_IncrRefCount(o);
        objv.push_back(o);
    }
    Tcl_ResetResult(interp);
    {
        ConnectArguments args;
        bool ok = readConnectArguments(interp, objc, objv.data(), args);
        std::string result = Tcl_GetStringResult(interp);
        if (ok != message.empty()) fail(ok ? "accepted" : "refused", result);
        if (!ok && result != message) fail("message differs", result + " / " + message);
        if (ok) {
            const char *got[4] = {args.host, args.port, args.tty, args.options};
            for (int k = 0; k < 4; ++k) {
                if ((got[k] == nullptr) != (expected[k] == nullptr)) fail("switch set", switchNames[k]);
                if (got[k] != nullptr && *expected[k] != got[k]) fail("value differs", switchNames[k]);
            }
            if (words[1] != args.dbName.data()) fail("database name differs", words[1]);
        }
    }
    for (Tcl_Obj *o : objv) Tcl_DecrRefCount(o);
    return 0;
}
