// Calls: placing, answering and controlling them, bit rates and audio frames.
#include "toxav_core.hpp"
#include "../module/buffer.hpp"

#include <cstring>

namespace {

// toxav's boolean result: True, or OperationFailedError with its code.
template <class Err>
PyObject *result(bool ok, const char *message, Err err) noexcept
{
    if (!ok)
        return op_failed(message, err);
    Py_RETURN_TRUE;
}

// call and answer share their shape: friend number and two bit rates. A friend whose call
// toxcore dropped (calls.cpp) is not reached: `call` first renews the toxav instance if no
// other call is left (else toxav refuses it as a friend still in a call), `answer` finds no
// call; `phase` is booked on success. A call placed is a new call with the friend: what was
// queued for an earlier one is void.
template <class Err>
PyObject *with_bit_rates(PyObject *self, PyObject *args, bool (*fn)(ToxAV *, uint32_t, uint32_t, uint32_t, Err *),
                         const char *message, CallPhase phase) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    int friend_number, audio_bit_rate, video_bit_rate;
    if (!PyArg_ParseTuple(args, "iii", &friend_number, &audio_bit_rate, &video_bit_rate))
        return nullptr;
    if (call_dropped(call.self(), uint32_t(friend_number))) {
        if (phase == CallPhase::active)
            return result(false, message, TOXAV_ERR_ANSWER_FRIEND_NOT_CALLING);
        if (!settle_dropped(call.self()))
            return nullptr;
    }
    Err err{};
    bool ok = fn(call.av(), static_cast<uint32_t>(friend_number), static_cast<uint32_t>(audio_bit_rate),
                 static_cast<uint32_t>(video_bit_rate), &err);
    if (ok) {
        if (phase == CallPhase::ringing_out)
            renewed(as_core(call.self()->core), Target{Target::call, uint32_t(friend_number)});
        note_call(call.self(), uint32_t(friend_number), phase);
    }
    return result(ok, message, err);
}

PyObject *set_bit_rate(PyObject *self, PyObject *args,
                       bool (*fn)(ToxAV *, uint32_t, uint32_t, Toxav_Err_Bit_Rate_Set *)) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    int friend_number, bit_rate;
    if (!PyArg_ParseTuple(args, "ii", &friend_number, &bit_rate))
        return nullptr;
    Toxav_Err_Bit_Rate_Set err = TOXAV_ERR_BIT_RATE_SET_OK;
    bool ok = fn(call.av(), static_cast<uint32_t>(friend_number), static_cast<uint32_t>(bit_rate), &err);
    return result(ok, "toxav bit rate set error: %d", err);
}

}  // namespace

const int16_t *pcm_samples(const BufferArg &arg, uint32_t samples, uint8_t channels,
                           std::unique_ptr<int16_t[]> &aligned) noexcept
{
    if (!arg.bytes_items() && !arg.items_are('h', 2)) {
        PyErr_Format(PyExc_TypeError, "pcm must be bytes or signed 16-bit samples (format 'h'), not format '%s'",
                     arg.format());
        return nullptr;
    }
    const Py_buffer &pcm = arg.get();
    const unsigned long long needed = 2ull * samples * channels;
    if (needed > static_cast<unsigned long long>(pcm.len)) {
        PyErr_Format(PyExc_ValueError, "pcm holds %zd bytes, but %lu samples of %d channels need %llu", pcm.len,
                     static_cast<unsigned long>(samples), int(channels), needed);
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(pcm.buf) % alignof(int16_t) == 0)
        return static_cast<const int16_t *>(pcm.buf);
    aligned = try_alloc<int16_t>(size_t(needed / 2));
    if (!aligned) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(aligned.get(), pcm.buf, size_t(needed));
    return aligned.get();
}

PyObject *ToxAVCore_call(PyObject *self, PyObject *args) noexcept
{
    return with_bit_rates(self, args, toxav_call, "toxav call error: %d", CallPhase::ringing_out);
}

PyObject *ToxAVCore_answer(PyObject *self, PyObject *args) noexcept
{
    return with_bit_rates(self, args, toxav_answer, "toxav answer error: %d", CallPhase::active);
}

PyObject *ToxAVCore_call_control(PyObject *self, PyObject *args) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    int friend_number, control;
    if (!PyArg_ParseTuple(args, "ii", &friend_number, &control))
        return nullptr;
    ToxCore *core = as_core(call.self()->core);
    // A call that toxcore dropped has ended (calls.cpp): toxav would reach freed memory.
    if (call_dropped(call.self(), uint32_t(friend_number)))
        return result(false, "toxav call control error: %d", TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_IN_CALL);
    if (control == TOXAV_CALL_CONTROL_CANCEL && must_defer(core)) {
        // toxav has no query for a call: a friend without one is taken as a call already ended.
        if (!tox_friend_exists(core->tox, uint32_t(friend_number)))
            return result(false, "toxav call control error: %d", TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_FOUND);
        auto hang_up = [friend_number = uint32_t(friend_number)](ToxCore *c) noexcept {
            // The AV ended meanwhile (dropped, or its Tox killed): its calls went with it; a
            // call that toxcore dropped meanwhile has ended too.
            if (!c->av || call_dropped(c->av, friend_number))
                return true;
            Toxav_Err_Call_Control err = TOXAV_ERR_CALL_CONTROL_OK;
            if (toxav_call_control(c->av->av, friend_number, TOXAV_CALL_CONTROL_CANCEL, &err)) {
                forget_call(c->av, friend_number);
                return settle_dropped(c->av);
            }
            if (err == TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_FOUND || err == TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_IN_CALL)
                return true;
            op_failed("toxav call control error: %d", err);
            return false;
        };
        return defer_returning(core, Target{Target::call, uint32_t(friend_number)}, Py_True, hang_up);
    }
    Toxav_Err_Call_Control err = TOXAV_ERR_CALL_CONTROL_OK;
    bool ok = toxav_call_control(call.av(), static_cast<uint32_t>(friend_number),
                                 static_cast<Toxav_Call_Control>(control), &err);
    if (ok && control == TOXAV_CALL_CONTROL_CANCEL) {
        forget_call(call.self(), uint32_t(friend_number));
        if (!settle_dropped(call.self()))
            return nullptr;
    }
    return result(ok, "toxav call control error: %d", err);
}

PyObject *ToxAVCore_audio_set_bit_rate(PyObject *self, PyObject *args) noexcept
{
    return set_bit_rate(self, args, toxav_audio_set_bit_rate);
}

PyObject *ToxAVCore_video_set_bit_rate(PyObject *self, PyObject *args) noexcept
{
    return set_bit_rate(self, args, toxav_video_set_bit_rate);
}

PyObject *ToxAVCore_audio_send_frame(PyObject *self, PyObject *args) noexcept
{
    AVCall call{self};
    if (!call)
        return nullptr;
    int friend_number, sample_count, channels, sampling_rate;
    BufferArg pcm;
    if (!PyArg_ParseTuple(args, "iO&iii", &friend_number, BufferArg::with_format, &pcm, &sample_count, &channels,
                          &sampling_rate))
        return nullptr;
    const size_t samples = static_cast<uint32_t>(sample_count);
    const uint8_t channel_count = static_cast<uint8_t>(channels);
    std::unique_ptr<int16_t[]> aligned;
    const int16_t *data = pcm_samples(pcm, uint32_t(samples), channel_count, aligned);
    if (!data)
        return nullptr;
    Toxav_Err_Send_Frame err = TOXAV_ERR_SEND_FRAME_OK;
    bool ok;
    // With the lock held: encoding a frame takes a few tenths of a millisecond, and taking the
    // lock back beside a busy thread could cost a whole switch interval (5 ms) a frame.
    ok = toxav_audio_send_frame(call.av(), static_cast<uint32_t>(friend_number), data, samples, channel_count,
                                static_cast<uint32_t>(sampling_rate), &err);
    return result(ok, "toxav audio send frame error: %d", err);
}
