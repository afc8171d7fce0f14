// Ending actions that handlers ask for while an iterate of their instance runs.
//
// toxcore and toxav walk their friends, conferences, transfers and calls while they run
// the handlers of an iteration; a handler that frees one of them (friend_delete,
// conference_delete, a cancelled transfer or call, kill) would leave the library reading
// freed memory. Such a method, called on the thread of a running iterate of its instance,
// checks what it can at once, queues the action here and returns what success returns;
// the iterate runs the queue in order once toxcore or toxav has returned.
#pragma once
#include "../module/py.hpp"

struct ToxCore;

// One queued action. run() returns false with an exception set; it must take a thing that
// is gone by then (ended meanwhile by the peer, toxcore or an earlier action) as done.
class Deferred {
public:
    virtual ~Deferred() = default;
    virtual bool run(ToxCore *core) noexcept = 0;
    Deferred *next = nullptr;
};

template <class F>
class DeferredFn final : public Deferred {
public:
    explicit DeferredFn(F fn) noexcept : fn_(std::move(fn)) {}
    bool run(ToxCore *core) noexcept override { return fn_(core); }

private:
    F fn_;
};

// True when an iterate of `core` (Tox.iterate, or ToxAV.iterate of its AV) is running on
// this thread: an ending action must then be deferred.
bool must_defer(const ToxCore *core) noexcept;

// Appends `action` to `core`'s queue, which owns it from now on.
void enqueue_deferred(ToxCore *core, Deferred *action) noexcept;

// Queues `fn`, a `bool(ToxCore *) noexcept` callable, to run after the running iterate's
// toxcore or toxav call. False with MemoryError set when it cannot be queued.
template <class F>
bool defer(ToxCore *core, F fn) noexcept
{
    Deferred *action = new (std::nothrow) DeferredFn<F>(std::move(fn));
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
PyObject *defer_returning(ToxCore *core, PyObject *result, F fn) noexcept
{
    if (!defer(core, std::move(fn)))
        return nullptr;
    Py_INCREF(result);
    return result;
}

// Runs the queue in order, also what the actions' own events queue meanwhile. A failure (or
// an exception of a handler of those events) stays pending for iterate() to raise, unless
// one is pending already: then it goes to sys.unraisablehook, so iterate() raises the first
// of the iteration (see settle_for_iterate).
void run_deferred(ToxCore *core) noexcept;

// Frees the queue without running it (its instance has ended).
void drop_deferred(ToxCore *core) noexcept;

// Marks an iterate of `core` as running for its lifetime; finish() runs the queue once
// toxcore or toxav has returned.
class Iteration {
public:
    explicit Iteration(ToxCore *core) noexcept;
    ~Iteration();
    Iteration(const Iteration &) = delete;
    Iteration &operator=(const Iteration &) = delete;
    void finish() noexcept { run_deferred(core_); }

private:
    ToxCore *core_;
};
