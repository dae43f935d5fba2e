// The rows of one statement as they arrive (libpq's single-row mode, or chunks of rows where
// libpq has them), for the commands that hand them to a script one at a time: kovra::foreach
// runs its body for each, a kovra::stream handle puts the next into a variable when asked.
// The stream holds the connection from its start to its finish, so that nothing else reads
// the connection's socket meanwhile.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "base/guards.h"
#include "connection/connection.h"
#include "kovra/shape.h"
#include "text/values.h"

namespace kovra {

// One statement's rows as they arrive, from startRows to finishRows: what its owner (a loop,
// a handle) keeps while it hands the rows out.
struct RowStream {
    ConnectionRecord *record = nullptr;
    ConnectionHold hold;                 // the stream's hold on the connection (and the record)
    ObjRef nullToken;                    // may hold null
    Shape shape = Shape::dict;
    bool wasNonBlocking = false;
    bool inTransaction = false;          // the statement runs inside a transaction block
    bool finished = false;               // finishRows has run
    ResultPtr result;                    // the rows at hand
    int row = 0;                         // the current row of result
    bool columnsMade = false;
    text::ColumnSet columns;
    Tcl_WideInt count = 0;               // rows handed out so far
};

// The options of a command that hands out rows: -as (a row shape: dict, list or array),
// -null and -chunk.
struct RowOptions {
    Shape shape = Shape::dict;
    Tcl_Obj *nullToken = nullptr;
    int chunk = 1;
};

// Reads the options at the start of objv[1...] into out and sets *rest to the index of the
// first word after them. TCL_ERROR, with Tcl's message (usage in a wrong # args one), when
// an option or its value is wrong.
int scanRowOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *usage,
                   RowOptions &out, int *rest) noexcept;

// What nextRow found.
enum class RowStep { row, end, error };

// Sends the statement sql (with nparams parameters from params, those equal to the -null
// token as NULL) on the connection, which usableConnection found ready, and takes the hold;
// rows then come -chunk at a time where libpq can. TCL_ERROR, with the error raised and
// nothing held, when it cannot be sent.
int startRows(Tcl_Interp *interp, RowStream &stream, ConnectionRecord *record, Tcl_Obj *sql,
              int nparams, Tcl_Obj *const params[], const RowOptions &options) noexcept;

// Takes the next row: from the rows at hand, or the next result from libpq. row: it is
// the current row, counted. end: the statement has no row left, and the stream is finished
// with the row count as the result. error: the statement failed (or its rows could not be
// read, or it is a COPY), and the stream is finished with the error raised.
RowStep nextRow(Tcl_Interp *interp, RowStream &stream) noexcept;

// Puts the current row into the variable var in the stream's shape (putRow).
inline int putCurrentRow(Tcl_Interp *interp, RowStream &stream, Tcl_Obj *var) noexcept {
    return putRow(interp, stream.columns, stream.row, stream.shape, var);
}

// Finishes the stream with code and returns the code (once: later calls return it alone).
// What is left of the statement is read away, so that the connection is ready for the next
// one; leaving early asks the server to stop first, unless the statement runs inside a
// transaction block, whose statements a cancel would all undo. A stream whose connection
// moved to another thread touches it no more, and raises KOVRA CONNECTION moved unless code
// is an error already. On TCL_OK the result is the row count; any other code keeps the
// interpreter's result. Letting go of the hold may free the record of a closed connection.
int finishRows(Tcl_Interp *interp, RowStream &stream, int code, bool early) noexcept;

// Raises KOVRA CONNECTION closed (the connection was closed while the rows were handed
// out) and finishes the stream with it; TCL_ERROR.
int closedDuringRows(Tcl_Interp *interp, RowStream &stream) noexcept;

}  // namespace kovra
