// Methods on file transfers.
#include "tox_core.hpp"
#include "../module/buffer.hpp"

#include <cstring>

static_assert(TOX_FILE_ID_LENGTH == 32);

PyObject *ToxCore_file_send(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, kind;
    unsigned long long file_size;
    const char *file_id;
    TextArg filename;
    if (!PyArg_ParseTuple(args, "iiKsO&", &friend_number, &kind, &file_size, &file_id, text_arg, &filename))
        return nullptr;
    // The id is the text's first 32 UTF-8 bytes, taken as they are; toxcore always reads 32.
    size_t id_length = std::strlen(file_id);
    if (id_length < TOX_FILE_ID_LENGTH)
        return PyErr_Format(ToxOpError, "file_id must be at least %d bytes in UTF-8, got %zu", TOX_FILE_ID_LENGTH,
                            id_length);
    Tox_Err_File_Send err = TOX_ERR_FILE_SEND_OK;
    uint32_t file_number = tox_file_send(call.tox(), uint32_t(friend_number), uint32_t(kind), uint64_t(file_size),
                                         bytes(file_id), filename.bytes(), filename.size(), &err);
    if (file_number == UINT32_MAX)
        return op_failed("tox_file_send() failed: %d", int(err));
    renewed(as_core(self), Target{Target::transfer, uint32_t(friend_number), file_number});
    return PyLong_FromUnsignedLong(file_number);
}

PyObject *ToxCore_file_control(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, file_number, control;
    if (!PyArg_ParseTuple(args, "iii", &friend_number, &file_number, &control))
        return nullptr;
    ToxCore *core = as_core(self);
    if (control == TOX_FILE_CONTROL_CANCEL && must_defer(core)) {
        uint8_t id[TOX_FILE_ID_LENGTH];
        if (!tox_file_get_file_id(call.tox(), uint32_t(friend_number), uint32_t(file_number), id, nullptr) ||
            tox_friend_get_connection_status(call.tox(), uint32_t(friend_number), nullptr) == TOX_CONNECTION_NONE)
            return op_failed("tox_file_control() failed");
        auto cancel = [friend_id = uint32_t(friend_number), file_id = uint32_t(file_number)](ToxCore *c) noexcept {
            Tox_Err_File_Control err = TOX_ERR_FILE_CONTROL_OK;
            tox_file_control(c->tox, friend_id, file_id, TOX_FILE_CONTROL_CANCEL, &err);
            // A transfer ended meanwhile (toxcore ends them with the friend connection) is done.
            if (err == TOX_ERR_FILE_CONTROL_OK || err == TOX_ERR_FILE_CONTROL_FRIEND_NOT_FOUND ||
                err == TOX_ERR_FILE_CONTROL_FRIEND_NOT_CONNECTED || err == TOX_ERR_FILE_CONTROL_NOT_FOUND)
                return true;
            op_failed("tox_file_control() failed");
            return false;
        };
        Target transfer{Target::transfer, uint32_t(friend_number), uint32_t(file_number)};
        return defer_returning(core, transfer, Py_True, cancel);
    }
    if (!tox_file_control(call.tox(), uint32_t(friend_number), uint32_t(file_number),
                          static_cast<Tox_File_Control>(control), nullptr))
        return op_failed("tox_file_control() failed");
    Py_RETURN_TRUE;
}

PyObject *ToxCore_file_send_chunk(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, file_number;
    unsigned long long position;
    // Any C-contiguous buffer, read in place (and still a str, as its UTF-8).
    BufferArg data;
    if (!PyArg_ParseTuple(args, "iiKs*", &friend_number, &file_number, &position, data.view()))
        return nullptr;
    Tox_Err_File_Send_Chunk err = TOX_ERR_FILE_SEND_CHUNK_OK;
    if (!tox_file_send_chunk(call.tox(), uint32_t(friend_number), uint32_t(file_number), uint64_t(position),
                             data.data(), data.size(), &err))
        return op_failed("tox_file_send_chunk() failed:%d", int(err));
    Py_RETURN_TRUE;
}

PyObject *ToxCore_file_seek(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, file_number;
    unsigned long long position;
    if (!PyArg_ParseTuple(args, "iiK", &friend_number, &file_number, &position))
        return nullptr;
    Tox_Err_File_Seek err = TOX_ERR_FILE_SEEK_OK;
    if (!tox_file_seek(call.tox(), uint32_t(friend_number), uint32_t(file_number), uint64_t(position), &err))
        return op_failed("tox_file_seek() failed: %d", int(err));
    Py_RETURN_TRUE;
}

PyObject *ToxCore_file_get_file_id(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, file_number;
    if (!PyArg_ParseTuple(args, "ii", &friend_number, &file_number))
        return nullptr;
    uint8_t file_id[TOX_FILE_ID_LENGTH];
    Tox_Err_File_Get err = TOX_ERR_FILE_GET_OK;
    if (!tox_file_get_file_id(call.tox(), uint32_t(friend_number), uint32_t(file_number), file_id, &err))
        return op_failed("tox_file_get_file_id() failed: %d", int(err));
    return hex_text(file_id, TOX_FILE_ID_LENGTH);
}
