// The book of calls: which friends' calls toxav holds, and which of them toxcore dropped.
//
// toxav's call sessions (msi.c, toxcore 0.2.18 to 0.2.22) free a call that a friend's message
// makes fail without telling toxav, whose own call for that friend keeps pointing at the freed
// one. Two friends that call each other at once both get there: each one's invitation reaches
// a call that is still ringing ("Invalid state on 'init'"). toxav's next hang-up or answer for
// that friend then reads freed memory, and the friend can neither call nor be called while
// that call stays in toxav. toxcore logs the failure, without the friend's number; the book
// takes every call that it may have dropped as dropped, unless toxav reports those calls
// ended itself (a toxcore that fails them through toxav's error callback). For a dropped
// call the module reports CALL_STATE_ERROR to on_call_state after the iterate, refuses the
// methods that would reach it, and renews the toxav instance once no other call is left.
#include "toxav_core.hpp"
#include "../module/dispatch.hpp"

#include <cstring>
#include <new>
#include <vector>

struct CallEntry {
    uint32_t friend_number;
    CallPhase phase;
    CallPhase before;  // the phase a dropped call had, should toxav report it after all
    bool reported;     // a dropped call's CALL_STATE_ERROR went to on_call_state
};

struct CallBook {
    std::vector<CallEntry> calls;
    int failures = 0;      // toxcore's log lines of failed calls since the last settling
    int reported = 0;      // dropped calls that toxav reported ended itself meanwhile
    bool queued = false;   // the settling action is queued for the running iterate
};

namespace {

CallEntry *find(const ToxAVCore *self, uint32_t friend_number) noexcept
{
    if (!self->book)
        return nullptr;
    for (CallEntry &e : self->book->calls)
        if (e.friend_number == friend_number)
            return &e;
    return nullptr;
}

CallBook *book(ToxAVCore *self) noexcept
{
    if (!self->book)
        self->book = new (std::nothrow) CallBook;
    return self->book;
}

bool ends_with(const char *text, const char *tail) noexcept
{
    const size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

bool only_dropped_left(const CallBook &b) noexcept
{
    bool any = false;
    for (const CallEntry &e : b.calls) {
        if (e.phase != CallPhase::dropped)
            return false;
        any = true;
    }
    return any;
}

void queue_settling(ToxAVCore *self) noexcept;

bool renew_if_only_dropped(ToxAVCore *self) noexcept
{
    if (!self->av || !self->book || !only_dropped_left(*self->book))
        return true;
    return renew_toxav(self);
}

// After the iterate in which toxcore logged failed calls: unless toxav reported them, the
// calls taken as dropped are reported ended, and the instance renewed if nothing else is left.
bool settle_logged(ToxCore *core) noexcept
{
    ToxAVCore *self = core->av;
    if (!self || !self->book)
        return true;
    CallBook &b = *self->book;
    b.queued = false;
    // Settling after a call ended (no failure logged) only renews.
    const bool told = b.failures > 0 && b.reported >= b.failures;
    b.failures = b.reported = 0;
    std::vector<uint32_t> ended;
    for (CallEntry &e : b.calls) {
        if (e.phase != CallPhase::dropped || e.reported)
            continue;
        if (told) {
            e.phase = e.before;
            continue;
        }
        e.reported = true;
        try {
            ended.push_back(e.friend_number);
        } catch (...) {
            PyErr_NoMemory();
            return false;
        }
    }
    if (told)
        return true;
    // The handlers below may drop the last reference to the object.
    Ref keep = Ref::borrowed(reinterpret_cast<PyObject *>(self));
    if (!renew_if_only_dropped(self))
        return false;
    for (uint32_t friend_number : ended)
        call_handler(Raised::pending, keep.get(), "on_call_state", "ii", int(friend_number),
                     int(TOXAV_FRIEND_CALL_STATE_ERROR));
    return true;
}

void queue_settling(ToxAVCore *self) noexcept
{
    ToxCore *core = as_core(self->core);
    if (self->book->queued || !must_defer(core))
        return;
    if (defer(core, Target{}, settle_logged))
        self->book->queued = true;
    else
        PyErr_Clear();  // the calls stay refused; the next failure or call settles them
}

}  // namespace

void note_call(ToxAVCore *self, uint32_t friend_number, CallPhase phase) noexcept
{
    if (CallEntry *e = find(self, friend_number)) {
        e->phase = phase;
        e->reported = false;
        return;
    }
    CallBook *b = book(self);
    if (!b)
        return;
    try {
        b->calls.push_back({friend_number, phase, phase, false});
    } catch (...) {
        // Unbooked, the call is only not guarded against toxcore dropping it.
    }
}

void forget_call(ToxAVCore *self, uint32_t friend_number) noexcept
{
    if (!self->book)
        return;
    auto &calls = self->book->calls;
    for (auto it = calls.begin(); it != calls.end(); ++it)
        if (it->friend_number == friend_number) {
            calls.erase(it);
            return;
        }
}

void close_book(ToxAVCore *self) noexcept { delete std::exchange(self->book, nullptr); }

bool call_dropped(const ToxAVCore *self, uint32_t friend_number) noexcept
{
    const CallEntry *e = find(self, friend_number);
    return e && e->phase == CallPhase::dropped;
}

void note_call_state(ToxAVCore *self, uint32_t friend_number, uint32_t state) noexcept
{
    CallEntry *e = find(self, friend_number);
    if (state & (TOXAV_FRIEND_CALL_STATE_ERROR | TOXAV_FRIEND_CALL_STATE_FINISHED)) {
        if (e && e->phase == CallPhase::dropped && !e->reported)
            ++self->book->reported;
        forget_call(self, friend_number);
        if (self->book && only_dropped_left(*self->book))
            queue_settling(self);
        return;
    }
    note_call(self, friend_number, CallPhase::active);
}

void note_call_log(ToxAVCore *self, const char *file, const char *message) noexcept
{
    if (!self->av || !self->book || !file || !message || !ends_with(file, "msi.c"))
        return;
    // An invitation that reaches a ringing call fails only that call; a message without the
    // capabilities it needs fails whatever call the friend has.
    bool ringing_only;
    if (std::strstr(message, "Invalid state on 'init'"))
        ringing_only = true;
    else if (std::strstr(message, "Invalid capabilities on"))
        ringing_only = false;
    else
        return;
    bool any = false;
    for (CallEntry &e : self->book->calls) {
        if (e.phase == CallPhase::dropped || (ringing_only && e.phase == CallPhase::active))
            continue;
        e.before = e.phase;
        e.phase = CallPhase::dropped;
        e.reported = false;
        any = true;
    }
    if (!any)
        return;
    ++self->book->failures;
    queue_settling(self);
}

bool settle_dropped(ToxAVCore *self) noexcept
{
    if (!self->av || !self->book || !only_dropped_left(*self->book))
        return true;
    // Inside an iterate toxcore or toxav may be walking the instance: renewal waits for its end.
    if (must_defer(as_core(self->core))) {
        queue_settling(self);
        return true;
    }
    return renew_toxav(self);
}
