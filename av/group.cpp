// AV group chats: joining, sending audio, and the audio dispatcher of every group chat.
#include "toxav_core.hpp"
#include "../core/deferred.hpp"
#include "../module/buffer.hpp"
#include "../module/dispatch.hpp"

#include <cstring>

// The audio user data of one AV group chat. A chat lives in the toxcore instance and may
// outlive the ToxAV object that made or joined it, so it refers to that object weakly; the
// sinks are owned by the Tox and freed once its instance, and with it every chat, has ended.
struct GroupSink {
    PyObject *target;     // owned weak reference to the ToxAV object
    const char *handler;  // on_add_av_groupchat or on_join_av_groupchat
    ToxCore *owner;       // the Tox whose instance holds the chat
    GroupSink *next;
};

namespace {

toxav_audio_data_cb group_audio_cb;
void group_audio_cb(void *, uint32_t groupnumber, uint32_t peernumber, const int16_t *pcm, uint32_t samples,
                    uint8_t channels, uint32_t sample_rate, void *user_data)
{
    GilGuard gil;
    auto *sink = static_cast<GroupSink *>(user_data);
    // Gone, or being destroyed (its weak references are cleared only after its toxav instance
    // has ended, and Python code may run meanwhile): nobody is listening to this chat any more.
    Ref target = weak_target(sink->target);
    if (!target)
        return;
    InHandler running{sink->owner, sink->handler};
    call_handler(Raised::print, target.get(), sink->handler, "iiy#iii", int(groupnumber), int(peernumber),
                 chars(reinterpret_cast<const uint8_t *>(pcm)), Py_ssize_t(uint32_t(samples * channels * 2u)),
                 int(samples), int(channels), int(sample_rate));
}

// A new sink for `handler` of `av`, owned by `core`; nullptr with an exception set on failure.
GroupSink *new_sink(ToxCore *core, PyObject *av, const char *handler) noexcept
{
    Ref target{PyWeakref_NewRef(av, nullptr)};
    if (!target)
        return nullptr;
    auto *sink = new (std::nothrow) GroupSink{target.get(), handler, core, core->sinks};
    if (!sink) {
        PyErr_NoMemory();
        return nullptr;
    }
    target.release();
    core->sinks = sink;
    return sink;
}

// Unlinks `sink` from `core`'s list and frees it. Found by identity: Python code run by a log
// handler inside the failing toxav call may have added sinks in front of it.
void free_sink(ToxCore *core, GroupSink *sink) noexcept
{
    GroupSink **link = &core->sinks;
    while (*link != sink)
        link = &(*link)->next;
    *link = sink->next;
    Py_DECREF(sink->target);
    delete sink;
}

// The guard of the group methods, which work on the associated Tox's instance alone: there
// must be such a Tox, and its killed guard must pass. The Tox is kept alive across a wait for
// it, during which another thread may re-initialise the ToxAV on another Tox.
class GroupCall {
public:
    explicit GroupCall(PyObject *self) noexcept : core_(Ref::borrowed(as_av(self)->core))
    {
        if (!core_)
            op_failed(no_tox);
        else
            call_.emplace(core_.get());
    }
    explicit operator bool() const noexcept { return call_ && *call_; }
    Tox *tox() const noexcept { return call_->tox(); }
    ToxCore *core() const noexcept { return as_core(core_.get()); }

private:
    Ref core_;  // outlives call_
    std::optional<CoreCall> call_;
};

}  // namespace

void free_group_sinks(ToxCore *core) noexcept
{
    while (core->sinks)
        free_sink(core, core->sinks);
}

namespace {

// Whether the own chat of `self` exists and no other peer is or was in it (one seen with
// peers, online or offline, is marked joined for good); its number in *number.
bool still_unjoined(ToxAVCore *self, Tox *tox, uint32_t *number) noexcept
{
    if (!self->has_own_chat || self->own_chat_joined)
        return false;
    Tox_Err_Conference_By_Id by_id = TOX_ERR_CONFERENCE_BY_ID_OK;
    *number = tox_conference_by_id(tox, self->own_chat, &by_id);
    if (by_id != TOX_ERR_CONFERENCE_BY_ID_OK)
        return false;
    Tox_Err_Conference_Peer_Query err = TOX_ERR_CONFERENCE_PEER_QUERY_OK;
    if (tox_conference_peer_count(tox, *number, &err) > 1 || tox_conference_offline_peer_count(tox, *number, &err) > 0)
        self->own_chat_joined = true;
    return !self->own_chat_joined;
}

}  // namespace

