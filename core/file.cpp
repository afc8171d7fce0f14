// Methods on file transfers.
#include "tox_core.hpp"
#include "../module/buffer.hpp"

#include <cstring>

// Starts, steers and feeds file transfers for Python callers. Each method checks the core through
// a CoreCall, parses its arguments, calls toxcore and turns a failure into an exception with
// op_failed. A transfer is known by its friend number and file number together, and file_send
// hands out the file number that the other methods take. Cancelling is the one control that may
// have to wait: it is then queued under the same kind of Target that file_send reports as renewed.
static_assert(TOX_FILE_ID_LENGTH == 32);

namespace {

// A file id: a str gives its first 32 UTF-8 bytes as they are (lone surrogates encoded back as
// in every text argument); a bytes-like object is the raw id, exactly 32 bytes.
bool parse_file_id(PyObject *obj, uint8_t (&id)[TOX_FILE_ID_LENGTH]) noexcept
{
    if (PyUnicode_Check(obj)) {
        TextArg text;
        if (!text_arg(obj, &text))
            return false;
        // The length counts UTF-8 bytes, not characters: 31 ASCII letters are refused, 16 two-byte
        // letters are enough, and of 40 ASCII letters the last 8 are ignored. The cut may fall
        // inside a character.
        if (text.size() < TOX_FILE_ID_LENGTH) {
            PyErr_Format(ToxOpError, "file_id must be at least %d bytes in UTF-8, got %zu", TOX_FILE_ID_LENGTH,
                         text.size());
            return false;
        }
        std::memcpy(id, text.bytes(), TOX_FILE_ID_LENGTH);
        return true;
    }
    BufferArg raw;
    // The copy below reads one unbroken run of bytes, so a memoryview with gaps is refused here.
    // Only a TypeError is reworded; a BufferError reaches the caller as it was raised.
    if (PyObject_GetBuffer(obj, raw.view(), PyBUF_C_CONTIGUOUS) < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "file_id must be str or a bytes-like object, not %.200s",
                         Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    if (raw.size() != TOX_FILE_ID_LENGTH) {
        PyErr_Format(PyExc_ValueError, "a file_id of bytes is %d bytes, not %zu", TOX_FILE_ID_LENGTH, raw.size());
        return false;
    }
    std::memcpy(id, raw.data(), TOX_FILE_ID_LENGTH);
    return true;
}

}  // namespace

PyObject *ToxCore_file_send(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, kind;
    unsigned long long file_size;
    PyObject *id_arg;
    TextArg filename;
    // "K" does not check for overflow, so a size of -1 arrives as 2**64 - 1, which toxcore takes
    // as a stream of unknown length. "O" leaves the id unconverted, since parse_file_id accepts
    // two kinds of object.
    if (!PyArg_ParseTuple(args, "iiKOO&", &friend_number, &kind, &file_size, &id_arg, text_arg, &filename))
        return nullptr;
    // toxcore always reads 32 bytes of the id.
    uint8_t file_id[TOX_FILE_ID_LENGTH];
    if (!parse_file_id(id_arg, file_id))
        return nullptr;
    Tox_Err_File_Send err = TOX_ERR_FILE_SEND_OK;
    uint32_t file_number = tox_file_send(call.tox(), uint32_t(friend_number), uint32_t(kind), uint64_t(file_size),
                                         file_id, filename.bytes(), filename.size(), &err);
    if (file_number == UINT32_MAX)
        return op_failed("tox_file_send() failed: %d", err);
    // Done only after toxcore has accepted the transfer, because the file number in the Target is
    // known only then.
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
    // Only a cancel ends the transfer, so only a cancel is queued; pausing and resuming go
    // straight to toxcore even while must_defer() holds.
    if (control == TOX_FILE_CONTROL_CANCEL && must_defer(core)) {
        // Refused now as toxcore would refuse the cancel itself, in its order.
        uint8_t id[TOX_FILE_ID_LENGTH];
        if (!tox_friend_exists(call.tox(), uint32_t(friend_number)))
            return op_failed("tox_file_control() failed", TOX_ERR_FILE_CONTROL_FRIEND_NOT_FOUND);
        if (tox_friend_get_connection_status(call.tox(), uint32_t(friend_number), nullptr) == TOX_CONNECTION_NONE)
            return op_failed("tox_file_control() failed", TOX_ERR_FILE_CONTROL_FRIEND_NOT_CONNECTED);
        if (!tox_file_get_file_id(call.tox(), uint32_t(friend_number), uint32_t(file_number), id, nullptr))
            return op_failed("tox_file_control() failed", TOX_ERR_FILE_CONTROL_NOT_FOUND);
        // Captures plain numbers by value, because it runs after this method has returned and its
        // locals are gone. It returns false only after op_failed has been called.
        auto cancel = [friend_id = uint32_t(friend_number), file_id = uint32_t(file_number)](ToxCore *c) noexcept {
            Tox_Err_File_Control err = TOX_ERR_FILE_CONTROL_OK;
            tox_file_control(c->tox, friend_id, file_id, TOX_FILE_CONTROL_CANCEL, &err);
            // A transfer ended meanwhile (toxcore ends them with the friend connection) is done.
            if (err == TOX_ERR_FILE_CONTROL_OK || err == TOX_ERR_FILE_CONTROL_FRIEND_NOT_FOUND ||
                err == TOX_ERR_FILE_CONTROL_FRIEND_NOT_CONNECTED || err == TOX_ERR_FILE_CONTROL_NOT_FOUND)
                return true;
            op_failed("tox_file_control() failed", err);
            return false;
        };
        Target transfer{Target::transfer, uint32_t(friend_number), uint32_t(file_number)};
        return defer_returning(core, transfer, Py_True, cancel);
    }
    Tox_Err_File_Control err = TOX_ERR_FILE_CONTROL_OK;
    if (!tox_file_control(call.tox(), uint32_t(friend_number), uint32_t(file_number),
                          static_cast<Tox_File_Control>(control), &err))
        return op_failed("tox_file_control() failed", err);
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
    // An empty buffer is passed on as a chunk of length 0, with which toxcore ends a stream of
    // unknown size.
    if (!tox_file_send_chunk(call.tox(), uint32_t(friend_number), uint32_t(file_number), uint64_t(position),
                             data.data(), data.size(), &err))
        return op_failed("tox_file_send_chunk() failed:%d", err);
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
        return op_failed("tox_file_seek() failed: %d", err);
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
        return op_failed("tox_file_get_file_id() failed: %d", err);
    // The 32 bytes become 64 hex digits. file_send does not decode hex: given this text as a str
    // it would take the first 32 digits as the id, so the same id must go back as bytes.
    return hex_text(file_id, TOX_FILE_ID_LENGTH);
}
