// The queue of deferred ending actions of a toxcore instance, and the growth rules.
#include "deferred.hpp"
#include "tox_core.hpp"

#include <pythread.h>

#include <cstring>
#include <iterator>

InHandler::InHandler(ToxCore *core, const char *name) noexcept : core_(core), saved_(core->handler)
{
    core->handler = name;
}

InHandler::~InHandler() { core_->handler = saved_; }

bool must_defer(const ToxCore *core) noexcept
{
    return core->handler && core->depth > 0 && core->user == PyThread_get_thread_ident();
}

void enqueue_deferred(ToxCore *core, Deferred *action) noexcept
{
    Deferred **last = &core->deferred;
    while (*last)
        last = &(*last)->next;
    *last = action;
}

namespace {

// Whether an action on `queued` is about the thing `given` names, or lives inside it (a
// friend's transfers and call belong to its entry).
bool covers(Target given, Target queued) noexcept
{
    if (given.number != queued.number)
        return false;
    if (given.kind == Target::friend_entry)
        return queued.kind == Target::friend_entry || queued.kind == Target::transfer ||
               queued.kind == Target::call;
    return given.kind == queued.kind && (given.kind != Target::transfer || given.file == queued.file);
}

}  // namespace

void renewed(ToxCore *core, Target target) noexcept
{
    for (Deferred *action = core->deferred; action; action = action->next)
        if (covers(target, action->target))
            action->replaced = true;
}

bool ending_queued(const ToxCore *core, Target target) noexcept
{
    for (const Deferred *action = core->deferred; action; action = action->next)
        if (!action->replaced && action->target.kind == target.kind && action->target.number == target.number &&
            action->target.file == target.file)
            return true;
    return false;
}

void run_deferred(ToxCore *core, Raised policy) noexcept
{
    // An action may end the instance, which drops the rest of the queue.
    while (core->deferred) {
        std::unique_ptr<Deferred> action{std::exchange(core->deferred, core->deferred->next)};
        if (action->replaced)
            continue;
        HeldError first;
        // A failure, or an exception that a handler of the action's own events left.
        if (!action->run(core) || PyErr_Occurred()) {
            if (policy == Raised::pending)
                settle_for_iterate(first, reinterpret_cast<PyObject *>(core));
            else
                PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(core));
        }
    }
}

void drop_deferred(ToxCore *core) noexcept
{
    while (core->deferred)
        std::unique_ptr<Deferred>{std::exchange(core->deferred, core->deferred->next)};
}

namespace {

// Handlers inside which toxcore keeps no pointer into its friend arrays (Messenger's friends,
// the friend connections): friend requests come from the onion, the node's own connection
// from the DHT, and frames from toxav_iterate. Every other event of toxcore comes out of a
// friend connection's packet handler, which reads its connection record again after the
// handler returns; a log line may come from anywhere.
constexpr const char *friends_grow_in[] = {
    "on_friend_request",
    "on_self_connection_status",
    "on_audio_receive_frame",
    "on_video_receive_frame",
};

// Handlers inside which toxcore keeps a pointer into its conference array: the events of a
// conference, and the audio of an AV group chat; a log line may come from anywhere.
constexpr const char *conferences_fixed_in[] = {
    "on_conference_message",
    "on_conference_title",
    "on_conference_peer_name",
    "on_conference_peer_list_changed",
    "on_conference_connected",
    "on_add_av_groupchat",
    "on_join_av_groupchat",
    "on_log",
};

// Handlers inside which toxcore keeps a pointer into its array of group chats: the events of
// a group, which come out of that group's packet handlers or its turn in tox_iterate, both of
// which read the group's record again after the handler returns. An invitation comes from a
// friend's packet instead; a log line may come from anywhere.
constexpr const char *groups_fixed_in[] = {
    "on_group_peer_name",
    "on_group_peer_status",
    "on_group_topic",
    "on_group_privacy_state",
    "on_group_voice_state",
    "on_group_topic_lock",
    "on_group_peer_limit",
    "on_group_password",
    "on_group_message",
    "on_group_private_message",
    "on_group_custom_packet",
    "on_group_custom_private_packet",
    "on_group_peer_join",
    "on_group_peer_exit",
    "on_group_self_join",
    "on_group_join_fail",
    "on_group_moderation",
    "on_log",
};

template <size_t N>
bool listed(const char *const (&names)[N], const char *name) noexcept
{
    for (const char *listed_name : names)
        if (std::strcmp(listed_name, name) == 0)
            return true;
    return false;
}

}  // namespace

bool may_grow(const ToxCore *core, Growth what, const char *method) noexcept
{
    if (!must_defer(core))
        return true;
    const char *handler = core->handler;
    bool allowed = what == Growth::friends       ? listed(friends_grow_in, handler)
                   : what == Growth::conferences ? !listed(conferences_fixed_in, handler)
                                                 : !listed(groups_fixed_in, handler);
    if (allowed)
        return true;
    const char *list = what == Growth::friends ? "friend" : what == Growth::conferences ? "conference" : "group";
    PyErr_Format(ToxOpError,
                 "%s() cannot be called from %s: toxcore still uses its %s list until the handler returns; "
                 "call it after iterate() returns",
                 method, handler, list);
    return false;
}
