// kovra::copy: runs one COPY ... FROM STDIN or COPY ... TO STDOUT statement from start to end,
// escaping rows into COPY text or reading them back into lists (bytea columns from and into
// byte arrays with -binary), or streaming a channel's bytes, so that the script never escapes
// anything by hand.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/guards.h"
#include "base/intargs.h"
#include "connection/connection.h"
#include "connection/exchange.h"
#include "kovra/copytext.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "notify/hook.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"
#include "text/values.h"

namespace kovra {

namespace {

const char kUsage[] = "?-null token? ?-progress script? ?-every n? ?-binary indexList? conn sql ?-rows list | -from chan | -to chan?";
const char kNeedsRows[] = "COPY FROM STDIN takes its data from -rows or -from";
const char kNeedsOut[] = "COPY TO STDOUT writes to -to or returns its rows";
const char kNotCopy[] = "not a COPY FROM STDIN or COPY TO STDOUT statement";
const char kAborted[] = "kovra::copy stopped before the end of the data";
const char kClosed[] = "the connection was closed during the COPY";
const char kNoMemory[] = "not enough memory for the COPY data";
const char kBinaryChannel[] =
    "-binary applies to -rows and to rows returned as lists, not to -from or -to";

// What is gathered before it goes to libpq, and what a channel read takes at once.
constexpr std::size_t kChunk = 65536;
constexpr Tcl_WideInt kDefaultEvery = 10000;

const OptionRow options[] = {
    // -null token: values equal to token go as NULL; NULL reads back as token.
    {"-null", 1},
    // -progress script: called with rows and bytes appended as the data moves.
    {"-progress", 1},
    // -every n: the progress script runs every n rows (default 10000).
    {"-every", 1},
    // -binary {index ...}: the columns (0-based) sent from byte arrays and read back as byte
    // arrays, as bytea in hex.
    {"-binary", 1},
    // --: the end of the options.
    {"--", 0},
    {nullptr, 0},
};
enum class Option { null, progress, every, binary, end };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::end) + 2,
              "the option names and the Option values agree");

// Where the data comes from or goes to, after the statement.
const char *const sourceNames[] = {
    "-rows",  // -rows list: a list of row lists, escaped into COPY text
    "-from",  // -from chan: the channel's bytes, as they are
    "-to",    // -to chan: the COPY TO STDOUT data written to the channel
    nullptr,
};
enum class Source { rows, from, to, none };

int copyError(Tcl_Interp *interp, const char *message, const char *kind) noexcept {
    Tcl_SetResult(interp, const_cast<char *>(message), TCL_STATIC);
    Tcl_SetErrorCode(interp, "KOVRA", "COPY", kind, nullptr);
    return TCL_ERROR;
}

// Holds the channel of -from or -to for the COPY: a reference, so that a progress script
// that closes it does not free it under the command (it closes when the command ends), and
// blocking mode, so that reading waits for data instead of spinning; its own mode is put
// back afterwards.
class HeldChannel {
public:
    explicit HeldChannel(Tcl_Channel chan) noexcept : chan_(chan) {
        if (chan_ == nullptr) return;
        Tcl_RegisterChannel(nullptr, chan_);
        Tcl_DString mode;
        Tcl_DStringInit(&mode);
        if (Tcl_GetChannelOption(nullptr, chan_, "-blocking", &mode) == TCL_OK) {
            int blocking = 1;
            Tcl_GetBoolean(nullptr, Tcl_DStringValue(&mode), &blocking);
            wasNonBlocking_ = blocking == 0;
        }
        Tcl_DStringFree(&mode);
        if (wasNonBlocking_) Tcl_SetChannelOption(nullptr, chan_, "-blocking", "1");
    }
    ~HeldChannel() {
        if (chan_ == nullptr) return;
        if (wasNonBlocking_) Tcl_SetChannelOption(nullptr, chan_, "-blocking", "0");
        Tcl_UnregisterChannel(nullptr, chan_);
    }
    HeldChannel(const HeldChannel &) = delete;
    HeldChannel &operator=(const HeldChannel &) = delete;

private:
    Tcl_Channel chan_;
    bool wasNonBlocking_ = false;
};

