// The integer class attributes of Tox and ToxAV, taken from the enumerators themselves.
#include "export.hpp"
#include "py.hpp"

#include <tox/tox.h>
#include <tox/toxav.h>

#include <iterator>

namespace {

struct Constant {
    const char *name;
    long value;
};

#define TOX_CONST(n) {#n, TOX_##n}
#define TOXAV_CONST(n) {#n, TOXAV_##n}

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
};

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

static_assert(std::size(tox_constants) == 34);
static_assert(std::size(toxav_constants) == 13);

// On a failed allocation the memory error stays set and the import fails.
template <size_t N>
void install(PyTypeObject &type, const Constant (&table)[N])
{
    if (PyErr_Occurred())
        return;
    Ref dict{PyDict_New()};
    if (!dict)
        return;
    for (const Constant &c : table) {
        Ref value{PyLong_FromLong(c.value)};
        if (!value || PyDict_SetItemString(dict.get(), c.name, value.get()) < 0)
            return;
    }
    type.tp_dict = dict.release();
}

}  // namespace

void ToxCore_install_dict(void) { install(ToxCoreType, tox_constants); }
void ToxAVCore_install_dict(void) { install(ToxAVCoreType, toxav_constants); }
