// The integer class attributes of Tox and ToxAV, taken from the enumerators themselves.
#include "export.hpp"
#include "py.hpp"
#include "toxcore_features.hpp"

#include <tox/tox.h>
#include <tox/toxav.h>

#include <iterator>

namespace {

// Builds the name-to-integer tables that become class attributes of the two Python types, and puts
// each table into its type's dictionary. The macros make each row's name and value at compile
// time, and the static asserts then hold the row counts and, where toxcore has groups, the group
// numbers to what is written here. At run time the two exported functions each pass one table to
// install(), which fills a fresh dict and makes it the type's tp_dict. They have to run before
// PyType_Ready, which keeps a dictionary it finds and adds the methods and slots after these
// entries.
struct Constant {
    const char *name;
    // Rows are brace-initialized in constexpr arrays, so a constant that does not fit a long is a
    // compile error, not a silent truncation.
    long value;
};

// Python sees the name without its prefix: TOX_CONST(CONNECTION_TCP) becomes {"CONNECTION_TCP",
// TOX_CONNECTION_TCP}. A name that toxcore lacks fails to compile.
#define TOX_CONST(n) {#n, TOX_##n}
#define TOXAV_CONST(n) {#n, TOXAV_##n}
// Takes the number as written, so the row needs no TOX_ symbol and compiles against a toxcore
// without groups.
#define GROUP_CONST(n, v) {#n, v}

// Insertion order is part of the interface: the class dictionary lists these first.
constexpr Constant tox_constants[] = {
    TOX_CONST(ERR_FRIEND_ADD_TOO_LONG),
    TOX_CONST(ERR_FRIEND_ADD_NO_MESSAGE),
    TOX_CONST(ERR_FRIEND_ADD_OWN_KEY),
    TOX_CONST(ERR_FRIEND_ADD_ALREADY_SENT),
    TOX_CONST(ERR_FRIEND_ADD_NULL),
    TOX_CONST(ERR_FRIEND_ADD_BAD_CHECKSUM),
    TOX_CONST(ERR_FRIEND_ADD_SET_NEW_NOSPAM),
    TOX_CONST(ERR_FRIEND_ADD_MALLOC),
    TOX_CONST(CONNECTION_NONE),
    TOX_CONST(CONNECTION_TCP),
    TOX_CONST(CONNECTION_UDP),
    TOX_CONST(PROXY_TYPE_NONE),
    TOX_CONST(PROXY_TYPE_HTTP),
    TOX_CONST(PROXY_TYPE_SOCKS5),
    TOX_CONST(MESSAGE_TYPE_NORMAL),
    TOX_CONST(MESSAGE_TYPE_ACTION),
    TOX_CONST(SAVEDATA_TYPE_NONE),
    TOX_CONST(SAVEDATA_TYPE_TOX_SAVE),
    TOX_CONST(SAVEDATA_TYPE_SECRET_KEY),
    TOX_CONST(USER_STATUS_NONE),
    TOX_CONST(USER_STATUS_AWAY),
    TOX_CONST(USER_STATUS_BUSY),
    TOX_CONST(FILE_KIND_DATA),
    TOX_CONST(FILE_KIND_AVATAR),
    TOX_CONST(FILE_CONTROL_RESUME),
    TOX_CONST(FILE_CONTROL_PAUSE),
    TOX_CONST(FILE_CONTROL_CANCEL),
    TOX_CONST(CONFERENCE_TYPE_TEXT),
    TOX_CONST(CONFERENCE_TYPE_AV),
    TOX_CONST(LOG_LEVEL_TRACE),
    TOX_CONST(LOG_LEVEL_DEBUG),
    TOX_CONST(LOG_LEVEL_INFO),
    TOX_CONST(LOG_LEVEL_WARNING),
    TOX_CONST(LOG_LEVEL_ERROR),
    // The new group chats: the same values with every toxcore, so that a program's names resolve
    // on one without groups too (whose methods then refuse); checked against a toxcore that has them.
    GROUP_CONST(GROUP_MAX_TOPIC_LENGTH, 512),
    GROUP_CONST(GROUP_MAX_PART_LENGTH, 128),
    GROUP_CONST(GROUP_MAX_MESSAGE_LENGTH, 1372),
    GROUP_CONST(GROUP_MAX_CUSTOM_LOSSY_PACKET_LENGTH, 1373),
    GROUP_CONST(GROUP_MAX_CUSTOM_LOSSLESS_PACKET_LENGTH, 1373),
    GROUP_CONST(GROUP_MAX_GROUP_NAME_LENGTH, 48),
    GROUP_CONST(GROUP_MAX_PASSWORD_SIZE, 32),
    GROUP_CONST(GROUP_CHAT_ID_SIZE, 32),
    GROUP_CONST(GROUP_PEER_PUBLIC_KEY_SIZE, 32),
    GROUP_CONST(GROUP_PRIVACY_STATE_PUBLIC, 0),
    GROUP_CONST(GROUP_PRIVACY_STATE_PRIVATE, 1),
    GROUP_CONST(GROUP_TOPIC_LOCK_ENABLED, 0),
    GROUP_CONST(GROUP_TOPIC_LOCK_DISABLED, 1),
    GROUP_CONST(GROUP_VOICE_STATE_ALL, 0),
    GROUP_CONST(GROUP_VOICE_STATE_MODERATOR, 1),
    GROUP_CONST(GROUP_VOICE_STATE_FOUNDER, 2),
    GROUP_CONST(GROUP_ROLE_FOUNDER, 0),
    GROUP_CONST(GROUP_ROLE_MODERATOR, 1),
    GROUP_CONST(GROUP_ROLE_USER, 2),
    GROUP_CONST(GROUP_ROLE_OBSERVER, 3),
    GROUP_CONST(GROUP_EXIT_TYPE_QUIT, 0),
    GROUP_CONST(GROUP_EXIT_TYPE_TIMEOUT, 1),
    GROUP_CONST(GROUP_EXIT_TYPE_DISCONNECTED, 2),
    GROUP_CONST(GROUP_EXIT_TYPE_SELF_DISCONNECTED, 3),
    GROUP_CONST(GROUP_EXIT_TYPE_KICK, 4),
    GROUP_CONST(GROUP_EXIT_TYPE_SYNC_ERROR, 5),
    GROUP_CONST(GROUP_JOIN_FAIL_PEER_LIMIT, 0),
    GROUP_CONST(GROUP_JOIN_FAIL_INVALID_PASSWORD, 1),
    GROUP_CONST(GROUP_JOIN_FAIL_UNKNOWN, 2),
    GROUP_CONST(GROUP_MOD_EVENT_KICK, 0),
    GROUP_CONST(GROUP_MOD_EVENT_OBSERVER, 1),
    GROUP_CONST(GROUP_MOD_EVENT_USER, 2),
    GROUP_CONST(GROUP_MOD_EVENT_MODERATOR, 3),
};

// The call states are bit flags, so one reported state can combine several: sending and accepting
// audio is 4 | 16 = 20. The call controls are plain alternatives.
constexpr Constant toxav_constants[] = {
    TOXAV_CONST(FRIEND_CALL_STATE_ERROR),
    TOXAV_CONST(FRIEND_CALL_STATE_FINISHED),
    TOXAV_CONST(FRIEND_CALL_STATE_SENDING_A),
    TOXAV_CONST(FRIEND_CALL_STATE_SENDING_V),
    TOXAV_CONST(FRIEND_CALL_STATE_ACCEPTING_A),
    TOXAV_CONST(FRIEND_CALL_STATE_ACCEPTING_V),
    TOXAV_CONST(CALL_CONTROL_RESUME),
    TOXAV_CONST(CALL_CONTROL_PAUSE),
    TOXAV_CONST(CALL_CONTROL_CANCEL),
    TOXAV_CONST(CALL_CONTROL_MUTE_AUDIO),
    TOXAV_CONST(CALL_CONTROL_UNMUTE_AUDIO),
    TOXAV_CONST(CALL_CONTROL_HIDE_VIDEO),
    TOXAV_CONST(CALL_CONTROL_SHOW_VIDEO),
};

// 34 rows come from toxcore's own enumerators and 33 are group rows with literal numbers. Adding
// or dropping a row means changing the matching term.
static_assert(std::size(tox_constants) == 34 + 33);
#if DRELLUM_HAVE_GROUPS
// These compare toxcore with the literals repeated here, not with the table rows, so a changed
// number has to be edited in both places.
static_assert(TOX_GROUP_MAX_TOPIC_LENGTH == 512);
static_assert(TOX_GROUP_MAX_PART_LENGTH == 128);
static_assert(TOX_GROUP_MAX_MESSAGE_LENGTH == 1372);
static_assert(TOX_GROUP_MAX_CUSTOM_LOSSY_PACKET_LENGTH == 1373);
static_assert(TOX_GROUP_MAX_CUSTOM_LOSSLESS_PACKET_LENGTH == 1373);
static_assert(TOX_GROUP_MAX_GROUP_NAME_LENGTH == 48);
static_assert(TOX_GROUP_MAX_PASSWORD_SIZE == 32);
static_assert(TOX_GROUP_CHAT_ID_SIZE == 32);
static_assert(TOX_GROUP_PEER_PUBLIC_KEY_SIZE == 32);
// Enumerators are pinned one by one because an insertion shifts those after it: a new role ahead
// of TOX_GROUP_ROLE_USER would make that 3, and the build would stop here.
static_assert(TOX_GROUP_PRIVACY_STATE_PUBLIC == 0);
static_assert(TOX_GROUP_PRIVACY_STATE_PRIVATE == 1);
static_assert(TOX_GROUP_TOPIC_LOCK_ENABLED == 0);
static_assert(TOX_GROUP_TOPIC_LOCK_DISABLED == 1);
static_assert(TOX_GROUP_VOICE_STATE_ALL == 0);
static_assert(TOX_GROUP_VOICE_STATE_MODERATOR == 1);
static_assert(TOX_GROUP_VOICE_STATE_FOUNDER == 2);
static_assert(TOX_GROUP_ROLE_FOUNDER == 0);
static_assert(TOX_GROUP_ROLE_MODERATOR == 1);
static_assert(TOX_GROUP_ROLE_USER == 2);
static_assert(TOX_GROUP_ROLE_OBSERVER == 3);
static_assert(TOX_GROUP_EXIT_TYPE_QUIT == 0);
static_assert(TOX_GROUP_EXIT_TYPE_TIMEOUT == 1);
static_assert(TOX_GROUP_EXIT_TYPE_DISCONNECTED == 2);
static_assert(TOX_GROUP_EXIT_TYPE_SELF_DISCONNECTED == 3);
static_assert(TOX_GROUP_EXIT_TYPE_KICK == 4);
static_assert(TOX_GROUP_EXIT_TYPE_SYNC_ERROR == 5);
static_assert(TOX_GROUP_JOIN_FAIL_PEER_LIMIT == 0);
static_assert(TOX_GROUP_JOIN_FAIL_INVALID_PASSWORD == 1);
static_assert(TOX_GROUP_JOIN_FAIL_UNKNOWN == 2);
static_assert(TOX_GROUP_MOD_EVENT_KICK == 0);
static_assert(TOX_GROUP_MOD_EVENT_OBSERVER == 1);
static_assert(TOX_GROUP_MOD_EVENT_USER == 2);
static_assert(TOX_GROUP_MOD_EVENT_MODERATOR == 3);
#endif
static_assert(std::size(toxav_constants) == 13);

// On a failed allocation the memory error stays set and the import fails.
template <size_t N>
void install(PyTypeObject &type, const Constant (&table)[N])
{
    // With both installers called in a row, a failure in the first is still pending in the second,
    // which must not call into Python over it.
    if (PyErr_Occurred())
        return;
    // Filled aside, so that a failure halfway drops the partial dict and leaves the type's tp_dict
    // as it was.
    Ref dict{PyDict_New()};
    if (!dict)
        return;
    for (const Constant &c : table) {
        Ref value{PyLong_FromLong(c.value)};
        // PyDict_SetItemString takes its own reference, so `value` gives up ours at the end of
        // each round.
        if (!value || PyDict_SetItemString(dict.get(), c.name, value.get()) < 0)
            return;
    }
    // The type takes over the dict's only reference.
    type.tp_dict = dict.release();
}

}  // namespace

// Nothing is returned: the caller learns of a failure from PyErr_Occurred().
void ToxCore_install_dict(void) { install(ToxCoreType, tox_constants); }
void ToxAVCore_install_dict(void) { install(ToxAVCoreType, toxav_constants); }
