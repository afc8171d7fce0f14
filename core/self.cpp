// Methods on the node's own profile.
#include "tox_core.hpp"

#include <cstring>

// Gives Python the node's own name, status, address, nospam, keys and friend list. Each method
// takes a CoreCall first and returns nullptr if that refuses, as the guard has set the exception;
// only then are arguments parsed and toxcore called. The address and nospam results are cached on
// the ToxCore record and compared with toxcore's current value at every read, so the setters have
// no cache to invalidate.
static_assert(TOX_ADDRESS_SIZE == 38);
static_assert(TOX_PUBLIC_KEY_SIZE == 32 && TOX_SECRET_KEY_SIZE == 32);
static_assert(TOX_MAX_NAME_LENGTH == 128 && TOX_MAX_STATUS_MESSAGE_LENGTH == 1007);

// The buffers are exactly as long as toxcore's longest text, with no room for a terminator: a name
// of 128 bytes fills its buffer, and text_from_buffer then takes all of it.
constexpr size_t name_buffer_size = TOX_MAX_NAME_LENGTH;
constexpr size_t status_buffer_size = TOX_MAX_STATUS_MESSAGE_LENGTH;

PyObject *ToxCore_self_get_address(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // Asked for often and changed only with the nospam (or a new instance): the last str is
    // handed out again while toxcore's address matches the one it spells.
    ToxCore *core = as_core(self);
    uint8_t address[TOX_ADDRESS_SIZE];
    tox_self_get_address(call.tox(), address);
    if (!core->address || std::memcmp(core->address_bytes, address, sizeof address) != 0) {
        PyObject *text = hex_text(address, TOX_ADDRESS_SIZE);
        if (!text)
            return nullptr;
        // The new str exists before the old one is given up, so when hex_text fails the cached str
        // and address_bytes still belong together.
        Py_XSETREF(core->address, text);
        std::memcpy(core->address_bytes, address, sizeof address);
    }
    return Py_NewRef(core->address);
}

PyObject *ToxCore_self_set_name(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // May own the encoded bytes that bytes() points to, so it has to stay in scope until toxcore
    // has taken the name.
    TextArg name;
    if (!PyArg_ParseTuple(args, "O&", text_arg, &name))
        return nullptr;
    Tox_Err_Set_Info err = TOX_ERR_SET_INFO_OK;
    if (!tox_self_set_name(call.tox(), name.bytes(), name.size(), &err))
        return op_failed("failed to set_name", err);
    Py_RETURN_TRUE;
}

PyObject *ToxCore_self_get_name(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // toxcore writes no terminator, so the zero fill is what marks the end of a name shorter than
    // the buffer.
    uint8_t name[name_buffer_size] = {};
    tox_self_get_name(call.tox(), name);
    return text_from_buffer(name, sizeof name);
}

PyObject *ToxCore_self_get_name_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    auto size = uint32_t(tox_self_get_name_size(call.tox()));
    if (size == UINT32_MAX)
        return op_failed("failed to get self name size");
    return PyLong_FromUnsignedLong(size);
}

PyObject *ToxCore_self_set_status_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    TextArg message;
    if (!PyArg_ParseTuple(args, "O&", text_arg, &message))
        return nullptr;
    Tox_Err_Set_Info err = TOX_ERR_SET_INFO_OK;
    if (!tox_self_set_status_message(call.tox(), message.bytes(), message.size(), &err))
        return op_failed("failed to set status_message", err);
    Py_RETURN_TRUE;
}

PyObject *ToxCore_self_set_status(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int status;
    if (!PyArg_ParseTuple(args, "i", &status))
        return nullptr;
    tox_self_set_status(call.tox(), static_cast<Tox_User_Status>(status));
    Py_RETURN_NONE;
}

PyObject *ToxCore_self_get_status_message(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint8_t message[status_buffer_size] = {};
    tox_self_get_status_message(call.tox(), message);
    return text_from_buffer(message, sizeof message);
}

PyObject *ToxCore_self_get_status_message_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    auto size = uint32_t(tox_self_get_status_message_size(call.tox()));
    if (size == UINT32_MAX)
        return op_failed("failed to get self status_message size");
    return PyLong_FromUnsignedLong(size);
}

PyObject *ToxCore_self_get_status(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromLong(long(tox_self_get_status(call.tox())));
}

PyObject *ToxCore_self_set_typing(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, is_typing;
    if (!PyArg_ParseTuple(args, "ii", &friend_number, &is_typing))
        return nullptr;
    // No error record is asked for: an unknown friend gives 0 instead of an exception. Any nonzero
    // is_typing counts as typing.
    bool ok = tox_self_set_typing(call.tox(), uint32_t(friend_number), is_typing != 0, nullptr);
    return PyLong_FromLong(ok);
}

PyObject *ToxCore_self_get_friend_list_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromUnsignedLong(uint32_t(tox_self_get_friend_list_size(call.tox())));
}

PyObject *ToxCore_self_get_friend_list(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // The count is read and the list filled under one CoreCall, so no other thread's call can add
    // or delete a friend in between; the buffer has no spare room for one.
    auto count = uint32_t(tox_self_get_friend_list_size(call.tox()));
    auto list = try_alloc<uint32_t>(count);
    if (!list)
        return op_failed("allocation failure");
    tox_self_get_friend_list(call.tox(), list.get());
    return number_list(list.get(), count);
}

PyObject *ToxCore_self_get_nospam(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // Polled often and rarely changed: the last int is handed out again while the value holds.
    ToxCore *core = as_core(self);
    uint32_t nospam = tox_self_get_nospam(call.tox());
    // The pointer is tested first because nospam_value means nothing until an int has been cached;
    // 0 is a possible nospam and could not serve as the mark for an empty cache.
    if (!core->nospam || core->nospam_value != nospam) {
        PyObject *value = PyLong_FromUnsignedLong(nospam);
        if (!value)
            return nullptr;
        Py_XSETREF(core->nospam, value);
        core->nospam_value = nospam;
    }
    return Py_NewRef(core->nospam);
}

PyObject *ToxCore_self_set_nospam(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    unsigned int nospam;
    if (!PyArg_ParseTuple(args, "I", &nospam))
        return nullptr;
    // This also changes the address, of which the nospam is a part. The str cached by
    // self_get_address stays until the next read finds different bytes and replaces it.
    tox_self_set_nospam(call.tox(), uint32_t(nospam));
    Py_RETURN_NONE;
}

PyObject *ToxCore_self_get_keys(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint8_t public_key[TOX_PUBLIC_KEY_SIZE], secret_key[TOX_SECRET_KEY_SIZE];
    tox_self_get_public_key(call.tox(), public_key);
    tox_self_get_secret_key(call.tox(), secret_key);
    // Each Ref owns its str, so if only one conversion works that one is still released.
    // PyTuple_Pack takes references of its own.
    Ref public_text{hex_text(public_key, TOX_PUBLIC_KEY_SIZE)};
    Ref secret_text{hex_text(secret_key, TOX_SECRET_KEY_SIZE)};
    if (!public_text || !secret_text)
        return nullptr;
    return PyTuple_Pack(2, public_text.get(), secret_text.get());
}

PyObject *ToxCore_self_get_connection_status(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromLong(long(tox_self_get_connection_status(call.tox())));
}
