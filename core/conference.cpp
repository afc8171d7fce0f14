// Methods on conferences (group chats).
#include "tox_core.hpp"

#include <cstring>
#include <iterator>

// Exposes toxcore's conference functions as methods of a Python object. A call first goes through
// a CoreCall guard on self, then parses its Python arguments, calls toxcore with an error slot,
// and turns the answer into a Python object or a raised error. Conferences live inside toxcore and
// are addressed by number, so nothing about them is stored here; creating and joining also pass
// may_grow beforehand and renewed afterwards, and deleting may be deferred. The per-peer queries
// of the second half share query_peer, which does the guard, parsing and error text around a small
// lambda.
constexpr size_t title_buffer_size = TOX_MAX_NAME_LENGTH;

// Unlike the other getters, this one raises nothing when toxcore refuses: an unknown conference
// and one without a title both give an empty str, so callers can't tell them apart.
PyObject *ToxCore_conference_get_title(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    // The zero fill matters: toxcore writes the title's bytes without a terminator, and its length
    // isn't asked for. The whole buffer goes to text_from_buffer, so whatever follows a short
    // title must be zeros and not stack leftovers.
    uint8_t title[title_buffer_size] = {};
    Tox_Err_Conference_Title err = TOX_ERR_CONFERENCE_TITLE_OK;
    // The number was parsed as a signed int, so -1 arrives here as 4294967295; toxcore answers
    // such a number with its not-found error, as for any other unknown conference.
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
    TextArg title;
    if (!PyArg_ParseTuple(args, "iO&", &conference_number, text_arg, &title))
        return nullptr;
    Tox_Err_Conference_Title err = TOX_ERR_CONFERENCE_TITLE_OK;
    // The length is passed explicitly, so the text needs no terminator. The TextArg is a local
    // that has to outlive this call, since bytes() is read during it.
    tox_conference_set_title(call.tox(), uint32_t(conference_number), title.bytes(), title.size(), &err);
    if (err != TOX_ERR_CONFERENCE_TITLE_OK)
        return op_failed("failed to set the conference title", err);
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
    // The returned type means something only while err is OK, so err is tested before the value is
    // converted. Python gets toxcore's enum value as a plain int.
    Tox_Conference_Type type = tox_conference_get_type(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_GET_TYPE_OK)
        return op_failed("failed to get conference type", err);
    return PyLong_FromLong(long(type));
}

