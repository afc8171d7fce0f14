// The core dispatchers, with those of the new group chats on a toxcore that has them: each
// converts toxcore's values and calls one on_* handler.
#include "tox_core.hpp"
#include "../av/toxav_core.hpp"
#include "../module/dispatch.hpp"
#include "../module/hex.hpp"
#include "../module/toxcore_features.hpp"

#include <algorithm>
#include <cstring>

namespace {

// Turns toxcore's callbacks into calls of Python on_* methods on the instance that arrives as
// user_data, which is both the ToxCore and its Python object. An event's values are converted
// first, text mostly through event_text, and dispatch then marks the handler as running, calls it
// and leaves its exception pending for iterate(). When a text cannot be made, the handler is not
// called at all. log_cb goes its own way, because a log line can come outside iterate and without
// the interpreter lock. register_events connects the callbacks to a Tox.
inline PyObject *as_object(void *user_data) noexcept { return static_cast<PyObject *>(user_data); }

// Length of a received text less one trailing NUL.
inline size_t trim_nul(const uint8_t *text, size_t length) noexcept
{
    // The length test comes before the index, since length - 1 would wrap around at 0. Five bytes
    // ending in a NUL give 4; with two NULs at the end, one stays in the text.
    if (text && length > 0 && text[length - 1] == 0)
        --length;
    return length;
}

// A peer's text for an event (peer_text), made while any pending exception is held aside.
// When it cannot be made (no memory) the event fails as a raising handler would, and the
// result is empty.
Ref event_text(void *user_data, const uint8_t *text, size_t length) noexcept
{
    HeldError first;
    Ref result{peer_text(text, length)};
    // With an earlier exception held, the new failure is reported here, so the earlier one remains
    // the one iterate() raises. With none held, the failure itself stays pending.
    if (!result && first)
        PyErr_WriteUnraisable(as_object(user_data));
    return result;
}

// The result is a borrowed reference, so callers must not release it.
inline PyObject *as_bool(bool value) noexcept { return value ? Py_True : Py_False; }

// Events of an instance reach handlers only while tox_iterate runs it (see log_cb).
template <class... A>
inline void dispatch(void *user_data, const char *name, const char *fmt, A... args) noexcept
{
    // Has to be in place before the call: must_defer and may_grow look at the name it stores to
    // decide what the handler may do to its own instance. Its destructor puts the former name
    // back, so a handler running inside another one leaves the outer one marked. The names are
    // compared as strings with the lists in deferred.cpp, so a name changed here alone changes
    // which methods are refused: growing the friend list is refused from a name that is not
    // listed, while growing conferences or groups is allowed.
    InHandler running{static_cast<ToxCore *>(user_data), name};
    call_handler(Raised::pending, as_object(user_data), name, fmt, args...);
}

// Declaring the function by toxcore's own callback type, here and for the callbacks below, ties
// the definition to the signature that registration expects. A definition with other parameters
// would be a separate overload and leave this one undefined, which stops the build.
tox_self_connection_status_cb self_connection_status_cb;
void self_connection_status_cb(Tox *, Tox_Connection status, void *user_data)
{
    dispatch(user_data, "on_self_connection_status", "i", int(status));
}

tox_friend_request_cb friend_request_cb;
void friend_request_cb(Tox *, const uint8_t *public_key, const uint8_t *message, size_t length,
                       void *user_data)
{
    // Two digits for each byte of the key and one more place for the NUL. The buffer starts
    // zeroed, and "s" reads up to that NUL.
    char key[2 * TOX_PUBLIC_KEY_SIZE + 1] = {};
    bytes_to_hex_string(public_key, TOX_PUBLIC_KEY_SIZE, key);
    // text owns the str until the function returns, so the pointer handed to dispatch stays valid
    // during the call.
    Ref text = event_text(user_data, message, trim_nul(message, length));
    if (text)
        dispatch(user_data, "on_friend_request", "sO", key, text.get());
}

tox_friend_message_cb friend_message_cb;
void friend_message_cb(Tox *, uint32_t friend_number, Tox_Message_Type type, const uint8_t *message,
                       size_t length, void *user_data)
{
    // Only a single NUL at the end is dropped; NULs inside the message stay, because the length is
    // passed along instead of being measured.
    Ref text = event_text(user_data, message, trim_nul(message, length));
    if (text)
        dispatch(user_data, "on_friend_message", "iiO", int(friend_number), int(type), text.get());
}

tox_friend_name_cb friend_name_cb;
void friend_name_cb(Tox *, uint32_t friend_number, const uint8_t *name, size_t length, void *user_data)
{
    Ref text = event_text(user_data, name, trim_nul(name, length));
    if (text)
        dispatch(user_data, "on_friend_name", "iO", int(friend_number), text.get());
}

tox_friend_status_message_cb friend_status_message_cb;
void friend_status_message_cb(Tox *, uint32_t friend_number, const uint8_t *message, size_t length,
                              void *user_data)
{
    Ref text = event_text(user_data, message, trim_nul(message, length));
    if (text)
        dispatch(user_data, "on_friend_status_message", "iO", int(friend_number), text.get());
}

tox_friend_status_cb friend_status_cb;
void friend_status_cb(Tox *, uint32_t friend_number, Tox_User_Status status, void *user_data)
{
    dispatch(user_data, "on_friend_status", "ii", int(friend_number), int(status));
}

tox_friend_typing_cb friend_typing_cb;
void friend_typing_cb(Tox *, uint32_t friend_number, bool is_typing, void *user_data)
{
    // "O" carries a real Python bool, where an "i" would give the handler an int.
    dispatch(user_data, "on_friend_typing", "iO", int(friend_number), as_bool(is_typing));
}

tox_friend_read_receipt_cb friend_read_receipt_cb;
void friend_read_receipt_cb(Tox *, uint32_t friend_number, uint32_t message_id, void *user_data)
{
    dispatch(user_data, "on_friend_read_receipt", "ii", int(friend_number), int(message_id));
}

tox_friend_connection_status_cb friend_connection_status_cb;
void friend_connection_status_cb(Tox *, uint32_t friend_number, Tox_Connection status, void *user_data)
{
    // TCP and UDP both become True, so this handler learns only whether the friend is online.
    // on_self_connection_status gets the enum's number instead and can tell them apart.
    dispatch(user_data, "on_friend_connection_status", "iO", int(friend_number),
             as_bool(status != TOX_CONNECTION_NONE));
}

tox_conference_invite_cb conference_invite_cb;
void conference_invite_cb(Tox *, uint32_t friend_number, Tox_Conference_Type type, const uint8_t *cookie,
                          size_t length, void *user_data)
{
    // The cookie is binary, so it goes out as bytes with its length, and NULs in it survive. "#"
    // reads a Py_ssize_t from the variable arguments, which is why the size_t is cast.
    dispatch(user_data, "on_conference_invite", "iiy#", int(friend_number), int(type), chars(cookie),
             Py_ssize_t(length));
}

tox_conference_message_cb conference_message_cb;
void conference_message_cb(Tox *, uint32_t conference_number, uint32_t peer_number, Tox_Message_Type type,
                           const uint8_t *message, size_t length, void *user_data)
{
    Ref text = event_text(user_data, message, trim_nul(message, length));
    if (text)
        dispatch(user_data, "on_conference_message", "iiiO", int(conference_number), int(peer_number), int(type),
                 text.get());
}

tox_conference_peer_name_cb conference_peer_name_cb;
void conference_peer_name_cb(Tox *, uint32_t conference_number, uint32_t peer_number, const uint8_t *name,
                             size_t length, void *user_data)
{
    // Unlike a friend's name, this one reaches the handler as bytes, neither decoded nor stripped
    // of a trailing NUL.
    dispatch(user_data, "on_conference_peer_name", "iiy#", int(conference_number), int(peer_number), chars(name),
             Py_ssize_t(length));
}

tox_conference_peer_list_changed_cb conference_peer_list_changed_cb;
void conference_peer_list_changed_cb(Tox *, uint32_t conference_number, void *user_data)
{
    // Done before the handler is called, so it takes place even when the handler raises.
    note_own_chat_peers(static_cast<ToxCore *>(user_data));
    dispatch(user_data, "on_conference_peer_list_changed", "i", int(conference_number));
}

tox_file_recv_cb file_recv_cb;
void file_recv_cb(Tox *, uint32_t friend_number, uint32_t file_number, uint32_t kind, uint64_t file_size,
                  const uint8_t *filename, size_t length, void *user_data)
{
    const uint8_t *name = filename;
    size_t name_length = length;
    // An avatar's name is its hash: pass it as 64 hex characters (NUL-padded when shorter).
    char hash[2 * TOX_HASH_LENGTH + 1] = {};
    // An avatar with a null filename skips the conversion, and peer_text then gives the handler
    // None as the name.
    if (kind == TOX_FILE_KIND_AVATAR && filename) {
        // The cap keeps the digits inside hash, which has room for TOX_HASH_LENGTH bytes: a
        // 40-byte name has its first 32 converted. A 4-byte name fills 8 places and leaves the
        // other 56 as the NULs hash started with.
        bytes_to_hex_string(filename, int32_t(std::min<size_t>(length, TOX_HASH_LENGTH)), hash);
        name = bytes(hash);
        // The length is fixed, not measured, so the str has 64 characters and includes the padding
        // of a short name.
        name_length = 2 * TOX_HASH_LENGTH;
    }
    // A new transfer under this number: what was queued for an earlier one is void.
    renewed(static_cast<ToxCore *>(user_data), Target{Target::transfer, friend_number, file_number});
    Ref text = event_text(user_data, name, name_length);
    // "K" takes an unsigned long long, so sizes beyond 32 bits arrive whole; the cast gives the
    // argument exactly that type.
    if (text)
        dispatch(user_data, "on_file_recv", "iiiKO", int(friend_number), int(file_number), int(kind),
                 static_cast<unsigned long long>(file_size), text.get());
}

tox_file_recv_control_cb file_recv_control_cb;
void file_recv_control_cb(Tox *, uint32_t friend_number, uint32_t file_number, Tox_File_Control control,
                          void *user_data)
{
    dispatch(user_data, "on_file_recv_control", "iii", int(friend_number), int(file_number), int(control));
}

tox_file_recv_chunk_cb file_recv_chunk_cb;
void file_recv_chunk_cb(Tox *, uint32_t friend_number, uint32_t file_number, uint64_t position,
                        const uint8_t *data, size_t length, void *user_data)
{
    // A chunk of length 0 is passed on like any other, as empty bytes: it is how toxcore says that
    // the transfer is complete.
    dispatch(user_data, "on_file_recv_chunk", "iiKy#", int(friend_number), int(file_number),
             static_cast<unsigned long long>(position), chars(data), Py_ssize_t(length));
}

tox_file_chunk_request_cb file_chunk_request_cb;
void file_chunk_request_cb(Tox *, uint32_t friend_number, uint32_t file_number, uint64_t position, size_t length,
                           void *user_data)
{
    // Position is a 64-bit offset and needs "K", while length is the size of one chunk and fits
    // "i". A length of 0 also reaches the handler and means that toxcore wants no more data for
    // this transfer.
    dispatch(user_data, "on_file_chunk_request", "iiKi", int(friend_number), int(file_number),
             static_cast<unsigned long long>(position), int(length));
}

tox_friend_lossy_packet_cb friend_lossy_packet_cb;
void friend_lossy_packet_cb(Tox *, uint32_t friend_number, const uint8_t *data, size_t length, void *user_data)
{
    // The packet is handed over whole, including the first byte, by which toxcore tells lossy from
    // lossless packets.
    dispatch(user_data, "on_friend_lossy_packet", "iy#", int(friend_number), chars(data), Py_ssize_t(length));
}

tox_friend_lossless_packet_cb friend_lossless_packet_cb;
void friend_lossless_packet_cb(Tox *, uint32_t friend_number, const uint8_t *data, size_t length, void *user_data)
{
    dispatch(user_data, "on_friend_lossless_packet", "iy#", int(friend_number), chars(data), Py_ssize_t(length));
}

tox_conference_title_cb conference_title_cb;
void conference_title_cb(Tox *, uint32_t conference_number, uint32_t peer_number, const uint8_t *title,
                         size_t length, void *user_data)
{
    // The title is decoded at its full length, without trim_nul, so a trailing NUL sent by a peer
    // shows up in the str.
    Ref text = event_text(user_data, title, length);
    if (text)
        dispatch(user_data, "on_conference_title", "iiO", int(conference_number), int(peer_number), text.get());
}

tox_conference_connected_cb conference_connected_cb;
void conference_connected_cb(Tox *, uint32_t conference_number, void *user_data)
{
    dispatch(user_data, "on_conference_connected", "i", int(conference_number));
}

#if DRELLUM_HAVE_GROUPS
// The new group chats.

tox_group_peer_name_cb group_peer_name_cb;
void group_peer_name_cb(Tox *, uint32_t group_number, uint32_t peer_id, const uint8_t *name, size_t length,
                        void *user_data)
{
    // The texts of group events are not passed through trim_nul, unlike friend and conference
    // messages: what the peer sent, a trailing NUL included, is what the handler sees.
    Ref text = event_text(user_data, name, length);
    if (text)
        dispatch(user_data, "on_group_peer_name", "iiO", int(group_number), int(peer_id), text.get());
}

tox_group_peer_status_cb group_peer_status_cb;
void group_peer_status_cb(Tox *, uint32_t group_number, uint32_t peer_id, Tox_User_Status status, void *user_data)
{
    dispatch(user_data, "on_group_peer_status", "iii", int(group_number), int(peer_id), int(status));
}

tox_group_topic_cb group_topic_cb;
void group_topic_cb(Tox *, uint32_t group_number, uint32_t peer_id, const uint8_t *topic, size_t length,
                    void *user_data)
{
    Ref text = event_text(user_data, topic, length);
    if (text)
        dispatch(user_data, "on_group_topic", "iiO", int(group_number), int(peer_id), text.get());
}

tox_group_privacy_state_cb group_privacy_state_cb;
void group_privacy_state_cb(Tox *, uint32_t group_number, Tox_Group_Privacy_State state, void *user_data)
{
    dispatch(user_data, "on_group_privacy_state", "ii", int(group_number), int(state));
}

tox_group_voice_state_cb group_voice_state_cb;
void group_voice_state_cb(Tox *, uint32_t group_number, Tox_Group_Voice_State state, void *user_data)
{
    dispatch(user_data, "on_group_voice_state", "ii", int(group_number), int(state));
}

tox_group_topic_lock_cb group_topic_lock_cb;
void group_topic_lock_cb(Tox *, uint32_t group_number, Tox_Group_Topic_Lock lock, void *user_data)
{
    dispatch(user_data, "on_group_topic_lock", "ii", int(group_number), int(lock));
}

tox_group_peer_limit_cb group_peer_limit_cb;
void group_peer_limit_cb(Tox *, uint32_t group_number, uint32_t limit, void *user_data)
{
    // "I" keeps the limit unsigned, so a value above 2147483647 does not turn negative.
    dispatch(user_data, "on_group_peer_limit", "iI", int(group_number), static_cast<unsigned int>(limit));
}

tox_group_password_cb group_password_cb;
// A null password would become None in peer_text. Replacing the pointer and setting the length to
// 0 together means that the handler gets a str in both cases.
void group_password_cb(Tox *, uint32_t group_number, const uint8_t *password, size_t length, void *user_data)
{
    // No password is an empty one.
    Ref text = event_text(user_data, password ? password : bytes(""), password ? length : 0);
    if (text)
        dispatch(user_data, "on_group_password", "iO", int(group_number), text.get());
}

tox_group_message_cb group_message_cb;
void group_message_cb(Tox *, uint32_t group_number, uint32_t peer_id, Tox_Message_Type type, const uint8_t *message,
                      size_t length, uint32_t message_id, void *user_data)
{
    Ref text = event_text(user_data, message, length);
    // "k" takes an unsigned long, which has at least 32 bits, so the whole range of message_id
    // arrives as a non-negative int. The id comes last, after the text.
    if (text)
        dispatch(user_data, "on_group_message", "iiiOk", int(group_number), int(peer_id), int(type), text.get(),
                 static_cast<unsigned long>(message_id));
}

tox_group_private_message_cb group_private_message_cb;
void group_private_message_cb(Tox *, uint32_t group_number, uint32_t peer_id, Tox_Message_Type type,
                              const uint8_t *message, size_t length, uint32_t message_id, void *user_data)
{
    Ref text = event_text(user_data, message, length);
    if (text)
        dispatch(user_data, "on_group_private_message", "iiiOk", int(group_number), int(peer_id), int(type),
                 text.get(), static_cast<unsigned long>(message_id));
}

tox_group_custom_packet_cb group_custom_packet_cb;
void group_custom_packet_cb(Tox *, uint32_t group_number, uint32_t peer_id, const uint8_t *data, size_t length,
                            void *user_data)
{
    // Custom packets are the application's own binary format, so they stay bytes and no decoding
    // can alter them.
    dispatch(user_data, "on_group_custom_packet", "iiy#", int(group_number), int(peer_id), chars(data),
             Py_ssize_t(length));
}

tox_group_custom_private_packet_cb group_custom_private_packet_cb;
void group_custom_private_packet_cb(Tox *, uint32_t group_number, uint32_t peer_id, const uint8_t *data,
                                    size_t length, void *user_data)
{
    dispatch(user_data, "on_group_custom_private_packet", "iiy#", int(group_number), int(peer_id), chars(data),
             Py_ssize_t(length));
}

tox_group_invite_cb group_invite_cb;
void group_invite_cb(Tox *, uint32_t friend_number, const uint8_t *invite_data, size_t invite_length,
                     const uint8_t *group_name, size_t name_length, void *user_data)
{
    // The two buffers are treated differently: the group's name is text and becomes a str, while
    // invite_data is opaque and must stay bytes, unchanged, to be of use for joining.
    Ref name = event_text(user_data, group_name, name_length);
    if (name)
        dispatch(user_data, "on_group_invite", "iy#O", int(friend_number), chars(invite_data),
                 Py_ssize_t(invite_length), name.get());
}

tox_group_peer_join_cb group_peer_join_cb;
void group_peer_join_cb(Tox *, uint32_t group_number, uint32_t peer_id, void *user_data)
{
    dispatch(user_data, "on_group_peer_join", "ii", int(group_number), int(peer_id));
}

tox_group_peer_exit_cb group_peer_exit_cb;
void group_peer_exit_cb(Tox *, uint32_t group_number, uint32_t peer_id, Tox_Group_Exit_Type exit_type,
                        const uint8_t *name, size_t name_length, const uint8_t *part_message, size_t part_length,
                        void *user_data)
{
    Ref peer_name = event_text(user_data, name ? name : bytes(""), name ? name_length : 0);
    // Stops at the first text that cannot be made, so the second conversion does not start on top
    // of that failure.
    if (!peer_name)
        return;
    // As with the name, a null part message becomes a zero-length text, so the handler gets a str
    // and not None when the peer left without one.
    Ref part = event_text(user_data, part_message ? part_message : bytes(""), part_message ? part_length : 0);
    if (part)
        dispatch(user_data, "on_group_peer_exit", "iiiOO", int(group_number), int(peer_id), int(exit_type),
                 peer_name.get(), part.get());
}

tox_group_self_join_cb group_self_join_cb;
void group_self_join_cb(Tox *, uint32_t group_number, void *user_data)
{
    dispatch(user_data, "on_group_self_join", "i", int(group_number));
}

tox_group_join_fail_cb group_join_fail_cb;
void group_join_fail_cb(Tox *, uint32_t group_number, Tox_Group_Join_Fail fail_type, void *user_data)
{
    dispatch(user_data, "on_group_join_fail", "ii", int(group_number), int(fail_type));
}

tox_group_moderation_cb group_moderation_cb;
void group_moderation_cb(Tox *, uint32_t group_number, uint32_t source_peer_id, uint32_t target_peer_id,
                         Tox_Group_Mod_Event mod_type, void *user_data)
{
    // The peer that acted comes before the peer acted upon. Both are plain ints, so swapping them
    // would go unnoticed by the format string.
    dispatch(user_data, "on_group_moderation", "iiii", int(group_number), int(source_peer_id), int(target_peer_id),
             int(mod_type));
}
#endif  // DRELLUM_HAVE_GROUPS

}  // namespace