// Keeps the connection in blocking mode for the COPY, and puts back the mode the script
// chose (pg_blocking) when the command ends.
class BlockingForCopy {
public:
    explicit BlockingForCopy(ConnectionRecord *record) noexcept
        : record_(record), wasNonBlocking_(PQisnonblocking(record->conn) != 0) {
        if (wasNonBlocking_) PQsetnonblocking(record->conn, 0);
    }
    ~BlockingForCopy() {
        if (wasNonBlocking_ && record_->conn != nullptr) PQsetnonblocking(record_->conn, 1);
    }
    BlockingForCopy(const BlockingForCopy &) = delete;
    BlockingForCopy &operator=(const BlockingForCopy &) = delete;

private:
    ConnectionRecord *record_;
    bool wasNonBlocking_;
};

// One running COPY.
struct CopyRun {
    Tcl_Interp *interp;
    ConnectionRecord *record;
    Tcl_Obj *nullToken;  // may be null
    Tcl_Obj *progress;   // may be null
    Tcl_WideInt every;
    Tcl_Obj *binaryList = nullptr;     // -binary, may be null
    TclArray<unsigned char> binary{};  // with -binary, a flag per column: nonzero for its own
    int columns = 0;                   // the COPY's columns, the size of binary
    Tcl_WideInt rows = 0;
    Tcl_WideInt bytes = 0;
    Tcl_WideInt nextReport = 0;
    Tcl_WideInt reported = -1;  // the row count of the last report
    bool closed = false;  // a script closed the connection (the error is raised)
    HookRef progressHook{};  // -progress, split into its words at its first report
};

// Scripts run during the COPY: the progress script, and the handlers of a channel the script
// made (chan create) or stacked a transform on (chan push), on every read, write and flush.
// Any of them may close the connection, which frees libpq's connection under the command:
// after each one, true with KOVRA CONNECTION closed raised when that happened, and nothing
// may touch the connection then.
bool closedByScript(CopyRun &run) noexcept {
    if (run.record->conn != nullptr) return false;
    if (!run.closed) text::raiseConnectionError(run.interp, "closed", kClosed);
    run.closed = true;
    return true;
}

// Runs the progress script at global level with the counts so far. TCL_ERROR (the
// script's error, or the closing of the connection) stops the COPY.
int report(CopyRun &run) noexcept {
    run.nextReport = run.rows - run.rows % run.every + run.every;
    if (run.progress == nullptr) return TCL_OK;
    run.reported = run.rows;
    if (!run.progressHook) run.progressHook = HookRef(Hook::prefix(run.progress));
    ObjRef counts[] = {ObjRef(Tcl_NewWideIntObj(run.rows)), ObjRef(Tcl_NewWideIntObj(run.bytes))};
    Tcl_Obj *words[] = {counts[0].get(), counts[1].get()};
    int code = run.progressHook->invoke(run.interp, 2, words);
    if (closedByScript(run)) return TCL_ERROR;
    if (code == TCL_ERROR) return TCL_ERROR;
    Tcl_ResetResult(run.interp);
    return TCL_OK;
}

// True for a column that -binary names.
bool binaryColumn(const CopyRun &run, TclSize column) noexcept {
    return run.binaryList != nullptr && column < run.columns &&
           run.binary[static_cast<std::size_t>(column)] != 0;
}

int maybeReport(CopyRun &run) noexcept {
    return run.rows >= run.nextReport ? report(run) : TCL_OK;
}

// Collects the results that follow the end of the COPY data: the first is the COPY's own
// outcome (null when libpq has none), the others are freed.
ResultPtr finalResult(PGconn *conn) noexcept {
    ResultPtr outcome(PQgetResult(conn));
    drainResults(conn);
    return outcome;
}