PyObject *ToxCore_conference_new(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    // may_grow is asked before toxcore creates anything, so a refusal leaves no conference behind.
    // The short circuit also keeps it from running when the guard failed.
    if (!call || !may_grow(as_core(self), Growth::conferences, "conference_new"))
        return nullptr;
    Tox_Err_Conference_New err = TOX_ERR_CONFERENCE_NEW_OK;
    uint32_t conference_number = tox_conference_new(call.tox(), &err);
    if (err != TOX_ERR_CONFERENCE_NEW_OK)
        return op_failed("failed to create conference", err);
    // Runs only after success, because the number is not valid before. toxcore can give a new
    // conference the number of a deleted one, so the same Target may have stood for another
    // conference earlier.
    renewed(as_core(self), Target{Target::conference, conference_number});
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
    // While must_defer holds, the conference is not deleted here: the work is packed into a lambda
    // and handed to defer_returning. Otherwise the deletion happens at once, below.
    if (must_defer(core)) {
        Tox_Err_Conference_Get_Type found = TOX_ERR_CONFERENCE_GET_TYPE_OK;
        // Asking for the type serves as an existence test; the type itself is dropped. It lets an
        // unknown number raise now, in the caller's own call, as it would on the direct path.
        tox_conference_get_type(call.tox(), uint32_t(conference_number), &found);
        // The code reported is the delete call's not-found, not the get-type one, so Python sees
        // the same error code on both paths.
        if (found != TOX_ERR_CONFERENCE_GET_TYPE_OK)
            return op_failed("failed to delete conference", TOX_ERR_CONFERENCE_DELETE_CONFERENCE_NOT_FOUND);
        // Its only failure is a conference that is gone already.
        auto remove = [number = uint32_t(conference_number)](ToxCore *c) noexcept {
            // The number was captured by value because this function's locals may be gone when the
            // lambda runs, and the Tox pointer is read from the core at that moment.
            tox_conference_delete(c->tox, number, nullptr);
            return true;
        };
        // The Target names the conference that the deferred work concerns, and Py_None is passed
        // as the result, matching what the direct path returns.
        return defer_returning(core, Target{Target::conference, uint32_t(conference_number)}, Py_None, remove);
    }
    Tox_Err_Conference_Delete err = TOX_ERR_CONFERENCE_DELETE_OK;
    tox_conference_delete(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_DELETE_OK)
        return op_failed("failed to delete conference", err);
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
    // The title buffer's size fits names too, being TOX_MAX_NAME_LENGTH. It is zero-filled for the
    // same reason as in conference_get_title: the name's length isn't asked for and the full
    // buffer is passed on.
    uint8_t name[title_buffer_size] = {};
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    tox_conference_peer_get_name(call.tox(), uint32_t(conference_number), uint32_t(peer_number), name, &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to get conference peer name", err);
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
        return op_failed("failed to invite friend", err);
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
    // Arguments are parsed before may_grow is asked, so a malformed call raises the parser's error
    // first. The cookie is binary and may hold zero bytes, hence "s#" with a length; its pointer
    // is borrowed from args and is used only within this call.
    if (!PyArg_ParseTuple(args, "is#", &friend_number, &cookie, &length) ||
        !may_grow(as_core(self), Growth::conferences, "conference_join"))
        return nullptr;
    Tox_Err_Conference_Join err = TOX_ERR_CONFERENCE_JOIN_OK;
    uint32_t conference_number =
        tox_conference_join(call.tox(), uint32_t(friend_number), bytes(cookie), size_t(length), &err);
    if (err != TOX_ERR_CONFERENCE_JOIN_OK)
        return op_failed("failed to join conference", err);
    // As in conference_new, the number may be a reused one, so renewed is told about it before
    // Python receives it.
    renewed(as_core(self), Target{Target::conference, conference_number});
    return PyLong_FromUnsignedLong(conference_number);
}

PyObject *ToxCore_conference_send_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number, type;
    TextArg message;
    if (!PyArg_ParseTuple(args, "iiO&", &conference_number, &type, text_arg, &message))
        return nullptr;
    Tox_Err_Conference_Send_Message err = TOX_ERR_CONFERENCE_SEND_MESSAGE_OK;
    // toxcore gives no message id for conference messages, unlike friend messages, so there is
    // nothing to return on success but None.
    tox_conference_send_message(call.tox(), uint32_t(conference_number), static_cast<Tox_Message_Type>(type),
                                message.bytes(), message.size(), &err);
    if (err != TOX_ERR_CONFERENCE_SEND_MESSAGE_OK)
        return op_failed("failed to send conference message", err);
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
    // Failure is read from err and not from the count, so a count of zero can be returned as an
    // ordinary answer.
    uint32_t count = tox_conference_peer_count(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to get conference peer count", err);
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
    // False stands both for "not ours" and for a failed query; only err tells them apart, so it
    // must be checked before the answer is used.
    bool ours =
        tox_conference_peer_number_is_ours(call.tox(), uint32_t(conference_number), uint32_t(peer_number), &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return op_failed("failed to check if peer number is ours", err);
    // The result is the int 1 or 0, not a Python bool.
    return PyLong_FromLong(ours ? 1 : 0);
}

PyObject *ToxCore_conference_get_chatlist(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // toxcore's list call takes no capacity and writes one number per conference, so the array
    // must have exactly the size asked for here. Nothing that could add a conference may come
    // between the two calls.
    size_t count = tox_conference_get_chatlist_size(call.tox());
    auto list = try_alloc<uint32_t>(count);
    if (!list)
        return op_failed("allocation failure");
    tox_conference_get_chatlist(call.tox(), list.get());
    // The array belongs to this function and is freed on return, after number_list has built its
    // result from it.
    return number_list(list.get(), count);
}

// Conference ids, peers' keys, offline peers.

static_assert(TOX_CONFERENCE_ID_SIZE == 32);

namespace {

// Indexed by toxcore's error code. Entry 0 is the OK code and has no text, since peer_query_failed
// is called only for failures; code 2, for instance, gives "no such peer".
constexpr const char *peer_query_reasons[] = {
    nullptr,
    "no such conference",
    "no such peer",
    "not connected to the conference",
};
// Ties the table to the enum: four entries for a last known code of 3. A code added after that one
// would not trip this, and is caught by the range test in peer_query_failed.
static_assert(std::size(peer_query_reasons) == TOX_ERR_CONFERENCE_PEER_QUERY_NO_CONNECTION + 1);

PyObject *peer_query_failed(const char *what, Tox_Err_Conference_Peer_Query err) noexcept
{
    // The cast to size_t makes a negative code huge, so one comparison covers both ends of the
    // table.
    const char *reason = size_t(err) < std::size(peer_query_reasons) ? peer_query_reasons[err] : "unknown error";
    return op_failed_code(err, "failed to get %s: %s", what, reason);
}

// Parses a conference number and a peer number ("ii"); false with the parser's error set.
bool parse_peer(PyObject *args, uint32_t *conference_number, uint32_t *peer_number) noexcept
{
    // The outputs are written only after both numbers have parsed, so on failure the caller's
    // variables stay unset and must not be read.
    int conference, peer;
    if (!PyArg_ParseTuple(args, "ii", &conference, &peer))
        return false;
    *conference_number = uint32_t(conference);
    *peer_number = uint32_t(peer);
    return true;
}

// A peer query's guard, numbers and error slot; `query(tox, conference, peer, &err)` returns
// the result, or nullptr with err set (toxcore refused) or with a Python error.
template <class Query>
PyObject *query_peer(PyObject *self, PyObject *args, const char *what, Query query) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t conference_number, peer_number;
    if (!parse_peer(args, &conference_number, &peer_number))
        return nullptr;
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    // Ref takes ownership of the query's new object, so it is released if the error branch below
    // is taken.
    Ref result{query(call.tox(), conference_number, peer_number, &err)};
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return peer_query_failed(what, err);
    // With err OK, a nullptr here means that the query has already set a Python error; it is
    // passed up as it stands, not replaced by a toxcore reason.
    return result.release();
}

using PeerKeyQuery = bool(const Tox *, uint32_t, uint32_t, uint8_t *, Tox_Err_Conference_Peer_Query *);

// The public key of a peer or an offline peer, as hex text.
PyObject *peer_public_key(PyObject *self, PyObject *args, PeerKeyQuery *get, const char *what) noexcept
{
    // Peers and offline peers differ only in the toxcore function that reads the key, so that
    // function comes in as a pointer, captured by value.
    return query_peer(self, args, what,
                      [get](Tox *tox, uint32_t conference, uint32_t peer, Tox_Err_Conference_Peer_Query *err) {
                          uint8_t key[TOX_PUBLIC_KEY_SIZE];
                          // The key is read only if toxcore filled it. On refusal the lambda
                          // returns nullptr with err set, and query_peer turns that into the
                          // message containing `what`.
                          return get(tox, conference, peer, key, err) ? hex_text(key, TOX_PUBLIC_KEY_SIZE) : nullptr;
                      });
}

}  // namespace

PyObject *ToxCore_conference_get_id(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    uint8_t id[TOX_CONFERENCE_ID_SIZE];
    // This toxcore call has no error slot, only a bool, so the exception carries no code and the
    // text names the one reason.
    if (!tox_conference_get_id(call.tox(), uint32_t(conference_number), id))
        return op_failed("failed to get conference id: no such conference");
    return hex_text(id, TOX_CONFERENCE_ID_SIZE);
}

// The reverse of conference_get_id: the hex text returned there finds the current number. An id
// keeps naming the same conference, while a number can pass to another one after a deletion.
PyObject *ToxCore_conference_by_id(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &text, &length))
        return nullptr;
    uint8_t id[TOX_CONFERENCE_ID_SIZE];
    // Both the text's length and the wanted byte count are given, 32 bytes being 64 hex digits. On
    // false the Python error is already set, so nothing is added here.
    if (!decode_hex(text, length, TOX_CONFERENCE_ID_SIZE, id, "conference id"))
        return nullptr;
    Tox_Err_Conference_By_Id err = TOX_ERR_CONFERENCE_BY_ID_OK;
    uint32_t conference_number = tox_conference_by_id(call.tox(), id, &err);
    if (err != TOX_ERR_CONFERENCE_BY_ID_OK)
        return op_failed_code(err, "no conference with that id");
    return PyLong_FromUnsignedLong(conference_number);
}

