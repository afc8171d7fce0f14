// The ToxAV type.
#include "toxav_core.hpp"
#include "../core/tox_core.hpp"

void end_toxav(ToxAVCore *self) noexcept
{
    if (!self->av)
        return;
    toxav_kill(std::exchange(self->av, nullptr));
}

namespace {

void ToxAVCore_dealloc(PyObject *obj) noexcept
{
    auto *self = reinterpret_cast<ToxAVCore *>(obj);
    end_toxav(self);
    Py_CLEAR(self->core);
    Py_TYPE(obj)->tp_free(obj);
}

PyMethodDef toxav_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ToxAVCoreType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "ToxAV",
    .tp_basicsize = sizeof(ToxAVCore),
    .tp_itemsize = 0,
    .tp_dealloc = ToxAVCore_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ToxAV object",
    .tp_methods = toxav_methods,
    .tp_new = PyType_GenericNew,
};
