// kovra::foreach: runs a script once per row while the rows of a query arrive (libpq's
// single-row mode, or chunks of rows where libpq has them), so that memory stays that of a
// few rows whatever the size of the result. The body runs through non-recursive evaluation,
// so it may yield from a coroutine. Leaving the loop early cancels the rest of the query
// when it runs alone, and reads the rest away inside a transaction block, which a cancel
// would abort.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <new>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/rowstream.h"

namespace kovra {

namespace {

const char kUsage[] = "?-as dict|list|array? ?-null token? ?-chunk n? varName conn sql ?param ...? body";
const char kNoMemory[] = "not enough memory for the row loop";

// One running loop, from the command to the callback after its last body.
struct Loop {
    RowStream rows;
    ObjRef varName;
    ObjRef body;
};

// Ends the loop with code (finishRows) and frees it.
int finish(Tcl_Interp *interp, Loop *loop, int code, bool early) noexcept {
    code = finishRows(interp, loop->rows, code, early);
    delete loop;
    return code;
}

int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept;

// Puts the next row into the variable and schedules the body; finishes the loop when the
// statement has no row left or fails.
int runNext(Tcl_Interp *interp, Loop *loop) noexcept {
    switch (nextRow(interp, loop->rows)) {
    case RowStep::row:
        break;
    case RowStep::end:
        delete loop;
        return TCL_OK;
    case RowStep::error:
        delete loop;
        return TCL_ERROR;
    }
    if (putCurrentRow(interp, loop->rows, loop->varName.get()) != TCL_OK) {
        return finish(interp, loop, TCL_ERROR, true);
    }
    Tcl_NRAddCallback(interp, bodyDone, loop, nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, loop->body.get(), 0);
}

// Runs after each evaluation of the body with its completion code. Also runs, with an
// error, when a coroutine suspended inside the body is deleted, so the loop always ends.
int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept {
    auto *loop = static_cast<Loop *>(data[0]);
    if (loop->rows.hold.moved()) return finish(interp, loop, code, true);
    if (loop->rows.record->conn == nullptr && (code == TCL_OK || code == TCL_CONTINUE)) {
        code = closedDuringRows(interp, loop->rows);
        delete loop;
        return code;
    }
    switch (code) {
    case TCL_OK:
    case TCL_CONTINUE:
        return runNext(interp, loop);
    case TCL_BREAK:
        return finish(interp, loop, TCL_OK, true);
    case TCL_ERROR: {
        char line[64];
        std::snprintf(line, sizeof line, "\n    (\"kovra::foreach\" body line %d)",
                      Tcl_GetErrorLine(interp));
        Tcl_AddErrorInfo(interp, line);
        return finish(interp, loop, TCL_ERROR, true);
    }
    default:
        return finish(interp, loop, code, true);
    }
}

}  // namespace

// kovra::foreach ?-as dict|list|array? ?-null token? ?-chunk n? varName conn sql ?param ...? body
int ForeachCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    RowOptions options;
    int i;
    if (scanRowOptions(interp, objc, objv, kUsage, options, &i) != TCL_OK) return TCL_ERROR;
    // varName conn sql ?param ...? body
    if (objc - i < 4) return wrongArgs(interp, objv, kUsage);
    const int nparams = objc - i - 4;
    if (checkParamCount(interp, nparams) != TCL_OK) return TCL_ERROR;

    ConnectionRecord *record = usableConnection(interp, objv[i + 1]);
    if (record == nullptr) return TCL_ERROR;
    Loop *loop = new (std::nothrow) Loop;
    if (loop == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    if (startRows(interp, loop->rows, record, objv[i + 2], nparams, objv + i + 3, options) != TCL_OK) {
        delete loop;
        return TCL_ERROR;
    }
    loop->varName = ObjRef(objv[i]);
    loop->body = ObjRef(objv[objc - 1]);
    return runNext(interp, loop);
}

}  // namespace kovra