// Stops a COPY FROM STDIN: the server rolls its rows back.
void abandonIn(PGconn *conn) noexcept {
    PQputCopyEnd(conn, kAborted);
    finalResult(conn);
}

// Stops a COPY TO STDOUT: the server is asked to cancel, and what it already sent is read
// and dropped (a server that stops sending has its connection broken).
void abandonOut(PGconn *conn) noexcept {
    abandonCopy(conn, PGRES_COPY_OUT, nullptr, true);
    finalResult(conn);
}

// Raises the outcome of the COPY's end, or sets the affected-row count from its tag.
int finishCopy(Tcl_Interp *interp, PGconn *conn, Tcl_Obj *rowsResult) noexcept {
    ResultPtr outcome = finalResult(conn);
    if (!outcome || PQresultStatus(outcome.get()) != PGRES_COMMAND_OK) {
        return text::raiseError(interp, outcome.get(), conn);
    }
    if (rowsResult != nullptr) {
        Tcl_SetObjResult(interp, rowsResult);
    } else {
        const char *tuples = PQcmdTuples(outcome.get());
        Tcl_SetObjResult(interp, Tcl_NewWideIntObj(tuples[0] == '\0' ? 0 : std::strtoll(tuples, nullptr, 10)));
    }
    return TCL_OK;
}

// Hands the gathered text to libpq. False when libpq could not take it.
bool sendData(PGconn *conn, std::string &out) noexcept {
    if (out.empty()) return true;
    bool ok = PQputCopyData(conn, out.data(), static_cast<int>(out.size())) == 1;
    out.clear();
    return ok;
}

bool sameString(Tcl_Obj *value, const char *token, TclSize tokenLength) noexcept {
    TclSize length;
    const char *s = Tcl_GetStringFromObj(value, &length);
    return length == tokenLength && std::memcmp(s, token, static_cast<std::size_t>(length)) == 0;
}