void note_own_chat_peers(ToxCore *core) noexcept
{
    uint32_t own;
    if (core->av && core->tox)
        still_unjoined(core->av, core->tox, &own);
}

bool unjoined_own_chat(ToxCore *core, uint8_t id[TOX_CONFERENCE_ID_SIZE]) noexcept
{
    uint32_t own;
    if (!core->av || !core->tox || !still_unjoined(core->av, core->tox, &own))
        return false;
    std::memcpy(id, core->av->own_chat, TOX_CONFERENCE_ID_SIZE);
    return true;
}

void end_own_chat(ToxAVCore *self, ToxCore *core) noexcept
{
    uint32_t own;
    // Not while toxcore runs (a handler dropped the ToxAV): it may be walking the chat.
    if (core->tox && !core->depth && still_unjoined(self, core->tox, &own))
        tox_conference_delete(core->tox, own, nullptr);
    self->has_own_chat = false;
}

int add_av_groupchat(ToxCore *core, PyObject *av) noexcept
{
    GroupSink *sink = new_sink(core, av, "on_add_av_groupchat");
    if (!sink) {
        // Initialisation does not report a chat it could not make.
        PyErr_Clear();
        return -1;
    }
    int group = toxav_add_av_groupchat(core->tox, group_audio_cb, sink);
    if (group == -1) {
        free_sink(core, sink);
        return -1;
    }
    ToxAVCore *self = as_av(av);
    self->own_chat_joined = false;
    self->has_own_chat = tox_conference_get_id(core->tox, uint32_t(group), self->own_chat);
    renewed(core, Target{Target::conference, uint32_t(group)});
    return group;
}

PyObject *ToxAVCore_join_av_groupchat(PyObject *self, PyObject *args) noexcept
{
    GroupCall call{self};
    if (!call)
        return nullptr;
    int friend_number;
    const char *data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "iy#", &friend_number, &data, &length))
        return nullptr;
    if (length > UINT16_MAX)
        return PyErr_Format(PyExc_ValueError, "invitation data holds %zd bytes, more than the 65535 toxav takes",
                            length);
    if (!may_grow(call.core(), Growth::conferences, "join_av_groupchat"))
        return nullptr;
    GroupSink *sink = new_sink(call.core(), self, "on_join_av_groupchat");
    if (!sink)
        return nullptr;
    int group = toxav_join_av_groupchat(call.tox(), uint32_t(friend_number), bytes(data), uint16_t(length),
                                        group_audio_cb, sink);
    if (group == -1) {
        free_sink(call.core(), sink);
        return op_failed("toxav join av groupchat error.");
    }
    renewed(call.core(), Target{Target::conference, uint32_t(group)});
    Py_RETURN_TRUE;
}

PyObject *ToxAVCore_group_send_audio(PyObject *self, PyObject *args) noexcept
{
    GroupCall call{self};
    if (!call)
        return nullptr;
    int groupnumber, samples, channels, sample_rate;
    BufferArg pcm;
    if (!PyArg_ParseTuple(args, "iO&iii", &groupnumber, BufferArg::with_format, &pcm, &samples, &channels,
                          &sample_rate))
        return nullptr;
    std::unique_ptr<int16_t[]> aligned;
    const int16_t *data = pcm_samples(pcm, uint32_t(samples), uint8_t(channels), aligned);
    if (!data)
        return nullptr;
    // With the lock held, as audio_send_frame: a few tenths of a millisecond of encoding.
    const int result = toxav_group_send_audio(call.tox(), uint32_t(groupnumber), data, unsigned(uint32_t(samples)),
                                              uint8_t(channels), uint32_t(sample_rate));
    if (result == -1)
        return op_failed("toxav group send audio error.");
    return PyLong_FromLong(result);
}

