// The record behind a Tox object, its call guard and the method declarations by area.
#pragma once
#include "../module/export.hpp"
#include "../module/py.hpp"
#include "deferred.hpp"

#include <tox/tox.h>

struct ToxAVCore;
struct GroupSink;
struct ToxAV;

struct ToxCore {
    PyObject_HEAD
    Tox *tox;               // owned; NULL once killed
    unsigned long user;     // thread whose toxcore call is running, while depth > 0
    int depth;              // toxcore calls of this instance running on that thread
    bool in_iterate;        // the innermost running call is tox_iterate
    bool dying;             // dealloc has started: no handler may run
    ToxAVCore *av;          // the live toxav instance made on `tox`, not owned
    ToxAV *stand_in;        // owned: a bare toxav instance on `tox` after a ToxAV's ended (see end_toxav)
    GroupSink *sinks;       // owned: audio user data of the AV group chats in `tox`
    PyObject *nospam;       // owned: the int last returned by self_get_nospam, or NULL
    uint32_t nospam_value;  // its value
    PyObject *address;      // owned: the str last returned by self_get_address, or NULL
    uint8_t address_bytes[TOX_ADDRESS_SIZE];  // the address it spells
    unsigned forks;         // the process's fork count (fork_count) when `user` took it
    const char *handler;    // the innermost handler of this instance running on `user`, or NULL
    Deferred *deferred;     // owned: ending actions queued by handlers, in order (deferred.hpp)
    bool default_due;       // construction's default instance is still to be made, on first use
};

inline ToxCore *as_core(PyObject *obj) noexcept { return reinterpret_cast<ToxCore *>(obj); }

using ToxPtr = std::unique_ptr<Tox, FreeWith<tox_kill>>;
using ToxOptionsPtr = std::unique_ptr<Tox_Options, FreeWith<tox_options_free>>;

// wait.cpp: threads waiting their turn at an instance that another thread is using.
// The count of waiting threads, under the interpreter lock like the rest of the bookkeeping.
extern int waiting_threads;
// Waits, with the interpreter lock released, until no other thread is using `self` (it is
// free or this thread's own). False with an exception set when waiting would deadlock (the
// using thread waits, directly or through others, for an instance this thread is using), or a
// signal handler raised meanwhile; `quiet` (for deallocation) sets no exception and checks no
// signals.
bool wait_until_free(ToxCore *self, bool quiet = false) noexcept;
// Wakes the waiting threads once an instance has become free.
void wake_waiters() noexcept;
// Forks of the process seen in this one (a child counts the fork that made it), under the
// interpreter lock. A child has only the forking thread: an instance that another thread was
// using then (`forks` older) is never freed, and is refused rather than waited for.
extern unsigned fork_count;
inline bool used_before_fork(const ToxCore *self) noexcept
{
    return self->depth && self->forks != fork_count;
}
// Counts forks and resets the waiting bookkeeping in a child (from module initialisation).
void watch_forks() noexcept;

// Ends one use of the instance by the thread using it; the last one frees it for others.
inline void leave(ToxCore *self) noexcept
{
    if (!--self->depth && waiting_threads)
        wake_waiters();
}

// The killed guard, taken first by every method that uses the toxcore instance. While it
// lives the instance is marked in use by this thread: handlers may call back into it on
// the same thread, while a call from another thread waits until it is free.
// `exclusive` also refuses nested use: for kill, __init__ and iterate, which must not end
// or re-enter a running tox_iterate.
class CoreCall {
public:
    enum Kind { plain, exclusive, iterate };
    explicit CoreCall(PyObject *obj, Kind kind = plain, const char *method = nullptr) noexcept
    {
        ToxCore *self = as_core(obj);
        // An idle live instance, the common case, is entered without a call.
        if (self->tox && !self->depth) [[likely]]
            enter(self, PyThread_get_thread_ident(), kind);
        else
            enter_busy(self, kind, method);
    }
    ~CoreCall()
    {
        if (!self_)
            return;
        // The outermost call runs what its handlers deferred (iterate has run it already).
        if (self_->depth == 1 && self_->deferred)
            run_deferred(self_, Raised::report);
        self_->in_iterate = saved_in_iterate_;
        leave(self_);
    }
    CoreCall(const CoreCall &) = delete;
    CoreCall &operator=(const CoreCall &) = delete;

    explicit operator bool() const noexcept { return self_ != nullptr; }
    Tox *tox() const noexcept { return self_->tox; }

private:
    void enter(ToxCore *self, unsigned long thread, Kind kind) noexcept
    {
        self->user = thread;
        self->forks = fork_count;
        ++self->depth;
        saved_in_iterate_ = self->in_iterate;
        self->in_iterate = kind == iterate;
        self_ = self;
    }
    // Killed, not yet holding construction's default instance (made here), or already in
    // use: waits while another thread uses it, then refuses unless it is free or this is a
    // plain nested call on the same thread.
    void enter_busy(ToxCore *self, Kind kind, const char *method) noexcept;

