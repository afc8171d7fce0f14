// The queue of deferred ending actions of a toxcore instance.
#include "deferred.hpp"
#include "tox_core.hpp"
#include "../module/dispatch.hpp"

#include <pythread.h>

bool must_defer(const ToxCore *core) noexcept
{
    return core->iterating && core->depth > 0 && core->user == PyThread_get_thread_ident();
}

void enqueue_deferred(ToxCore *core, Deferred *action) noexcept
{
    Deferred **last = &core->deferred;
    while (*last)
        last = &(*last)->next;
    *last = action;
}

void run_deferred(ToxCore *core) noexcept
{
    // An action may end the instance, which drops the rest of the queue.
    while (core->deferred) {
        std::unique_ptr<Deferred> action{std::exchange(core->deferred, core->deferred->next)};
        HeldError first;
        // A failure, or an exception that a handler of the action's own events left.
        if (!action->run(core) || PyErr_Occurred())
            settle_for_iterate(first, reinterpret_cast<PyObject *>(core));
    }
}

void drop_deferred(ToxCore *core) noexcept
{
    while (core->deferred)
        std::unique_ptr<Deferred>{std::exchange(core->deferred, core->deferred->next)};
}

Iteration::Iteration(ToxCore *core) noexcept : core_(core) { core->iterating = true; }

Iteration::~Iteration() { core_->iterating = false; }
