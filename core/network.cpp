// Joining the network and saving the instance's state.
#include "tox_core.hpp"

#include <cstring>

namespace {

using EntryCall = bool(Tox *, const char *, uint16_t, const uint8_t *, Tox_Err_Bootstrap *);

// bootstrap and add_tcp_relay share their arguments; only the call and message differ.
PyObject *enter_network(PyObject *self, PyObject *args, EntryCall *enter, const char *failure) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *host, *key_text;
    Py_ssize_t host_length, key_length;
    unsigned short port;
    if (!PyArg_ParseTuple(args, "s#Hs#", &host, &host_length, &port, &key_text, &key_length))
        return nullptr;
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    if (!decode_hex(key_text, key_length, TOX_PUBLIC_KEY_SIZE, key, "public key"))
        return nullptr;
    // A bytes-like host need not end in NUL: hand toxcore a terminated copy.
    auto host_copy = try_alloc<char>(size_t(host_length) + 1);
    if (!host_copy)
        return PyErr_NoMemory();
    std::memcpy(host_copy.get(), host, size_t(host_length));
    host_copy[size_t(host_length)] = '\0';
    Tox_Err_Bootstrap err = TOX_ERR_BOOTSTRAP_OK;
    if (!enter(call.tox(), host_copy.get(), uint16_t(port), key, &err))
        return op_failed(failure, err);
    Py_RETURN_TRUE;
}

}  // namespace

PyObject *ToxCore_bootstrap(PyObject *self, PyObject *args) noexcept
{
    return enter_network(self, args, tox_bootstrap, "failed to resolve address");
}

PyObject *ToxCore_add_tcp_relay(PyObject *self, PyObject *args) noexcept
{
    return enter_network(self, args, tox_add_tcp_relay, "failed to add tcp relay");
}

PyObject *ToxCore_get_savedata_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromUnsignedLong(uint32_t(tox_get_savedata_size(call.tox())));
}

PyObject *ToxCore_get_savedata(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    auto size = uint32_t(tox_get_savedata_size(call.tox()));
    // Written straight into the bytes object: no second copy.
    Ref data{PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size))};
    if (!data)
        return op_failed("allocation failure");
    tox_get_savedata(call.tox(), reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(data.get())));
    return data.release();
}

// The node's own endpoint, for others to bootstrap from.

namespace {

using GetPort = uint16_t(const Tox *, Tox_Err_Get_Port *);

PyObject *own_port(PyObject *self, GetPort *get, const char *failure) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    Tox_Err_Get_Port err = TOX_ERR_GET_PORT_OK;
    uint16_t port = get(call.tox(), &err);
    if (err != TOX_ERR_GET_PORT_OK)
        return op_failed(failure, err);
    return PyLong_FromLong(port);
}

}  // namespace

PyObject *ToxCore_self_get_udp_port(PyObject *self, PyObject *) noexcept
{
    return own_port(self, tox_self_get_udp_port, "failed to get the UDP port: not bound");
}

PyObject *ToxCore_self_get_tcp_port(PyObject *self, PyObject *) noexcept
{
    return own_port(self, tox_self_get_tcp_port, "failed to get the TCP port: not bound (no tcp_port in the options)");
}

PyObject *ToxCore_self_get_dht_id(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint8_t id[TOX_PUBLIC_KEY_SIZE];
    tox_self_get_dht_id(call.tox(), id);
    return hex_text(id, TOX_PUBLIC_KEY_SIZE);
}
