// Calling an object's handler method for an event, with one policy for its exceptions.
#pragma once
#include "py.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

// What happens to a handler's exception.
enum class Raised {
    pending,  // left pending for the running iterate() to raise
    report,   // handed to sys.unraisablehook (no iterate() is there to raise it)
    print,    // printed and cleared (dispatchers that take the interpreter lock)
};

// The interned str of a handler name, made once per name for the life of the process, so that
// every later lookup hits the type's attribute cache. Names are string literals, told apart by
// address (the same text at two addresses takes two slots). Under the interpreter lock. A new
// reference; null with MemoryError set when it cannot be made.
inline Ref handler_name(const char *name) noexcept
{
    struct Slot {
        const char *name;
        PyObject *str;
    };
    constexpr size_t slots = 256;  // far more than there are handlers: probes stay short
    static Slot table[slots];
    size_t i = (reinterpret_cast<uintptr_t>(name) >> 3) % slots;
    for (size_t probes = 0; probes < slots; ++probes, i = (i + 1) % slots) {
        if (table[i].name == name)
            return Ref::borrowed(table[i].str);
        if (!table[i].name) {
            PyObject *str = PyUnicode_InternFromString(name);
            if (str)
                table[i] = {name, str};  // kept: the table holds its reference
            return Ref::borrowed(str);
        }
    }
    return Ref{PyUnicode_InternFromString(name)};  // table full: not kept
}

// The handler's arguments, one object per code of a value-building format ("i", "I", "k",
// "K", "L", "O", "s", "z", "s#", "z#", "y#"): a text or bytes value (with its length after
// it for the "#" forms) from a null pointer is None, as Py_BuildValue makes it. Each object
// is written to `out` in order; false with an exception set when one cannot be made (those
// made stay in `out` for the caller to release).
namespace handler_args {

inline bool build(PyObject **, const char *) noexcept { return true; }

template <class T>
PyObject *number(char code, T value) noexcept
{
    switch (code) {
    case 'i':
        return PyLong_FromLong(static_cast<int>(value));
    case 'I':
        return PyLong_FromUnsignedLong(static_cast<unsigned int>(value));
    case 'k':
        return PyLong_FromUnsignedLong(static_cast<unsigned long>(value));
    case 'K':
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    case 'L':
        return PyLong_FromLongLong(static_cast<long long>(value));
    default:
        PyErr_Format(PyExc_SystemError, "bad handler argument format code '%c'", code);
        return nullptr;
    }
}

inline PyObject *text(char code, const char *p, Py_ssize_t length) noexcept
{
    if (!p)
        return Py_NewRef(Py_None);
    return code == 'y' ? PyBytes_FromStringAndSize(p, length) : PyUnicode_FromStringAndSize(p, length);
}

template <class T, class... R>
bool build(PyObject **out, const char *fmt, T value, R... rest) noexcept;

// A pointer and, when the format says "#", the length after it.
template <class... R>
bool build_text(PyObject **out, const char *fmt, const char *p, R... rest) noexcept
{
    if constexpr (sizeof...(R) > 0) {
        if (fmt[1] == '#')
            return [&](auto length, auto... after) {
                if constexpr (std::is_integral_v<decltype(length)>) {
                    *out = text(fmt[0], p, Py_ssize_t(length));
                    return *out && build(out + 1, fmt + 2, after...);
                } else {
                    PyErr_SetString(PyExc_SystemError, "handler argument length is not an integer");
                    return false;
                }
            }(rest...);
    }
    *out = p ? text(fmt[0], p, Py_ssize_t(std::strlen(p))) : Py_NewRef(Py_None);
    return *out && build(out + 1, fmt + 1, rest...);
}

template <class T, class... R>
bool build(PyObject **out, const char *fmt, T value, R... rest) noexcept
{
    if constexpr (std::is_convertible_v<T, const char *>) {
        return build_text(out, fmt, static_cast<const char *>(value), rest...);
    } else if constexpr (std::is_convertible_v<T, PyObject *>) {
        PyObject *obj = value;
        if (!obj) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "NULL object passed as a handler argument");
            return false;
        }
        *out = Py_NewRef(obj);
        return build(out + 1, fmt + 1, rest...);
    } else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "handler arguments: numbers, texts, objects");
        *out = number(fmt[0], value);
        return *out && build(out + 1, fmt + 1, rest...);
    }
}

}  // namespace handler_args

// obj.<name>(*args built from fmt), by ordinary attribute lookup (an override on a subclass or
// the instance runs) and a vectorcall: no bound method or argument tuple is made. A new
// reference, or null with an exception set.
template <class... A>
PyObject *call_method(PyObject *obj, const char *name, const char *fmt, A... args) noexcept
{
    Ref method = handler_name(name);
    if (!method)
        return nullptr;
    // One slot before self, for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET), then self
    // and the arguments.
    PyObject *slots[sizeof...(A) + 2] = {};
    PyObject **argv = slots + 1;
    argv[0] = obj;
    PyObject *result = nullptr;
    if (handler_args::build(argv + 1, fmt, args...)) {
        size_t count = 1;
        while (count <= sizeof...(A) && argv[count])
            ++count;
        result = PyObject_VectorcallMethod(method.get(), argv, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    for (size_t i = 1; i <= sizeof...(A); ++i)
        Py_XDECREF(argv[i]);
    return result;
}

// With a new exception pending for the running iterate() while `first` holds an earlier one:
// keeps the one iterate() must raise (the first, unless only the new one is a SystemExit,
// KeyboardInterrupt or the like) and hands the other to sys.unraisablehook.
inline void settle_for_iterate(HeldError &first, PyObject *obj) noexcept
{
    if (!first)
        return;
    if (first.ordinary() && !PyErr_ExceptionMatches(PyExc_Exception))
        first.report_and_hold_pending(obj);
    else
        PyErr_WriteUnraisable(obj);
}

// Calls obj.<name>(*args built from fmt). An exception that was pending before is held
// aside so the handler still runs; if one was pending and this handler raises too, its
// exception goes to sys.unraisablehook, so iterate() raises the first of the iteration.
// A BaseException that is not an Exception (SystemExit, KeyboardInterrupt) is never
// printed: it stays pending for the running iterate() (the `pending` and `print` policies
// are used only inside one), taking the place of an ordinary exception raised before it.
template <class... A>
void call_handler(Raised policy, PyObject *obj, const char *name, const char *fmt, A... args) noexcept
{
    HeldError first;
    Ref result{call_method(obj, name, fmt, args...)};
    if (result)
        return;
    if (policy == Raised::report)
        PyErr_WriteUnraisable(obj);
    else if (policy == Raised::print && PyErr_ExceptionMatches(PyExc_Exception))
        PyErr_Print();
    else
        settle_for_iterate(first, obj);
}
