// Methods on the new group chats (tox_group_*, toxcore 0.2.19 and later). Built against an
// older toxcore, every one of them refuses.
#include "tox_core.hpp"
#include "../module/buffer.hpp"
#include "../module/toxcore_features.hpp"

#include <array>
#include <cstring>
#include <iterator>

#if DRELLUM_HAVE_GROUPS

// Creates, joins, runs and queries group chats, naming each group by its number and each member by
// a peer id within that group. Plain getters go through query_group or query_peer, and setters of
// a single state value through set_state; these check the core, parse the numbers and turn
// toxcore's error into an exception, so a method adds only its toxcore call. The other methods do
// those steps themselves. Failures are worded from tables indexed by error code. Methods that gain
// a group ask may_grow first and report renewed after, and leaving may be queued.
static_assert(TOX_GROUP_CHAT_ID_SIZE == 32 && TOX_GROUP_PEER_PUBLIC_KEY_SIZE == TOX_PUBLIC_KEY_SIZE);

namespace {

// toxcore's reasons by error code, for the message of OperationFailedError.
template <class Err, size_t N>
PyObject *group_failed(const char *what, Err err, const char *const (&reasons)[N]) noexcept
{
    // The code picks the reason and `what` names the action: leaving with code 1 reads "failed to
    // leave group: no such group". The code is passed along as well, apart from the text.
    return op_failed_code(err, "failed to %s: %s", what, error_text(reasons, err));
}

// These wordings occur in many of the tables below, so they are named once to keep the messages
// the same for every method.
constexpr const char *no_group = "no such group";
constexpr const char *no_peer = "no such peer";
constexpr const char *no_permission = "not permitted to the own role";
constexpr const char *fail_send = "the packet failed to send";
constexpr const char *disconnected = "the group is disconnected";

// Slot 0 of each table belongs to the OK code and holds nullptr, because group_failed is called
// only after a code other than OK. This table serves three enums whose only failure is an unknown
// group.
constexpr const char *group_only_reasons[] = {nullptr, no_group};
// Each table is checked like this one: its size must be the last error code plus one, here 2 == 1
// + 1. A new code at the end of the enum, or a forgotten entry, stops the build, but entries in
// the wrong order do not.
static_assert(std::size(group_only_reasons) == TOX_ERR_GROUP_STATE_QUERY_GROUP_NOT_FOUND + 1);
// The other two enums that use this table must have their failure at the same code, or error_text
// would pick the wrong slot.
static_assert(TOX_ERR_GROUP_SELF_QUERY_GROUP_NOT_FOUND == 1 && TOX_ERR_GROUP_IS_CONNECTED_GROUP_NOT_FOUND == 1);
constexpr const char *peer_query_reasons[] = {nullptr, no_group, no_peer};
static_assert(std::size(peer_query_reasons) == TOX_ERR_GROUP_PEER_QUERY_PEER_NOT_FOUND + 1);
constexpr const char *new_reasons[] = {
    nullptr, "the group name (at most 48 bytes) or the own name (at most 128) is too long",
    "the group name or the own name is empty", "the group instance failed to initialise",
    "the group state failed to initialise", "the group failed to announce itself on the DHT",
};
static_assert(std::size(new_reasons) == TOX_ERR_GROUP_NEW_ANNOUNCE + 1);
constexpr const char *join_reasons[] = {
    nullptr, "the group instance failed to initialise", "bad chat id", "the own name is empty",
    "the own name is longer than 128 bytes", "the password is longer than 32 bytes", "toxcore failed to start joining",
};
static_assert(std::size(join_reasons) == TOX_ERR_GROUP_JOIN_CORE + 1);
// Disconnecting twice is an error with its own reason, not a silent success.
constexpr const char *disconnect_reasons[] = {nullptr, no_group, "the group is already disconnected"};
static_assert(std::size(disconnect_reasons) == TOX_ERR_GROUP_DISCONNECT_ALREADY_DISCONNECTED + 1);
constexpr const char *reconnect_reasons[] = {nullptr, no_group, "toxcore failed to reconnect"};
static_assert(std::size(reconnect_reasons) == TOX_ERR_GROUP_RECONNECT_CORE + 1);
constexpr const char *leave_reasons[] = {nullptr, no_group, "the parting message is longer than 128 bytes",
                                         "the parting packet failed to send"};
static_assert(std::size(leave_reasons) == TOX_ERR_GROUP_LEAVE_FAIL_SEND + 1);
constexpr const char *self_name_reasons[] = {nullptr, no_group, "the name is longer than 128 bytes",
                                             "the name is empty", fail_send};
static_assert(std::size(self_name_reasons) == TOX_ERR_GROUP_SELF_NAME_SET_FAIL_SEND + 1);
constexpr const char *self_status_reasons[] = {nullptr, no_group, fail_send};
static_assert(std::size(self_status_reasons) == TOX_ERR_GROUP_SELF_STATUS_SET_FAIL_SEND + 1);
// Being disconnected comes last here and in several other tables, but not in all of them; compare
// packet_reasons before copying a row.
constexpr const char *topic_reasons[] = {
    nullptr, no_group, "the topic is longer than 512 bytes", no_permission, "the packet could not be made",
    fail_send, disconnected,
};
static_assert(std::size(topic_reasons) == TOX_ERR_GROUP_TOPIC_SET_DISCONNECTED + 1);
// Stays outside the condition below because group_by_id uses it with toxcore's own lookup and with
// the local one alike.
constexpr const char *by_id_reasons[] = {nullptr, "no chat id", "no group with that chat id"};
#if DRELLUM_HAVE_GROUP_BY_ID
static_assert(std::size(by_id_reasons) == TOX_ERR_GROUP_BY_ID_NOT_FOUND + 1);
#else
// toxcore's Tox_Err_Group_By_Id, which the headers of 0.2.19 and 0.2.20 lack.
enum Tox_Err_Group_By_Id { TOX_ERR_GROUP_BY_ID_OK, TOX_ERR_GROUP_BY_ID_NULL, TOX_ERR_GROUP_BY_ID_NOT_FOUND };

// Gives the name without the common prefix, and nullptr for a value outside the enum.
constexpr const char *error_name(Tox_Err_Group_By_Id err) noexcept
{
    switch (err) {
    case TOX_ERR_GROUP_BY_ID_OK: return "OK";
    case TOX_ERR_GROUP_BY_ID_NULL: return "NULL";
    case TOX_ERR_GROUP_BY_ID_NOT_FOUND: return "NOT_FOUND";
    }
    return nullptr;
}

// Group numbers index toxcore's array of chats, so every group has a number below the count of
// numbers tried once all of them have been found.
uint32_t tox_group_by_id(const Tox *tox, const uint8_t *chat_id, Tox_Err_Group_By_Id *err) noexcept
{
    // Counted once before the search. With no groups the loop does not run and the answer is
    // NOT_FOUND.
    const uint32_t groups = tox_group_get_number_groups(tox);
    uint8_t id[TOX_GROUP_CHAT_ID_SIZE];
    // Numbers can have gaps once groups have been left. With two groups at 0 and 3, the tries at 1
    // and 2 fail, `found` reaches 2 at number 3, and the search stops there. The second condition
    // bounds the loop should the count never be reached.
    for (uint32_t number = 0, found = 0; found < groups && number < UINT32_MAX; ++number) {
        Tox_Err_Group_State_Query query;
        // A failed query marks an unused number, which must not count towards `found`, or the
        // search would stop before the last group.
        if (!tox_group_get_chat_id(tox, number, id, &query))
            continue;
        ++found;
        if (std::memcmp(id, chat_id, sizeof id) == 0) {
            *err = TOX_ERR_GROUP_BY_ID_OK;
            return number;
        }
    }
    *err = TOX_ERR_GROUP_BY_ID_NOT_FOUND;
    // The same value toxcore uses for no group; the caller goes by the error code, not by this
    // number.
    return UINT32_MAX;
}
#endif
constexpr const char *message_reasons[] = {
    nullptr, no_group, "the message is longer than 1372 bytes", "the message is empty", "bad message type",
    no_permission, fail_send, disconnected,
};
static_assert(std::size(message_reasons) == TOX_ERR_GROUP_SEND_MESSAGE_DISCONNECTED + 1);
// Having "no such peer" at 2 moves every later reason up by one against message_reasons, so the
// two tables cannot be shared.
constexpr const char *private_message_reasons[] = {
    nullptr, no_group, no_peer, "the message is longer than 1372 bytes", "the message is empty", "bad message type",
    no_permission, fail_send, disconnected,
};
static_assert(std::size(private_message_reasons) == TOX_ERR_GROUP_SEND_PRIVATE_MESSAGE_DISCONNECTED + 1);
// Here "disconnected" stands at 4 and the failed sending at 5, the reverse of their order in
// message_reasons, because toxcore numbers them so.
constexpr const char *packet_reasons[] = {
    nullptr, no_group, "the packet is longer than 1373 bytes", "the packet is empty", disconnected, fail_send,
};
static_assert(std::size(packet_reasons) == TOX_ERR_GROUP_SEND_CUSTOM_PACKET_FAIL_SEND + 1);
// Not packet_reasons with one entry added: the missing peer takes slot 4, and "disconnected" moves
// to the end, after the failed sending.
constexpr const char *private_packet_reasons[] = {
    nullptr, no_group, "the packet is longer than 1373 bytes", "the packet is empty", no_peer, fail_send,
    disconnected,
};
static_assert(std::size(private_packet_reasons) == TOX_ERR_GROUP_SEND_CUSTOM_PRIVATE_PACKET_DISCONNECTED + 1);
constexpr const char *invite_reasons[] = {
    nullptr, no_group, "no such friend", "the invitation could not be made", fail_send, disconnected,
};
static_assert(std::size(invite_reasons) == TOX_ERR_GROUP_INVITE_FRIEND_DISCONNECTED + 1);
// Code 3 is a name that is too long and code 4 an empty one, while join_reasons has these two the
// other way round.
constexpr const char *accept_reasons[] = {
    nullptr, "the invitation data is not an invitation", "the group instance failed to initialise",
    "the own name is longer than 128 bytes", "the own name is empty", "the password is longer than 32 bytes",
    "no such friend", fail_send, "no invitation data or name",
};
static_assert(std::size(accept_reasons) == TOX_ERR_GROUP_INVITE_ACCEPT_NULL + 1);
constexpr const char *password_reasons[] = {
    nullptr, no_group, no_permission, "the password is longer than 32 bytes", fail_send, "out of memory",
    disconnected,
};
static_assert(std::size(password_reasons) == TOX_ERR_GROUP_SET_PASSWORD_DISCONNECTED + 1);
constexpr const char *topic_lock_reasons[] = {
    nullptr, no_group, "not a topic lock state", no_permission, "the new state could not be signed", fail_send,
    disconnected,
};
static_assert(std::size(topic_lock_reasons) == TOX_ERR_GROUP_SET_TOPIC_LOCK_DISCONNECTED + 1);
// The voice state, privacy state and peer limit setters share their reasons.
constexpr const char *state_set_reasons[] = {
    nullptr, no_group, no_permission, "the new state could not be signed", fail_send, disconnected,
};
static_assert(std::size(state_set_reasons) == TOX_ERR_GROUP_SET_VOICE_STATE_DISCONNECTED + 1);
// The three are different enum types, so they are compared as int. Only the last codes are
// compared: the check shows that the enums are equally long, not that the codes between them mean
// the same.
static_assert(int(TOX_ERR_GROUP_SET_PRIVACY_STATE_DISCONNECTED) == int(TOX_ERR_GROUP_SET_VOICE_STATE_DISCONNECTED) &&
              int(TOX_ERR_GROUP_SET_PEER_LIMIT_DISCONNECTED) == int(TOX_ERR_GROUP_SET_VOICE_STATE_DISCONNECTED));
constexpr const char *ignore_reasons[] = {nullptr, no_group, no_peer, "a peer cannot ignore itself"};
static_assert(std::size(ignore_reasons) == TOX_ERR_GROUP_SET_IGNORE_SELF + 1);
// Setting a role the peer already has is refused by toxcore with code 4 and so raises.
constexpr const char *role_reasons[] = {
    nullptr, no_group, no_peer, no_permission, "the peer has that role already (or it is founder)",
    "the role could not be set", "a peer cannot set its own role",
};
static_assert(std::size(role_reasons) == TOX_ERR_GROUP_SET_ROLE_SELF + 1);
constexpr const char *kick_reasons[] = {
    nullptr, no_group, no_peer, no_permission, "the peer could not be kicked", fail_send,
    "a peer cannot kick itself",
};
static_assert(std::size(kick_reasons) == TOX_ERR_GROUP_KICK_PEER_SELF + 1);

// An enumeration argument within toxcore's range, else ValueError naming it.
bool in_range(int value, int last, const char *what) noexcept
{
    // Both ends are allowed. This works for enums that count up from 0 without gaps: with the
    // privacy states 0 and 1, a value of 2 raises "the privacy state must be from 0 to 1, not 2".
    if (value >= 0 && value <= last)
        return true;
    PyErr_Format(PyExc_ValueError, "%s must be from 0 to %d, not %d", what, last, value);
    return false;
}

// An optional text argument (None or absent: empty).
int optional_text(PyObject *obj, void *out) noexcept { return obj == Py_None ? 1 : text_arg(obj, out); }

// Parses "i" with an optional prefix of arguments already handled; the group number.
bool parse_group(PyObject *args, uint32_t *group_number) noexcept
{
    // A negative number is converted and not refused: -1 becomes 4294967295, and toxcore decides
    // whether such a group exists.
    int group;
    if (!PyArg_ParseTuple(args, "i", &group))
        return false;
    *group_number = uint32_t(group);
    return true;
}

// A query of one group's state: `query(tox, group, &err)` returns the result, or nullptr with
// err set (toxcore refused) or with a Python error.
template <class Err, size_t N, class Query>
PyObject *query_group(PyObject *self, PyObject *args, const char *what, const char *const (&reasons)[N],
                      Query query) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    uint32_t group_number;
    if (!parse_group(args, &group_number))
        return nullptr;
    // Value-initialising gives code 0, which is OK in the enums used here, so the template can
    // test for success without knowing the name of the constant.
    Err err{};
    // Owned by a Ref because a query may return an object although toxcore failed: the number
    // getters convert the return value either way. That object is dropped when the error is
    // raised.
    Ref result{query(call.tox(), group_number, &err)};
    // Tested before the result, since an object made from a failed call's return value means
    // nothing.
    if (err != Err{})
        return group_failed(what, err, reasons);
    // Hands the reference to the caller. With no toxcore error, a nullptr here means that the
    // query failed in Python, and that exception goes on unchanged.
    return result.release();
}

