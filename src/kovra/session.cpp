// The per-connection state of the ::kovra commands and its cache of statements prepared
// automatically.
#include "kovra/session.h"

#include <cstdio>
#include <new>
#include <utility>

#include "base/guards.h"

namespace kovra {

namespace {

const char kNoMemory[] = "not enough memory for the connection's settings";

void freeSession(void *state) noexcept { delete static_cast<Session *>(state); }

// The channel leaves this thread: a connect or statement in progress is abandoned there (its
// script belongs to an interpreter of this thread and never runs). A statement's outcome
// stays in libpq; a connect left half done leaves a connection that is not usable.
void leaveThread(ConnectionRecord *record) noexcept {
    std::unique_ptr<Pending> pending = takePending(record);
    record->connecting = 0;
    // A transaction whose script runs in this thread is no longer one the new thread can
    // nest into: it starts its own levels.
    if (Session *session = existingSession(record)) {
        session->transactionDepth = 0;
        session->transactionOwner = nullptr;
        session->namedTexts[0].clear();
        session->namedTexts[1].clear();
        session->latestNamed[0].reset();
        session->latestNamed[1].reset();
        session->plainText.reset();
    }
}

}  // namespace

Pending::~Pending() {
    if (timer != nullptr) Tcl_DeleteTimerHandler(timer);
    unlinkInterp(link);
}

std::unique_ptr<Pending> takePending(ConnectionRecord *record) noexcept {
    Session *session = existingSession(record);
    if (session == nullptr || !session->pending) return nullptr;
    std::unique_ptr<Pending> pending = std::move(session->pending);
    pending->hold.release();
    if (pending->timer != nullptr) {
        Tcl_DeleteTimerHandler(pending->timer);
        pending->timer = nullptr;
    }
    record->layerMask = 0;
    record->layerReady = nullptr;
    if (record->conn != nullptr) refreshWatch(record);
    return pending;
}

void runCallback(Pending &pending, int count, Tcl_Obj *const words[], const char *what) noexcept {
    // Each word is held until the call is done, whatever happens to it.
    ObjRef held[4];
    for (int i = 0; i < count && i < 4; ++i) held[i] = ObjRef(words[i]);
    Tcl_Interp *interp = pending.link != nullptr ? pending.link->interp : nullptr;
    if (interp == nullptr || Tcl_InterpDeleted(interp) || !pending.script) return;
    pending.script->run(interp, count, words, HookReport{what, "callback", true});
}

CachedStatement &StatementCache::use(std::string_view sql) {
    // A statement run again and again is the most recent one: known without hashing its text.
    if (!order_.empty() && order_.front().sql == sql) {
        ++order_.front().uses;
        return order_.front();
    }
    auto found = index_.find(sql);
    if (found != index_.end()) {
        auto it = found->second;
        if (it != order_.begin()) order_.splice(order_.begin(), order_, it);
        ++it->uses;
        return *it;
    }
    if (order_.size() >= kCapacity) evictOldest();
    order_.emplace_front();
    CachedStatement &statement = order_.front();
    statement.sql.assign(sql.data(), sql.size());
    statement.uses = 1;
    // The key views the list element's own text, which stays put while the element lives.
    index_.emplace(std::string_view(statement.sql), order_.begin());
    return statement;
}

const std::string &StatementCache::assignName(CachedStatement &statement) {
    unprepare(statement, true);
    char name[40];
    std::snprintf(name, sizeof name, "kovra_auto_%lu", ++nextName_);
    statement.name = name;
    ++prepared_;
    return statement.name;
}

void StatementCache::unprepare(CachedStatement &statement, bool retire) {
    if (statement.name.empty()) return;
    if (retire) retired_.push_back(std::move(statement.name));
    statement.name.clear();
    --prepared_;
}

void StatementCache::forgetAllPrepared() noexcept {
    for (CachedStatement &statement : order_) statement.name.clear();
    prepared_ = 0;
    retired_.clear();
}

void StatementCache::clear() {
    for (CachedStatement &statement : order_) unprepare(statement, true);
    index_.clear();
    order_.clear();
}

void StatementCache::evictOldest() {
    CachedStatement &oldest = order_.back();
    unprepare(oldest, true);
    index_.erase(std::string_view(oldest.sql));
    order_.pop_back();
}

Session *sessionOf(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    if (record->layerState != nullptr) return static_cast<Session *>(record->layerState);
    auto *session = new (std::nothrow) Session;
    if (session == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return nullptr;
    }
    session->record = record;
    record->layerState = session;
    record->layerLeaving = leaveThread;
    record->freeLayerState = freeSession;
    return session;
}

void deallocateRetired(PGconn *conn, Session &session) noexcept {
    std::vector<std::string> &names = session.statements.retired();
    if (names.empty() || PQtransactionStatus(conn) != PQTRANS_IDLE) return;
    // One round trip for all of them. A simple query stops at its first failing statement
    // (a name the server no longer has), so then each goes again on its own.
    std::string sql;
    for (const std::string &name : names) sql += "DEALLOCATE \"" + name + "\";";
    ResultPtr result(PQexec(conn, sql.c_str()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        for (const std::string &name : names) {
            if (PQstatus(conn) != CONNECTION_OK) break;
            result.reset(PQexec(conn, ("DEALLOCATE \"" + name + "\"").c_str()));
        }
    }
    names.clear();
}

}  // namespace kovra
