// pg_result: reads a stored query result (status, error fields, counts, column descriptions,
// rows as lists or copied into array variables) and frees it.
#include <tcl.h>
#include <libpq-fe.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "connection/connection.h"
#include "text/text.h"
#include "text/values.h"

namespace {

// The options, with the words each takes after it and the usage text for a wrong count.
// The order of the rows is the order in which Tcl's message for an unknown option lists
// them; -list and -llist take whatever follows them (at most the command's two words) and
// have no usage text.
struct OptionRow {
    const char *name;
    int minWords;
    int maxWords;
    const char *usage;
};
const OptionRow kOptions[] = {
    {"-status", 0, 0, ""},
    {"-error", 0, 1, "[subcode]"},
    {"-conn", 0, 0, ""},
    {"-oid", 0, 0, ""},
    {"-numTuples", 0, 0, ""},
    {"-cmdTuples", 0, 0, ""},
    {"-numAttrs", 0, 0, ""},
    {"-assign", 1, 1, "arrayName"},
    {"-assignbyidx", 1, 2, "arrayName ?append_string?"},
    {"-getTuple", 1, 1, "tuple_number"},
    {"-tupleArray", 2, 2, "tuple_number array_name"},
    {"-attributes", 0, 0, ""},
    {"-lAttributes", 0, 0, ""},
    {"-clear", 0, 0, ""},
    {"-list", 0, 2, nullptr},
    {"-llist", 0, 2, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum class Option {
    Status, Error, Conn, Oid, NumTuples, CmdTuples, NumAttrs, Assign, AssignByIdx, GetTuple,
    TupleArray, Attributes, LAttributes, Clear, List, LList, Count
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == static_cast<std::size_t>(Option::Count) + 1,
              "option rows and Option disagree");

const char *const kErrorFields[] = {"severity", "sqlstate", "primary", "detail",   "hint",
                                    "position", "context",  "file",    "line",     "function",
                                    nullptr};
// The libpq field code of each error subcode, by index.
const char kErrorFieldCodes[] = "SCMDHPWFLR";
static_assert(sizeof(kErrorFields) / sizeof(kErrorFields[0]) == sizeof(kErrorFieldCodes),
              "error subcodes and field codes disagree");

const char kOptionList[] =
    "pg_result result ?option? where option is\n"
    "\t-status\n"
    "\t-error\n"
    "\t-conn\n"
    "\t-oid\n"
    "\t-numTuples\n"
    "\t-numAttrs\n"
    "\t-assign arrayVarName\n"
    "\t-assignbyidx arrayVarName ?appendstr?\n"
    "\t-getTuple tupleNumber\n"
    "\t-tupleArray tupleNumber arrayVarName\n"
    "\t-attributes\n"
    "\t-lAttributes\n"
    "\t-list\n"
    "\t-llist\n"
    "\t-clear\n";
const char kNotAValidResult[] = " is not a valid query result";
const char kGetTupleRange[] = "argument to getTuple cannot exceed number of tuples - 1";
const char kTupleArrayRange[] = "argument to tupleArray cannot exceed number of tuples - 1";
const char kNoMemory[] = "not enough memory for the result's values";
const char kTooManyValues[] = "result has too many values for one list";
const char kResultGone[] = "result was cleared while its values were being set";

// The most elements one list may be asked to hold here: bounded so that the element array
// and the list itself can be had without Tcl giving up on the size.
constexpr std::size_t kMaxListElements = (static_cast<std::size_t>(INT_MAX) - 1024) /
                                         sizeof(Tcl_Obj *);

// A Tcl_DString freed on scope exit, for building element names.
class Scratch {
public:
    Scratch() noexcept { Tcl_DStringInit(&ds_); }
    ~Scratch() { Tcl_DStringFree(&ds_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    void setLength(TclSize n) noexcept { Tcl_DStringSetLength(&ds_, n); }
    TclSize length() const noexcept { return Tcl_DStringLength(&ds_); }
    void append(const char *s, TclSize n) noexcept { Tcl_DStringAppend(&ds_, s, n); }
    void append(Tcl_Obj *o) noexcept {
        TclSize n = 0;
        const char *s = Tcl_GetStringFromObj(o, &n);
        Tcl_DStringAppend(&ds_, s, n);
    }
    // A fresh object holding the current text.
    Tcl_Obj *newObj() const noexcept {
        return Tcl_NewStringObj(Tcl_DStringValue(&ds_), Tcl_DStringLength(&ds_));
    }

private:
    Tcl_DString ds_;
};

// Sets array(element) to value. The element name is a fresh object used for this one set:
// Tcl may keep it as the element's key. Both objects are released here on every path.
// Setting a variable may run a trace script, and that script may clear the result, store
// others or close the connection: the set fails unless the result is still held after it.
int setElement(Tcl_Interp *interp, const HeldResult &target, Tcl_Obj *array, Tcl_Obj *element,
               Tcl_Obj *value) noexcept {
    Tcl_IncrRefCount(element);
    Tcl_IncrRefCount(value);
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, array, element, value, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(element);
    Tcl_DecrRefCount(value);
    if (set == nullptr) return TCL_ERROR;
    if (!resultStillHeld(target)) {
        Tcl_SetResult(interp, const_cast<char *>(kResultGone), TCL_STATIC);
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Reads a row number and checks it against the result's rows. The whole value is read, so a
// number beyond an int is out of range rather than wrapped onto a row.
int rowNumber(Tcl_Interp *interp, const PGresult *r, Tcl_Obj *word, const char *rangeMessage,
              int *row) noexcept {
    Tcl_WideInt value = 0;
    if (Tcl_GetWideIntFromObj(interp, word, &value) != TCL_OK) return TCL_ERROR;
    if (value < 0 || value >= PQntuples(r)) {
        Tcl_AppendResult(interp, rangeMessage, nullptr);
        return TCL_ERROR;
    }
    *row = static_cast<int>(value);
    return TCL_OK;
}

// -assign: element "<row>,<column name>" for every value.
int assignAll(Tcl_Interp *interp, const HeldResult &target, Tcl_Obj *array) noexcept {
    const PGresult *r = target.result;
    int rows = PQntuples(r);
    if (rows == 0) return TCL_OK;
    text::ColumnSet columns;
    if (!columns.makePlain(interp, r)) return TCL_ERROR;
    Scratch name;
    for (int row = 0; row < rows; ++row) {
        char prefix[TCL_INTEGER_SPACE + 2];
        int prefixLength = std::snprintf(prefix, sizeof prefix, "%d,", row);
        for (int col = 0; col < columns.count(); ++col) {
            name.setLength(0);
            name.append(prefix, prefixLength);
            name.append(columns.name(col));
            if (setElement(interp, target, array, name.newObj(), columns.value(row, col)) != TCL_OK) {
                return TCL_ERROR;
            }
        }
    }
    return TCL_OK;
}

// -assignbyidx: element "<column 0 value>,<column name><append>" for every other column.
int assignByKey(Tcl_Interp *interp, const HeldResult &target, Tcl_Obj *array,
                Tcl_Obj *suffix) noexcept {
    const PGresult *r = target.result;
    int rows = PQntuples(r);
    if (rows == 0 || PQnfields(r) < 2) return TCL_OK;
    text::ColumnSet columns;
    if (!columns.makePlain(interp, r)) return TCL_ERROR;
    Scratch name;
    for (int row = 0; row < rows; ++row) {
        name.setLength(0);
        ObjRef key(columns.value(row, 0));
        name.append(key.get());
        name.append(",", 1);
        TclSize keyLength = name.length();
        for (int col = 1; col < columns.count(); ++col) {
            name.setLength(keyLength);
            name.append(columns.name(col));
            if (suffix != nullptr) name.append(suffix);
            if (setElement(interp, target, array, name.newObj(), columns.value(row, col)) != TCL_OK) {
                return TCL_ERROR;
            }
        }
    }
    return TCL_OK;
}

// -tupleArray: element "<column name>" for every value of one row.
int assignRow(Tcl_Interp *interp, const HeldResult &target, int row, Tcl_Obj *array) noexcept {
    text::ColumnSet columns;
    if (!columns.makePlain(interp, target.result)) return TCL_ERROR;
    for (int col = 0; col < columns.count(); ++col) {
        if (setElement(interp, target, array, columns.name(col), columns.value(row, col)) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// -getTuple: the values of one row as a list.
int rowList(Tcl_Interp *interp, const PGresult *r, int row) noexcept {
    text::ColumnSet columns;
    if (!columns.makePlain(nullptr, r, false)) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, columns.rowList(row));
    return TCL_OK;
}

// -list: every value, row after row, in one flat list.
int flatList(Tcl_Interp *interp, const PGresult *r) noexcept {
    int rows = PQntuples(r);
    int cols = PQnfields(r);
    std::size_t total = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (total > kMaxListElements) {
        Tcl_SetResult(interp, const_cast<char *>(kTooManyValues), TCL_STATIC);
        return TCL_ERROR;
    }
    TclArray<Tcl_Obj *> values;
    text::ColumnSet columns;
    if (!values.allocate(total) || !columns.makePlain(nullptr, r, false)) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    std::size_t i = 0;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) values[i++] = columns.value(row, col);
    }
    Tcl_SetObjResult(interp, Tcl_NewListObj(static_cast<int>(total), values.get()));
    return TCL_OK;
}

// -llist: one list of values per row.
int rowLists(Tcl_Interp *interp, const PGresult *r) noexcept {
    int rows = PQntuples(r);
    if (static_cast<std::size_t>(rows) > kMaxListElements) {
        Tcl_SetResult(interp, const_cast<char *>(kTooManyValues), TCL_STATIC);
        return TCL_ERROR;
    }
    TclArray<Tcl_Obj *> rowObjs;
    text::ColumnSet columns;
    if (!rowObjs.allocate(static_cast<std::size_t>(rows)) || !columns.makePlain(nullptr, r, false)) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    for (int row = 0; row < rows; ++row) rowObjs[row] = columns.rowList(row);
    Tcl_SetObjResult(interp, Tcl_NewListObj(rows, rowObjs.get()));
    return TCL_OK;
}

// -attributes and -lAttributes.
int columnList(Tcl_Interp *interp, const PGresult *r, bool described) noexcept {
    text::ColumnSet columns;
    if (!columns.makePlain(interp, r)) return TCL_ERROR;
    int cols = columns.count();
    if (!described) {
        Tcl_SetObjResult(interp, Tcl_NewListObj(cols, columns.names()));
        return TCL_OK;
    }
    TclArray<Tcl_Obj *> entries;
    if (!entries.allocate(static_cast<std::size_t>(cols))) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    for (int col = 0; col < cols; ++col) {
        Tcl_Obj *entry[3] = {columns.name(col),
                             Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQftype(r, col))),
                             Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQfsize(r, col)))};
        entries[col] = Tcl_NewListObj(3, entry);
    }
    Tcl_SetObjResult(interp, Tcl_NewListObj(cols, entries.get()));
    return TCL_OK;
}

}  // namespace

// pg_result result ?option? ?arg? ?arg?
int PgResultCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || objc > 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        Tcl_AppendResult(interp, kOptionList, nullptr);
        return TCL_ERROR;
    }

