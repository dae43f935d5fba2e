// The scripts a user registers for Kovra to run later from the event loop, and the
// interpreters they run in: how a registered script is kept so that it runs fast again and
// again, how it runs and how its failure is reported, and how its interpreter is followed
// through its deletion. The event layer's listener records and the ::kovra commands'
// operations in progress keep theirs this way.
#pragma once

#include <tcl.h>

#include "base/guards.h"

// How a failed run is reported: as a background error of the interpreter, with
// "\n    (\"<what>\" <role>)" added to the error information.
struct HookReport {
    const char *what;  // "pg_listen", "kovra::query -async", ...
    const char *role;  // "script" or "callback"
    bool ownCode;      // reported with the code the run ended with (else always as an error)
};

// One registered script, shared by reference count: whoever runs it holds a reference for
// the run, so that the script may replace or remove its own registration without its words
// going from under the call.
//
// A script (pg_listen, a connection's loss) is evaluated whole, always as the same object,
// so that its bytecode is kept from one run to the next. A callback prefix (kovra::listen,
// -notices, the -async callbacks) is a command and its first words, called with more words
// appended. It is split into words once, when it is registered, and each call evaluates
// those words themselves, so that the command's lookup stays cached in its first word and a
// lambda given to apply keeps its compiled body. The words come from a list of the hook's
// own, which nothing else can change: the registered object itself may be turned into
// another kind of value meanwhile, which would free the words of its list.
class Hook {
public:
    // A hook holding one reference, which the caller owns (see HookRef and setHook).
    static Hook *script(Tcl_Obj *script) noexcept;
    // A prefix with words bound at registration, which every call gets before its own
    // (kovra::listen binds the channel name, made once for the registration).
    static Hook *prefix(Tcl_Obj *prefix, int boundCount = 0, Tcl_Obj *const bound[] = nullptr) noexcept;

    void hold() noexcept { ++refCount_; }
    void release() noexcept;

    // The script as it was registered: what reading the setting back gives.
    Tcl_Obj *registered() const noexcept { return registered_.get(); }
    // True for a prefix whose text is empty (an empty -notices script silences notices).
    bool empty() const noexcept { return empty_; }

    // Runs the hook in interp at global level, a prefix with words appended; a failure
    // becomes a background error of interp. The interpreter and the hook are held for the
    // run, so the script may delete its interpreter or replace its own registration.
    void run(Tcl_Interp *interp, int count, Tcl_Obj *const words[], const HookReport &report) noexcept;
    // The same for a command that runs the hook itself and takes its outcome (kovra::copy's
    // progress script): the code, with the result or error left in interp.
    int invoke(Tcl_Interp *interp, int count, Tcl_Obj *const words[]) noexcept;

private:
    Hook() noexcept = default;
    ~Hook() = default;
    // The prefix's words (and the bound ones) followed by words, evaluated as one command.
    int call(Tcl_Interp *interp, int count, Tcl_Obj *const words[]) noexcept;

    int refCount_ = 1;
    bool isPrefix_ = false;
    bool empty_ = false;
    ObjRef registered_;
    ObjRef words_;  // a prefix's own list (with the bound words); null when it is no list
    TclSize wordCount_ = 0;
    Tcl_Obj **wordv_ = nullptr;  // the elements of words_
};

// Owns one reference to a hook.
class HookRef {
public:
    HookRef() noexcept = default;
    // Takes over a reference the caller owns (as Hook::script and Hook::prefix give).
    explicit HookRef(Hook *hook) noexcept : hook_(hook) {}
    ~HookRef() { reset(); }
    HookRef(const HookRef &) = delete;
    HookRef &operator=(const HookRef &) = delete;
    HookRef(HookRef &&other) noexcept : hook_(other.hook_) { other.hook_ = nullptr; }
    HookRef &operator=(HookRef &&other) noexcept {
        if (this != &other) {
            reset();
            hook_ = other.hook_;
            other.hook_ = nullptr;
        }
        return *this;
    }
    // A reference of its own to a hook held elsewhere (or null).
    static HookRef held(Hook *hook) noexcept {
        if (hook != nullptr) hook->hold();
        return HookRef(hook);
    }
    void reset() noexcept {
        if (hook_ != nullptr) hook_->release();
        hook_ = nullptr;
    }
    Hook *get() const noexcept { return hook_; }
    Hook *operator->() const noexcept { return hook_; }
    explicit operator bool() const noexcept { return hook_ != nullptr; }

private:
    Hook *hook_ = nullptr;
};

// The registrations of a listener record: one hook in a field, or hooks by name in a table
// (TCL_STRING_KEYS). Each setter takes over the caller's reference to the new hook, which
// may be null (no registration), and lets go of the one it replaces.
void setHook(Hook *&slot, Hook *hook) noexcept;
void setHook(Tcl_HashTable *table, const char *key, Hook *hook) noexcept;
// The hook registered under key, or null.
inline Hook *findHook(Tcl_HashTable *table, const char *key) noexcept {
    if (table->numEntries == 0) return nullptr;
    Tcl_HashEntry *entry = Tcl_FindHashEntry(table, key);
    return entry != nullptr ? static_cast<Hook *>(Tcl_GetHashValue(entry)) : nullptr;
}
// Lets go of every hook of the table and empties it; the table stays usable.
void clearHooks(Tcl_HashTable *table) noexcept;

// An interpreter followed through its deletion, for something that keeps scripts to run in
// it (the owner): interp becomes null when the interpreter is deleted. Tcl may delete the
// interpreter first, and the owner is told (deleted); or the owner may be given up first
// with unlinkInterp, which frees it. An owner given up while its interpreter is in the
// middle of its deletion is freed by the deletion callback, which runs all the same (from
// inside that cleanup it can no longer be cancelled).
struct InterpLink {
    Tcl_Interp *interp;
    void *owner;
    void (*deleted)(void *owner) noexcept;  // may be null
    void (*free)(void *owner) noexcept;
    bool orphaned;  // given up while the deletion callback was still to come
};
// Starts following interp; the link stays where it is until the owner is freed.
void linkInterp(InterpLink *link, Tcl_Interp *interp, void *owner,
                void (*deleted)(void *owner) noexcept, void (*free)(void *owner) noexcept) noexcept;
// Gives the owner up: frees it now, or leaves it to the deletion callback still to come.
void unlinkInterp(InterpLink *link) noexcept;

// A link that is its own owner (an operation in progress keeps one), made with Tcl_Alloc.
// unlinkInterp accepts null.
InterpLink *linkInterp(Tcl_Interp *interp) noexcept;