    ToxCore *self_ = nullptr;
    bool saved_in_iterate_ = false;
};

// Refuses the call (OperationFailedError) when a toxcore call of this instance is running on
// this thread, `method` named in the message; waits while one runs on another thread.
// Returns false with the error set.
bool check_not_running(ToxCore *self, const char *method) noexcept;

// A reference to the live ToxAV made on the instance (or none), held across a toxcore call
// that may run its handlers (tox_iterate; tox_friend_delete ends a call): a handler that
// drops the last reference, or a collection of garbage, must not end toxav under itself.
Ref hold_av(ToxCore *self) noexcept;

// Ends the toxcore instance (and any toxav instance made on it) and nulls the field; the
// deferred actions for it are dropped.
void end_tox(ToxCore *self) noexcept;

// group.cpp: the chat that each ToxAV makes is nobody's until another peer joins it. One that
// none ever joined is deleted when its ToxAV ends and left out of the save data, so that
// restarts of a program that saves its profile do not pile such chats up.
// Notes, after a conference's peer list changed, whether the own chat of `core`'s ToxAV has peers.
void note_own_chat_peers(ToxCore *core) noexcept;
// The id of the own chat of `core`'s live ToxAV, if no other peer ever joined it.
bool unjoined_own_chat(ToxCore *core, uint8_t id[TOX_CONFERENCE_ID_SIZE]) noexcept;

// Registers the instance dispatchers (the 17 of old in toxcore's documented order, then the newer).
void register_events(Tox *tox) noexcept;
// The log dispatcher, set on the options record with the object as its user data.
tox_log_cb log_cb;
// The shared default of the on_* handlers.
PyObject *on_event_default(PyObject *self, PyObject *args) noexcept;

// Methods by area; each takes (self, args) and casts inside.
#define DRELLUM_METHOD(name) PyObject *ToxCore_##name(PyObject *self, PyObject *args) noexcept
// self.cpp
DRELLUM_METHOD(self_get_address);
DRELLUM_METHOD(self_set_name);
DRELLUM_METHOD(self_get_name);
DRELLUM_METHOD(self_get_name_size);
DRELLUM_METHOD(self_set_status_message);
DRELLUM_METHOD(self_set_status);
DRELLUM_METHOD(self_get_status_message);
DRELLUM_METHOD(self_get_status_message_size);
DRELLUM_METHOD(self_get_status);
DRELLUM_METHOD(self_set_typing);
DRELLUM_METHOD(self_get_friend_list_size);
DRELLUM_METHOD(self_get_friend_list);
DRELLUM_METHOD(self_get_nospam);
DRELLUM_METHOD(self_set_nospam);
DRELLUM_METHOD(self_get_keys);
DRELLUM_METHOD(self_get_connection_status);
// friend.cpp
DRELLUM_METHOD(friend_add);
DRELLUM_METHOD(friend_add_norequest);
DRELLUM_METHOD(friend_by_public_key);
DRELLUM_METHOD(friend_get_public_key);
DRELLUM_METHOD(friend_delete);
DRELLUM_METHOD(friend_get_connection_status);
DRELLUM_METHOD(friend_exists);
DRELLUM_METHOD(friend_send_message);
DRELLUM_METHOD(friend_get_name);
DRELLUM_METHOD(friend_get_name_size);
DRELLUM_METHOD(friend_get_status_message_size);
DRELLUM_METHOD(friend_get_status_message);
DRELLUM_METHOD(friend_get_status);
DRELLUM_METHOD(friend_get_last_online);
DRELLUM_METHOD(friend_get_typing);
// conference.cpp
DRELLUM_METHOD(conference_get_title);
DRELLUM_METHOD(conference_set_title);
DRELLUM_METHOD(conference_get_type);
DRELLUM_METHOD(conference_new);
DRELLUM_METHOD(conference_delete);
DRELLUM_METHOD(conference_peer_get_name);
DRELLUM_METHOD(conference_invite);
DRELLUM_METHOD(conference_join);
DRELLUM_METHOD(conference_send_message);
DRELLUM_METHOD(conference_peer_count);
DRELLUM_METHOD(conference_get_chatlist_size);
DRELLUM_METHOD(conference_peer_number_is_ours);
DRELLUM_METHOD(conference_get_chatlist);
// file.cpp
DRELLUM_METHOD(file_send);
DRELLUM_METHOD(file_control);
DRELLUM_METHOD(file_send_chunk);
DRELLUM_METHOD(file_seek);
DRELLUM_METHOD(file_get_file_id);
// network.cpp
DRELLUM_METHOD(bootstrap);
DRELLUM_METHOD(add_tcp_relay);
DRELLUM_METHOD(get_savedata_size);
DRELLUM_METHOD(get_savedata);
// tox_type.cpp
DRELLUM_METHOD(kill);
DRELLUM_METHOD(iteration_interval);
DRELLUM_METHOD(iterate);
// conference.cpp: ids, peers' keys, offline peers
DRELLUM_METHOD(conference_get_id);
DRELLUM_METHOD(conference_by_id);
DRELLUM_METHOD(conference_peer_get_public_key);
DRELLUM_METHOD(conference_offline_peer_count);
DRELLUM_METHOD(conference_offline_peer_get_name);
DRELLUM_METHOD(conference_offline_peer_get_public_key);
DRELLUM_METHOD(conference_offline_peer_get_last_active);
DRELLUM_METHOD(conference_set_max_offline);
// packets.cpp
DRELLUM_METHOD(friend_send_lossy_packet);
DRELLUM_METHOD(friend_send_lossless_packet);
// network.cpp: the node's own network endpoint
DRELLUM_METHOD(self_get_udp_port);
DRELLUM_METHOD(self_get_tcp_port);
DRELLUM_METHOD(self_get_dht_id);
// group.cpp: the new group chats, one X(name) per method
#define DRELLUM_GROUP_METHODS(X) \
    X(group_new) X(group_join) X(group_is_connected) X(group_disconnect) X(group_reconnect) X(group_leave) \
    X(group_self_set_name) X(group_self_get_name) X(group_self_set_status) X(group_self_get_status) \
    X(group_self_get_role) X(group_self_get_peer_id) X(group_self_get_public_key) X(group_peer_get_name) \
    X(group_peer_get_status) X(group_peer_get_role) X(group_peer_get_connection_status) \
    X(group_peer_get_public_key) X(group_set_topic) X(group_get_topic) X(group_get_name) X(group_get_chat_id) \
    X(group_by_id) X(group_get_number_groups) X(group_get_privacy_state) X(group_get_voice_state) \
    X(group_get_topic_lock) X(group_get_peer_limit) X(group_get_password) X(group_send_message) \
    X(group_send_private_message) X(group_send_custom_packet) X(group_send_custom_private_packet) \
    X(group_invite_friend) X(group_invite_accept) X(group_set_password) X(group_set_topic_lock) \
    X(group_set_voice_state) X(group_set_privacy_state) X(group_set_peer_limit) X(group_set_ignore) \
    X(group_set_role) X(group_kick_peer)
