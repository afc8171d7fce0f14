// The module's exported C interface; everything else is hidden by -fvisibility=hidden.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#define DRELLUM_EXPORT __attribute__((visibility("default")))

extern "C" {
DRELLUM_EXPORT extern PyModuleDef moduledef;
DRELLUM_EXPORT extern PyTypeObject ToxCoreType;
DRELLUM_EXPORT extern PyTypeObject ToxAVCoreType;
// The OperationFailedError class; NULL until the module is initialised.
DRELLUM_EXPORT extern PyObject *ToxOpError;

// Build the constant tables and install them as the types' tp_dict; call before readying.
DRELLUM_EXPORT void ToxCore_install_dict(void);
DRELLUM_EXPORT void ToxAVCore_install_dict(void);

// UTF-8 view of a str, owned by the str; NULL with the interpreter's error set on failure.
// The pointer is also stored through `out`; `size` is written only on success.
DRELLUM_EXPORT char *PyStringUnicode_AsStringAndSize(PyObject *obj, char **out, Py_ssize_t *size);
}
