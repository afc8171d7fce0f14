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

namespace {

uint32_t le32(const uint8_t *p) noexcept { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Removes the conference with this id from toxcore's save data, if it is saved without peers;
// the new size. toxcore's state: 8 bytes of header, then sections of a 32-bit length, a 16-bit
// type and a 16-bit cookie, then their data. The conferences section (type 20) holds one entry
// per conference: type, id, message numbers and peer number (41 bytes), the saved peer count
// (32 bits), the title length and title, then each peer (75 bytes and its name's length).
// Data that does not read that way is left as it is.
size_t leave_out_conference(uint8_t *data, size_t size, const uint8_t *id) noexcept
{
    constexpr uint32_t conferences = 20, cookie = 0x01ce;
    constexpr size_t entry_head = 46, peer_head = 75;
    for (size_t pos = 8; pos + 8 <= size;) {
        const size_t length = le32(data + pos);
        if (le32(data + pos + 4) >> 16 != cookie || length > size - pos - 8)
            return size;
        uint8_t *section = data + pos + 8;
        if ((le32(data + pos + 4) & 0xffff) != conferences) {
            pos += 8 + length;
            continue;
        }
        for (size_t at = 0; at < length;) {
            if (length - at < entry_head)
                return size;
            const uint32_t peers = le32(section + at + 41);
            size_t end = at + entry_head + section[at + 45];
            for (uint32_t i = 0; i < peers && end <= length; ++i)
                end = length - end < peer_head ? length + 1 : end + peer_head + section[end + peer_head - 1];
            if (end > length)
                return size;
            if (!peers && !std::memcmp(section + at + 1, id, TOX_CONFERENCE_ID_SIZE)) {
                const size_t cut = end - at;
                std::memmove(section + at, section + end, size - (pos + 8 + end));
                const uint32_t shorter = uint32_t(length - cut);
                for (int b = 0; b < 4; ++b)
                    data[pos + b] = uint8_t(shorter >> (8 * b));
                return size - cut;
            }
            at = end;
        }
        return size;
    }
    return size;
}

// The save data, less the own chat of a live ToxAV that no other peer ever joined.
Ref savedata(Tox *tox, ToxCore *core) noexcept
{
    const size_t size = tox_get_savedata_size(tox);
    // Written straight into the bytes object: no second copy.
    Ref data{PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size))};
    if (!data)
        return Ref{op_failed("allocation failure")};
    auto *bytes = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(data.get()));
    tox_get_savedata(tox, bytes);
    uint8_t own[TOX_CONFERENCE_ID_SIZE];
    if (!unjoined_own_chat(core, own))
        return data;
    const size_t kept = leave_out_conference(bytes, size, own);
    if (kept == size)
        return data;
    return Ref{PyBytes_FromStringAndSize(chars(bytes), Py_ssize_t(kept))};
}

}  // namespace

PyObject *ToxCore_get_savedata_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint8_t own[TOX_CONFERENCE_ID_SIZE];
    if (!unjoined_own_chat(as_core(self), own))
        return PyLong_FromUnsignedLong(uint32_t(tox_get_savedata_size(call.tox())));
    Ref data = savedata(call.tox(), as_core(self));
    return data ? PyLong_FromSsize_t(PyBytes_GET_SIZE(data.get())) : nullptr;
}

PyObject *ToxCore_get_savedata(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return savedata(call.tox(), as_core(self)).release();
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