// The same for one peer of a group ("ii").
template <class Query>
PyObject *query_peer(PyObject *self, PyObject *args, const char *what, Query query) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group, peer;
    if (!PyArg_ParseTuple(args, "ii", &group, &peer))
        return nullptr;
    Tox_Err_Group_Peer_Query err = TOX_ERR_GROUP_PEER_QUERY_OK;
    // The peer id counts only together with its group, so both go to the query. As in query_group,
    // the Ref drops an object built from a failed call.
    Ref result{query(call.tox(), uint32_t(group), uint32_t(peer), &err)};
    if (err != TOX_ERR_GROUP_PEER_QUERY_OK)
        return group_failed(what, err, peer_query_reasons);
    return result.release();
}

// A text of `size` bytes that `get(buffer)` writes; toxcore bounds each such text, so a larger
// size is refused rather than trusted.
template <class Get>
PyObject *sized_text(size_t size, size_t most, Get get) noexcept
{
    // Sized for the topic, the longest of the texts read this way; names, group names and
    // passwords have smaller limits. A new caller must not pass a `most` above this size, since
    // `get` is told no length.
    std::array<uint8_t, TOX_GROUP_MAX_TOPIC_LENGTH> buffer{};
    static_assert(TOX_GROUP_MAX_TOPIC_LENGTH >= TOX_MAX_NAME_LENGTH);
    // Checked before `get` runs, because toxcore writes as many bytes as it has announced. A topic
    // of exactly 512 bytes still fits.
    if (size > most)
        return op_failed("toxcore returned a text longer than its limit");
    // No Python error is set here. `get` passes toxcore's error slot on, so query_group or
    // query_peer raises the exception from the code.
    if (!get(buffer.data()))
        return nullptr;
    // Only the announced bytes are used, not the zeros after them.
    return peer_text(buffer.data(), size);
}

