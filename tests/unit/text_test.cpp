// Unit tests of the text boundary (src/text): conversions both ways, parameters, value
// decoders, the column set and structured errors. Runs in a Tcl interpreter of its own and
// against the server named by the PG* environment variables (`make test` starts one); the
// server cases skip with a message when none is reachable.
//
// Exits 0 when every check passes, 1 otherwise; each failure prints its line.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "text/errors.h"
#include "text/text.h"
#include "text/values.h"

namespace {

int failures = 0;
int checks = 0;

#define CHECK(cond)                                                                \
    do {                                                                           \
        ++checks;                                                                  \
        if (!(cond)) {                                                             \
            ++failures;                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                          \
    } while (0)

#define CHECK_EQ(a, b)                                                             \
    do {                                                                           \
        ++checks;                                                                  \
        std::string a_ = (a), b_ = (b);                                            \
        if (a_ != b_) {                                                            \
            ++failures;                                                            \
            std::fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, \
                         #a, a_.c_str(), b_.c_str());                              \
        }                                                                          \
    } while (0)

Tcl_Interp *interp = nullptr;

// The result of a Tcl script, which must succeed.
std::string eval(const std::string &script) {
    if (Tcl_Eval(interp, script.c_str()) != TCL_OK) {
        ++failures;
        std::fprintf(stderr, "script failed: %s\n  %s\n", script.c_str(), Tcl_GetStringResult(interp));
        return "";
    }
    return Tcl_GetStringResult(interp);
}

// A new referenced object holding the result of a script.
Tcl_Obj *evalObj(const std::string &script) {
    eval(script);
    Tcl_Obj *obj = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(obj);
    Tcl_ResetResult(interp);
    return obj;
}

std::string hex(const char *bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Sets a Tcl variable to an object (the variable holds its reference).
void setVar(const char *name, Tcl_Obj *obj) { Tcl_SetVar2Ex(interp, name, nullptr, obj, 0); }

// ---- Outgoing --------------------------------------------------------------------------------

// Standard UTF-8 strings (as hex) that must leave Tcl exactly as they are, after being made
// into Tcl strings by Tcl's own decoder. "copy" is whether the ASCII/BMP fast path applies.
void testOutgoing() {
    struct Case {
        const char *utf8hex;
        bool mayCopy;
    };
    const Case cases[] = {
        {"", false},                                  // empty
        {"73656c6563742031", false},                  // plain ASCII: never copied
        {"6162636465666768696a6b6c6d6e6f70", false},  // ASCII longer than a word
        {"c3a9e282ac", false},                        // é € (two- and three-byte)
        {"61f09f988062", true},                       // a U+1F600 b
        {"f09f9880f0908080f48fbfbf", true},           // three characters beyond U+FFFF
        {"e4b8ade69687f09f9880", true},               // BMP then beyond
    };
    for (const Case &c : cases) {
        std::string bytes = unhex(c.utf8hex);
        setVar("bytes", Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()),
                                            static_cast<int>(bytes.size())));
        Tcl_Obj *obj = evalObj("encoding convertfrom utf-8 $bytes");
        text::Utf8 out;
        CHECK(out.set(obj) == text::Utf8::Status::ok);
        CHECK_EQ(hex(out.data(), static_cast<std::size_t>(out.length())), c.utf8hex);
        CHECK(out.data()[out.length()] == '\0');
        if (!c.mayCopy) CHECK(!out.copied());
        Tcl_DecrRefCount(obj);
    }

    // A NUL character is refused, wherever it stands, and so is a raw NUL byte.
    const char *nulScripts[] = {"string cat a \\u0000 b", "format %c 0", "string repeat x\\u0000 9",
                                "string cat \\u00e9 \\u0000"};
    for (const char *script : nulScripts) {
        Tcl_Obj *obj = evalObj(script);
        text::Utf8 out;
        CHECK(out.set(obj) == text::Utf8::Status::nul);
        CHECK_EQ(out.data(), "");
        Tcl_DecrRefCount(obj);
    }
    text::Utf8 raw;
    CHECK(raw.set("a\0b", 3) == text::Utf8::Status::nul);
    CHECK(raw.set("abc", -1) == text::Utf8::Status::ok);
    CHECK_EQ(std::string(raw.data(), static_cast<std::size_t>(raw.length())), "abc");

    Tcl_Obj *sql = evalObj("string cat {select } \\u0000");
    text::Utf8 out;
    CHECK(!text::sqlText(interp, sql, out));
    CHECK_EQ(Tcl_GetStringResult(interp), "query text contains a NUL character");
    Tcl_DecrRefCount(sql);
    Tcl_ResetResult(interp);
}

// ---- Incoming --------------------------------------------------------------------------------

// Bytes from libpq become the same string Tcl's own decoder makes of them.
void testIncoming() {
    const char *valid[] = {"", "68656c6c6f", "c3a9e282ac", "61f09f988062", "f48fbfbff0908080",
                           "6162636465666768c3a9"};
    for (const char *h : valid) {
        std::string bytes = unhex(h);
        Tcl_Obj *mine = text::newText(bytes.data(), static_cast<TclSize>(bytes.size()));
        setVar("mine", mine);
        setVar("bytes", Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()),
                                            static_cast<int>(bytes.size())));
        CHECK_EQ(eval("expr {$mine eq [encoding convertfrom utf-8 $bytes]}"), "1");
        // And back out unchanged.
        text::Utf8 out;
        CHECK(out.set(Tcl_GetVar2Ex(interp, "mine", nullptr, 0)) == text::Utf8::Status::ok);
        CHECK_EQ(hex(out.data(), static_cast<std::size_t>(out.length())), h);
    }
    CHECK_EQ(eval("string length $mine"), "9");

    // A NUL byte is Tcl's NUL character; a stray byte is the Latin-1 character of its number;
    // a surrogate or overlong form is not valid UTF-8 and reads byte by byte.
    struct Case {
        const char *utf8hex;
        const char *tcl;  // a Tcl expression of the expected string
    };
    const Case odd[] = {
        {"610062", "\"a\\u0000b\""},
        {"ff", "\"\\u00ff\""},
        {"61e962", "\"a\\u00e9b\""},
        {"c0af", "\"\\u00c0\\u00af\""},
        {"eda080", "\"\\u00ed\\u00a0\\u0080\""},
        {"e282", "\"\\u00e2\\u0082\""},
    };
    for (const Case &c : odd) {
        std::string bytes = unhex(c.utf8hex);
        setVar("mine", text::newText(bytes.data(), static_cast<TclSize>(bytes.size())));
        CHECK_EQ(eval(std::string("expr {$mine eq ") + c.tcl + "}"), "1");
    }
    CHECK_EQ(Tcl_GetString(text::newText(nullptr)), "");
    Tcl_Obj *cstr = text::newText("plain");
    Tcl_IncrRefCount(cstr);
    CHECK_EQ(Tcl_GetString(cstr), "plain");
    Tcl_DecrRefCount(cstr);
}