    const char *handle = Tcl_GetString(objv[1]);
    HeldResult target{};
    if (parseResultHandle(interp, handle, &target) < 0) {
        Tcl_AppendResult(interp, "\n", handle, kNotAValidResult, nullptr);
        return TCL_ERROR;
    }
    PGresult *r = target.result;

    int index = 0;
    if (Tcl_GetIndexFromObjStruct(interp, objv[2], kOptions, sizeof(OptionRow), "switch",
                                  TCL_EXACT, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    const OptionRow &option = kOptions[index];
    const int words = objc - 3;  // words after the option
    if (words < option.minWords || words > option.maxWords) {
        Tcl_WrongNumArgs(interp, 3, objv, option.usage);
        return TCL_ERROR;
    }
    Tcl_Obj *const *args = objv + 3;

    switch (static_cast<Option>(index)) {
    case Option::Status:
        /* $result -status
        ** The status name of the result, such as PGRES_TUPLES_OK. */
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PQresStatus(PQresultStatus(r)), -1));
        return TCL_OK;

    case Option::Error: {
        /* $result -error ?subcode?
        ** The whole error message, or the one field of it that subcode names (empty when
        ** the result does not carry that field). */
        if (words == 0) {
            text::setTextResult(interp, PQresultErrorMessage(r));
            return TCL_OK;
        }
        int field = 0;
        if (Tcl_GetIndexFromObj(interp, args[0], kErrorFields, "error suboption", TCL_EXACT,
                                &field) != TCL_OK) {
            return TCL_ERROR;
        }
        const char *text = PQresultErrorField(r, kErrorFieldCodes[field]);
        text::setTextResult(interp, text);
        return TCL_OK;
    }

    case Option::Conn:
        /* $result -conn
        ** The connection handle the result belongs to. */
        return connectionOfResult(interp, handle);

    case Option::Oid:
        /* $result -oid
        ** The OID of the row a single-row INSERT made, or 0. */
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQoidValue(r))));
        return TCL_OK;

    case Option::NumTuples:
        /* $result -numTuples
        ** The number of rows. */
        Tcl_SetObjResult(interp, Tcl_NewIntObj(PQntuples(r)));
        return TCL_OK;

    case Option::CmdTuples:
        /* $result -cmdTuples
        ** The number of rows the command affected, as text; empty when none applies. */
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PQcmdTuples(r), -1));
        return TCL_OK;

    case Option::NumAttrs:
        /* $result -numAttrs
        ** The number of columns. */
        Tcl_SetObjResult(interp, Tcl_NewIntObj(PQnfields(r)));
        return TCL_OK;

    case Option::Assign: {
        /* $result -assign arrayName
        ** Copies every value into arrayName(<row>,<column name>). */
        Preserved hold(target.record);
        return assignAll(interp, target, args[0]);
    }

    case Option::AssignByIdx: {
        /* $result -assignbyidx arrayName ?append_string?
        ** Copies every value but those of the first column into
        ** arrayName(<first column's value>,<column name><append_string>). */
        Preserved hold(target.record);
        return assignByKey(interp, target, args[0], words == 2 ? args[1] : nullptr);
    }

    case Option::GetTuple: {
        /* $result -getTuple tuple_number
        ** The values of one row as a list. */
        int row = 0;
        if (rowNumber(interp, r, args[0], kGetTupleRange, &row) != TCL_OK) return TCL_ERROR;
        return rowList(interp, r, row);
    }

    case Option::TupleArray: {
        /* $result -tupleArray tuple_number array_name
        ** Copies the values of one row into array_name(<column name>). */
        int row = 0;
        if (rowNumber(interp, r, args[0], kTupleArrayRange, &row) != TCL_OK) return TCL_ERROR;
        Preserved hold(target.record);
        return assignRow(interp, target, row, args[1]);
    }

    case Option::Attributes:
        /* $result -attributes
        ** The column names as a list. */
        return columnList(interp, r, false);

    case Option::LAttributes:
        /* $result -lAttributes
        ** One {name typeOid size} list per column. */
        return columnList(interp, r, true);

    case Option::Clear:
        /* $result -clear
        ** Frees the result; the handle names nothing until its slot is given out again. */
        PQclear(releaseResultSlot(target));
        return TCL_OK;

    case Option::List:
        /* $result -list ?ignored? ?ignored?
        ** Every value, row after row, as one flat list. */
        return flatList(interp, r);

    case Option::LList:
        /* $result -llist ?ignored? ?ignored?
        ** One list of values per row. */
        return rowLists(interp, r);

    case Option::Count:
        break;
    }
    return TCL_ERROR;  // not reached: the index comes from the table
}