// Returns a new reference, as the Ref in query_group gives up one reference when it drops the
// result.
PyObject *as_bool(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }

// The setters of one group state value `arg`, from 0 to `last`: set(tox, group, value, &err).
template <class Err, size_t N, class Set>
PyObject *set_state(PyObject *self, PyObject *args, const char *arg, int last, const char *what,
                    const char *const (&reasons)[N], Set set) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group, value;
    if (!PyArg_ParseTuple(args, "ii", &group, &value))
        return nullptr;
    // Has to come before `set`, whose callers cast the value to an enum or narrow it without
    // looking at it again.
    if (!in_range(value, last, arg))
        return nullptr;
    Err err{};
    set(call.tox(), uint32_t(group), value, &err);
    // Success is judged by the error code alone; `set` returns nothing.
    if (err != Err{})
        return group_failed(what, err, reasons);
    Py_RETURN_NONE;
}

}  // namespace

PyObject *ToxCore_group_new(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    // The order matters: as_core is reached only when the CoreCall holds. Growth is checked before
    // the arguments are parsed, so a refusal comes first even when they are wrong as well.
    if (!call || !may_grow(as_core(self), Growth::groups, "group_new"))
        return nullptr;
    int privacy_state;
    TextArg group_name, name;
    if (!PyArg_ParseTuple(args, "iO&O&", &privacy_state, text_arg, &group_name, text_arg, &name))
        return nullptr;
    // Makes the cast below yield a real privacy state.
    if (!in_range(privacy_state, TOX_GROUP_PRIVACY_STATE_PRIVATE, "the privacy state"))
        return nullptr;
    Tox_Err_Group_New err = TOX_ERR_GROUP_NEW_OK;
    // Lengths of the two names are not checked here; toxcore judges them, and new_reasons words
    // the result.
    uint32_t group_number =
        tox_group_new(call.tox(), static_cast<Tox_Group_Privacy_State>(privacy_state), group_name.bytes(),
                      group_name.size(), name.bytes(), name.size(), &err);
    if (err != TOX_ERR_GROUP_NEW_OK)
        return group_failed("create group", err, new_reasons);
    // Comes after the error check, so the Target never holds the number of a failed creation.
    renewed(as_core(self), Target{Target::group, group_number});
    return PyLong_FromUnsignedLong(group_number);
}