// ---- Parameters ------------------------------------------------------------------------------

void testParams() {
    Tcl_Obj *list = evalObj(
        "list plain \\u00e9t\\u00e9 [encoding convertfrom utf-8 [binary format H* f09f9880]] "
        "NULL {} [binary format H* 00ff41]");
    Tcl_Obj **objv;
    TclSize objc;
    Tcl_ListObjGetElements(nullptr, list, &objc, &objv);
    Tcl_Obj *token = Tcl_NewStringObj("NULL", -1);
    Tcl_IncrRefCount(token);
    const unsigned char binary[] = {0, 0, 0, 0, 0, 1};
    text::Params p;
    CHECK(p.collect(interp, objc, objv, token, binary));
    CHECK(p.count() == 6);
    CHECK_EQ(p.values()[0], "plain");
    CHECK(p.values()[0] == Tcl_GetString(objv[0]));  // ASCII goes as it is
    CHECK_EQ(hex(p.values()[1], 5), "c3a974c3a9");
    CHECK(p.lengths()[2] == 4);
    CHECK_EQ(hex(p.values()[2], 4), "f09f9880");
    CHECK(p.values()[2][4] == '\0');
    CHECK(p.values()[3] == nullptr);
    CHECK_EQ(p.values()[4], "");
    CHECK(p.formats() != nullptr && p.formats()[5] == 1 && p.formats()[2] == 0);
    CHECK(p.lengths()[5] == 3);
    CHECK_EQ(hex(p.values()[5], 3), "00ff41");

    // No token, no binary: nothing is NULL and formats are left to libpq.
    text::Params q;
    CHECK(q.collect(interp, objc - 1, objv));
    CHECK_EQ(q.values()[3], "NULL");
    CHECK(q.formats() == nullptr);
    text::Params none;
    CHECK(none.collect(interp, 0, nullptr));
    CHECK(none.values() == nullptr && none.lengths() == nullptr && none.count() == 0);
    Tcl_DecrRefCount(list);

    // Failures name the parameter as SQL counts it.
    struct Case {
        const char *script;
        int binaryIndex;
        int failed;
        const char *message;
    };
    const Case bad[] = {
        {"list a b\\u0000c", -1, 1, "parameter $2 contains a NUL character"},
        {"list \\u0000", -1, 0, "parameter $1 contains a NUL character"},
        {"list a b \\u0100", 2, 2, "parameter $3 is not a byte sequence"},
        {"list a [encoding convertfrom utf-8 [binary format H* f09f9880]]", 1, 1,
         "parameter $2 is not a byte sequence"},
    };
    for (const Case &c : bad) {
        Tcl_Obj *args = evalObj(c.script);
        Tcl_ListObjGetElements(nullptr, args, &objc, &objv);
        unsigned char flags[4] = {0, 0, 0, 0};
        if (c.binaryIndex >= 0) flags[c.binaryIndex] = 1;
        text::Params r;
        CHECK(!r.collect(interp, objc, objv, nullptr, flags));
        CHECK(r.failedIndex() == c.failed);
        CHECK_EQ(Tcl_GetStringResult(interp), c.message);
        CHECK(r.count() == 0 && r.values() == nullptr);
        Tcl_ResetResult(interp);
        Tcl_DecrRefCount(args);
    }
    // A NUL character is fine in a binary parameter: it is a zero byte.
    Tcl_Obj *args = evalObj("list a\\u0000b");
    Tcl_ListObjGetElements(nullptr, args, &objc, &objv);
    const unsigned char one[] = {1};
    text::Params b;
    CHECK(b.collect(interp, objc, objv, nullptr, one));
    CHECK(b.lengths()[0] == 3);
    CHECK_EQ(hex(b.values()[0], 3), "610062");
    Tcl_DecrRefCount(args);
    Tcl_DecrRefCount(token);

#if TCL_MAJOR_VERSION >= 9
    // Only Tcl 9 holds a string of 2 GiB: libpq counts a value's bytes in an int, so such a
    // text parameter is refused rather than its length cut to an int.
    {
        const std::size_t n = std::size_t{1} << 31;
        char *text = static_cast<char *>(Tcl_Alloc(n + 1));
        std::memset(text, 'x', n);
        text[n] = '\0';
        Tcl_Obj *huge[2] = {Tcl_NewStringObj("a", 1), Tcl_NewObj()};
        Tcl_InvalidateStringRep(huge[1]);
        huge[1]->bytes = text;  // the object owns the text now
        huge[1]->length = static_cast<Tcl_Size>(n);
        for (Tcl_Obj *o : huge) Tcl_IncrRefCount(o);
        text::Params h;
        CHECK(!h.collect(interp, 2, huge, nullptr, nullptr));
        CHECK(h.failedIndex() == 1);
        CHECK_EQ(Tcl_GetStringResult(interp), "parameter $2 is too long");
        Tcl_ResetResult(interp);
        for (Tcl_Obj *o : huge) Tcl_DecrRefCount(o);
    }
#endif
}

