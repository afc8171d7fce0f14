/* For bench/threads.py --trace, preloaded (LD_PRELOAD): the start and end of the calls that make
 * up a streaming loop's time, on the steady clock that time.perf_counter reads. Taking the
 * interpreter lock back (PyEval_RestoreThread, PyGILState_Ensure, as the module calls them),
 * toxav's frame encode (toxav_video_send_frame) and the sleeps of time.sleep (clock_nanosleep).
 * Python reads and empties the record with trace_take. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { RESTORE = 1, ENSURE, SEND, SLEEP };

struct event {
    int32_t kind;
    int32_t tid;
    double start, end;
};

#define CAPACITY (1 << 20)
static struct event events[CAPACITY];
static atomic_uint next_event;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void note(int kind, double start)
{
    const double end = now();
    const unsigned i = atomic_fetch_add(&next_event, 1);
    if (i < CAPACITY)
        events[i] = (struct event){kind, (int32_t)syscall(SYS_gettid), start, end};
}

/* Copies up to max events into out and empties the record; returns the count copied. */
unsigned trace_take(struct event *out, unsigned max)
{
    unsigned n = atomic_exchange(&next_event, 0);
    if (n > CAPACITY)
        n = CAPACITY;
    if (n > max)
        n = max;
    for (unsigned i = 0; i < n; ++i)
        out[i] = events[i];
    return n;
}

#define NEXT(name) static __typeof__(&name) real; if (!real) real = (__typeof__(&name))dlsym(RTLD_NEXT, #name)
/* libtoxcore comes in with the module, outside the global scope that RTLD_NEXT searches. */
#define TOXCORE(name) static __typeof__(&name) real; if (!real) real = (__typeof__(&name))toxcore(#name)

static void *toxcore(const char *name)
{
    void *library = dlopen("libtoxcore.so.2", RTLD_LAZY | RTLD_NOLOAD);
    return library ? dlsym(library, name) : NULL;
}

typedef struct _ts PyThreadState;
typedef int PyGILState_STATE;
void PyEval_RestoreThread(PyThreadState *state);
PyGILState_STATE PyGILState_Ensure(void);

void PyEval_RestoreThread(PyThreadState *state)
{
    NEXT(PyEval_RestoreThread);
    const double start = now();
    real(state);
    note(RESTORE, start);
}

PyGILState_STATE PyGILState_Ensure(void)
{
    NEXT(PyGILState_Ensure);
    const double start = now();
    PyGILState_STATE state = real();
    note(ENSURE, start);
    return state;
}

typedef struct ToxAV ToxAV;
_Bool toxav_video_send_frame(ToxAV *av, uint32_t friend_number, uint16_t width, uint16_t height, const uint8_t *y,
                             const uint8_t *u, const uint8_t *v, int *error);

_Bool toxav_video_send_frame(ToxAV *av, uint32_t friend_number, uint16_t width, uint16_t height, const uint8_t *y,
                             const uint8_t *u, const uint8_t *v, int *error)
{
    TOXCORE(toxav_video_send_frame);
    const double start = now();
    _Bool ok = real(av, friend_number, width, height, y, u, v, error);
    note(SEND, start);
    return ok;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain)
{
    NEXT(clock_nanosleep);
    const double start = now();
    int status = real(clock, flags, request, remain);
    note(SLEEP, start);
    return status;
}