PyObject *ToxCore_group_join(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call || !may_grow(as_core(self), Growth::groups, "group_join"))
        return nullptr;
    const char *chat_id_text;
    Py_ssize_t chat_id_length;
    TextArg name, password;
    // A password that is left out never reaches the converter, and None makes optional_text return
    // without touching it. Either way the TextArg stays as constructed and counts as empty.
    if (!PyArg_ParseTuple(args, "s#O&|O&", &chat_id_text, &chat_id_length, text_arg, &name, optional_text,
                          &password))
        return nullptr;
    uint8_t chat_id[TOX_GROUP_CHAT_ID_SIZE];
    // Expects the chat id as hex, 64 digits for 32 bytes, the form in which group_get_chat_id
    // returns it.
    if (!decode_hex(chat_id_text, chat_id_length, TOX_GROUP_CHAT_ID_SIZE, chat_id, "chat id"))
        return nullptr;
    Tox_Err_Group_Join err = TOX_ERR_GROUP_JOIN_OK;
    // An empty password goes in as nullptr with length 0, so "" and None both mean joining without
    // one.
    uint32_t group_number = tox_group_join(call.tox(), chat_id, name.bytes(), name.size(),
                                           password.size() ? password.bytes() : nullptr, password.size(), &err);
    if (err != TOX_ERR_GROUP_JOIN_OK)
        return group_failed("join group", err, join_reasons);
    renewed(as_core(self), Target{Target::group, group_number});
    return PyLong_FromUnsignedLong(group_number);
}

PyObject *ToxCore_group_is_connected(PyObject *self, PyObject *args) noexcept
{
    // The boolean is made even when the group is unknown; query_group then drops it and raises, so
    // False always means a known group that is not connected.
    return query_group<Tox_Err_Group_Is_Connected>(
        self, args, "get the group's connection", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_Is_Connected *err) {
            return as_bool(tox_group_is_connected(tox, group, err));
        });
}

PyObject *ToxCore_group_disconnect(PyObject *self, PyObject *args) noexcept
{
    // toxcore's return value is ignored because the error slot says the same. The None serves only
    // to tell query_group that Python did not fail.
    return query_group<Tox_Err_Group_Disconnect>(self, args, "disconnect from group", disconnect_reasons,
                                                 [](Tox *tox, uint32_t group, Tox_Err_Group_Disconnect *err) {
                                                     tox_group_disconnect(tox, group, err);
                                                     return Py_NewRef(Py_None);
                                                 });
}

PyObject *ToxCore_group_reconnect(PyObject *self, PyObject *args) noexcept
{
    // Goes through the query helper although it changes the group, as it needs just the group
    // number and an error code.
    return query_group<Tox_Err_Group_Reconnect>(self, args, "reconnect to group", reconnect_reasons,
                                                [](Tox *tox, uint32_t group, Tox_Err_Group_Reconnect *err) {
                                                    tox_group_reconnect(tox, group, err);
                                                    return Py_NewRef(Py_None);
                                                });
}