// ---- Decoders --------------------------------------------------------------------------------

std::string bytesOf(Tcl_Obj *obj) {
    TclSize length;
    unsigned char *b = Tcl_GetByteArrayFromObj(obj, &length);
    return hex(reinterpret_cast<const char *>(b), static_cast<std::size_t>(length));
}

void testDecoders() {
    struct Bytea {
        const char *text;
        const char *hex;  // null: malformed
    };
    const Bytea cases[] = {
        {"\\x", ""},
        {"\\x00ff41", "00ff41"},
        {"\\xDEADbeef", "deadbeef"},
        {"", ""},
        {"abc", "616263"},
        {"a\\\\b", "615c62"},
        {"\\000\\377\\101", "00ff41"},
        {"\\x0", nullptr},
        {"\\xzz", nullptr},
        {"\\", nullptr},
        {"\\08", nullptr},
        {"\\400", nullptr},
    };
    for (const Bytea &c : cases) {
        Tcl_Obj *obj = text::newBytea(c.text, static_cast<int>(std::strlen(c.text)));
        if (c.hex == nullptr) {
            CHECK(obj == nullptr);
            // decode falls back to the text itself
            Tcl_Obj *t = text::decode(text::Decoder::bytea, c.text, static_cast<int>(std::strlen(c.text)));
            Tcl_IncrRefCount(t);
            CHECK_EQ(Tcl_GetString(t), c.text);
            Tcl_DecrRefCount(t);
            continue;
        }
        CHECK(obj != nullptr);
        if (obj == nullptr) continue;
        Tcl_IncrRefCount(obj);
        CHECK_EQ(bytesOf(obj), c.hex);
        Tcl_DecrRefCount(obj);
    }

    struct Int {
        const char *text;
        bool integer;  // false: stays text
    };
    const Int ints[] = {
        {"0", true},  {"-1", true}, {"32767", true}, {"4294967295", true},
        {"9223372036854775807", true}, {"-9223372036854775808", true},
        {"9223372036854775808", false}, {"-9223372036854775809", false},
        {"", false}, {"-", false}, {"12a", false}, {"99999999999999999999", false},
    };
    for (const Int &c : ints) {
        Tcl_Obj *obj = text::decode(text::Decoder::integer, c.text, static_cast<int>(std::strlen(c.text)));
        Tcl_IncrRefCount(obj);
        Tcl_WideInt w;
        CHECK((obj->bytes == nullptr) == c.integer);  // an integer object has no string yet
        CHECK_EQ(Tcl_GetString(obj), c.text);
        if (c.integer) CHECK(Tcl_GetWideIntFromObj(nullptr, obj, &w) == TCL_OK);
        Tcl_DecrRefCount(obj);
    }
    CHECK_EQ(std::string(text::conditionName("23505")), "unique_violation");
    CHECK_EQ(std::string(text::conditionName("22012")), "division_by_zero");
    CHECK_EQ(std::string(text::conditionName("00000")), "successful_completion");
    CHECK_EQ(std::string(text::conditionName("XX000")), "internal_error");
    CHECK_EQ(std::string(text::conditionName("ZZ999")), "unknown");
    CHECK_EQ(std::string(text::conditionName("2350")), "unknown");
    CHECK_EQ(std::string(text::conditionName(nullptr)), "unknown");
}

