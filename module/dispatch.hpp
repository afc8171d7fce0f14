// Calling an object's handler method for an event, with one policy for its exceptions.
#pragma once
#include "py.hpp"

// What happens to a handler's exception.
enum class Raised {
    pending,  // left pending for the running iterate() to raise
    report,   // handed to sys.unraisablehook (no iterate() is there to raise it)
    print,    // printed and cleared (dispatchers that take the interpreter lock)
};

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
    Ref result{PyObject_CallMethod(obj, name, fmt, args...)};
    if (result)
        return;
    if (policy == Raised::report)
        PyErr_WriteUnraisable(obj);
    else if (policy == Raised::print && PyErr_ExceptionMatches(PyExc_Exception))
        PyErr_Print();
    else
        settle_for_iterate(first, obj);
}
