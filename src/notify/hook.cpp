// Registered scripts and the interpreters they run in (see hook.h).
#include "notify/hook.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

const char kNoMemory[] = "not enough memory for the callback's words";

// Interpreter-deletion callback of a link.
void interpDeleted(ClientData clientData, Tcl_Interp *) noexcept {
    auto *link = static_cast<InterpLink *>(clientData);
    // The owner was given up while the interpreter was being deleted and left itself here:
    // nothing else refers to it any more.
    if (link->orphaned) {
        // The deleted callback is skipped on this path, because the owner has already been given
        // up and only its memory is left to free.
        link->free(link->owner);
        return;
    }
    // The null tells a later unlinkInterp that no callback is registered any more, so it frees the
    // owner without calling Tcl. It is set before the owner is notified, and the link is not
    // touched afterwards, so the owner may unlink itself from within deleted.
    link->interp = nullptr;
    if (link->deleted != nullptr) link->deleted(link->owner);
}

void freeOwnLink(void *owner) noexcept { Tcl_Free(static_cast<char *>(owner)); }

}  // namespace

// Placement new into Tcl_Alloc memory means that plain delete must not be used on a hook: release
// runs the destructor and Tcl_Free itself.
Hook *Hook::script(Tcl_Obj *script) noexcept {
    Hook *hook = new (Tcl_Alloc(sizeof(Hook))) Hook;
    hook->registered_ = ObjRef(script);
    return hook;
}

// A prefix that is not a valid list still yields a hook, with words_ left null; the error appears
// when the hook is called. Otherwise the bound words are appended once, here: the prefix "puts
// stderr" with one bound word gives a wordCount_ of 3.
Hook *Hook::prefix(Tcl_Obj *prefix, int boundCount, Tcl_Obj *const bound[]) noexcept {
    Hook *hook = script(prefix);
    hook->isPrefix_ = true;
    TclSize length = 0;
    Tcl_GetStringFromObj(prefix, &length);
    hook->empty_ = length == 0;
    // A copy that only this hook holds, so that its words stay as they are.
    ObjRef own(Tcl_DuplicateObj(prefix));
    if (Tcl_ListObjLength(nullptr, own.get(), &length) != TCL_OK) return hook;  // no list
    // Replacing zero elements at index length appends the bound words.
    if (boundCount > 0 &&
        Tcl_ListObjReplace(nullptr, own.get(), length, 0, boundCount, bound) != TCL_OK) {
        return hook;
    }
    // wordv_ points into the list's own storage, so it stays valid only while words_ keeps that
    // object, unchanged and still a list.
    Tcl_ListObjGetElements(nullptr, own.get(), &hook->wordCount_, &hook->wordv_);
    hook->words_ = std::move(own);
    return hook;
}

void Hook::release() noexcept {
    if (--refCount_ > 0) return;
    this->~Hook();
    Tcl_Free(reinterpret_cast<char *>(this));
}

int Hook::invoke(Tcl_Interp *interp, int count, Tcl_Obj *const words[]) noexcept {
    // The script may replace or remove this very hook while it runs; the extra reference keeps the
    // hook and its words alive until the call returns.
    HookRef self = HookRef::held(this);
    // A plain script is evaluated as registered, and the words passed in are ignored.
    return isPrefix_ ? call(interp, count, words)
                     : Tcl_EvalObjEx(interp, registered_.get(), TCL_EVAL_GLOBAL);
}

void Hook::run(Tcl_Interp *interp, int count, Tcl_Obj *const words[], const HookReport &report) noexcept {
    // The script may delete its interpreter, which is still needed below to report the error.
    Preserved keep(interp);
    const int code = invoke(interp, count, words);
    if (code != TCL_OK) {
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (\"%s\" %s)", report.what, report.role));
        // Any code but TCL_OK is reported, break and return included; without ownCode it is turned
        // into TCL_ERROR.
        Tcl_BackgroundException(interp, report.ownCode ? code : TCL_ERROR);
    }
}