#define DRELLUM_DECLARE(name) DRELLUM_METHOD(name);
DRELLUM_GROUP_METHODS(DRELLUM_DECLARE)
#undef DRELLUM_DECLARE
#undef DRELLUM_METHOD

// Shared conversions for text results and arguments.
// str of a text that came from a peer: UTF-8, with any byte that is not part of valid UTF-8
// kept as a lone surrogate ("surrogateescape"), so no peer's text is refused and its exact
// bytes come back with text.encode("utf-8", "surrogateescape"). A null pointer gives None.
PyObject *peer_text(const uint8_t *text, size_t length) noexcept;
// str from a zero-filled buffer: up to the first NUL, or the whole buffer, decoded as peer_text.
PyObject *text_from_buffer(const uint8_t *buffer, size_t size) noexcept;
// A text argument, parsed with "O&" and text_arg: a str gives its UTF-8 bytes, with the lone
// surrogates that peer_text makes encoded back to the bytes they stand for (other lone surrogates
// raise UnicodeEncodeError); a read-only bytes-like object gives its bytes, as with "s#".
struct TextArg {
    const char *data = nullptr;
    Py_ssize_t length = 0;
    Ref encoded;  // the bytes data points into, when the str had to be encoded
    const uint8_t *bytes() const noexcept { return ::bytes(data); }
    size_t size() const noexcept { return size_t(length); }
};
int text_arg(PyObject *obj, void *out) noexcept;
// Hex str of `count` bytes (0 < count <= 38).
PyObject *hex_text(const uint8_t *bytes, int count) noexcept;
// Checks that a parsed hex text holds at least 2*count characters before decoding it.
bool decode_hex(const char *text, Py_ssize_t length, int count, uint8_t *out, const char *what) noexcept;
// Builds a list of ints from toxcore's 32-bit numbers.
PyObject *number_list(const uint32_t *numbers, size_t count) noexcept;
// A naive local datetime of a Unix time (datetime.fromtimestamp).
PyObject *datetime_from_timestamp(uint64_t seconds) noexcept;
