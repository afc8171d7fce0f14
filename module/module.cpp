// Module entry point: the module definition, OperationFailedError and the two types.
#include "../core/tox_core.hpp"
#include "export.hpp"
#include "functions.hpp"
#include "py.hpp"

#include <tox/tox.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

// Keeps the reference that PyErr_NewException returns, beside the one the module holds, so the
// class stays alive even if its attribute is deleted from the module.
PyObject *ToxOpError = nullptr;

// The size of -1 tells CPython that the module keeps its state in globals, such as ToxOpError, and
// cannot serve sub-interpreters.
PyModuleDef moduledef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "drellum",
    .m_doc = "Python Toxcore module",
    .m_size = -1,
    .m_methods = module_functions,
};

PyObject *op_failed(const char *message) noexcept
{
    // Nothing is set on the instance, so its code and reason are read from the class, where both
    // are None.
    PyErr_SetString(ToxOpError, message);
    return nullptr;
}

// The instance is built before it is raised because code and reason have to be attached to it. If
// a step fails, that step's own exception stays pending instead, so the nullptr returned has an
// exception behind it either way.
PyObject *op_failed_named(int code, const char *reason, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    Ref message{PyUnicode_FromFormatV(format, args)};
    va_end(args);
    if (!message)
        return nullptr;
    Ref error{PyObject_CallOneArg(ToxOpError, message.get())};
    if (!error)
        return nullptr;
    Ref value{PyLong_FromLong(code)};
    if (!value || PyObject_SetAttrString(error.get(), "code", value.get()) < 0)
        return nullptr;
    // Ref steals what it is given, so None needs a reference of its own here.
    Ref name{reason ? PyUnicode_FromString(reason) : Py_NewRef(Py_None)};
    if (!name || PyObject_SetAttrString(error.get(), "reason", name.get()) < 0)
        return nullptr;
    PyErr_SetObject(ToxOpError, error.get());
    return nullptr;
}

char *PyStringUnicode_AsStringAndSize(PyObject *obj, char **out, Py_ssize_t *size)
{
    // The length is written on success only: from 3.13 on PyUnicode_AsUTF8AndSize sets it to -1
    // on failure.
    Py_ssize_t length;
    *out = const_cast<char *>(PyUnicode_AsUTF8AndSize(obj, &length));
    if (*out)
        *size = length;
    return *out;
}

namespace {

bool ready(PyTypeObject *type, const char *failure)
{
    if (PyType_Ready(type) == 0)
        return true;
    // The exception from PyType_Ready stays pending for the import to raise; this message goes to
    // stderr besides. The result is stored because glibc can mark write so that ignoring it draws
    // a warning.
    ssize_t unused = write(STDERR_FILENO, failure, std::strlen(failure));
    (void)unused;
    return false;
}

// PyModule_AddObject steals only on success.
bool add(PyObject *module, const char *name, PyObject *value)
{
    // This reference is for the module; the caller keeps its own, which matters for the static
    // types and for ToxOpError.
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) == 0)
        return true;
    Py_DECREF(value);
    return false;
}

// toxcore's own verdict on whether the library loaded can serve code built against these headers.
bool toxcore_compatible()
{
    if (tox_version_is_compatible(TOX_VERSION_MAJOR, TOX_VERSION_MINOR, TOX_VERSION_PATCH))
        return true;
    PyErr_Format(PyExc_ImportError,
                 "drellum was built against toxcore %u.%u.%u, but the libtoxcore loaded is %u.%u.%u, "
                 "which is not compatible with it",
                 unsigned{TOX_VERSION_MAJOR}, unsigned{TOX_VERSION_MINOR}, unsigned{TOX_VERSION_PATCH},
                 tox_version_major(), tox_version_minor(), tox_version_patch());
    return false;
}

}  // namespace

PyMODINIT_FUNC PyInit_drellum(void)
{
    // Comes before the rest of the setup, so a mismatched library ends in an ImportError with
    // nothing created yet.
    if (!toxcore_compatible())
        return nullptr;
    watch_forks();
    Ref module{PyModule_Create2(&moduledef, 1013)};
    if (!module)
        return nullptr;

    ToxCore_install_dict();
    ToxAVCore_install_dict();
    // Both install functions return void, so a pending exception is the only sign that one of them
    // failed.
    if (PyErr_Occurred())
        return nullptr;

    if (!ready(&ToxCoreType, "Invalid PyTypeObject `ToxCoreType'\n"))
        return nullptr;
    if (!add(module.get(), "Tox", reinterpret_cast<PyObject *>(&ToxCoreType)))
        return nullptr;

    // `code` and `reason` are None on the class; instances raised for a toxcore error value
    // carry their own.
    Ref error_dict{Py_BuildValue("{sOsO}", "code", Py_None, "reason", Py_None)};
    if (!error_dict)
        return nullptr;
    // The null base makes it a direct subclass of Exception.
    PyObject *error = PyErr_NewException("drellum.OperationFailedError", nullptr, error_dict.get());
    if (!error)
        return nullptr;
    ToxOpError = error;
    if (!add(module.get(), "OperationFailedError", error))
        return nullptr;

    if (!ready(&ToxAVCoreType, "Invalid PyTypeObject `ToxAVCoreType'\n"))
        return nullptr;
    if (!add(module.get(), "ToxAV", reinterpret_cast<PyObject *>(&ToxAVCoreType)))
        return nullptr;

    if (PyModule_AddStringConstant(module.get(), "__version__", DRELLUM_VERSION) < 0)
        return nullptr;

    if (PyType_Ready(&PassKeyType) < 0 || !add(module.get(), "PassKey", reinterpret_cast<PyObject *>(&PassKeyType)))
        return nullptr;

    // Gives the reference to the interpreter. On the early returns above, Ref drops the module
    // instead.
    return module.release();
}