// ---- Against the server ----------------------------------------------------------------------

// A command that runs one statement and raises its failure as the ::kovra layer does:
//   raise sql
int RaiseCmd(ClientData cd, Tcl_Interp *ip, int objc, Tcl_Obj *const objv[]) noexcept {
    PGconn *conn = static_cast<PGconn *>(cd);
    if (objc != 2) {
        Tcl_WrongNumArgs(ip, 1, objv, "sql");
        return TCL_ERROR;
    }
    text::Utf8 sql;
    if (!text::sqlText(ip, objv[1], sql)) return TCL_ERROR;
    PGresult *r = PQexec(conn, sql.data());
    ExecStatusType status = PQresultStatus(r);
    int code = TCL_OK;
    if (r == nullptr || status == PGRES_FATAL_ERROR) {
        code = text::raiseError(ip, r, conn);
    } else {
        Tcl_SetObjResult(ip, Tcl_NewStringObj(PQcmdStatus(r), -1));
    }
    PQclear(r);
    return code;
}

// Runs sql with the given parameters (text) and returns the result; null on failure.
PGresult *query(PGconn *conn, const char *sql, const text::Params &p, int resultFormat = 0) {
    PGresult *r = PQexecParams(conn, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(),
                               resultFormat);
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "query failed: %s: %s", sql, PQerrorMessage(conn));
        ++failures;
    }
    return r;
}

