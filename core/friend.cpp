// Methods on friends and their messages.
#include "tox_core.hpp"

#include <iterator>

namespace {

// Manages the friend list, sends messages to friends and reads what toxcore knows of them. Keys
// and addresses come in as hex text, and friends are otherwise named by the number toxcore gave
// them. Both ways of adding a friend end in added(), which settles the result or explains a clash
// with a deletion still waiting. friend_delete queues that deletion when toxcore must not be
// changed at once. Some getters raise on an unknown friend, while others pass no error slot and
// return whatever toxcore answers.
constexpr const char *friend_add_messages[] = {
    nullptr,
    "unknown error",
    "message too long",
    "no message specified",
    "user's own key",
    "friend request already sent or already a friend",
    "bad checksum in address",
    "the friend was already there but the nospam was different",
    "increasing the friend list size fails",
};
// The codes run from 0 to 8, so the table needs nine entries. This catches a missing or extra
// entry but not two swapped ones, so the order must follow toxcore's enum.
static_assert(std::size(friend_add_messages) == TOX_ERR_FRIEND_ADD_MALLOC + 1);

// The result of a friend add: the new friend's number, or the failure. toxcore says only
// "already a friend" when the key's friend is still there because its deletion waits in the
// queue: that is told as such.
PyObject *added(ToxCore *core, const char *method, const uint8_t *key, uint32_t friend_number,
                Tox_Err_Friend_Add err) noexcept
{
    if (err == TOX_ERR_FRIEND_ADD_OK) {
        renewed(core, Target{Target::friend_entry, friend_number});
        return PyLong_FromUnsignedLong(friend_number);
    }
    // Both codes mean that the key is already in the friend list; the second only adds that the
    // nospam differs. Either can therefore come from a friend whose deletion is still queued.
    if (err == TOX_ERR_FRIEND_ADD_ALREADY_SENT || err == TOX_ERR_FRIEND_ADD_SET_NEW_NOSPAM) {
        uint32_t existing = tox_friend_by_public_key(core->tox, key, nullptr);
        // The lookup can find nobody, and UINT32_MAX must not be asked about as if it were a
        // friend number.
        if (existing != UINT32_MAX && ending_queued(core, Target{Target::friend_entry, existing}))
            return PyErr_Format(ToxOpError,
                                "%s() cannot add back friend %u, whose friend_delete() waits until the handler's "
                                "call returns; add it after iterate() returns",
                                method, unsigned(existing));
    }
    // Here nullptr comes without a Python error, unlike the nullptr of the branch above. Callers
    // tell the two apart with PyErr_Occurred() and word the plain failure themselves.
    return nullptr;
}

// Parses a single friend number ("i"); false with the parser's error set.
bool parse_friend(PyObject *args, uint32_t *friend_number) noexcept
{
    // Read as a signed int and then converted, so -1 becomes 4294967295 and is looked up by
    // toxcore like any other number.
    int number;
    if (!PyArg_ParseTuple(args, "i", &number))
        return false;
    *friend_number = uint32_t(number);
    return true;
}

}  // namespace

PyObject *ToxCore_friend_add(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *address_text;
    Py_ssize_t address_length;
    TextArg message;
    if (!PyArg_ParseTuple(args, "s#O&", &address_text, &address_length, text_arg, &message))
        return nullptr;
    uint8_t address[TOX_ADDRESS_SIZE];
    if (!decode_hex(address_text, address_length, TOX_ADDRESS_SIZE, address, "address"))
        return nullptr;
    ToxCore *core = as_core(self);
    // Asked before toxcore is called, so a refusal leaves the friend list as it was.
    if (!may_grow(core, Growth::friends, "friend_add"))
        return nullptr;
    Tox_Err_Friend_Add err = TOX_ERR_FRIEND_ADD_OK;
    uint32_t friend_number = tox_friend_add(call.tox(), address, message.bytes(), message.size(), &err);
    // An address starts with the public key, so the whole address can serve as the key that
    // added() looks up.
    if (PyObject *result = added(core, "friend_add", address, friend_number, err))
        return result;
    if (PyErr_Occurred())
        return nullptr;
    return op_failed(error_text(friend_add_messages, err), err);
}