// Logs arrive inside any toxcore call, toxav's too, some of which run without the
// interpreter lock: take it. Only those of an iterate itself may leave an exception for
// iterate() to raise; elsewhere no caller would see it, so it is reported.
void log_cb(Tox *, Tox_Log_Level level, const char *file, uint32_t line, const char *func, const char *message,
            void *user_data)
{
    // Comes first, because what follows reads the instance's state and calls into Python, both of
    // which need the lock. It is declared before running, so the handler mark is removed while the
    // lock is still held.
    GilGuard gil;
    ToxCore *self = static_cast<ToxCore *>(user_data);
    // An instance being torn down may still log through toxcore; such lines are dropped before any
    // Python method is called on it.
    if (self->dying)
        return;
    // Set here because log_cb does not use dispatch. While on_log runs, may_grow refuses to add
    // friends, conferences or groups, as the line may come from the middle of any toxcore work.
    InHandler running{self, "on_log"};
    // av is null while the instance has no ToxAV. The line is noted before the handler runs, so an
    // exception from on_log cannot keep it from being seen.
    if (self->av)
        note_call_log(self->av, file, message);
    // For example, a line logged during a friend_delete call made outside iterate() has its
    // exception reported, whereas one logged while iterate() runs is raised by it.
    call_handler(self->in_iterate ? Raised::pending : Raised::report, as_object(user_data), "on_log", "isiss",
                 int(level), file, int(line), func, message);
}