// COPY FROM STDIN from -rows: escapes every row into COPY text and sends it in chunks.
int copyInRows(CopyRun &run, Tcl_Obj *rowList) noexcept {
    Tcl_Interp *interp = run.interp;
    PGconn *conn = run.record->conn;
    // A progress script may turn the script's list into another kind of value, which frees
    // the element array read here: the command reads its own copy of the list then.
    ObjRef keep(run.progress != nullptr ? Tcl_DuplicateObj(rowList) : rowList);
    TclSize nrows;
    Tcl_Obj **rowObjs;
    if (Tcl_ListObjGetElements(interp, keep.get(), &nrows, &rowObjs) != TCL_OK) {
        abandonIn(conn);
        return TCL_ERROR;
    }
    const char *token = nullptr;
    TclSize tokenLength = 0;
    if (run.nullToken != nullptr) token = Tcl_GetStringFromObj(run.nullToken, &tokenLength);

    std::string out;
    try {
        out.reserve(kChunk + 4096);
    } catch (...) {
        abandonIn(conn);
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    const char *const escapes = copyEscapes();
    for (TclSize r = 0; r < nrows; ++r) {
        TclSize nfields;
        Tcl_Obj **fields;
        if (Tcl_ListObjGetElements(interp, rowObjs[r], &nfields, &fields) != TCL_OK) {
            abandonIn(conn);
            return TCL_ERROR;
        }
        std::size_t before = out.size();
        try {
            for (TclSize f = 0; f < nfields; ++f) {
                if (f > 0) out.push_back('\t');
                if (binaryColumn(run, f)) {
                    TclSize length;
                    const unsigned char *bytes = text::valueBytes(fields[f], &length);
                    // A byte array longer than the token's text cannot equal it, so a large
                    // value never gets a string form here.
                    if (token != nullptr && (bytes == nullptr || length <= tokenLength) &&
                        sameString(fields[f], token, tokenLength)) {
                        appendCopyNull(out);
                    } else if (bytes == nullptr) {
                        abandonIn(conn);
                        Tcl_SetObjResult(interp, Tcl_ObjPrintf("value %d of row %d is not a byte sequence",
                                                               static_cast<int>(f), static_cast<int>(r)));
                        Tcl_SetErrorCode(interp, "TCL", "VALUE", "BYTES", nullptr);
                        return TCL_ERROR;
                    } else {
                        appendByteaField(std::string_view(reinterpret_cast<const char *>(bytes),
                                                          static_cast<std::size_t>(length)),
                                         out);
                    }
                    continue;
                }
                if (token != nullptr && sameString(fields[f], token, tokenLength)) {
                    appendCopyNull(out);
                    continue;
                }
                // The conversion to UTF-8 and the escaping in one pass over the value.
                TclSize length;
                const char *value = Tcl_GetStringFromObj(fields[f], &length);
                if (!text::appendEscaped(value, length, escapes, out)) {
                    abandonIn(conn);
                    Tcl_SetObjResult(interp, Tcl_ObjPrintf("value %d of row %d contains a NUL character",
                                                           static_cast<int>(f), static_cast<int>(r)));
                    Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
                    return TCL_ERROR;
                }
            }
            out.push_back('\n');
        } catch (...) {
            abandonIn(conn);
            Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
            return TCL_ERROR;
        }
        ++run.rows;
        run.bytes += static_cast<Tcl_WideInt>(out.size() - before);
        if (out.size() >= kChunk && !sendData(conn, out)) return text::raiseError(interp, nullptr, conn);
        if (run.progress != nullptr && run.rows >= run.nextReport) {
            if (!sendData(conn, out)) return text::raiseError(interp, nullptr, conn);
            if (report(run) != TCL_OK) {
                if (!run.closed) abandonIn(conn);
                return TCL_ERROR;
            }
        }
    }
    if (!sendData(conn, out)) return text::raiseError(interp, nullptr, conn);
    return TCL_OK;
}

// COPY FROM STDIN from -from: the channel's bytes as they are, in chunks.
int copyInChannel(CopyRun &run, Tcl_Channel chan) noexcept {
    Tcl_Interp *interp = run.interp;
    PGconn *conn = run.record->conn;
    TclArray<char> buffer;
    if (!buffer.allocate(kChunk)) {
        abandonIn(conn);
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    for (;;) {
        TclSize got = Tcl_Read(chan, buffer.get(), static_cast<TclSize>(kChunk));
        if (closedByScript(run)) return TCL_ERROR;
        if (got < 0) {
            int err = Tcl_GetErrno();
            abandonIn(conn);
            Tcl_SetErrno(err);
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("error reading \"%s\": %s", Tcl_GetChannelName(chan),
                                                   Tcl_PosixError(interp)));
            return TCL_ERROR;
        }
        if (got == 0 && Tcl_Eof(chan)) return TCL_OK;
        if (PQputCopyData(conn, buffer.get(), static_cast<int>(got)) != 1) {
            return text::raiseError(interp, nullptr, conn);
        }
        const char *p = buffer.get();
        const char *end = p + got;
        while ((p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
            ++run.rows;
            ++p;
        }
        run.bytes += got;
        if (maybeReport(run) != TCL_OK) {
            if (!run.closed) abandonIn(conn);
            return TCL_ERROR;
        }
    }
}

// COPY TO STDOUT: every row to the channel, or into a list of row lists.
int copyOut(CopyRun &run, Tcl_Channel chan, ObjRef &rowsOut) noexcept {
    Tcl_Interp *interp = run.interp;
    PGconn *conn = run.record->conn;
    std::string values;
    std::vector<CopyField> fields;
    std::vector<Tcl_Obj *> objs;
    ObjRef nullObj(run.nullToken != nullptr ? run.nullToken : Tcl_NewObj());
    if (chan == nullptr) rowsOut = ObjRef(Tcl_NewListObj(0, nullptr));
    for (;;) {
        char *data = nullptr;
        int n = PQgetCopyData(conn, &data, 0);
        if (n == -1) return TCL_OK;
        if (n < 0) return text::raiseError(interp, nullptr, conn);
        struct Freed {
            char *p;
            ~Freed() { PQfreemem(p); }
        } freed{data};
        ++run.rows;
        run.bytes += n;
        if (chan != nullptr) {
            TclSize written = Tcl_Write(chan, data, n);
            if (closedByScript(run)) return TCL_ERROR;
            if (written < 0) {
                int err = Tcl_GetErrno();
                abandonOut(conn);
                Tcl_SetErrno(err);
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing \"%s\": %s", Tcl_GetChannelName(chan),
                                                       Tcl_PosixError(interp)));
                return TCL_ERROR;
            }
        } else {
            try {
                parseCopyRow(std::string_view(data, static_cast<std::size_t>(n)), values, fields);
                objs.resize(fields.size());
            } catch (...) {
                abandonOut(conn);
                Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
                return TCL_ERROR;
            }
            for (std::size_t k = 0; k < fields.size(); ++k) {
                const CopyField &f = fields[k];
                const char *value = values.data() + f.offset;
                Tcl_Obj *bytes = !f.null && binaryColumn(run, static_cast<TclSize>(k))
                                     ? text::newBytea(value, static_cast<int>(f.length))
                                     : nullptr;
                // A value that is no bytea text reads as text, as kovra::query reads it.
                objs[k] = f.null ? nullObj.get()
                          : bytes != nullptr ? bytes
                                             : text::newText(value, static_cast<TclSize>(f.length));
            }
            Tcl_ListObjAppendElement(nullptr, rowsOut.get(),
                                     Tcl_NewListObj(static_cast<TclSize>(objs.size()), objs.data()));
        }
        if (run.progress != nullptr && run.rows >= run.nextReport && report(run) != TCL_OK) {
            if (!run.closed) abandonOut(conn);
            return TCL_ERROR;
        }
    }
}