PyObject *ToxCore_group_leave(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number;
    TextArg part;
    // The parting message is optional; left out or None, it has size 0 and toxcore gets nullptr
    // for it.
    if (!PyArg_ParseTuple(args, "i|O&", &group_number, optional_text, &part))
        return nullptr;
    ToxCore *core = as_core(self);
    if (must_defer(core)) {
        Tox_Err_Group_Is_Connected found = TOX_ERR_GROUP_IS_CONNECTED_OK;
        // Used only to learn whether the group exists. The answer itself is ignored, so a
        // disconnected group can be left too.
        tox_group_is_connected(call.tox(), uint32_t(group_number), &found);
        // The probe's error belongs to another enum, so it is replaced by the code of
        // tox_group_leave. The caller sees the same exception as when leaving at once.
        if (found != TOX_ERR_GROUP_IS_CONNECTED_OK)
            return group_failed("leave group", TOX_ERR_GROUP_LEAVE_GROUP_NOT_FOUND, leave_reasons);
        // Refused now because the queued call ignores its errors. It also keeps the copy below
        // within the array: 128 bytes fit, 129 are turned away.
        if (part.size() > TOX_GROUP_MAX_PART_LENGTH)
            return group_failed("leave group", TOX_ERR_GROUP_LEAVE_TOO_LONG, leave_reasons);
        // The text must be copied, as `part` is gone by the time the queued call runs.
        std::array<uint8_t, TOX_GROUP_MAX_PART_LENGTH> message{};
        if (part.size())
            std::memcpy(message.data(), part.bytes(), part.size());
        // A group gone by then is done; the group is left even when its parting packet fails.
        auto leave = [number = uint32_t(group_number), message, length = part.size()](ToxCore *c) noexcept {
            tox_group_leave(c->tox, number, length ? message.data() : nullptr, length, nullptr);
            return true;
        };
        // Queued as a group under its number, the same kind of Target that is renewed when a group
        // is created, joined or entered by invitation.
        return defer_returning(core, Target{Target::group, uint32_t(group_number)}, Py_None, leave);
    }
    Tox_Err_Group_Leave err = TOX_ERR_GROUP_LEAVE_OK;
    // Outside a deferral toxcore reads the text in place, since `part` lives until this method
    // returns.
    tox_group_leave(call.tox(), uint32_t(group_number), part.size() ? part.bytes() : nullptr, part.size(), &err);
    // FAIL_SEND: the group is left all the same, only the others were not told.
    if (err != TOX_ERR_GROUP_LEAVE_OK && err != TOX_ERR_GROUP_LEAVE_FAIL_SEND)
        return group_failed("leave group", err, leave_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_self_set_name(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number;
    TextArg name;
    if (!PyArg_ParseTuple(args, "iO&", &group_number, text_arg, &name))
        return nullptr;
    Tox_Err_Group_Self_Name_Set err = TOX_ERR_GROUP_SELF_NAME_SET_OK;
    // Neither an empty name nor one over 128 bytes is caught here; both come back as codes of
    // toxcore and raise with their own reasons.
    tox_group_self_set_name(call.tox(), uint32_t(group_number), name.bytes(), name.size(), &err);
    if (err != TOX_ERR_GROUP_SELF_NAME_SET_OK)
        return group_failed("set the own name in the group", err, self_name_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_self_get_name(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_Self_Query>(
        self, args, "get the own name in the group", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_Self_Query *err) {
            // Read in two steps through one error slot: the size first, then the bytes. The size
            // of a failed call is not a length, so the slot is tested before it is used.
            size_t size = tox_group_self_get_name_size(tox, group, err);
            if (*err != TOX_ERR_GROUP_SELF_QUERY_OK)
                return static_cast<PyObject *>(nullptr);
            return sized_text(size, TOX_MAX_NAME_LENGTH,
                              [&](uint8_t *out) { return tox_group_self_get_name(tox, group, out, err); });
        });
}

PyObject *ToxCore_group_self_set_status(PyObject *self, PyObject *args) noexcept
{
    // Statuses run from 0 to 2, with TOX_USER_STATUS_BUSY as the last, so 3 raises a ValueError
    // without reaching toxcore.
    return set_state<Tox_Err_Group_Self_Status_Set>(
        self, args, "the status", TOX_USER_STATUS_BUSY, "set the own status in the group", self_status_reasons,
        [](Tox *tox, uint32_t group, int status, Tox_Err_Group_Self_Status_Set *err) {
            tox_group_self_set_status(tox, group, static_cast<Tox_User_Status>(status), err);
        });
}

PyObject *ToxCore_group_self_get_status(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_Self_Query>(self, args, "get the own status in the group", group_only_reasons,
                                                 [](Tox *tox, uint32_t group, Tox_Err_Group_Self_Query *err) {
                                                     // Converts even a failed call's return value;
                                                     // query_group looks at the error and throws the
                                                     // number away.
                                                     return PyLong_FromLong(tox_group_self_get_status(tox, group, err));
                                                 });
}

PyObject *ToxCore_group_self_get_role(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_Self_Query>(self, args, "get the own role in the group", group_only_reasons,
                                                 [](Tox *tox, uint32_t group, Tox_Err_Group_Self_Query *err) {
                                                     return PyLong_FromLong(tox_group_self_get_role(tox, group, err));
                                                 });
}

PyObject *ToxCore_group_self_get_peer_id(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_Self_Query>(
        self, args, "get the own peer id in the group", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_Self_Query *err) {
            // Peer ids use the full 32 unsigned bits, so a signed conversion could turn large ones
            // negative where long has 32 bits.
            return PyLong_FromUnsignedLong(tox_group_self_get_peer_id(tox, group, err));
        });
}

PyObject *ToxCore_group_self_get_public_key(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_Self_Query>(
        self, args, "get the own public key in the group", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_Self_Query *err) {
            uint8_t key[TOX_GROUP_PEER_PUBLIC_KEY_SIZE];
            // The key is turned into text only on success, as the array is uninitialised until
            // toxcore fills it. On failure nullptr leaves the exception to query_group.
            return tox_group_self_get_public_key(tox, group, key, err) ? hex_text(key, sizeof key) : nullptr;
        });
}

PyObject *ToxCore_group_peer_get_name(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "get the group peer's name",
                      [](Tox *tox, uint32_t group, uint32_t peer, Tox_Err_Group_Peer_Query *err) {
                          // Follows the same two steps as the own name. The peer may be missing as
                          // well as the group, so either reason can come out of this first call.
                          size_t size = tox_group_peer_get_name_size(tox, group, peer, err);
                          if (*err != TOX_ERR_GROUP_PEER_QUERY_OK)
                              return static_cast<PyObject *>(nullptr);
                          // Captures by reference, which is enough because sized_text calls it
                          // before returning.
                          return sized_text(size, TOX_MAX_NAME_LENGTH, [&](uint8_t *out) {
                              return tox_group_peer_get_name(tox, group, peer, out, err);
                          });
                      });
}

PyObject *ToxCore_group_peer_get_status(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "get the group peer's status",
                      [](Tox *tox, uint32_t group, uint32_t peer, Tox_Err_Group_Peer_Query *err) {
                          return PyLong_FromLong(tox_group_peer_get_status(tox, group, peer, err));
                      });
}

