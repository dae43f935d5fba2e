// Small RAII guards and compatibility helpers shared by every part of Kovra.
//
// Records that Tcl itself frees (connection records, events, listener records) stay plain
// structs; these guards cover the objects whose lifetime is a single C++ scope: libpq results,
// notifications and option arrays, Tcl reference counts and preserved pointers, and
// scratch buffers from Tcl's allocator.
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

// Integer arguments. Tcl_GetIntFromObj takes 2^31 up to 2^32-1 (and their negatives) and
// wraps them into an int, so a length of 3000000000 would read as a negative one; these read
// the whole value and refuse what the C type cannot hold, with Tcl's own message for text
// that is no integer at all.
inline int getWideInRange(Tcl_Interp *interp, Tcl_Obj *obj, const char *what, Tcl_WideInt min,
                          Tcl_WideInt max, Tcl_WideInt *out) noexcept {
    Tcl_WideInt value = 0;
    if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
    if (value < min || value > max) {
        Tcl_Obj *message = Tcl_ObjPrintf("expected %s but got \"%s\"", what, Tcl_GetString(obj));
        Tcl_SetObjResult(interp, message);
        return TCL_ERROR;
    }
    *out = value;
    return TCL_OK;
}

// An argument for a C int.
inline int getIntArg(Tcl_Interp *interp, Tcl_Obj *obj, int *out) noexcept {
    Tcl_WideInt value = 0;
    if (getWideInRange(interp, obj, "integer between -2147483648 and 2147483647", INT_MIN,
                       INT_MAX, &value) != TCL_OK) {
        return TCL_ERROR;
    }
    *out = static_cast<int>(value);
    return TCL_OK;
}

// An OID argument: 0 to 4294967295, or the negative form -2147483648 to -1 that the same 32
// bits read as when taken as a signed integer (older scripts may hold OIDs written so).
// *given is the value as the script wrote it, for messages.
inline int getOidArg(Tcl_Interp *interp, Tcl_Obj *obj, Oid *out, Tcl_WideInt *given) noexcept {
    Tcl_WideInt value = 0;
    if (getWideInRange(interp, obj, "OID between 0 and 4294967295", INT_MIN, UINT32_MAX,
                       &value) != TCL_OK) {
        return TCL_ERROR;
    }
    *out = static_cast<Oid>(static_cast<std::uint32_t>(value));
    if (given != nullptr) *given = value;
    return TCL_OK;
}

// An OID as a Tcl value: always its unsigned decimal form.
inline Tcl_Obj *newOidObj(Oid oid) noexcept {
    return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(oid));
}