// Reads the options; *first is then the index of the connection handle.
int parseOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], CopyRun &run,
                 int *first) noexcept {
    OptionScan scan(interp, objc, objv, options, kUsage);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::null:
            run.nullToken = value;
            break;
        case Option::progress:
            run.progress = value;
            break;
        case Option::every: {
            Tcl_WideInt n;
            if (getWideInRange(interp, value, "positive row count", 1, INT64_MAX, &n) != TCL_OK) {
                return TCL_ERROR;
            }
            run.every = n;
            break;
        }
        case Option::binary: {
            // The indexes are checked against the COPY's columns once it has started.
            TclSize n;
            Tcl_Obj **elements;
            if (Tcl_ListObjGetElements(interp, value, &n, &elements) != TCL_OK) return TCL_ERROR;
            for (TclSize k = 0; k < n; ++k) {
                int index;
                if (Tcl_GetIntFromObj(interp, elements[k], &index) != TCL_OK) return TCL_ERROR;
            }
            run.binaryList = value;
            break;
        }
        case Option::end:  // the scan ends there
            break;
        }
    }
    *first = scan.rest();
    return scan.failed() ? TCL_ERROR : TCL_OK;
}

// The flags of the columns -binary names, for a COPY of columns columns; TCL_ERROR for an
// index out of range.
int binaryColumns(CopyRun &run, int columns) noexcept {
    Tcl_Interp *interp = run.interp;
    TclSize n;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(interp, run.binaryList, &n, &elements) != TCL_OK) return TCL_ERROR;
    if (!run.binary.allocate(static_cast<std::size_t>(columns))) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    std::memset(run.binary.get(), 0, static_cast<std::size_t>(columns > 0 ? columns : 1));
    for (TclSize k = 0; k < n; ++k) {
        int index;
        if (Tcl_GetIntFromObj(interp, elements[k], &index) != TCL_OK) return TCL_ERROR;
        if (index < 0 || index >= columns) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("-binary index %d out of range: the COPY has %d column%s",
                                                   index, columns, columns == 1 ? "" : "s"));
            Tcl_SetErrorCode(interp, "TCL", "VALUE", "INDEX", nullptr);
            return TCL_ERROR;
        }
        run.binary[static_cast<std::size_t>(index)] = 1;
    }
    run.columns = columns;
    return TCL_OK;
}

