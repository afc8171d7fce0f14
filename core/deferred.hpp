// What handlers may do to their own instance while toxcore or toxav runs them.
//
// Ending: toxcore and toxav walk their friends, conferences, transfers and calls while they
// run handlers (in tox_iterate, toxav_iterate, and in other calls: tox_friend_delete ends a
// call, any call may log); a handler that frees one of them (friend_delete,
// conference_delete, a cancelled transfer or call, kill) would leave the library reading freed
// memory. Such a method, called from a handler of its instance, checks what it can at once,
// queues the action here and returns what success returns; the queue runs in order once the
// outermost call of the instance that ran the handler has left toxcore or toxav.
//
// A queued action names its target by number, and toxcore hands the numbers of ended things
// to new ones: when a number is handed out again while an action naming it waits, the action
// finds its target gone and does nothing.
//
// Growing: toxcore also keeps pointers into its friend, conference and group arrays across
// some callbacks, and adding a friend, a conference or a group reallocates them; such methods
// are refused from those handlers (may_grow).
#pragma once
#include "../module/dispatch.hpp"
#include "../module/py.hpp"

#include <cstdint>

struct ToxCore;

// What an action acts on: the instance itself, a friend, a conference, a friend's transfer, a
// friend's call or a group chat.
struct Target {
    enum Kind : uint8_t { instance, friend_entry, conference, transfer, call, group };
    Kind kind = instance;
    uint32_t number = 0;  // the friend (friend_entry, transfer, call), the conference or the group
    uint32_t file = 0;    // the file number of a transfer
};

// One queued action. run() returns false with an exception set; it must take a thing that
// is gone by then (ended meanwhile by the peer, toxcore or an earlier action) as done.
class Deferred {
public:
    explicit Deferred(Target target) noexcept : target(target) {}
    virtual ~Deferred() = default;
    virtual bool run(ToxCore *core) noexcept = 0;
    Target target;
    bool replaced = false;  // the target's number went to something new: the action is void
    Deferred *next = nullptr;
};

template <class F>
class DeferredFn final : public Deferred {
public:
    DeferredFn(Target target, F fn) noexcept : Deferred(target), fn_(std::move(fn)) {}
    bool run(ToxCore *core) noexcept override { return fn_(core); }

private:
    F fn_;
};

// Marks a handler of `core` (an event of the Tox or of its ToxAV, a log line, group audio) as
// running on this thread for its lifetime.
class InHandler {
public:
    InHandler(ToxCore *core, const char *name) noexcept;
    ~InHandler();
    InHandler(const InHandler &) = delete;
    InHandler &operator=(const InHandler &) = delete;

private:
    ToxCore *core_;
    const char *saved_;
};

// True when a handler of `core` is running on this thread: an ending action must then be
// deferred.
bool must_defer(const ToxCore *core) noexcept;

// Appends `action` to `core`'s queue, which owns it from now on.
void enqueue_deferred(ToxCore *core, Deferred *action) noexcept;

// Queues `fn`, a `bool(ToxCore *) noexcept` callable acting on `target`, to run once the
// running call is out of toxcore or toxav. False with MemoryError set when it cannot be queued.
template <class F>
bool defer(ToxCore *core, Target target, F fn) noexcept
{
    Deferred *action = new (std::nothrow) DeferredFn<F>(target, std::move(fn));
    if (!action) {
        PyErr_NoMemory();
        return false;
    }
    enqueue_deferred(core, action);
    return true;
}

// defer() for a method: a new reference to `result`, what the method returns on success,
// or nullptr with MemoryError set.
template <class F>
PyObject *defer_returning(ToxCore *core, Target target, PyObject *result, F fn) noexcept
{
    if (!defer(core, target, std::move(fn)))
        return nullptr;
    Py_INCREF(result);
    return result;
}

// toxcore handed `target`'s number to something new (a friend added, a conference or a group
// made or joined, a transfer offered or received, a call placed or received): queued actions on the
// old one are void, and so are those on the transfers and call of a friend entry handed out.
void renewed(ToxCore *core, Target target) noexcept;

// Whether an action ending `target` waits in the queue.
bool ending_queued(const ToxCore *core, Target target) noexcept;

// Runs the queue in order, also what the actions' own events queue meanwhile. With
// Raised::pending (for iterate) a failure, or an exception of a handler of those events, stays
// pending for iterate() to raise, unless one is pending already: then it goes to
// sys.unraisablehook, so iterate() raises the first of the iteration. With Raised::report
// (after any other call) every failure goes to sys.unraisablehook and what was pending stays.
void run_deferred(ToxCore *core, Raised policy) noexcept;

// Frees the queue without running it (its instance has ended).
void drop_deferred(ToxCore *core) noexcept;

// What a method adds to toxcore.
enum class Growth { friends, conferences, groups };

// True when `method` may add to `what` now; otherwise false with OperationFailedError set,
// saying to call it after iterate() returns: the running handler is one inside which toxcore
// keeps pointers into that array.
bool may_grow(const ToxCore *core, Growth what, const char *method) noexcept;