int Hook::call(Tcl_Interp *interp, int count, Tcl_Obj *const words[]) noexcept {
    if (words_.get() == nullptr) {
        // No list: the message is the one any reading of it as a list gives.
        ObjRef copy(Tcl_DuplicateObj(registered_.get()));
        TclSize length = 0;
        Tcl_ListObjLength(interp, copy.get(), &length);
        return TCL_ERROR;
    }
    // Most calls have a handful of words: those stay on the stack.
    constexpr TclSize kLocal = 16;
    Tcl_Obj *local[kLocal];
    TclArray<Tcl_Obj *> heap;
    // With 3 stored words and 2 passed ones the total is 5 and the stack array serves; a total of
    // 17 is the first to need the heap.
    const TclSize total = wordCount_ + count;
    Tcl_Obj **objv = local;
    if (total > kLocal) {
        if (!heap.allocate(static_cast<std::size_t>(total))) {
            Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
            return TCL_ERROR;
        }
        objv = heap.get();
    }
    // Only pointers are copied, without new references: the stored words belong to words_, and the
    // caller must keep the passed ones alive during the call.
    std::memcpy(objv, wordv_, static_cast<std::size_t>(wordCount_) * sizeof(Tcl_Obj *));
    if (count > 0) {
        std::memcpy(objv + wordCount_, words, static_cast<std::size_t>(count) * sizeof(Tcl_Obj *));
    }
    return Tcl_EvalObjv(interp, total, objv, TCL_EVAL_GLOBAL);
}

// The slot takes over the caller's reference, and a null hook just empties it. The new value is
// stored before the old hook is released, so the slot does not point to a freed hook.
void setHook(Hook *&slot, Hook *hook) noexcept {
    Hook *old = slot;
    slot = hook;
    if (old != nullptr) old->release();
}

// A null hook removes the key's entry instead of storing null, so the lookups here can release
// what they find without a null check. Removing an unknown key does nothing.
void setHook(Tcl_HashTable *table, const char *key, Hook *hook) noexcept {
    if (hook == nullptr) {
        if (Tcl_HashEntry *entry = Tcl_FindHashEntry(table, key)) {
            auto *old = static_cast<Hook *>(Tcl_GetHashValue(entry));
            Tcl_DeleteHashEntry(entry);
            old->release();
        }
        return;
    }
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(table, key, &isNew);
    Hook *old = isNew ? nullptr : static_cast<Hook *>(Tcl_GetHashValue(entry));
    Tcl_SetHashValue(entry, hook);
    if (old != nullptr) old->release();
}

void clearHooks(Tcl_HashTable *table) noexcept {
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(table, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        static_cast<Hook *>(Tcl_GetHashValue(entry))->release();
    }
    Tcl_DeleteHashTable(table);
    // Tcl_DeleteHashTable leaves the table unusable, so it is initialised again for further hooks.
    Tcl_InitHashTable(table, TCL_STRING_KEYS);
}

void linkInterp(InterpLink *link, Tcl_Interp *interp, void *owner,
                void (*deleted)(void *owner) noexcept, void (*free)(void *owner) noexcept) noexcept {
    link->interp = interp;
    link->owner = owner;
    link->deleted = deleted;
    link->free = free;
    link->orphaned = false;
    Tcl_CallWhenDeleted(interp, interpDeleted, link);
}

// The owner is freed once on each path: at once if the interpreter is gone or still alive, or
// later by interpDeleted if its deletion is under way. The caller must not use the link
// afterwards.
void unlinkInterp(InterpLink *link) noexcept {
    if (link == nullptr) return;
    if (link->interp != nullptr) {
        if (Tcl_InterpDeleted(link->interp)) {
            // The deletion callback is still to come and may no longer be cancelled.
            link->orphaned = true;
            return;
        }
        // Tcl finds the registration by the same function and data pair that linkInterp passed;
        // left in place, it would later run on freed memory.
        Tcl_DontCallWhenDeleted(link->interp, interpDeleted, link);
    }
    link->free(link->owner);
}

InterpLink *linkInterp(Tcl_Interp *interp) noexcept {
    auto *link = reinterpret_cast<InterpLink *>(Tcl_Alloc(sizeof(InterpLink)));
    // The link is its own owner here and has no deleted callback: its holder sees interp turn null
    // and gives the link up through unlinkInterp.
    linkInterp(link, interp, link, nullptr, freeOwnLink);
    return link;
}
