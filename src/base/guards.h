// Small RAII guards and the one compatibility type shared by every part of Kovra.
//
// Records that Tcl itself frees (connection records, events, listener records) stay plain
// structs; these guards cover the objects whose lifetime is a single C++ scope: libpq results,
// notifications, buffers, cancel objects and option arrays, Tcl reference counts and
// preserved pointers, and scratch buffers from Tcl's allocator.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

// Tcl 9 counts sizes in Tcl_Size; Tcl 8.6 uses int.
#if defined(TCL_SIZE_MAX)
using TclSize = Tcl_Size;
#else
using TclSize = int;
#endif

struct PqClear {
    void operator()(PGresult *r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PqClear>;

struct PqFreemem {
    void operator()(void *p) const noexcept { PQfreemem(p); }
};
using NotifyPtr = std::unique_ptr<PGnotify, PqFreemem>;
// A buffer libpq allocated for the caller (PQescapeIdentifier, PQgetCopyData, ...).
using PqBuffer = std::unique_ptr<char, PqFreemem>;

struct PqFreeCancel {
    void operator()(PGcancel *c) const noexcept { PQfreeCancel(c); }
};
using CancelPtr = std::unique_ptr<PGcancel, PqFreeCancel>;

struct PqConninfoFree {
    void operator()(PQconninfoOption *o) const noexcept { PQconninfoFree(o); }
};
using ConninfoPtr = std::unique_ptr<PQconninfoOption, PqConninfoFree>;

struct PqFinish {
    void operator()(PGconn *c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PqFinish>;

// Holds Tcl_Preserve on a pointer for the life of the guard.
class Preserved {
public:
    explicit Preserved(ClientData p) noexcept : p_(p) { Tcl_Preserve(p_); }
    ~Preserved() { Tcl_Release(p_); }
    Preserved(const Preserved &) = delete;
    Preserved &operator=(const Preserved &) = delete;

private:
    ClientData p_;
};

// Owns one reference to a Tcl object.
class ObjRef {
public:
    ObjRef() noexcept = default;
    explicit ObjRef(Tcl_Obj *o) noexcept : o_(o) {
        if (o_) Tcl_IncrRefCount(o_);
    }
    ~ObjRef() { reset(); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ObjRef(ObjRef &&other) noexcept : o_(other.o_) { other.o_ = nullptr; }
    ObjRef &operator=(ObjRef &&other) noexcept {
        if (this != &other) {
            reset();
            o_ = other.o_;
            other.o_ = nullptr;
        }
        return *this;
    }
    void reset() noexcept {
        if (o_) Tcl_DecrRefCount(o_);
        o_ = nullptr;
    }
    Tcl_Obj *get() const noexcept { return o_; }

private:
    Tcl_Obj *o_ = nullptr;
};

// A scratch array from Tcl's allocator, freed on scope exit. Allocation is attempted rather
// than forced, so a size taken from a script can fail with a Tcl error instead of aborting.
template <typename T>
class TclArray {
public:
    TclArray() noexcept = default;
    ~TclArray() { Tcl_Free(reinterpret_cast<char *>(p_)); }
    TclArray(const TclArray &) = delete;
    TclArray &operator=(const TclArray &) = delete;

    // Returns false (and holds nothing) when count elements cannot be had.
    bool allocate(std::size_t count) noexcept {
        Tcl_Free(reinterpret_cast<char *>(p_));
        p_ = nullptr;
        if (count == 0) count = 1;
        if (count > static_cast<std::size_t>(UINT_MAX) / sizeof(T)) return false;
        p_ = reinterpret_cast<T *>(Tcl_AttemptAlloc(static_cast<unsigned>(count * sizeof(T))));
        return p_ != nullptr;
    }
    T *get() const noexcept { return p_; }
    T &operator[](std::size_t i) const noexcept { return p_[i]; }
    // Hands the memory to a new owner that frees it with Tcl_Free.
    T *release() noexcept {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_ = nullptr;
};