// Only connects the functions; events arrive later, when tox_iterate is called, and user_data is
// what that call passes. An event left out here would be dropped by toxcore without an error, so a
// new callback needs its line in this list. log_cb is not among them, since toxcore takes the log
// callback from the options a Tox is created with.
void register_events(Tox *tox) noexcept
{
    tox_callback_self_connection_status(tox, self_connection_status_cb);
    tox_callback_friend_request(tox, friend_request_cb);
    tox_callback_friend_message(tox, friend_message_cb);
    tox_callback_friend_name(tox, friend_name_cb);
    tox_callback_friend_status_message(tox, friend_status_message_cb);
    tox_callback_friend_status(tox, friend_status_cb);
    tox_callback_friend_typing(tox, friend_typing_cb);
    tox_callback_friend_read_receipt(tox, friend_read_receipt_cb);
    tox_callback_friend_connection_status(tox, friend_connection_status_cb);
    tox_callback_conference_invite(tox, conference_invite_cb);
    tox_callback_conference_message(tox, conference_message_cb);
    tox_callback_conference_peer_name(tox, conference_peer_name_cb);
    tox_callback_conference_peer_list_changed(tox, conference_peer_list_changed_cb);
    tox_callback_file_chunk_request(tox, file_chunk_request_cb);
    tox_callback_file_recv_control(tox, file_recv_control_cb);
    tox_callback_file_recv(tox, file_recv_cb);
    tox_callback_file_recv_chunk(tox, file_recv_chunk_cb);
    tox_callback_friend_lossy_packet(tox, friend_lossy_packet_cb);
    tox_callback_friend_lossless_packet(tox, friend_lossless_packet_cb);
    tox_callback_conference_title(tox, conference_title_cb);
    tox_callback_conference_connected(tox, conference_connected_cb);
#if DRELLUM_HAVE_GROUPS
    // Needs the same condition as the definitions above, because without it neither the callbacks
    // nor toxcore's setters for them exist.
    tox_callback_group_peer_name(tox, group_peer_name_cb);
    tox_callback_group_peer_status(tox, group_peer_status_cb);
    tox_callback_group_topic(tox, group_topic_cb);
    tox_callback_group_privacy_state(tox, group_privacy_state_cb);
    tox_callback_group_voice_state(tox, group_voice_state_cb);
    tox_callback_group_topic_lock(tox, group_topic_lock_cb);
    tox_callback_group_peer_limit(tox, group_peer_limit_cb);
    tox_callback_group_password(tox, group_password_cb);
    tox_callback_group_message(tox, group_message_cb);
    tox_callback_group_private_message(tox, group_private_message_cb);
    tox_callback_group_custom_packet(tox, group_custom_packet_cb);
    tox_callback_group_custom_private_packet(tox, group_custom_private_packet_cb);
    tox_callback_group_invite(tox, group_invite_cb);
    tox_callback_group_peer_join(tox, group_peer_join_cb);
    tox_callback_group_peer_exit(tox, group_peer_exit_cb);
    tox_callback_group_self_join(tox, group_self_join_cb);
    tox_callback_group_join_fail(tox, group_join_fail_cb);
    tox_callback_group_moderation(tox, group_moderation_cb);
#endif
}

// Ignores its arguments and returns None with no exception set, so this one function can stand
// behind handlers with different argument lists.
PyObject *on_event_default(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }
