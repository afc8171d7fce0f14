// The ToxAV type: method table, construction on a Tox, re-initialisation, destruction,
// get_tox, iteration_interval and iterate.
#include "toxav_core.hpp"

#include <algorithm>

namespace {

const char no_instance[] =
    "ToxAV object has no toxav instance (never initialised, its initialisation failed, "
    "or its Tox was killed or re-initialised)";

}  // namespace

AVCall::AVCall(PyObject *obj, CoreCall::Kind kind, const char *method) noexcept : self_(as_av(obj))
{
    // Waiting for a busy Tox lets other threads run: one of them may end this instance (by
    // killing or re-initialising the Tox, or by a failing re-initialisation of this object) or
    // move the object to another Tox. The Tox waited for is kept alive, and the instance is
    // checked again once it is held.
    while (self_->av) {
        core_.reset();
        held_core_ = Ref::borrowed(self_->core);
        core_.emplace(held_core_.get(), kind, method);
        if (!*core_ || (self_->av && self_->core == held_core_.get()))
            return;
    }
    core_.reset();
    op_failed(no_instance);
}

namespace {

// toxav leaves the friend connection handler of its call sessions registered with toxcore
// when it ends, and toxcore calls it with their freed state once a friend goes offline or is
// deleted. A bare instance takes that handler over until a ToxAV is made on the instance
// again or it ends; having no handlers, it refuses incoming calls.
void make_stand_in(ToxCore *core) noexcept
{
    if (core->tox && !core->stand_in)
        core->stand_in = toxav_new(core->tox, nullptr);
}

}  // namespace

void end_stand_in(ToxCore *core) noexcept { ToxAVPtr{std::exchange(core->stand_in, nullptr)}; }

void end_toxav(ToxAVCore *self, bool tox_ends) noexcept
{
    if (!self->av)
        return;
    ToxAVPtr av{std::exchange(self->av, nullptr)};
    ToxCore *core = as_core(self->core);
    if (core->av == self)
        core->av = nullptr;
    // Nothing of this object may be reached while toxav shuts down (dealloc runs this).
    unregister_av_events(av.get());
    av.reset();
    close_book(self);
    if (!tox_ends) {
        end_own_chat(self, core);
        make_stand_in(core);
    }
}

bool renew_toxav(ToxAVCore *self) noexcept
{
    ToxCore *core = as_core(self->core);
    {
        // toxav_kill ends its calls; the ones toxcore dropped it ends without reaching them.
        ToxAVPtr old{std::exchange(self->av, nullptr)};
        unregister_av_events(old.get());
    }
    close_book(self);
    Toxav_Err_New err = TOXAV_ERR_NEW_OK;
    ToxAVPtr av{toxav_new(core->tox, &err)};
    if (!av) {
        core->av = nullptr;
        make_stand_in(core);
        op_failed("failed to allocate toxav %d", err);
        return false;
    }
    register_av_events(av.get(), self);
    self->av = av.release();
    return true;
}

namespace {

// The interpreter's thread support is always initialised from 3.7 on.
inline void init_threads() noexcept
{
#if PY_VERSION_HEX < 0x03070000
    PyEval_InitThreads();
#endif
}

PyObject *ToxAVCore_new(PyTypeObject *type, PyObject *, PyObject *) noexcept
{
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    ToxAVCore *self = as_av(obj);
    self->av = nullptr;
    self->send_width = self->send_height = 0;
    self->frames = 0;
    self->decoding = 0;
    self->weakrefs = nullptr;
    self->book = nullptr;
    init_threads();
    return obj;
}

int ToxAVCore_init(PyObject *obj, PyObject *args, PyObject *) noexcept
{
    ToxAVCore *self = as_av(obj);
    init_threads();
    if (self->av) {
        // Never end a toxav instance under one of its own (or its Tox's) running handlers.
        if (!check_not_running(as_core(self->core), "__init__"))
            return -1;
        end_toxav(self);
    }

    PyObject *tox = nullptr;
    if (!PyArg_ParseTuple(args, "O", &tox) || !PyObject_TypeCheck(tox, &ToxCoreType)) {
        PyErr_SetString(PyExc_TypeError, "must associate with a core instance");
        return -1;
    }
    Py_INCREF(tox);
    Py_XSETREF(self->core, tox);

    CoreCall call{tox, CoreCall::exclusive, "__init__"};
    if (!call)
        return -1;
    // One toxav instance per toxcore instance. toxcore keeps one toxav's handlers and state per
    // instance, and from 0.2.20 on no longer refuses a second one itself: the first then misses
    // its calls, and ending the Tox with both makes toxav write to freed memory.
    if (hold_av(as_core(tox))) {
        op_failed("failed to allocate toxav %d", TOXAV_ERR_NEW_MULTIPLE);
        return -1;
    }
    end_stand_in(as_core(tox));
    Toxav_Err_New err = TOXAV_ERR_NEW_OK;
    ToxAVPtr av{toxav_new(call.tox(), &err)};
    if (!av) {
        make_stand_in(as_core(tox));
        op_failed("failed to allocate toxav %d", err);
        return -1;
    }
    register_av_events(av.get(), self);
    self->av = av.release();
    as_core(tox)->av = self;

    add_av_groupchat(as_core(tox), obj);
    return 0;
}

int ToxAVCore_traverse(PyObject *obj, visitproc visit, void *arg) noexcept
{
    Py_VISIT(as_av(obj)->core);
    return 0;
}

// Only for an unreachable object; one whose Tox is inside a toxcore call (which may be
// walking this toxav instance) keeps both until it is deallocated after that call.
int ToxAVCore_clear(PyObject *obj) noexcept
{
    ToxAVCore *self = as_av(obj);
    if (self->core && as_core(self->core)->depth)
        return 0;
    end_toxav(self);
    Py_CLEAR(self->core);
    return 0;
}

void ToxAVCore_dealloc(PyObject *obj) noexcept
{
    PyObject_GC_UnTrack(obj);
    ToxAVCore *self = as_av(obj);
    // toxav holds this object only as user data: end the instance, and with it the Tox's
    // link to this object, before anything else runs. The weak reference callbacks below
    // may reach the Tox (iterate it, make a new ToxAV on it) and must not find a dying AV.
    // Another thread using that Tox (inside a handler that let this thread run) may be inside
    // toxav: wait until it is done.
    // In a forked child whose Tox another thread of the parent was using, toxcore and toxav
    // were stopped mid-call: the instance is left as it is, never entered again.
    if (self->av && used_before_fork(as_core(self->core))) {
        if (as_core(self->core)->av == self)
            as_core(self->core)->av = nullptr;
        self->av = nullptr;
    }
    if (self->av)
        wait_until_free(as_core(self->core), true);
    end_toxav(self);
    close_book(self);
    // Group chats that outlive the object find it gone through their weak references.
    if (self->weakrefs)
        PyObject_ClearWeakRefs(obj);
    Py_CLEAR(self->core);
    VpxImagePtr{std::exchange(self->send_image, nullptr)};
    Py_TYPE(obj)->tp_free(obj);
}

PyObject *ToxAVCore_get_tox(PyObject *self, PyObject *) noexcept
{
    PyObject *core = as_av(self)->core;
    if (!core)
        return op_failed(no_tox);
    Py_INCREF(core);
    return core;
}

PyObject *ToxAVCore_iteration_interval(PyObject *self, PyObject *) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    return PyLong_FromUnsignedLong(toxav_iteration_interval(call.av()));
}

