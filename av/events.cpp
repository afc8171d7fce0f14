// The six AV dispatchers.
#include "received.hpp"
#include "toxav_core.hpp"
#include "../module/dispatch.hpp"

namespace {

// Turns toxav's callbacks into calls of the Python handlers on the ToxAV object that was
// registered as user data. Call and bit rate events go through dispatch, which chooses what
// becomes of a handler's exception by whether an iterate is running; the audio and video frame
// callbacks call the handler directly and have its exceptions printed. Each path takes the
// interpreter lock before touching Python state and marks the handler as running on the associated
// Tox for the length of the call.
inline PyObject *as_object(void *user_data) noexcept { return static_cast<PyObject *>(user_data); }

// Call events arrive inside tox_iterate or toxav_iterate, whose iterate() raises what a
// handler left; anywhere else no caller would see it, so it is reported. toxav_iterate runs
// without the interpreter lock: take it (a pending exception stays with this thread).
template <class... A>
void dispatch(void *user_data, const char *name, const char *fmt, A... args) noexcept
{
    GilGuard gil;
    ToxAVCore *self = static_cast<ToxAVCore *>(user_data);
    ToxCore *core = as_core(self->core);
    bool in_iterate = core->in_iterate;
    InHandler running{core, name};
    call_handler(in_iterate ? Raised::pending : Raised::report, as_object(user_data), name, fmt, args...);
}

// Declared through toxav's own function type: a definition with other parameters would be a
// separate overload and not fit the registration below.
toxav_call_cb call_cb;
void call_cb(ToxAV *, uint32_t friend_number, bool audio_enabled, bool video_enabled, void *user_data)
{
    // A new call from the friend: what was queued for an earlier one is void.
    GilGuard gil;
    renewed(as_core(static_cast<ToxAVCore *>(user_data)->core), Target{Target::call, friend_number});
    // Noted before the handler runs, so one that answers at once finds the call in the book. The
    // guard above covers this bookkeeping, as dispatch takes its own only afterwards.
    note_call(static_cast<ToxAVCore *>(user_data), friend_number, CallPhase::ringing_in);
    dispatch(user_data, "on_call", "iii", int(friend_number), int(audio_enabled), int(video_enabled));
}

toxav_call_state_cb call_state_cb;
void call_state_cb(ToxAV *, uint32_t friend_number, uint32_t state, void *user_data)
{
    GilGuard gil;
    // The book is updated first: when the handler hears that a call ended, the call has already
    // left it.
    note_call_state(static_cast<ToxAVCore *>(user_data), friend_number, state);
    dispatch(user_data, "on_call_state", "ii", int(friend_number), int(state));
}

toxav_audio_bit_rate_cb audio_bit_rate_cb;
void audio_bit_rate_cb(ToxAV *, uint32_t friend_number, uint32_t audio_bit_rate, void *user_data)
{
    dispatch(user_data, "on_audio_bit_rate", "ii", int(friend_number), int(audio_bit_rate));
}

toxav_video_bit_rate_cb video_bit_rate_cb;
void video_bit_rate_cb(ToxAV *, uint32_t friend_number, uint32_t video_bit_rate, void *user_data)
{
    dispatch(user_data, "on_video_bit_rate", "ii", int(friend_number), int(video_bit_rate));
}

toxav_audio_receive_frame_cb audio_receive_frame_cb;
void audio_receive_frame_cb(ToxAV *, uint32_t friend_number, const int16_t *pcm, size_t sample_count,
                            uint8_t channels, uint32_t sampling_rate, void *user_data)
{
    const uint32_t samples = static_cast<uint32_t>(sample_count);
    GilGuard gil;
    InHandler running{as_core(static_cast<ToxAVCore *>(user_data)->core), "on_audio_receive_frame"};
    // The sample count is per channel and a sample takes 2 bytes: 960 samples in stereo give 960 *
    // 2 * 2 = 3840 bytes.
    call_handler(Raised::print, as_object(user_data), "on_audio_receive_frame", "iy#iii", int(friend_number),
                        reinterpret_cast<const char *>(pcm), Py_ssize_t(uint32_t(samples * channels * 2u)),
                        int(samples), int(channels), int(sampling_rate));
}

toxav_video_receive_frame_cb video_receive_frame_cb;
void video_receive_frame_cb(ToxAV *, uint32_t friend_number, uint16_t width, uint16_t height, const uint8_t *y,
                            const uint8_t *u, const uint8_t *v, int32_t ystride, int32_t ustride, int32_t vstride,
                            void *user_data)
{
    // Counted before the conversion, so a frame dropped below still counts.
    ++static_cast<ToxAVCore *>(user_data)->frames;  // by the iterating thread, which holds the instance
    GilGuard gil;
    // Declared after the guard, hence destroyed before it: the reference is given up with the lock
    // still held.
    Ref rgb;
    {
        // Sets aside an exception left by an earlier handler, so that PyErr_Print below deals with
        // the conversion's own. The scope closes before the handler is called.
        HeldError first;
        rgb = rgb_frame_bytes(y, ystride, u, ustride, v, vstride, width, height);
        if (!rgb) {
            // Dropped, reported like a handler error.
            PyErr_Print();
            return;
        }
    }
    InHandler running{as_core(static_cast<ToxAVCore *>(user_data)->core), "on_video_receive_frame"};
    call_handler(Raised::print, as_object(user_data), "on_video_receive_frame", "iiiO", int(friend_number),
                 int(width), int(height), rgb.get());
}

}  // namespace

// Takes no reference to self, which must stay alive while these callbacks are registered.
void register_av_events(ToxAV *av, ToxAVCore *self) noexcept
{
    toxav_callback_call(av, call_cb, self);
    toxav_callback_call_state(av, call_state_cb, self);
    toxav_callback_audio_bit_rate(av, audio_bit_rate_cb, self);
    toxav_callback_video_bit_rate(av, video_bit_rate_cb, self);
    toxav_callback_audio_receive_frame(av, audio_receive_frame_cb, self);
    toxav_callback_video_receive_frame(av, video_receive_frame_cb, self);
}

// Clears the user data too, so an instance that outlives the object keeps no pointer to it.
void unregister_av_events(ToxAV *av) noexcept
{
    toxav_callback_call(av, nullptr, nullptr);
    toxav_callback_call_state(av, nullptr, nullptr);
    toxav_callback_audio_bit_rate(av, nullptr, nullptr);
    toxav_callback_video_bit_rate(av, nullptr, nullptr);
    toxav_callback_audio_receive_frame(av, nullptr, nullptr);
    toxav_callback_video_receive_frame(av, nullptr, nullptr);
}
