// The record behind a ToxAV object, its call guard and the method declarations by file.
#pragma once
#include "../core/tox_core.hpp"
#include "../module/buffer.hpp"
#include "../module/export.hpp"
#include "../module/py.hpp"

#include <tox/toxav.h>
#include <vpx/vpx_image.h>

#include <optional>

struct CallBook;

struct ToxAVCore {
    PyObject_HEAD
    PyObject *core;          // owned: the associated Tox object, NULL before __init__
    ToxAV *av;               // owned: NULL before or after a failed __init__, or once ended
    int32_t send_width;
    int32_t send_height;
    vpx_image_t *send_image; // owned: I420 of send_width x send_height
    uint32_t frames;         // video frames delivered by the running toxav_iterate
    uint8_t decoding;        // 0-3: up with each iteration that delivered video, down with each that did not
    PyObject *weakrefs;      // the AV group chats' audio sinks refer to the object weakly
    bool has_own_chat;       // the AV group chat that __init__ made: its id
    bool own_chat_joined;    // another peer has been in it
    uint8_t own_chat[TOX_CONFERENCE_ID_SIZE];
    CallBook *book;          // owned: the phase of each call that toxav holds, or NULL when none
};

inline ToxAVCore *as_av(PyObject *obj) noexcept { return reinterpret_cast<ToxAVCore *>(obj); }

using ToxAVPtr = std::unique_ptr<ToxAV, FreeWith<toxav_kill>>;
using VpxImagePtr = std::unique_ptr<vpx_image_t, FreeWith<vpx_img_free>>;

// The guard taken first by every method that calls toxav: holds the CoreCall of the
// associated Tox, since toxav works through its toxcore instance, and then refuses an object
// without toxav instance (another thread is refused while a handler runs; `exclusive` and
// `iterate` refuse calls from inside any handler of either object).
class AVCall {
public:
    explicit AVCall(PyObject *obj, CoreCall::Kind kind = CoreCall::plain, const char *method = nullptr) noexcept;
    explicit operator bool() const noexcept { return core_ && *core_; }
    ToxAV *av() const noexcept { return self_->av; }
    ToxAVCore *self() const noexcept { return self_; }

private:
    ToxAVCore *self_;
    Ref held_core_;  // the Tox that core_ holds, outliving it
    std::optional<CoreCall> core_;
};

// Ends the toxav instance (if any) and nulls the field and the Tox's link to it; the
// object stays usable but without instance. Called before its toxcore instance ends;
// `tox_ends` when that is about to happen.
void end_toxav(ToxAVCore *self, bool tox_ends = false) noexcept;
// Ends the bare toxav instance standing in for an ended one on `core`'s instance, if any:
// before a new toxav instance is made there or the toxcore instance ends.
void end_stand_in(ToxCore *core) noexcept;

// Replaces the toxav instance with a new one on the same toxcore instance, with the
// dispatchers registered; its calls end with the old one. False with an exception set when
// no new one could be made: the object is then without instance.
bool renew_toxav(ToxAVCore *self) noexcept;

// calls.cpp: the book of calls, which keeps friends' calls that toxcore dropped from being
// reached through toxav (see there).
enum class CallPhase : uint8_t { ringing_out, ringing_in, active, dropped };
// Records that `friend_number`'s call is now in `phase`; forget_call removes it (the call ended).
void note_call(ToxAVCore *self, uint32_t friend_number, CallPhase phase) noexcept;
void forget_call(ToxAVCore *self, uint32_t friend_number) noexcept;
// Frees the book (the toxav instance ended, and its calls with it).
void close_book(ToxAVCore *self) noexcept;
// Whether toxcore dropped the call of `friend_number` without telling toxav.
bool call_dropped(const ToxAVCore *self, uint32_t friend_number) noexcept;
// A call-state event: a call that ended leaves the book, any other is active.
void note_call_state(ToxAVCore *self, uint32_t friend_number, uint32_t state) noexcept;
// A log line of toxcore's on the instance that `self` is made on: notes the calls it may have dropped.
void note_call_log(ToxAVCore *self, const char *file, const char *message) noexcept;
// Once no call but dropped ones is left, renews the toxav instance so that their friends can
// call and be called again. False with an exception set when renewal failed.
bool settle_dropped(ToxAVCore *self) noexcept;

// events.cpp: registers the six AV dispatchers with `self` as user data, in toxav's
// documented order; unregister_av_events removes them again.
void register_av_events(ToxAV *av, ToxAVCore *self) noexcept;
void unregister_av_events(ToxAV *av) noexcept;

inline constexpr char no_tox[] = "ToxAV object is not associated with a Tox (never initialised)";

// The samples of a pcm buffer (parsed with BufferArg::with_format), refused when its items are
// neither bytes nor signed 16-bit (TypeError) or it holds fewer than `samples` x `channels`
// 16-bit samples (ValueError): toxav reads that many without knowing the length. A buffer at
// an odd address (a memoryview slice) is copied into `aligned`. nullptr with an exception set
// on failure.
const int16_t *pcm_samples(const BufferArg &pcm, uint32_t samples, uint8_t channels,
                           std::unique_ptr<int16_t[]> &aligned) noexcept;

// group.cpp: makes the AV group chat of an initialisation in `core`'s instance, its audio
// going to `av`; returns the group number, or -1 (nothing reported).
int add_av_groupchat(ToxCore *core, PyObject *av) noexcept;
// Frees the audio sinks of `core`'s group chats, once its toxcore instance has ended.
void free_group_sinks(ToxCore *core) noexcept;
// Deletes the own chat of `self` if no other peer ever joined it (as its ToxAV ends).
void end_own_chat(ToxAVCore *self, ToxCore *core) noexcept;

// Methods by file; each takes (self, args) and casts inside.
#define DRELLUM_AV_METHOD(name) PyObject *ToxAVCore_##name(PyObject *self, PyObject *args) noexcept
// call.cpp
DRELLUM_AV_METHOD(call);
DRELLUM_AV_METHOD(call_control);
DRELLUM_AV_METHOD(audio_set_bit_rate);
DRELLUM_AV_METHOD(video_set_bit_rate);
DRELLUM_AV_METHOD(audio_send_frame);
DRELLUM_AV_METHOD(answer);
// video.cpp
DRELLUM_AV_METHOD(video_send_frame);
// group.cpp
DRELLUM_AV_METHOD(join_av_groupchat);
DRELLUM_AV_METHOD(group_send_audio);
DRELLUM_AV_METHOD(groupchat_enable_av);
DRELLUM_AV_METHOD(groupchat_disable_av);
DRELLUM_AV_METHOD(groupchat_av_enabled);
#undef DRELLUM_AV_METHOD