void testServer(PGconn *conn) {
    // Round trip: characters beyond U+FFFF and accents go out as parameters and come back as
    // values equal to the original strings; the server counts them as characters.
    Tcl_Obj *args = evalObj(
        "list [encoding convertfrom utf-8 [binary format H* 61f09f988062]] \\u00e9t\\u00e9");
    setVar("sent", args);
    Tcl_Obj **objv;
    TclSize objc;
    Tcl_ListObjGetElements(nullptr, args, &objc, &objv);
    text::Params p;
    CHECK(p.collect(interp, objc, objv));
    PGresult *r = query(conn, "select $1::text, length($1), $2::text, length($2)", p);
    text::ColumnSet cols;
    CHECK(cols.make(interp, r));
    setVar("row", cols.rowList(0));
    CHECK_EQ(eval("expr {[lindex $row 0] eq [lindex $sent 0]}"), "1");
    CHECK_EQ(eval("lrange $row 1 end"), eval("list 3 [lindex $sent 1] 3"));
    PQclear(r);

    // Typed columns, NULL as the shared token, bytea in both output formats and column names.
    const char *sql =
        "select 1::int2 as a, -2::int4 as \"b\u00e9\", '-9223372036854775808'::int8 as c, "
        "4294967295::oid as d, '\\x00ff41'::bytea as e, 'x'::text as f, null::int4 as g, "
        "12.5::numeric as h, null::text as i";
    for (const char *output : {"hex", "escape"}) {
        PQclear(PQexec(conn, (std::string("set bytea_output = ") + output).c_str()));
        for (int format : {0, 1}) {
            text::Params none;
            r = query(conn, sql, none, format);
            Tcl_Obj *token = Tcl_NewStringObj("<null>", -1);
            CHECK(cols.make(interp, r, token));
            CHECK(cols.count() == 9);
            CHECK_EQ(Tcl_GetString(cols.name(1)), "b\u00e9");
            CHECK(cols.decoder(0) == (format ? text::Decoder::binaryInteger : text::Decoder::integer));
            CHECK(cols.decoder(3) == (format ? text::Decoder::binaryOid : text::Decoder::integer));
            CHECK(cols.decoder(4) == (format ? text::Decoder::bytes : text::Decoder::bytea));
            CHECK(cols.decoder(5) == text::Decoder::text);
            CHECK(cols.decoder(7) == (format ? text::Decoder::bytes : text::Decoder::text));
            Tcl_Obj *row = cols.rowList(0);
            setVar("row", row);
            CHECK_EQ(eval("lrange $row 0 3"), "1 -2 -9223372036854775808 4294967295");
            CHECK_EQ(eval("binary encode hex [lindex $row 4]"), "00ff41");
            CHECK_EQ(eval("lindex $row 5"), "x");
            CHECK_EQ(eval("lindex $row 6"), "<null>");
            if (format == 0) CHECK_EQ(eval("lindex $row 7"), "12.5");
            Tcl_Obj *first;
            Tcl_ListObjIndex(nullptr, row, 0, &first);
            Tcl_WideInt w;
            CHECK(Tcl_GetWideIntFromObj(nullptr, first, &w) == TCL_OK && w == 1);
            Tcl_Obj *g;
            Tcl_Obj *i;
            Tcl_ListObjIndex(nullptr, row, 6, &g);
            Tcl_ListObjIndex(nullptr, row, 8, &i);
            CHECK(g == token && i == token);  // one shared object for every NULL
            setVar("dict", cols.rowDict(0, true));
            CHECK_EQ(eval("dict keys $dict"), eval("list a b\u00e9 c d e f h"));
            setVar("dict", cols.rowDict(0, false));
            CHECK_EQ(eval("dict get $dict g"), "<null>");
            PQclear(r);
        }
    }
    PQclear(PQexec(conn, "reset bytea_output"));

    // Untyped sets and pg_* values read every column as text, NULL as the empty string.
    text::Params none;
    r = query(conn, "select 7::int4, '\\x01'::bytea, null::int4", none);
    CHECK(cols.make(interp, r, nullptr, false));
    CHECK(cols.decoder(0) == text::Decoder::text && cols.decoder(1) == text::Decoder::text);
    setVar("row", cols.rowList(0));
    CHECK_EQ(eval("set row"), "7 {\\x01} {}");
    Tcl_Obj *v = text::textValue(r, 0, 1);
    Tcl_IncrRefCount(v);
    CHECK_EQ(Tcl_GetString(v), "\\x01");
    Tcl_DecrRefCount(v);
    PQclear(r);

    // Errors: message, errorCode and diagnostics through catch.
    Tcl_CreateObjCommand(interp, "raise", RaiseCmd, conn, nullptr);
    eval("raise {create temporary table t (id int primary key)}; raise {insert into t values (1)}");
    struct Case {
        const char *sql;
        const char *message;
        const char *code;
        const char *keys;  // diagnostics keys that must be there
    };
    const Case errors[] = {
        {"select 1/0", "division by zero", "KOVRA SQLSTATE 22 22012 division_by_zero",
         "severity sqlstate message file line routine"},
        {"insert into t values (1)", "duplicate key value violates unique constraint \"t_pkey\"",
         "KOVRA SQLSTATE 23 23505 unique_violation",
         "severity sqlstate message detail schema table constraint"},
        {"select nosuchcolumn", "column \"nosuchcolumn\" does not exist",
         "KOVRA SQLSTATE 42 42703 undefined_column", "position"},
        {"do $$begin raise exception using errcode = 'P9999', message = 'mine', hint = 'h'; end$$",
         "mine", "KOVRA SQLSTATE P9 P9999 unknown", "hint context"},
    };
    for (const Case &c : errors) {
        setVar("sql", Tcl_NewStringObj(c.sql, -1));
        CHECK_EQ(eval("list [catch {raise $sql} m o] $m"),
                 eval(std::string("list 1 {") + c.message + "}"));
        CHECK_EQ(eval("dict get $o -errorcode"), c.code);
        CHECK_EQ(eval("set ::errorCode"), c.code);
        setVar("keys", Tcl_NewStringObj(c.keys, -1));
        CHECK_EQ(eval("set d [dict get $o -diagnostics]; "
                      "lmap k $keys {expr {[dict exists $d $k] ? {} : $k}}"),
                 eval("lrepeat [llength $keys] {}"));
        CHECK_EQ(eval("dict get $d message"), c.message);
        CHECK_EQ(eval("dict get $d sqlstate"), eval("lindex $::errorCode 3"));
        CHECK_EQ(eval("dict get $d severity"), "ERROR");
    }
    // Absent fields are left out, and the keys come only from the known set.
    CHECK_EQ(eval("catch {raise {select 1/0}} m o; set d [dict get $o -diagnostics]; "
                  "list [dict exists $d detail] [dict exists $d hint] [dict exists $d table]"),
             "0 0 0");
    CHECK_EQ(eval("lsort [dict keys [dict get $o -diagnostics]]"),
             "file line message routine severity sqlstate");

    // A NUL in SQL never reaches the server.
    CHECK_EQ(eval("list [catch {raise \"select 1\\u0000\"} m] $m"),
             "1 {query text contains a NUL character}");
    Tcl_DeleteCommand(interp, "raise");

    // The connection errors.
    Tcl_ResetResult(interp);
    CHECK(text::raiseConnectionError(interp, "busy", "the connection is busy") == TCL_ERROR);
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    setVar("o", options);
    CHECK_EQ(eval("dict get $o -errorcode"), "KOVRA CONNECTION busy");
    CHECK_EQ(eval("dict get $o -diagnostics"), "message {the connection is busy}");
}