PyObject *ToxCore_conference_peer_get_public_key(PyObject *self, PyObject *args) noexcept
{
    return peer_public_key(self, args, tox_conference_peer_get_public_key, "conference peer public key");
}

// Takes a conference number alone, so it can't go through query_peer, which parses two; it shares
// only the error text.
PyObject *ToxCore_conference_offline_peer_count(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    uint32_t count = tox_conference_offline_peer_count(call.tox(), uint32_t(conference_number), &err);
    if (err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
        return peer_query_failed("conference offline peer count", err);
    return PyLong_FromUnsignedLong(count);
}

// Offline peers are numbered in a list of their own, so a number from here doesn't name the same
// peer in the conference_peer_ methods, and the other way round.
PyObject *ToxCore_conference_offline_peer_get_name(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "conference offline peer name",
                      [](Tox *tox, uint32_t conference, uint32_t peer, Tox_Err_Conference_Peer_Query *err) {
                          size_t size = tox_conference_offline_peer_get_name_size(tox, conference, peer, err);
                          // toxcore keeps at most TOX_MAX_NAME_LENGTH bytes of a name; never trust more.
                          uint8_t name[title_buffer_size] = {};
                          // The size means nothing if toxcore refused, so this test comes before
                          // the size is compared; the other order could raise the length error for
                          // a missing peer. The cast keeps every return of the lambda the same
                          // type, which its deduced return type requires.
                          if (*err != TOX_ERR_CONFERENCE_PEER_QUERY_OK)
                              return static_cast<PyObject *>(nullptr);
                          // Checked before toxcore writes into name: 128 bytes fit, 129 would run
                          // past the end. err stays OK here, so query_peer passes this Python
                          // error on.
                          if (size > sizeof name)
                              return op_failed("failed to get conference offline peer name: longer than 128 bytes");
                          if (!tox_conference_offline_peer_get_name(tox, conference, peer, name, err))
                              return static_cast<PyObject *>(nullptr);
                          // The exact size is known here, so only the name's own bytes are
                          // converted, not the padded buffer as in conference_peer_get_name.
                          return peer_text(name, size);
                      });
}

PyObject *ToxCore_conference_offline_peer_get_public_key(PyObject *self, PyObject *args) noexcept
{
    return peer_public_key(self, args, tox_conference_offline_peer_get_public_key,
                           "conference offline peer public key");
}

PyObject *ToxCore_conference_offline_peer_get_last_active(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "conference offline peer last active time",
                      [](Tox *tox, uint32_t conference, uint32_t peer, Tox_Err_Conference_Peer_Query *err) {
                          uint64_t seconds = tox_conference_offline_peer_get_last_active(tox, conference, peer, err);
                          // On refusal the returned seconds are not a time, so no datetime is
                          // built from them and query_peer reports err.
                          return *err == TOX_ERR_CONFERENCE_PEER_QUERY_OK ? datetime_from_timestamp(seconds)
                                                                          : nullptr;
                      });
}

PyObject *ToxCore_conference_set_max_offline(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int conference_number, count;
    if (!PyArg_ParseTuple(args, "ii", &conference_number, &count))
        return nullptr;
    // Must come before the cast to uint32_t, which would turn -1 into a limit of 4294967295. Zero
    // is allowed through. PyErr_Format returns NULL, so the return raises directly.
    if (count < 0)
        return PyErr_Format(PyExc_ValueError, "the count of offline peers to keep must not be negative, not %d",
                            count);
    Tox_Err_Conference_Set_Max_Offline err = TOX_ERR_CONFERENCE_SET_MAX_OFFLINE_OK;
    // The message can name the reason outright because an unknown conference is this call's one
    // failure; the code still goes along with it.
    if (!tox_conference_set_max_offline(call.tox(), uint32_t(conference_number), uint32_t(count), &err))
        return op_failed_code(err, "failed to set the conference's offline peer count: no such conference");
    Py_RETURN_NONE;
}