PyObject *ToxAVCore_iterate(PyObject *self, PyObject *) noexcept
{
    AVCall call{self, CoreCall::iterate, "iterate"};
    if (!call)
        return nullptr;
    ToxAVCore *av = call.self();
    av->frames = 0;
    if (av->decoding >= 2) {
        // Video arrives nearly every iteration: let other threads run while it is decoded.
        // Decoding touches no Python object; the dispatchers take the lock themselves, and
        // leave a call handler's exception pending on this thread, raised below.
        GilRelease unlocked;
        toxav_iterate(av->av);
    } else {
        // Mostly microseconds, or one frame now and then: with a busy thread beside it,
        // taking the lock back could cost a whole switch interval (5 ms) each time.
        toxav_iterate(av->av);
    }
    // Up by one with each iteration that delivered video, down by one with each that did not:
    // a stream whose frames come nearly every iteration stays above 2 across a late packet,
    // while one frame now and then never reaches it.
    av->decoding = av->frames ? uint8_t(std::min(av->decoding + 1, 3)) : uint8_t(std::max(av->decoding - 1, 0));
    run_deferred(as_core(av->core), Raised::pending);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef toxav_methods[] = {
    {"call", ToxAVCore_call, METH_VARARGS,
     "call(friend_number, audio_bit_rate, video_bit_rate)\n"
     "Call a friend with *friend_number*.Returns True on success.\n\n"},
    {"call_control", ToxAVCore_call_control, METH_VARARGS,
     "call_control(friend_number, control)\n"
     "Sends a call control command to a friend.Returns True on success.\n\n"},
    {"audio_set_bit_rate", ToxAVCore_audio_set_bit_rate, METH_VARARGS,
     "audio_set_bit_rate(friend_number, audio_bit_rate)\n"
     "Set the bit rate to be used in subsequent audio frames.Returns True on success.\n\n"},
    {"video_set_bit_rate", ToxAVCore_video_set_bit_rate, METH_VARARGS,
     "video_set_bit_rate(friend_number, video_bit_rate)\n"
     "Set the bit rate to be used in subsequent video frames.Returns True on success.\n\n"},
    {"audio_send_frame", ToxAVCore_audio_send_frame, METH_VARARGS,
     "audio_send_frame(friend_number, pcm, sample_count, channels, sampling_rate)\n"
     "Send an audio frame to a friend.Returns True on success.\n\n"},
    {"video_send_frame", ToxAVCore_video_send_frame, METH_VARARGS,
     "video_send_frame(friend_number, width, height, y, u, v)\n"
     "Send a video frame to a friend.Returns True on success.\n\n"},
    {"answer", ToxAVCore_answer, METH_VARARGS,
     "answer(friend_number, audio_bit_rate, video_bit_rate)\n"
     "Answer incomming call.\n\n.. seealso ::\n    :meth:`.call`"},
    {"get_tox", ToxAVCore_get_tox, METH_VARARGS,
     "get_tox()\nGet the Tox object associated with this ToxAV instance."},
    {"iteration_interval", ToxAVCore_iteration_interval, METH_VARARGS,
     "iteration_interval()\nReturns the interval in milliseconds when the next toxav_iterate call shouldbe."},
    {"iterate", ToxAVCore_iterate, METH_VARARGS, "iterate()\nMain loop for the session."},
    {"join_av_groupchat", ToxAVCore_join_av_groupchat, METH_VARARGS,
     "join_av_groupchat(friend_number, data)\n"
     "Join a AV group (you need to have been invited first.)Returns -1 on failure.\n\n"},
    {"group_send_audio", ToxAVCore_group_send_audio, METH_VARARGS,
     "group_send_audio(groupnumber, pcm, samples, channels, sample_rate)\n"
     "Send audio to the group chat.Returns -1 on failure.\n\n"},
    {"groupchat_enable_av", ToxAVCore_groupchat_enable_av, METH_VARARGS,
     "groupchat_enable_av(conference_number)\n"
     "Enable A/V in an AV conference that has it off (one restored from save data); its audio then "
     "reaches on_join_av_groupchat."},
    {"groupchat_disable_av", ToxAVCore_groupchat_disable_av, METH_VARARGS,
     "groupchat_disable_av(conference_number)\nDisable A/V in an AV conference: no audio is sent or received."},
    {"groupchat_av_enabled", ToxAVCore_groupchat_av_enabled, METH_VARARGS,
     "groupchat_av_enabled(conference_number)\nReturn True if A/V is enabled in the conference."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ToxAVCoreType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "ToxAV",
    .tp_basicsize = sizeof(ToxAVCore),
    .tp_itemsize = 0,
    .tp_dealloc = ToxAVCore_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ToxAV object",
    .tp_traverse = ToxAVCore_traverse,
    .tp_clear = ToxAVCore_clear,
    .tp_weaklistoffset = offsetof(ToxAVCore, weakrefs),
    .tp_methods = toxav_methods,
    .tp_init = ToxAVCore_init,
    .tp_new = ToxAVCore_new,
};
