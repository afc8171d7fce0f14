// Calling an object's handler method for an event, with one policy for its exceptions.
#pragma once
#include "py.hpp"

// What happens to a handler's exception.
enum class Raised {
    pending,  // left pending for the running iterate() to raise
    report,   // handed to sys.unraisablehook (no iterate() is there to raise it)
    print,    // printed and cleared (dispatchers that take the interpreter lock)
};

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
    Ref result{PyObject_CallMethod(obj, name, fmt, args...)};
    if (result)
        return;
    if (policy != Raised::report && !PyErr_ExceptionMatches(PyExc_Exception)) {
        if (first.ordinary())
            first.report_and_hold_pending(obj);
        else if (first)
            PyErr_WriteUnraisable(obj);
        return;
    }
    if (policy == Raised::print)
        PyErr_Print();
    else if (policy == Raised::report || first)
        PyErr_WriteUnraisable(obj);
}

// The locked form for dispatchers that may be reached without the interpreter lock held.
template <class... A>
void call_handler_locked(PyObject *obj, const char *name, const char *fmt, A... args) noexcept
{
    GilGuard gil;
    call_handler(Raised::print, obj, name, fmt, args...);
}