// Rows as lists are COPY's text format as it is by default: a COPY whose options make its
// data something else is refused (KOVRA COPY FORMAT), naming the option. The binary format
// shows in the COPY's result; the others only in the statement's text.
int checkTextFormat(Tcl_Interp *interp, PGconn *conn, const PGresult *started,
                    const text::Utf8 &sql) noexcept {
    const char *scs = PQparameterStatus(conn, "standard_conforming_strings");
    CopyDataOption option = CopyDataOption::binary;
    if (PQbinaryTuples(started) == 0) {
        try {
            option = copyDataOption(std::string_view(sql.data(), static_cast<std::size_t>(sql.length())),
                                    scs != nullptr && std::strcmp(scs, "off") == 0);
        } catch (...) {
            Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
            return TCL_ERROR;
        }
    }
    const char *what = nullptr;
    switch (option) {
    case CopyDataOption::none: return TCL_OK;
    case CopyDataOption::binary: what = "FORMAT binary"; break;
    case CopyDataOption::csv: what = "FORMAT csv"; break;
    case CopyDataOption::delimiter: what = "DELIMITER"; break;
    case CopyDataOption::null: what = "NULL"; break;
    case CopyDataOption::encoding: what = "ENCODING"; break;
    case CopyDataOption::unreadable: what = "options that cannot be read"; break;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("rows as lists travel in COPY's default text format: "
                                           "a COPY with %s takes -from or -to", what));
    Tcl_SetErrorCode(interp, "KOVRA", "COPY", "FORMAT", nullptr);
    return TCL_ERROR;
}

}  // namespace