PyObject *ToxCore_friend_add_norequest(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &text, &length))
        return nullptr;
    // toxcore reads only the public key: a full address or just its first 64 characters.
    uint8_t address[TOX_ADDRESS_SIZE] = {};
    // Only 32 bytes are decoded, so the 6 bytes that end a full address stay zero in the buffer.
    if (!decode_hex(text, length, TOX_PUBLIC_KEY_SIZE, address, "address or public key"))
        return nullptr;
    ToxCore *core = as_core(self);
    if (!may_grow(core, Growth::friends, "friend_add_norequest"))
        return nullptr;
    Tox_Err_Friend_Add err = TOX_ERR_FRIEND_ADD_OK;
    uint32_t friend_number = tox_friend_add_norequest(call.tox(), address, &err);
    // added() goes by the error code alone. Without this, a failure that left the code at OK would
    // be reported as success and return 4294967295 as the new friend's number.
    if (friend_number == UINT32_MAX && err == TOX_ERR_FRIEND_ADD_OK)
        err = TOX_ERR_FRIEND_ADD_NULL;
    if (PyObject *result = added(core, "friend_add_norequest", address, friend_number, err))
        return result;
    if (PyErr_Occurred())
        return nullptr;
    return op_failed("failed to add friend: %d", err);
}

PyObject *ToxCore_friend_by_public_key(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &text, &length))
        return nullptr;
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    if (!decode_hex(text, length, TOX_PUBLIC_KEY_SIZE, key, "public key"))
        return nullptr;
    Tox_Err_Friend_By_Public_Key err = TOX_ERR_FRIEND_BY_PUBLIC_KEY_OK;
    uint32_t friend_number = tox_friend_by_public_key(call.tox(), key, &err);
    if (friend_number == UINT32_MAX)
        return op_failed("no such friend", err);
    return PyLong_FromUnsignedLong(friend_number);
}

PyObject *ToxCore_friend_get_public_key(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    uint8_t key[TOX_PUBLIC_KEY_SIZE];
    Tox_Err_Friend_Get_Public_Key err = TOX_ERR_FRIEND_GET_PUBLIC_KEY_OK;
    if (!tox_friend_get_public_key(call.tox(), friend_number, key, &err))
        return op_failed("no such friend", err);
    return hex_text(key, TOX_PUBLIC_KEY_SIZE);
}

PyObject *ToxCore_friend_delete(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    ToxCore *core = as_core(self);
    if (must_defer(core)) {
        // The caller is told True before the deletion has run, so an unknown friend has to be
        // refused now, while an exception can still reach the caller.
        if (!tox_friend_exists(call.tox(), friend_number))
            return op_failed("failed to delete friend", TOX_ERR_FRIEND_DELETE_FRIEND_NOT_FOUND);
        // Its only failure is a friend that is gone already. The friend's call ends inside it,
        // whose handler may drop the last reference to the ToxAV.
        auto remove = [friend_number](ToxCore *c) noexcept {
            // The reference is declared before the deletion, so it is released only after
            // tox_friend_delete() has returned.
            Ref av_alive = hold_av(c);
            tox_friend_delete(c->tox, friend_number, nullptr);
            return true;
        };
        // Queued as a friend_entry under this number, which is what added() asks ending_queued()
        // about when the same key is added back too early.
        return defer_returning(core, Target{Target::friend_entry, friend_number}, Py_True, remove);
    }
    Ref av_alive = hold_av(core);
    Tox_Err_Friend_Delete err = TOX_ERR_FRIEND_DELETE_OK;
    if (!tox_friend_delete(call.tox(), friend_number, &err))
        return op_failed("failed to delete friend", err);
    Py_RETURN_TRUE;
}

