// kovra::stream: the rows of a query as they arrive, handed out one at a time by a handle
// command that the script calls (`$rows next row`), as kovra::foreach hands them to its body.
// The loop is the script's own (a while loop in a procedure), so the variables it uses are
// the procedure's compiled locals and no body is evaluated per row: the cheapest way for a
// script to read a large result. The handle holds the connection until its rows end, an
// error ends them, or it is closed (or deleted, with the interpreter too).
#include <tcl.h>
#include <libpq-fe.h>

#include <new>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/rowstream.h"

namespace kovra {

namespace {

const char kUsage[] = "?-as dict|list|array? ?-null token? ?-chunk n? conn sql ?param ...?";
const char kNoMemory[] = "not enough memory for the row stream";
const char kCounterKey[] = "kovra::stream";

// The words of a handle: the subcommand and how many words follow it.
const OptionRow subcommands[] = {
    // $rows next varName: puts the next row into varName; 1, or 0 when no row is left.
    {"next", 1},
    // $rows close: ends the rows early; the number of rows handed out.
    {"close", 0},
    {nullptr, 0},
};
enum class Subcommand { next, close };

// One open stream: its rows and its handle command. The command reads the first result
// before it returns, so that a statement the server refuses raises there; the row it found,
// if any, is the first that next hands out.
struct Stream {
    RowStream rows;
    Tcl_Interp *interp = nullptr;
    Tcl_Command token = nullptr;
    bool primed = false;                 // the current row is taken but not yet handed out
    ObjRef one;                          // next's result for a row, one object for all rows
};

void freeCounter(ClientData data, Tcl_Interp *) noexcept { Tcl_Free(static_cast<char *>(data)); }

// A new handle name of interp: ::kovra::streamN, N counted per interpreter, so that a name
// kept after its stream ended never reaches a later one. Null when memory runs out.
Tcl_Obj *newHandleName(Tcl_Interp *interp) noexcept {
    auto *counter = static_cast<unsigned long *>(Tcl_GetAssocData(interp, kCounterKey, nullptr));
    if (counter == nullptr) {
        counter = reinterpret_cast<unsigned long *>(Tcl_AttemptAlloc(sizeof *counter));
        if (counter == nullptr) return nullptr;
        *counter = 0;
        Tcl_SetAssocData(interp, kCounterKey, freeCounter, counter);
    }
    Tcl_CmdInfo info;
    for (;;) {
        Tcl_Obj *name = Tcl_ObjPrintf("::kovra::stream%lu", ++*counter);
        if (Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info) == 0) return name;
        Tcl_DecrRefCount(name);  // a script's own command of that name stays
    }
}

// Runs when the handle command goes, by its own end or by the script's (rename, the
// interpreter's deletion): rows still due are cancelled as a loop left early cancels them,
// and the interpreter's result and error state are left as they were.
void streamDeleted(ClientData data) noexcept {
    auto *stream = static_cast<Stream *>(data);
    if (!stream->rows.finished) {
        Tcl_InterpState state = Tcl_SaveInterpState(stream->interp, TCL_OK);
        finishRows(stream->interp, stream->rows, TCL_OK, true);
        Tcl_RestoreInterpState(stream->interp, state);
    }
    delete stream;
}

// Ends the stream whose rows finished with code: the handle goes, the code stays.
int ended(Stream *stream, int code) noexcept {
    Tcl_DeleteCommandFromToken(stream->interp, stream->token);  // frees the stream
    return code;
}

// The handle's command: $rows next varName | $rows close
int StreamObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    auto *stream = static_cast<Stream *>(data);
    int index;
    if (objc < 2) return wrongArgs(interp, objv, "next varName | close");
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], subcommands, sizeof(OptionRow), "subcommand", 0,
                                  &index) != TCL_OK) {
        return TCL_ERROR;
    }
    if (objc != 2 + subcommands[index].words) {
        Tcl_WrongNumArgs(interp, 2, objv, subcommands[index].words != 0 ? "varName" : nullptr);
        return TCL_ERROR;
    }
    RowStream &rows = stream->rows;
    switch (static_cast<Subcommand>(index)) {
    case Subcommand::next: {
        // $rows next varName
        if (rows.finished) {  // the statement had no row
            Tcl_SetObjResult(interp, Tcl_NewBooleanObj(0));
            return ended(stream, TCL_OK);
        }
        if (rows.hold.moved()) return ended(stream, finishRows(interp, rows, TCL_OK, true));
        if (rows.record->conn == nullptr) return ended(stream, closedDuringRows(interp, rows));
        if (stream->primed) {
            stream->primed = false;
        } else {
            switch (nextRow(interp, rows)) {
            case RowStep::row:
                break;
            case RowStep::end:
                Tcl_SetObjResult(interp, Tcl_NewBooleanObj(0));
                return ended(stream, TCL_OK);
            case RowStep::error:
                return ended(stream, TCL_ERROR);
            }
        }
        if (putCurrentRow(interp, rows, objv[2]) != TCL_OK) {
            return ended(stream, finishRows(interp, rows, TCL_ERROR, true));
        }
        Tcl_SetObjResult(interp, stream->one.get());
        return TCL_OK;
    }
    case Subcommand::close:
        // $rows close
        if (stream->primed) --rows.count;  // taken, never handed out
        stream->primed = false;
        if (rows.finished) {
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj(rows.count));
            return ended(stream, TCL_OK);
        }
        return ended(stream, finishRows(interp, rows, TCL_OK, true));
    }
    return TCL_OK;
}

}  // namespace

// kovra::stream ?-as dict|list|array? ?-null token? ?-chunk n? conn sql ?param ...?
int StreamCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    RowOptions options;
    int i;
    if (scanRowOptions(interp, objc, objv, kUsage, options, &i) != TCL_OK) return TCL_ERROR;
    // conn sql ?param ...?
    if (objc - i < 2) return wrongArgs(interp, objv, kUsage);
    const int nparams = objc - i - 2;
    if (checkParamCount(interp, nparams) != TCL_OK) return TCL_ERROR;

    ConnectionRecord *record = usableConnection(interp, objv[i]);
    if (record == nullptr) return TCL_ERROR;
    ObjRef name(newHandleName(interp));
    Stream *stream = name.get() != nullptr ? new (std::nothrow) Stream : nullptr;
    if (stream == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    if (startRows(interp, stream->rows, record, objv[i + 1], nparams, objv + i + 2, options) != TCL_OK) {
        delete stream;
        return TCL_ERROR;
    }
    switch (nextRow(interp, stream->rows)) {
    case RowStep::row:
        stream->primed = true;
        break;
    case RowStep::end:  // no row: the handle's first next says so
        break;
    case RowStep::error:
        delete stream;
        return TCL_ERROR;
    }
    stream->interp = interp;
    stream->one = ObjRef(Tcl_NewBooleanObj(1));
    stream->token = Tcl_CreateObjCommand(interp, Tcl_GetString(name.get()), StreamObjCmd, stream,
                                         streamDeleted);
    Tcl_SetObjResult(interp, name.get());
    return TCL_OK;
}

}  // namespace kovra
