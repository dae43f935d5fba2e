// Reading the switches of pg_connect's older form.
#include "commands/connect_args.h"

namespace {

// Walks the switch and value pairs, converts each value into the holder at its switch's index and
// points the matching field at that text. The database name is converted last, so a bad switch is
// reported before a bad name.
const char kConnectOldUsage[] =
    "databaseName ?-host hostName? ?-port portNumber? ?-tty pgtty? ?-options pgoptions?";

const char *const connectSwitches[] = {"-host", "-port", "-tty", "-options", nullptr};
enum class ConnectSwitch { Host, Port, Tty, Options };
// Four names and the null make 5 entries, and Options is 3, so 3 + 2 matches. The names and the
// enum must also keep the same order, which this does not check.
static_assert(sizeof connectSwitches / sizeof connectSwitches[0] ==
                  static_cast<int>(ConnectSwitch::Options) + 2,
              "switch names and enum agree");

}  // namespace

bool readConnectArguments(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          ConnectArguments &args) noexcept {
    int i = 2;
    if (objc > 2) {
        for (; i + 1 < objc; i += 2) {
            int index = 0;
            if (Tcl_GetIndexFromObj(interp, objv[i], connectSwitches, "switch", TCL_EXACT,
                                    &index) != TCL_OK) {
                return false;
            }
            if (!text::toUtf8(interp, objv[i + 1], args.values[index], "connection parameter")) {
                return false;
            }
            const char *value = args.values[index].data();
            switch (static_cast<ConnectSwitch>(index)) {
            case ConnectSwitch::Host: args.host = value; break;
            case ConnectSwitch::Port: args.port = value; break;
            case ConnectSwitch::Tty: args.tty = value; break;
            case ConnectSwitch::Options: args.options = value; break;
            }
        }
        // "pg_connect db -host" has objc 3: the loop never runs, i stays 2, and the usage is
        // returned.
        if (i != objc) {
            Tcl_WrongNumArgs(interp, 1, objv, kConnectOldUsage);
            return false;
        }
    }
    return text::toUtf8(interp, objv[1], args.dbName, "database name");
}