// A connection that could not be made, or that the server ended, is KOVRA CONNECTION lost.
void testLostConnection(const char *conninfo) {
    PGconn *bad = PQconnectdb("host=/nonexistent/socket/dir port=1");
    setVar("c", text::errorCode(nullptr, bad));
    CHECK_EQ(eval("set c"), "KOVRA CONNECTION lost");
    setVar("m", text::errorMessage(nullptr, bad));
    CHECK_EQ(eval("string match {*connection to server*failed*} $m"), "1");
    CHECK(eval("string index $m end") != "\n");
    PQfinish(bad);
    setVar("c", text::errorCode(nullptr, nullptr));
    CHECK_EQ(eval("set c"), "KOVRA CONNECTION lost");
    setVar("m", text::errorMessage(nullptr, nullptr));
    CHECK_EQ(eval("set m"), "no result from the server");

    PGconn *conn = PQconnectdb(conninfo);
    CHECK(PQstatus(conn) == CONNECTION_OK);
    PQclear(PQexec(conn, "select pg_terminate_backend(pg_backend_pid())"));
    PGresult *r = PQexec(conn, "select 1");
    CHECK(PQstatus(conn) == CONNECTION_BAD);
    setVar("c", text::errorCode(r, conn));
    CHECK_EQ(eval("set c"), "KOVRA CONNECTION lost");
    setVar("d", text::errorDiagnostics(r, conn));
    CHECK_EQ(eval("dict exists $d message"), "1");
    PQclear(r);
    // A call libpq refuses on a live connection.
    PQfinish(conn);
    conn = PQconnectdb(conninfo);
    CHECK(PQsendQuery(conn, "select 1") == 1);
    CHECK(PQsendQuery(conn, "select 2") == 0);  // another command is already in progress
    setVar("c", text::errorCode(nullptr, conn));
    CHECK_EQ(eval("set c"), "KOVRA CONNECTION failed");
    setVar("m", text::errorMessage(nullptr, conn));
    CHECK_EQ(eval("set m"), "another command is already in progress");
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    PQfinish(conn);
}

}  // namespace

int main(int, char **argv) {
    Tcl_FindExecutable(argv[0]);
    interp = Tcl_CreateInterp();
    testOutgoing();
    testIncoming();
    testParams();
    testDecoders();

    PGconn *conn = PQconnectdb("");
    if (PQstatus(conn) == CONNECTION_OK) {
        testServer(conn);
        testLostConnection("");
    } else {
        std::fprintf(stderr, "text_test: no server reachable through PG* (%s); server cases skip\n",
                     PQerrorMessage(conn));
    }
    PQfinish(conn);

    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    std::printf("text_test: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