// kovra::copy ?-null token? ?-progress script? ?-every n? ?-binary indexList? conn sql ?-rows list | -from chan | -to chan?
int CopyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    CopyRun run{interp, nullptr, nullptr, nullptr, kDefaultEvery};
    int first = 0;
    if (parseOptions(interp, objc, objv, run, &first) != TCL_OK) return TCL_ERROR;
    const int rest = objc - first;
    if (rest != 2 && rest != 4) return wrongArgs(interp, objv, kUsage);
    Source source = Source::none;
    Tcl_Obj *sourceValue = nullptr;
    if (rest == 4) {
        int index;
        if (Tcl_GetIndexFromObj(interp, objv[first + 2], sourceNames, "option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        source = static_cast<Source>(index);
        sourceValue = objv[first + 3];
    }
    Tcl_Channel chan = nullptr;
    if (source == Source::from || source == Source::to) {
        if (run.binaryList != nullptr) return usageError(interp, kBinaryChannel);
        int mode;
        chan = Tcl_GetChannel(interp, Tcl_GetString(sourceValue), &mode);
        if (chan == nullptr) return TCL_ERROR;
        const int wanted = source == Source::from ? TCL_READABLE : TCL_WRITABLE;
        if ((mode & wanted) == 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("channel \"%s\" wasn't opened for %s",
                                                   Tcl_GetString(sourceValue),
                                                   source == Source::from ? "reading" : "writing"));
            return TCL_ERROR;
        }
    }
    // Taken before the connection is looked at: setting the channel's mode may run a script
    // (a channel of the script's own), which may close the connection or start a statement.
    HeldChannel heldChannel(chan);

    ConnectionRecord *record = usableConnection(interp, objv[first]);
    if (record == nullptr) return TCL_ERROR;
    run.record = record;
    PGconn *conn = record->conn;
    text::Utf8 sql;
    if (!text::sqlText(interp, objv[first + 1], sql)) return TCL_ERROR;

    Preserved keepRecord(record);
    WatchCheck watch(record);
    BlockingForCopy blocking(record);
    if (!PQsendQueryParams(conn, sql.data(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        transferNotifies(record);
        if (PQstatus(conn) == CONNECTION_OK) {
            return text::raiseConnectionError(interp, "busy", PQerrorMessage(conn));
        }
        return text::raiseError(interp, nullptr, conn);
    }
    ResultPtr started(PQgetResult(conn));
    const ExecStatusType status = PQresultStatus(started.get());
    if (status != PGRES_COPY_IN && status != PGRES_COPY_OUT) {
        if (status == PGRES_COPY_BOTH) abandonIn(conn);
        ResultPtr rest = finalResult(conn);
        transferNotifies(record);
        if (!started) return text::raiseError(interp, nullptr, conn);
        if (status == PGRES_COMMAND_OK && std::strncmp(PQcmdStatus(started.get()), "COPY", 4) == 0) {
            // A COPY to or from a file of the server: its count.
            const char *tuples = PQcmdTuples(started.get());
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj(tuples[0] == '\0' ? 0 : std::strtoll(tuples, nullptr, 10)));
            return TCL_OK;
        }
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            return text::raiseError(interp, started.get(), conn);
        }
        return copyError(interp, kNotCopy, "STATEMENT");
    }
    const bool in = status == PGRES_COPY_IN;
    if (in ? (source != Source::rows && source != Source::from)
           : (source != Source::to && source != Source::none)) {
        in ? abandonIn(conn) : abandonOut(conn);
        transferNotifies(record);
        return copyError(interp, in ? kNeedsRows : kNeedsOut, "DIRECTION");
    }
    if ((source == Source::rows || source == Source::none) &&
        (checkTextFormat(interp, conn, started.get(), sql) != TCL_OK ||
         (run.binaryList != nullptr && binaryColumns(run, PQnfields(started.get())) != TCL_OK))) {
        in ? abandonIn(conn) : abandonOut(conn);
        transferNotifies(record);
        return TCL_ERROR;
    }
    started.reset();

    holdCopy(record, in ? CopyDirection::In : CopyDirection::Out);
    run.nextReport = run.every;
    ObjRef rowsOut;
    int code;
    if (in) {
        code = source == Source::rows ? copyInRows(run, sourceValue) : copyInChannel(run, chan);
        // The last report comes before the end, so that its error still stops the COPY.
        if (code == TCL_OK && run.progress != nullptr && run.reported != run.rows &&
            report(run) != TCL_OK) {
            if (!run.closed) abandonIn(conn);
            code = TCL_ERROR;
        } else if (code == TCL_OK) {
            code = PQputCopyEnd(conn, nullptr) == 1 ? finishCopy(interp, conn, nullptr)
                                                     : text::raiseError(interp, nullptr, conn);
        }
    } else {
        code = copyOut(run, chan, rowsOut);
        const int flushed = code == TCL_OK && chan != nullptr ? Tcl_Flush(chan) : TCL_OK;
        if (code == TCL_OK && closedByScript(run)) {
            code = TCL_ERROR;
        } else if (flushed != TCL_OK) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing \"%s\": %s", Tcl_GetChannelName(chan),
                                                   Tcl_PosixError(interp)));
            finalResult(conn);
            code = TCL_ERROR;
        } else if (code == TCL_OK) {
            code = finishCopy(interp, conn, rowsOut.get());
            if (code == TCL_OK && run.progress != nullptr && run.reported != run.rows) {
                ObjRef result(Tcl_GetObjResult(interp));
                code = report(run);
                if (code == TCL_OK) Tcl_SetObjResult(interp, result.get());
            }
        }
    }
    if (closedByScript(run)) return TCL_ERROR;
    releaseCopy(record, code == TCL_OK ? CopyOutcome::Completed
                        : PQstatus(conn) == CONNECTION_BAD ? CopyOutcome::Lost
                                                           : CopyOutcome::Failed);
    transferNotifies(record);
    return code;
}

}  // namespace kovra
