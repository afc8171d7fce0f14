// Threads waiting their turn at an instance that another thread is using (inside a handler
// that let other threads run, or in media work done without the interpreter lock).
//
// Which thread uses which instance, and which thread waits for which, is kept under the
// interpreter lock. The waiting itself happens without it, on a condition variable whose
// generation count moves on whenever an instance becomes free: a waiter reads the count while
// it still holds the interpreter lock, so a release between that and its wait is not missed.
#include "tox_core.hpp"

#include <pthread.h>
#include <pythread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

int waiting_threads = 0;
unsigned fork_count = 0;

namespace {

// One waiting thread, linked into `waiters` from its own stack while it waits.
struct Waiter {
    unsigned long thread;
    const ToxCore *target;
    Waiter *next;
};

Waiter *waiters = nullptr;

// Never destroyed: a daemon thread may still wait on them while the process exits.
std::mutex &free_mutex = *new std::mutex;
std::condition_variable &freed = *new std::condition_variable;
uint64_t generation = 0;  // under free_mutex

const Waiter *waiter_of(unsigned long thread) noexcept
{
    for (const Waiter *w = waiters; w; w = w->next)
        if (w->thread == thread)
            return w;
    return nullptr;
}

// Whether thread `me` waiting for `target` would close a cycle: the thread using it waits,
// directly or through a chain of waiting threads, for an instance that `me` is using.
bool would_deadlock(const ToxCore *target, unsigned long me) noexcept
{
    // Each waiting thread appears once in a chain that does not loop back to `me`.
    for (int hops = 0; hops <= waiting_threads; ++hops) {
        if (!target->depth)
            return false;  // free: its waiter gets it when it wakes
        if (target->user == me)
            return true;
        const Waiter *next = waiter_of(target->user);
        if (!next)
            return false;
        target = next->target;
    }
    return false;
}

// One wait, with the interpreter lock released, until an instance becomes free (or a while
// has passed, so that the main thread sees its signals).
void wait_once(const ToxCore *self, unsigned long me) noexcept
{
    Waiter waiter{me, self, waiters};
    waiters = &waiter;
    ++waiting_threads;
    uint64_t seen;
    {
        std::lock_guard lock{free_mutex};
        seen = generation;
    }
    {
        GilRelease unlocked;
        std::unique_lock lock{free_mutex};
        freed.wait_for(lock, std::chrono::milliseconds(100), [seen] { return generation != seen; });
    }
    --waiting_threads;
    Waiter **link = &waiters;
    while (*link != &waiter)
        link = &(*link)->next;
    *link = waiter.next;
}

}  // namespace

bool wait_until_free(ToxCore *self, bool quiet) noexcept
{
    const unsigned long me = PyThread_get_thread_ident();
    while (self->depth && self->user != me) {
        if (used_before_fork(self)) {
            if (!quiet)
                op_failed("toxcore instance was in use by another thread when this process was forked from its "
                          "parent: that thread does not exist here, and the instance cannot be used");
            return false;
        }
        if (would_deadlock(self, me)) {
            if (!quiet)
                op_failed("toxcore instance is in use by another thread that is waiting for an instance this "
                          "thread is using: waiting would deadlock");
            return false;
        }
        wait_once(self, me);
        if (!quiet && PyErr_CheckSignals() < 0)
            return false;
    }
    return true;
}

void wake_waiters() noexcept
{
    {
        std::lock_guard lock{free_mutex};
        ++generation;
    }
    freed.notify_all();
}

namespace {

// In a child only the forking thread runs, and it holds the interpreter lock (os.fork): the
// other threads' waits are gone, and one of them may have held the mutex.
void after_fork_in_child() noexcept
{
    ++fork_count;
    waiters = nullptr;
    waiting_threads = 0;
    new (&free_mutex) std::mutex;
    new (&freed) std::condition_variable;
}

}  // namespace

void watch_forks() noexcept
{
    static const bool watching = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)watching;
}
