// Taking the interpreter lock on a thread that the exiting interpreter ends.
#include "py.hpp"

#include <pthread.h>
#include <unistd.h>

namespace {

// The thread has been told to end (pthread_exit's forced unwinding, caught before it reaches
// a frame of this module): it waits here until the process ends, without the lock, holding
// its references and its instances in use, so that nothing it holds is freed under it.
[[noreturn]] void stay() noexcept
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;)
        pause();
}

}  // namespace

void restore_thread(PyThreadState *state) noexcept
{
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // only abi::__forced_unwind, which has no object to bind to
        stay();
    }
}

PyGILState_STATE ensure_gil() noexcept
{
    try {
        return PyGILState_Ensure();
    } catch (...) {  // only abi::__forced_unwind, which has no object to bind to
        stay();
    }
}
