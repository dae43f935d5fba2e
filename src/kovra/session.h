// What the ::kovra commands keep per connection: their settings, the depth of nested
// transactions, and the statements prepared automatically. Made on first use, kept on the
// connection record, and freed when the connection closes.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guards.h"
#include "connection/connection.h"
#include "notify/hook.h"

namespace kovra {

// One statement text seen with parameters: how often it ran, and the name it was prepared
// under (empty while it is not prepared).
struct CachedStatement {
    std::string sql;
    unsigned long uses = 0;
    std::string name;
};

// The statements of one connection, most recently used first, at most kCapacity of them.
// A statement is prepared on its kPrepareAt-th use. Names of prepared statements that were
// evicted or whose server copy went stale are kept until they can be deallocated safely,
// which is outside a transaction (a failing DEALLOCATE inside one would abort it).
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr unsigned long kPrepareAt = 3;

    // Counts one more use of sql and makes it the most recent; the least recent statement
    // leaves when the cache is over capacity.
    CachedStatement &use(std::string_view sql);
    // Gives the statement a fresh private name (retiring a former one); returns the name.
    const std::string &assignName(CachedStatement &statement);
    // The statement's server copy is gone or unusable: forget its name. With retire, the
    // name is still deallocated later (the server may still hold it).
    void unprepare(CachedStatement &statement, bool retire);
    // The server dropped every prepared statement (DISCARD ALL, DEALLOCATE ALL).
    void forgetAllPrepared() noexcept;
    // Empties the cache, retiring every prepared name.
    void clear();

    std::size_t size() const noexcept { return order_.size(); }
    std::size_t prepared() const noexcept { return prepared_; }
    std::vector<std::string> &retired() noexcept { return retired_; }

private:
    void evictOldest();
    std::list<CachedStatement> order_;  // front: most recently used
    std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
    std::vector<std::string> retired_;
    std::size_t prepared_ = 0;
    unsigned long nextName_ = 0;
};

// What the event loop drives on a connection: its connect, or one asynchronous statement.
struct Pending {
    enum class Kind { connect, statement };
    Kind kind = Kind::connect;
    ConnectionRecord *record = nullptr;
    InterpLink *link = nullptr;        // the interpreter that runs the script (linkInterp)
    HookRef script;                    // the callback prefix (Hook::prefix)
    Tcl_TimerToken timer = nullptr;    // -timeout, or the report of a connect that failed at once
    bool timedOut = false;
    bool cancelled = false;            // a statement's -timeout passed and its cancel is sent
    long timeoutMs = 0;                // a statement's -timeout
    ConnectionHold hold;               // a statement's hold on the connection
    std::shared_ptr<void> state;       // what the kind of operation keeps besides
    // A statement's outcome as it arrives, and how to shape its rows.
    ResultPtr outcome;
    bool copyStarted = false;
    int shape = 0;
    ObjRef nullToken;

    Pending() noexcept = default;
    ~Pending();
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};

// A text of kovra::query -named or -vars, scanned once and kept with the connection: its
// distinct names in order, an object per name for the dict or variable lookups, and the
// text with $n in their place.
struct NamedText {
    std::string source;               // the text as the script wrote it (the cache's key)
    bool positional = false;          // it also holds a positional $n
    std::vector<std::string> names;
    std::vector<ObjRef> keys;         // Tcl objects of the thread that made them
    ObjRef rewritten;
};

struct Session {
    ConnectionRecord *record = nullptr;
    std::unique_ptr<Pending> pending;  // the operation in progress, if any
    bool autoprepare = true;
    int transactionDepth = 0;  // kovra::transaction levels running on this connection
    // Who runs the outermost transaction: the coroutine (its command, which stays the same
    // through renames; null outside one) whose script it evaluates. Meaningful while
    // transactionDepth > 0.
    Tcl_Command transactionOwner = nullptr;
    unsigned statementsDropped = 0;  // the record's count when the cache last heard it
    StatementCache statements;
    std::unordered_map<Oid, std::string> typeNames;  // for -as columns, read once per type
    // The texts bound by name, by standard_conforming_strings off (1) or on (0) (a text
    // without a backslash under 0 either way); emptied when full and when the connection
    // leaves the thread (the keys are its objects).
    std::unordered_map<std::string_view, std::shared_ptr<const NamedText>> namedTexts[2];
    std::shared_ptr<const NamedText> latestNamed[2];  // the latest of each, also while emptied
    // The latest statement text of kovra::query found to need no conversion (standard UTF-8,
    // no NUL), held, so that the string of this very object is the same when it comes again
    // and is not scanned anew. Let go when the connection leaves the thread (an object of
    // this one).
    ObjRef plainText;
    // The pool that lends the connection out (its entry for it), when a pool made it.
    void *poolEntry = nullptr;
};

// The session of a connection, made on first use. Null (with a message in the interpreter
// result) only when it cannot be allocated.
Session *sessionOf(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// The session if one was made, else null.
inline Session *existingSession(const ConnectionRecord *record) noexcept {
    return static_cast<Session *>(record->layerState);
}

// Takes the pending operation off the connection (its socket events, its timer): the
// caller now owns it. Null when none is pending.
std::unique_ptr<Pending> takePending(ConnectionRecord *record) noexcept;

// Calls the callback prefix of a finished operation at global level with the words (at
// most four) appended, in the operation's interpreter unless that is being deleted; an error becomes a
// background error, with what (for example "kovra::query -async") in its error info.
void runCallback(Pending &pending, int count, Tcl_Obj *const words[], const char *what) noexcept;

// Deallocates the retired statement names, when the connection is outside a transaction
// and free; errors (a name the server already dropped) are ignored.
void deallocateRetired(PGconn *conn, Session &session) noexcept;

}  // namespace kovra