PyObject *ToxCore_group_peer_get_role(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "get the group peer's role",
                      [](Tox *tox, uint32_t group, uint32_t peer, Tox_Err_Group_Peer_Query *err) {
                          // Returned as toxcore's number, on the same scale that group_set_role
                          // accepts.
                          return PyLong_FromLong(tox_group_peer_get_role(tox, group, peer, err));
                      });
}

PyObject *ToxCore_group_peer_get_connection_status(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "get the group peer's connection status",
                      [](Tox *tox, uint32_t group, uint32_t peer, Tox_Err_Group_Peer_Query *err) {
                          // Returns the kind of connection as a number, 0 for none, 1 for TCP and
                          // 2 for UDP, while friend_get_connection_status reduces it to True or
                          // False.
                          return PyLong_FromLong(tox_group_peer_get_connection_status(tox, group, peer, err));
                      });
}

PyObject *ToxCore_group_peer_get_public_key(PyObject *self, PyObject *args) noexcept
{
    return query_peer(self, args, "get the group peer's public key",
                      [](Tox *tox, uint32_t group, uint32_t peer, Tox_Err_Group_Peer_Query *err) {
                          uint8_t key[TOX_GROUP_PEER_PUBLIC_KEY_SIZE];
                          // Gives 64 hex digits. The peer id is only a number within the group, so
                          // this key is what identifies the peer beyond it.
                          return tox_group_peer_get_public_key(tox, group, peer, key, err) ? hex_text(key, sizeof key)
                                                                                           : nullptr;
                      });
}

PyObject *ToxCore_group_set_topic(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number;
    TextArg topic;
    if (!PyArg_ParseTuple(args, "iO&", &group_number, text_arg, &topic))
        return nullptr;
    Tox_Err_Group_Topic_Set err = TOX_ERR_GROUP_TOPIC_SET_OK;
    // An empty topic is valid and clears the present one; it goes in as nullptr with length 0.
    tox_group_set_topic(call.tox(), uint32_t(group_number), topic.size() ? topic.bytes() : nullptr, topic.size(),
                        &err);
    if (err != TOX_ERR_GROUP_TOPIC_SET_OK)
        return group_failed("set the group topic", err, topic_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_get_topic(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group topic", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            size_t size = tox_group_get_topic_size(tox, group, err);
            if (*err != TOX_ERR_GROUP_STATE_QUERY_OK)
                return static_cast<PyObject *>(nullptr);
            // The one text whose limit equals the whole buffer of sized_text.
            return sized_text(size, TOX_GROUP_MAX_TOPIC_LENGTH,
                              [&](uint8_t *out) { return tox_group_get_topic(tox, group, out, err); });
        });
}

PyObject *ToxCore_group_get_name(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group name", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            size_t size = tox_group_get_name_size(tox, group, err);
            if (*err != TOX_ERR_GROUP_STATE_QUERY_OK)
                return static_cast<PyObject *>(nullptr);
            // Checked against the limit for group names, 48 bytes, which is lower than the one for
            // members' names.
            return sized_text(size, TOX_GROUP_MAX_GROUP_NAME_LENGTH,
                              [&](uint8_t *out) { return tox_group_get_name(tox, group, out, err); });
        });
}

PyObject *ToxCore_group_get_chat_id(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(self, args, "get the group's chat id", group_only_reasons,
                                                  [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
                                                      uint8_t id[TOX_GROUP_CHAT_ID_SIZE];
                                                      // The hex text is the form that group_join and
                                                      // group_by_id decode.
                                                      return tox_group_get_chat_id(tox, group, id, err)
                                                                 ? hex_text(id, sizeof id)
                                                                 : nullptr;
                                                  });
}

PyObject *ToxCore_group_by_id(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    const char *text;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &text, &length))
        return nullptr;
    uint8_t chat_id[TOX_GROUP_CHAT_ID_SIZE];
    if (!decode_hex(text, length, TOX_GROUP_CHAT_ID_SIZE, chat_id, "chat id"))
        return nullptr;
    Tox_Err_Group_By_Id err = TOX_ERR_GROUP_BY_ID_OK;
    // Calls either toxcore's function or the one defined above, which has the same parameters and
    // codes, so this method is the same for both.
    uint32_t group_number = tox_group_by_id(call.tox(), chat_id, &err);
    // An unknown chat id raises; no special number or None is returned for it.
    if (err != TOX_ERR_GROUP_BY_ID_OK)
        return group_failed("find the group", err, by_id_reasons);
    return PyLong_FromUnsignedLong(group_number);
}

PyObject *ToxCore_group_get_number_groups(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // Counts the groups, which need not be the highest number plus one: groups at 0 and 3 give 2.
    return PyLong_FromUnsignedLong(tox_group_get_number_groups(call.tox()));
}

PyObject *ToxCore_group_get_privacy_state(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group's privacy state", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            return PyLong_FromLong(tox_group_get_privacy_state(tox, group, err));
        });
}

PyObject *ToxCore_group_get_voice_state(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group's voice state", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            return PyLong_FromLong(tox_group_get_voice_state(tox, group, err));
        });
}

PyObject *ToxCore_group_get_topic_lock(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group's topic lock", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            // The values read backwards at first sight: 0 means that the lock is on, and
            // TOX_GROUP_TOPIC_LOCK_DISABLED is 1.
            return PyLong_FromLong(tox_group_get_topic_lock(tox, group, err));
        });
}

PyObject *ToxCore_group_get_peer_limit(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group's peer limit", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            return PyLong_FromLong(tox_group_get_peer_limit(tox, group, err));
        });
}

PyObject *ToxCore_group_get_password(PyObject *self, PyObject *args) noexcept
{
    return query_group<Tox_Err_Group_State_Query>(
        self, args, "get the group password", group_only_reasons,
        [](Tox *tox, uint32_t group, Tox_Err_Group_State_Query *err) {
            // A group without a password has size 0 and so gives an empty text, not None.
            size_t size = tox_group_get_password_size(tox, group, err);
            if (*err != TOX_ERR_GROUP_STATE_QUERY_OK)
                return static_cast<PyObject *>(nullptr);
            return sized_text(size, TOX_GROUP_MAX_PASSWORD_SIZE,
                              [&](uint8_t *out) { return tox_group_get_password(tox, group, out, err); });
        });
}

