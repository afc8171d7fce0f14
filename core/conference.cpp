// Methods on conferences (group chats).
#include "tox_core.hpp"

#include <cstring>

constexpr size_t title_buffer_size = TOX_MAX_NAME_LENGTH;

PyObject *ToxCore_conference_get_title(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    uint8_t title[title_buffer_size] = {};
    Tox_Err_Conference_Title err = TOX_ERR_CONFERENCE_TITLE_OK;
    tox_conference_get_title(call.tox(), uint32_t(conference_number), title, &err);
    if (err != TOX_ERR_CONFERENCE_TITLE_OK)
        return PyUnicode_FromStringAndSize("", 0);
    return text_from_buffer(title, sizeof title);
}

PyObject *ToxCore_conference_set_title(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    const char *title;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "is#", &conference_number, &title, &length))
        return nullptr;
    Tox_Err_Conference_Title err = TOX_ERR_CONFERENCE_TITLE_OK;
    tox_conference_set_title(call.tox(), uint32_t(conference_number), bytes(title), size_t(length), &err);
    if (err != TOX_ERR_CONFERENCE_TITLE_OK)
        return op_failed("failed to set the conference title");
    Py_RETURN_NONE;
}

PyObject *ToxCore_conference_get_type(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    Tox_Err_Conference_Get_Type err = TOX_ERR_CONFERENCE_GET_TYPE_OK;
    Tox_Conference_Type type = tox_conference_get_type(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_GET_TYPE_OK)
        return op_failed("failed to get conference type");
    return PyLong_FromLong(long(type));
}

PyObject *ToxCore_conference_new(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    Tox_Err_Conference_New err = TOX_ERR_CONFERENCE_NEW_OK;
    uint32_t conference_number = tox_conference_new(call.tox(), &err);
    if (err != TOX_ERR_CONFERENCE_NEW_OK)
        return op_failed("failed to create conference");
    return PyLong_FromUnsignedLong(conference_number);
}

PyObject *ToxCore_conference_delete(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    ToxCore *core = as_core(self);
    if (must_defer(core)) {
        Tox_Err_Conference_Get_Type found = TOX_ERR_CONFERENCE_GET_TYPE_OK;
        tox_conference_get_type(call.tox(), uint32_t(conference_number), &found);
        if (found != TOX_ERR_CONFERENCE_GET_TYPE_OK)
            return op_failed("failed to delete conference");
        // Its only failure is a conference that is gone already.
        auto remove = [number = uint32_t(conference_number)](ToxCore *c) noexcept {
            tox_conference_delete(c->tox, number, nullptr);
            return true;
        };
        return defer_returning(core, Py_None, remove);
    }
    Tox_Err_Conference_Delete err = TOX_ERR_CONFERENCE_DELETE_OK;
    tox_conference_delete(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_DELETE_OK)
        return op_failed("failed to delete conference");
    Py_RETURN_NONE;
}

PyObject *ToxCore_conference_peer_get_name(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number, peer_number;
    if (!PyArg_ParseTuple(args, "ii", &conference_number, &peer_number))
        return nullptr;
    uint8_t name[title_buffer_size] = {};
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    tox_conference_peer_get_name(call.tox(), uint32_t(conference_number), uint32_t(peer_number), name, &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to get conference peer name");
    return text_from_buffer(name, sizeof name);
}

PyObject *ToxCore_conference_invite(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, conference_number;
    if (!PyArg_ParseTuple(args, "ii", &friend_number, &conference_number))
        return nullptr;
    Tox_Err_Conference_Invite err = TOX_ERR_CONFERENCE_INVITE_OK;
    tox_conference_invite(call.tox(), uint32_t(friend_number), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_INVITE_OK)
        return op_failed("failed to invite friend");
    Py_RETURN_NONE;
}

PyObject *ToxCore_conference_join(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number;
    const char *cookie;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "is#", &friend_number, &cookie, &length))
        return nullptr;
    Tox_Err_Conference_Join err = TOX_ERR_CONFERENCE_JOIN_OK;
    uint32_t conference_number =
        tox_conference_join(call.tox(), uint32_t(friend_number), bytes(cookie), size_t(length), &err);
    if (err != TOX_ERR_CONFERENCE_JOIN_OK)
        return op_failed("failed to join conference");
    return PyLong_FromUnsignedLong(conference_number);
}

PyObject *ToxCore_conference_send_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number, type;
    const char *message;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "iis#", &conference_number, &type, &message, &length))
        return nullptr;
    Tox_Err_Conference_Send_Message err = TOX_ERR_CONFERENCE_SEND_MESSAGE_OK;
    tox_conference_send_message(call.tox(), uint32_t(conference_number), static_cast<Tox_Message_Type>(type),
                                bytes(message), size_t(length), &err);
    if (err != TOX_ERR_CONFERENCE_SEND_MESSAGE_OK)
        return op_failed("failed to send conference message");
    Py_RETURN_NONE;
}

PyObject *ToxCore_conference_peer_count(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    uint32_t count = tox_conference_peer_count(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to get conference peer count");
    return PyLong_FromUnsignedLong(count);
}

PyObject *ToxCore_conference_get_chatlist_size(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromSize_t(tox_conference_get_chatlist_size(call.tox()));
}

PyObject *ToxCore_conference_peer_number_is_ours(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number, peer_number;
    if (!PyArg_ParseTuple(args, "ii", &conference_number, &peer_number))
        return nullptr;
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    bool ours =
        tox_conference_peer_number_is_ours(call.tox(), uint32_t(conference_number), uint32_t(peer_number), &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to check if peer number is ours");
    return PyLong_FromLong(ours ? 1 : 0);
}

PyObject *ToxCore_conference_get_chatlist(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    size_t count = tox_conference_get_chatlist_size(call.tox());
    auto list = try_alloc<uint32_t>(count);
    if (!list)
        return op_failed("allocation failure");
    tox_conference_get_chatlist(call.tox(), list.get());
    return number_list(list.get(), count);
}