// A/V on existing conferences (those restored from save data start with it off).

namespace {

// Why toxav would refuse to switch A/V of the conference to `on`, or nullptr: toxav only says -1.
const char *av_switch_refusal(Tox *tox, uint32_t conference_number, bool on) noexcept
{
    Tox_Err_Conference_Get_Type err = TOX_ERR_CONFERENCE_GET_TYPE_OK;
    Tox_Conference_Type type = tox_conference_get_type(tox, conference_number, &err);
    if (err != TOX_ERR_CONFERENCE_GET_TYPE_OK)
        return "no such conference";
    if (type != TOX_CONFERENCE_TYPE_AV)
        return "a text conference has no A/V";
    if (toxav_groupchat_av_enabled(tox, conference_number) == on)
        return on ? "A/V is already enabled" : "A/V is not enabled";
    return nullptr;
}

PyObject *av_switch_failed(const char *action, const char *reason) noexcept
{
    return PyErr_Format(ToxOpError, "failed to %s A/V in the conference: %s", action, reason);
}

// A group method on one conference: the guard, the number ("i"), then `body(call, number)`.
template <class Body>
PyObject *on_conference(PyObject *self, PyObject *args, Body body) noexcept
{
    GroupCall call{self};
    if (!call)
        return nullptr;
    int conference_number;
    if (!PyArg_ParseTuple(args, "i", &conference_number))
        return nullptr;
    return body(call, uint32_t(conference_number));
}

// The A/V switches, with the refusals told apart; `change(call, number)` returns false with a
// Python error set, or without one when toxav refused.
template <class Change>
PyObject *switch_av(PyObject *self, PyObject *args, bool on, Change change) noexcept
{
    return on_conference(self, args, [on, &change](const GroupCall &call, uint32_t conference_number) -> PyObject * {
        const char *action = on ? "enable" : "disable";
        if (const char *reason = av_switch_refusal(call.tox(), conference_number, on))
            return av_switch_failed(action, reason);
        if (!change(call, conference_number))
            return PyErr_Occurred() ? nullptr : av_switch_failed(action, "toxav refused");
        Py_RETURN_NONE;
    });
}

}  // namespace

PyObject *ToxAVCore_groupchat_enable_av(PyObject *self, PyObject *args) noexcept
{
    return switch_av(self, args, true, [self](const GroupCall &call, uint32_t conference_number) {
        // Its audio goes where a joined chat's does, through a weak sink like theirs.
        GroupSink *sink = new_sink(call.core(), self, "on_join_av_groupchat");
        if (!sink)
            return false;
        if (toxav_groupchat_enable_av(call.tox(), conference_number, group_audio_cb, sink) == -1) {
            free_sink(call.core(), sink);
            return false;
        }
        return true;
    });
}

PyObject *ToxAVCore_groupchat_disable_av(PyObject *self, PyObject *args) noexcept
{
    return switch_av(self, args, false, [](const GroupCall &call, uint32_t conference_number) {
        // Disabling frees the chat's A/V state, which a running tox_iterate may still read once
        // the handler returns: from a handler it waits until that iterate is done.
        if (must_defer(call.core())) {
            // A chat deleted or switched off meanwhile counts as done.
            auto disable = [conference_number](ToxCore *c) noexcept {
                if (toxav_groupchat_av_enabled(c->tox, conference_number))
                    toxav_groupchat_disable_av(c->tox, conference_number);
                return true;
            };
            return defer(call.core(), Target{Target::conference, conference_number}, disable);
        }
        return toxav_groupchat_disable_av(call.tox(), conference_number) == 0;
    });
}

PyObject *ToxAVCore_groupchat_av_enabled(PyObject *self, PyObject *args) noexcept
{
    return on_conference(self, args, [](const GroupCall &call, uint32_t conference_number) {
        return PyBool_FromLong(toxav_groupchat_av_enabled(call.tox(), conference_number));
    });
}