PyObject *ToxCore_group_send_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, type;
    TextArg message;
    if (!PyArg_ParseTuple(args, "iiO&", &group_number, &type, text_arg, &message))
        return nullptr;
    Tox_Err_Group_Send_Message err = TOX_ERR_GROUP_SEND_MESSAGE_OK;
    uint32_t id = tox_group_send_message(call.tox(), uint32_t(group_number), static_cast<Tox_Message_Type>(type),
                                         message.bytes(), message.size(), &err);
    // Success is read from the error slot, because every number, 0 included, may be a valid
    // message id.
    if (err != TOX_ERR_GROUP_SEND_MESSAGE_OK)
        return group_failed("send group message", err, message_reasons);
    return PyLong_FromUnsignedLong(id);
}

PyObject *ToxCore_group_send_private_message(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, peer_id, type;
    TextArg message;
    if (!PyArg_ParseTuple(args, "iiiO&", &group_number, &peer_id, &type, text_arg, &message))
        return nullptr;
    Tox_Err_Group_Send_Private_Message err = TOX_ERR_GROUP_SEND_PRIVATE_MESSAGE_OK;
    // Differs from the group message by the peer id, and by an error enum of its own that also
    // covers a missing peer.
    uint32_t id = tox_group_send_private_message(call.tox(), uint32_t(group_number), uint32_t(peer_id),
                                                 static_cast<Tox_Message_Type>(type), message.bytes(),
                                                 message.size(), &err);
    if (err != TOX_ERR_GROUP_SEND_PRIVATE_MESSAGE_OK)
        return group_failed("send private group message", err, private_message_reasons);
    return PyLong_FromUnsignedLong(id);
}

