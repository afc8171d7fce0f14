// Shared helpers for code that talks to the interpreter.
//
// Rules: a function that returns a new reference returns it as Ref (or hands it to the
// interpreter with release()); parameters and parsed arguments are borrowed raw pointers.
// Entry points return nullptr / -1 with an exception set, never a value while one is pending.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error_names.hpp"

#include <memory>
#include <type_traits>
#include <utility>

// Owns one strong reference. No implicit PyObject* conversion: use get() to lend,
// release() to hand over.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject *new_ref) noexcept : p_(new_ref) {}  // steals
    static Ref borrowed(PyObject *p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref &operator=(Ref &&o) noexcept
    {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(Ref &o) noexcept { std::swap(p_, o.p_); }

private:
    PyObject *p_ = nullptr;
};

// Deleter calling a C library's free function, for std::unique_ptr.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const noexcept
    {
        Free(p);
    }
};

// Holds the pending exception (if any) aside for its lifetime and restores it at the end.
// Whatever is pending when it restores must already have been dealt with.
class HeldError {
public:
    HeldError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~HeldError()
    {
        if (type_)
            PyErr_Restore(type_, value_, traceback_);
    }
    HeldError(const HeldError &) = delete;
    HeldError &operator=(const HeldError &) = delete;
    explicit operator bool() const noexcept { return type_ != nullptr; }
    // Whether what it holds is an Exception (not SystemExit, KeyboardInterrupt and the like).
    bool ordinary() const noexcept { return type_ && PyErr_GivenExceptionMatches(type_, PyExc_Exception); }
    // Reports what it holds to sys.unraisablehook and holds the pending exception instead.
    void report_and_hold_pending(PyObject *obj) noexcept
    {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_Restore(type_, value_, traceback_);
        PyErr_WriteUnraisable(obj);
        type_ = type;
        value_ = value;
        traceback_ = traceback;
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// Take the interpreter lock back (after PyEval_SaveThread) or take it on any thread
// (PyGILState_Ensure). At interpreter exit CPython ends a daemon thread that asks for the lock
// with pthread_exit, whose unwinding would run through this module's frames (noexcept ones
// call std::terminate; destructors would release objects without the lock): such a thread
// stops inside these for good instead, keeping what it holds until the process ends.
void restore_thread(PyThreadState *state) noexcept;
PyGILState_STATE ensure_gil() noexcept;

// Takes the interpreter lock for its lifetime (allowed on a thread that already holds it).
class GilGuard {
public:
    GilGuard() noexcept : state_(ensure_gil()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard &) = delete;
    GilGuard &operator=(const GilGuard &) = delete;

private:
    PyGILState_STATE state_;
};

// Releases the interpreter lock for its lifetime (the thread must hold it). Nothing in its
// scope may touch a Python object; callbacks made from there take the lock themselves.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_thread(state_); }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
};

// Raise OperationFailedError; always return nullptr so callers can `return op_failed(...)`.
// Its `code` and `reason` are None, or, where the failure came from a toxcore or toxav error
// value, that value and its enumerator name less the enumeration's prefix ("OWN_KEY").
PyObject *op_failed(const char *message) noexcept;
// The message (PyUnicode_FromFormat) with the code and reason; `reason` may be nullptr (None).
PyObject *op_failed_named(int code, const char *reason, const char *format, ...) noexcept;

// toxcore's error value `err` (a Tox_Err_* or Toxav_Err_*) decides it: a %d in the message
// is its code. Pass the value as it is, never int(err): its type names the reason.
template <class Err>
PyObject *op_failed(const char *format, Err err) noexcept
{
    static_assert(std::is_enum_v<Err>, "pass toxcore's error value itself (not int(err)): its type names the reason");
    return op_failed_named(int(err), error_name(err), format, int(err));
}
// A message formatted from the further arguments (PyUnicode_FromFormat), with toxcore's error.
template <class Err, class... Args>
PyObject *op_failed_code(Err err, const char *format, Args... args) noexcept
{
    static_assert(std::is_enum_v<Err>, "pass toxcore's error value itself (not int(err)): its type names the reason");
    return op_failed_named(int(err), error_name(err), format, args...);
}

// The text that `texts` (indexed by toxcore's error values) gives `err`; "unknown error" for
// OK, a value past the table or a gap in it.
template <class Err, size_t N>
const char *error_text(const char *const (&texts)[N], Err err) noexcept
{
    const auto code = size_t(err);
    return code > 0 && code < N && texts[code] ? texts[code] : "unknown error";
}

// A heap buffer that may fail to allocate (checked by the caller).
template <class T>
std::unique_ptr<T[]> try_alloc(size_t count) noexcept
{
    return std::unique_ptr<T[]>{new (std::nothrow) T[count ? count : 1]};
}

// The object a weak reference refers to, as a strong reference; empty when it is gone or being
// destroyed (its reference count already 0, its weak references not yet cleared).
inline Ref weak_target(PyObject *weakref) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *obj;
    if (PyWeakref_GetRef(weakref, &obj) <= 0) {
        PyErr_Clear();
        return Ref();
    }
    return Ref(obj);
#else
    PyObject *obj = PyWeakref_GetObject(weakref);
    if (!obj) {
        PyErr_Clear();
        return Ref();
    }
    if (obj == Py_None || Py_REFCNT(obj) == 0)
        return Ref();
    return Ref::borrowed(obj);
#endif
}

inline const char *chars(const uint8_t *p) noexcept { return reinterpret_cast<const char *>(p); }
inline const uint8_t *bytes(const char *p) noexcept { return reinterpret_cast<const uint8_t *>(p); }