PyObject *ToxCore_friend_get_connection_status(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    // TCP and UDP connections both give True. The error slot is left out, so an unknown friend
    // raises no exception here.
    return PyBool_FromLong(tox_friend_get_connection_status(call.tox(), friend_number, nullptr) !=
                           TOX_CONNECTION_NONE);
}

PyObject *ToxCore_friend_exists(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    return PyBool_FromLong(tox_friend_exists(call.tox(), friend_number));
}

PyObject *ToxCore_friend_send_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int friend_number, type;
    TextArg message;
    if (!PyArg_ParseTuple(args, "iiO&", &friend_number, &type, text_arg, &message))
        return nullptr;
    // toxcore aborts the process on a message type it does not know instead of failing.
    if (type != TOX_MESSAGE_TYPE_NORMAL && type != TOX_MESSAGE_TYPE_ACTION)
        return op_failed("failed to send message");
    Tox_Err_Friend_Send_Message err = TOX_ERR_FRIEND_SEND_MESSAGE_OK;
    uint32_t message_id = tox_friend_send_message(call.tox(), uint32_t(friend_number),
                                                  static_cast<Tox_Message_Type>(type), message.bytes(),
                                                  message.size(), &err);
    // Ids wrap to 0 after UINT32_MAX messages: only the error slot tells a failure.
    if (err != TOX_ERR_FRIEND_SEND_MESSAGE_OK)
        return op_failed("failed to send message", err);
    return PyLong_FromUnsignedLong(message_id);
}

PyObject *ToxCore_friend_get_name(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    // Zeroed because toxcore writes only the bytes of the name and adds no terminator, while the
    // whole buffer is passed on as text.
    uint8_t name[TOX_MAX_NAME_LENGTH] = {};
    Tox_Err_Friend_Query err = TOX_ERR_FRIEND_QUERY_OK;
    if (!tox_friend_get_name(call.tox(), friend_number, name, &err))
        return op_failed("failed to get name", err);
    return text_from_buffer(name, sizeof name);
}

PyObject *ToxCore_friend_get_name_size(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    Tox_Err_Friend_Query err = TOX_ERR_FRIEND_QUERY_OK;
    // toxcore's failure value is the largest size_t. Narrowed to 32 bits it is still all ones, so
    // it equals UINT32_MAX on every platform.
    auto size = uint32_t(tox_friend_get_name_size(call.tox(), friend_number, &err));
    if (size == UINT32_MAX)
        return op_failed("failed to get name size", err);
    return PyLong_FromUnsignedLong(size);
}

PyObject *ToxCore_friend_get_status_message_size(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    // A failure is returned as a number, not raised: a size_t with all bits set narrows to
    // 0xFFFFFFFF, which reads as -1 when signed. Ordinary sizes pass through unchanged.
    auto size = uint32_t(tox_friend_get_status_message_size(call.tox(), friend_number, nullptr));
    return PyLong_FromLong(long(int32_t(size)));
}

PyObject *ToxCore_friend_get_status_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    // The error slot is left out, so the buffer is zeroed beforehand: if toxcore writes nothing,
    // the text is made from zero bytes and not from leftovers on the stack.
    uint8_t message[TOX_MAX_STATUS_MESSAGE_LENGTH] = {};
    tox_friend_get_status_message(call.tox(), friend_number, message, nullptr);
    return text_from_buffer(message, sizeof message);
}

PyObject *ToxCore_friend_get_status(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    return PyLong_FromLong(long(tox_friend_get_status(call.tox(), friend_number, nullptr)));
}

PyObject *ToxCore_friend_get_last_online(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    uint64_t seconds = tox_friend_get_last_online(call.tox(), friend_number, nullptr);
    // A time of 0 gives None instead of a date in 1970.
    if (seconds == 0)
        Py_RETURN_NONE;
    return datetime_from_timestamp(seconds);
}

PyObject *ToxCore_friend_get_typing(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t friend_number;
    if (!parse_friend(args, &friend_number))
        return nullptr;
    return PyBool_FromLong(tox_friend_get_typing(call.tox(), friend_number, nullptr));
}