PyObject *ToxCore_group_send_custom_packet(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, lossless;
    BufferArg data;
    // "p" takes any object by its truth value, and "y*" takes bytes-like objects but no str,
    // unlike the "s*" of file_send_chunk. The buffer is read in place.
    if (!PyArg_ParseTuple(args, "ipy*", &group_number, &lossless, data.view()))
        return nullptr;
    Tox_Err_Group_Send_Custom_Packet err = TOX_ERR_GROUP_SEND_CUSTOM_PACKET_OK;
    // Empty and oversized packets are left for toxcore to refuse, which packet_reasons then
    // explains.
    tox_group_send_custom_packet(call.tox(), uint32_t(group_number), lossless != 0, data.data(), data.size(), &err);
    if (err != TOX_ERR_GROUP_SEND_CUSTOM_PACKET_OK)
        return group_failed("send custom group packet", err, packet_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_send_custom_private_packet(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, peer_id, lossless;
    BufferArg data;
    if (!PyArg_ParseTuple(args, "iipy*", &group_number, &peer_id, &lossless, data.view()))
        return nullptr;
    Tox_Err_Group_Send_Custom_Private_Packet err = TOX_ERR_GROUP_SEND_CUSTOM_PRIVATE_PACKET_OK;
    // The packet goes to one peer, so an unknown peer id is one more way to fail, with its reason
    // in private_packet_reasons.
    tox_group_send_custom_private_packet(call.tox(), uint32_t(group_number), uint32_t(peer_id), lossless != 0,
                                         data.data(), data.size(), &err);
    if (err != TOX_ERR_GROUP_SEND_CUSTOM_PRIVATE_PACKET_OK)
        return group_failed("send custom private group packet", err, private_packet_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_invite_friend(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, friend_number;
    if (!PyArg_ParseTuple(args, "ii", &group_number, &friend_number))
        return nullptr;
    Tox_Err_Group_Invite_Friend err = TOX_ERR_GROUP_INVITE_FRIEND_OK;
    // The two numbers come from different lists, one of groups and one of friends, and each has
    // its own reason when unknown. Swapping them would compile just as well.
    tox_group_invite_friend(call.tox(), uint32_t(group_number), uint32_t(friend_number), &err);
    if (err != TOX_ERR_GROUP_INVITE_FRIEND_OK)
        return group_failed("invite friend to group", err, invite_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_invite_accept(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    // Accepting an invitation adds a group just as creating or joining one does, so it passes the
    // same check first.
    if (!call || !may_grow(as_core(self), Growth::groups, "group_invite_accept"))
        return nullptr;
    int friend_number;
    BufferArg invite;
    TextArg name, password;
    // The invitation is raw bytes, so a str is refused. The password follows the rule of
    // group_join: absent, None and empty are the same.
    if (!PyArg_ParseTuple(args, "iy*O&|O&", &friend_number, invite.view(), text_arg, &name, optional_text,
                          &password))
        return nullptr;
    Tox_Err_Group_Invite_Accept err = TOX_ERR_GROUP_INVITE_ACCEPT_OK;
    uint32_t group_number =
        tox_group_invite_accept(call.tox(), uint32_t(friend_number), invite.data(), invite.size(), name.bytes(),
                                name.size(), password.size() ? password.bytes() : nullptr, password.size(), &err);
    if (err != TOX_ERR_GROUP_INVITE_ACCEPT_OK)
        return group_failed("accept the group invitation", err, accept_reasons);
    renewed(as_core(self), Target{Target::group, group_number});
    return PyLong_FromUnsignedLong(group_number);
}

PyObject *ToxCore_group_set_password(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number;
    TextArg password;
    // The argument is required here although optional_text reads it: None or "" must be passed on
    // purpose, and either removes the password.
    if (!PyArg_ParseTuple(args, "iO&", &group_number, optional_text, &password))
        return nullptr;
    Tox_Err_Group_Set_Password err = TOX_ERR_GROUP_SET_PASSWORD_OK;
    tox_group_set_password(call.tox(), uint32_t(group_number), password.size() ? password.bytes() : nullptr,
                           password.size(), &err);
    if (err != TOX_ERR_GROUP_SET_PASSWORD_OK)
        return group_failed("set the group password", err, password_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_set_topic_lock(PyObject *self, PyObject *args) noexcept
{
    // Accepts 0 to switch the lock on and 1 to switch it off, matching what group_get_topic_lock
    // returns.
    return set_state<Tox_Err_Group_Set_Topic_Lock>(
        self, args, "the topic lock", TOX_GROUP_TOPIC_LOCK_DISABLED, "set the group's topic lock", topic_lock_reasons,
        [](Tox *tox, uint32_t group, int lock, Tox_Err_Group_Set_Topic_Lock *err) {
            tox_group_set_topic_lock(tox, group, static_cast<Tox_Group_Topic_Lock>(lock), err);
        });
}

PyObject *ToxCore_group_set_voice_state(PyObject *self, PyObject *args) noexcept
{
    // The values go from 0, everyone, to 2, the founder only. Whether the own role may change them
    // is for toxcore to decide, and a refusal raises from state_set_reasons.
    return set_state<Tox_Err_Group_Set_Voice_State>(
        self, args, "the voice state", TOX_GROUP_VOICE_STATE_FOUNDER, "set the group's voice state", state_set_reasons,
        [](Tox *tox, uint32_t group, int state, Tox_Err_Group_Set_Voice_State *err) {
            tox_group_set_voice_state(tox, group, static_cast<Tox_Group_Voice_State>(state), err);
        });
}

PyObject *ToxCore_group_set_privacy_state(PyObject *self, PyObject *args) noexcept
{
    // Uses the same bounds as the privacy state in group_new, so both methods refuse the same
    // values with the same words.
    return set_state<Tox_Err_Group_Set_Privacy_State>(
        self, args, "the privacy state", TOX_GROUP_PRIVACY_STATE_PRIVATE, "set the group's privacy state", state_set_reasons,
        [](Tox *tox, uint32_t group, int state, Tox_Err_Group_Set_Privacy_State *err) {
            tox_group_set_privacy_state(tox, group, static_cast<Tox_Group_Privacy_State>(state), err);
        });
}

PyObject *ToxCore_group_set_peer_limit(PyObject *self, PyObject *args) noexcept
{
    // Not an enum, but the range check matters just as much: the limit is narrowed to 16 bits
    // below, and 65536 would silently become 0. 65535 is the highest value let through.
    return set_state<Tox_Err_Group_Set_Peer_Limit>(
        self, args, "the peer limit", UINT16_MAX, "set the group's peer limit", state_set_reasons,
        [](Tox *tox, uint32_t group, int limit, Tox_Err_Group_Set_Peer_Limit *err) {
            tox_group_set_peer_limit(tox, group, uint16_t(limit), err);
        });
}

PyObject *ToxCore_group_set_ignore(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, peer_id, ignore;
    // "p" lets any truth value decide, so one method both ignores a peer and stops ignoring it.
    if (!PyArg_ParseTuple(args, "iip", &group_number, &peer_id, &ignore))
        return nullptr;
    Tox_Err_Group_Set_Ignore err = TOX_ERR_GROUP_SET_IGNORE_OK;
    tox_group_set_ignore(call.tox(), uint32_t(group_number), uint32_t(peer_id), ignore != 0, &err);
    if (err != TOX_ERR_GROUP_SET_IGNORE_OK)
        return group_failed("set the group peer ignored", err, ignore_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_set_role(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, peer_id, role;
    if (!PyArg_ParseTuple(args, "iii", &group_number, &peer_id, &role))
        return nullptr;
    // Roles run from 0 for the founder to 3 for an observer. The check covers only the range;
    // whether a role may be given is judged by toxcore.
    if (!in_range(role, TOX_GROUP_ROLE_OBSERVER, "the role"))
        return nullptr;
    Tox_Err_Group_Set_Role err = TOX_ERR_GROUP_SET_ROLE_OK;
    tox_group_set_role(call.tox(), uint32_t(group_number), uint32_t(peer_id), static_cast<Tox_Group_Role>(role),
                       &err);
    if (err != TOX_ERR_GROUP_SET_ROLE_OK)
        return group_failed("set the group peer's role", err, role_reasons);
    Py_RETURN_NONE;
}

PyObject *ToxCore_group_kick_peer(PyObject *self, PyObject *args) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    int group_number, peer_id;
    if (!PyArg_ParseTuple(args, "ii", &group_number, &peer_id))
        return nullptr;
    Tox_Err_Group_Kick_Peer err = TOX_ERR_GROUP_KICK_PEER_OK;
    // Needs a sufficient role in the group. Kicking oneself is refused with a reason of its own;
    // group_leave is the way out.
    tox_group_kick_peer(call.tox(), uint32_t(group_number), uint32_t(peer_id), &err);
    if (err != TOX_ERR_GROUP_KICK_PEER_OK)
        return group_failed("kick the group peer", err, kick_reasons);
    Py_RETURN_NONE;
}

#else  // !DRELLUM_HAVE_GROUPS

namespace {

// Checks the core first, so a call on an unusable core fails the same way as in a build with
// groups, and only then says what is missing.
PyObject *groups_missing(PyObject *self) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    return op_failed("group chats need toxcore 0.2.19 or later");
}

}  // namespace

// Defines one method under the name it would have with groups. The arguments are not parsed, so
// wrong ones bring the same refusal.
#define DRELLUM_REFUSE(name) \
    PyObject *ToxCore_##name(PyObject *self, PyObject *) noexcept { return groups_missing(self); }
// Expands the macro for the names in the list, which has to hold every group method the rest of
// the program refers to, or linking fails.
DRELLUM_GROUP_METHODS(DRELLUM_REFUSE)
#undef DRELLUM_REFUSE

#endif  // DRELLUM_HAVE_GROUPS
