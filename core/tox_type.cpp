// The Tox type: method table, construction from an options object, kill and iterate.
#include "tox_core.hpp"
#include "../module/toxcore_features.hpp"
#include "../av/toxav_core.hpp"

#include <pythread.h>

#include <cstring>

namespace {
// Defines the Python type Tox: how its toxcore instance is made, guarded, iterated and ended. A
// new object holds no instance yet; __init__ runs setup, which ends any old instance, copies the
// options and makes the configured one, while a use before __init__ makes a default one through
// CoreCall. Guard, set-up, kill and iterate share `tox`, `depth` and `user` on the record: a depth
// above zero marks the object as in use by that thread. Kill, a repeated __init__ and deallocation
// all end the instance through end_tox, which fixes the order of teardown.
int setup(ToxCore *self, PyObject *args) noexcept;
}

// Construction's default instance, made when the object is first used before __init__ made
// the configured one (see ToxCore_new). When toxcore cannot make it the object is killed;
// false with the error set on any other failure.
static bool make_default(ToxCore *self) noexcept
{
    // Null args make setup skip the options object altogether, so tox_new gets the record just as
    // tox_options_new filled it.
    if (setup(self, nullptr) == 0)
        return true;
    // Only toxcore's refusal is swallowed. A MemoryError, or an exception from a signal handler
    // that ran during a wait, goes on to the caller, whose guard then stays empty.
    if (!PyErr_ExceptionMatches(ToxOpError))
        return false;
    PyErr_Clear();
    // True although `tox` is still NULL: enter_busy goes on to its own test for a killed object
    // and raises the usual error there, so the caller sees one message whether the instance was
    // killed or could not be made.
    return true;
}

// Works through its tests in order and calls enter only when all have passed. On each early return
// an exception is set and self_ stays NULL, which makes the guard test false and leaves its
// destructor nothing to undo.
void CoreCall::enter_busy(ToxCore *self, Kind kind, const char *method) noexcept
{
    // setup raises `depth` for its own work and lowers it again before it returns, so the object
    // is no longer held by set-up when the wait below is reached. Once setup has cleared
    // default_due, this costs later calls one test.
    if (self->default_due && !self->depth && !make_default(self))
        return;
    // Another thread's call runs: wait for its end (the instance may be killed meanwhile).
    if (!wait_until_free(self))
        return;
    // Reached with no instance after an earlier kill(), after a set-up that failed, and also
    // during set-up on this same thread: an options getter that calls a method of the object
    // passes the wait, as the object is its own thread's, and is refused here.
    if (!self->tox) {
        op_failed("toxcore object killed.");
        return;
    }
    // Nested use on the running thread is fine for plain calls; everything else is refused.
    if (kind != plain && !check_not_running(self, method))
        return;
    // Here depth is 0, or the use is a plain one nested on this thread. Example: a handler run by
    // iterate calls self_get_name. Depth goes from 1 to 2, in_iterate is saved as true and set to
    // false, and when the inner guard ends it puts back true and a depth of 1, so that the outer
    // call finds its state as it left it.
    enter(self, PyThread_get_thread_ident(), kind);
}

bool check_not_running(ToxCore *self, const char *method) noexcept
{
    // A false result already carries its exception, either for a wait that would deadlock or from
    // a signal handler, so it is passed on without setting another.
    if (!wait_until_free(self))
        return false;
    // After the wait, a depth above zero can only belong to this thread, which means a handler of
    // this object is running further up the stack. Waiting for that would never end, so the call
    // is refused instead.
    if (!self->depth)
        return true;
    PyErr_Format(ToxOpError, "%s() cannot be called from inside an event handler of the same object", method);
    return false;
}

Ref hold_av(ToxCore *self) noexcept
{
    // A ToxAV being destroyed (a subclass's instance dictionary is cleared before the base
    // dealloc ends its instance, and may run Python code) can take no reference: end it now.
    if (self->av && Py_REFCNT(self->av) == 0)
        end_toxav(self->av);
    return Ref::borrowed(reinterpret_cast<PyObject *>(self->av));
}

// Also works on an object that is already killed, where it only drops the queue. The order
// matters: the toxav instances were made on `tox` and must end while it still exists, and the
// audio sinks are user data of chats inside `tox`, so they are freed only after tox_kill has
// returned.
void end_tox(ToxCore *self) noexcept
{
    drop_deferred(self);
    if (!self->tox)
        return;
    if (self->av)
        end_toxav(self->av, true);
    end_stand_in(self);
    // Null the field first: a log handler running inside tox_kill sees a killed object.
    ToxPtr{std::exchange(self->tox, nullptr)};
    // The group chats ended with the instance: nothing refers to their audio sinks any more.
    free_group_sinks(self);
}

namespace {

// Converts the int value of options attribute `name`, naming the attribute in any error.
bool int_value(PyObject *attr, const char *name, long long *value) noexcept
{
    *value = PyLong_AsLongLong(attr);
    // -1 is also an ordinary value, so the result alone does not show a failure. An attribute
    // holding -1 has no exception set and returns true; a str gives -1 with a TypeError set and
    // goes into the branch.
    if (*value == -1 && PyErr_Occurred()) {
        // Only these two exceptions are reworded to name the attribute. Another one, such as a
        // ValueError raised by the object's own __index__, leaves as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "options.%s must be an int, not %.200s", name, Py_TYPE(attr)->tp_name);
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "options.%s does not fit a 64-bit signed integer", name);
        }
        return false;
    }
    return true;
}

// Reads an int attribute of the options object, naming the attribute in any error.
bool option_int(PyObject *options, const char *name, long long *value) noexcept
{
    // The attribute is required: when it is missing, the AttributeError from the lookup stays set
    // and the result is false. Attributes that may be missing go through optional_attr instead.
    Ref attr{PyObject_GetAttrString(options, name)};
    return attr && int_value(attr.get(), name, value);
}

// Compares with the True object itself, without asking for the truth value: 1 or a non-empty str
// reads as off, and no exception is raised for it. The newer options use option_flag, which
// refuses such values.
bool option_true(PyObject *options, const char *name, bool *value) noexcept
{
    Ref attr{PyObject_GetAttrString(options, name)};
    if (!attr)
        return false;
    *value = attr.get() == Py_True;
    return true;
}

// Buffers that must outlive tox_new: toxcore keeps only pointers to them.
struct OptionCopies {
    // NULL, with a length of 0, when options.savedata_data is empty. The struct is a local of
    // setup, so it is still there while tox_new reads through the pointers.
    std::unique_ptr<uint8_t[]> savedata;
    size_t savedata_length = 0;
    // Holds the terminating NUL as well, since toxcore takes the host as a C string without a
    // length. Stays NULL for an empty host.
    std::unique_ptr<char[]> proxy_host;
};

// An attribute that the options object may lack: false with an exception set on error; `value`
// stays empty when it is absent.
bool optional_attr(PyObject *options, const char *name, Ref *value) noexcept
{
    *value = Ref{PyObject_GetAttrString(options, name)};
    // Returns at once in two cases: the attribute was found (true), or its lookup raised something
    // other than AttributeError (false, with that exception left set). A property whose getter
    // itself raises AttributeError is therefore taken as absent.
    if (*value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return bool(*value);
    PyErr_Clear();
    return true;
}

// A bool option, when present; anything but True or False is refused, so that 1 cannot
// silently mean off.
bool option_flag(Tox_Options *opts, PyObject *options, const char *name,
                 void (*set)(Tox_Options *, bool)) noexcept
{
    Ref attr;
    if (!optional_attr(options, name, &attr))
        return false;
    // An absent option is left as it stands in `opts`: at toxcore's default, or at what the caller
    // has set just before, which group_persistence relies on.
    if (!attr)
        return true;
    if (!PyBool_Check(attr.get())) {
        PyErr_Format(PyExc_TypeError, "options.%s must be a bool, not %.200s", name, Py_TYPE(attr.get())->tp_name);
        return false;
    }
    set(opts, attr.get() == Py_True);
    return true;
}

// Hands the save data to toxcore as options.savedata_type says; without that attribute,
// non-empty data is a toxcore save.
bool apply_savedata(Tox_Options *opts, PyObject *options, const OptionCopies &copies) noexcept
{
    // The type may come from the options object or from the default below, but the data is in both
    // cases the copy that apply_options made earlier, so that copy has to be complete before this
    // runs.
    Ref attr;
    if (!optional_attr(options, "savedata_type", &attr))
        return false;
    long long type = TOX_SAVEDATA_TYPE_TOX_SAVE;
    if (attr && !int_value(attr.get(), "savedata_type", &type))
        return false;
    switch (type) {
    // Nothing is handed over with this type, so save data that is present is ignored, whatever its
    // length.
    case TOX_SAVEDATA_TYPE_NONE:
        return true;
    case TOX_SAVEDATA_TYPE_TOX_SAVE:
        // An empty save means a new profile. toxcore refuses a declared save that has no bytes, so
        // the type is left at none and tox_new makes a new identity.
        if (copies.savedata_length == 0)
            return true;
        break;
    case TOX_SAVEDATA_TYPE_SECRET_KEY:
        // The length must match exactly: 31, 33 or 0 bytes raise ValueError here. Empty data is an
        // error with this type, unlike with a toxcore save, because the caller has said outright
        // that there is a key.
        if (copies.savedata_length != TOX_SECRET_KEY_SIZE) {
            PyErr_Format(PyExc_ValueError,
                         "options.savedata_data must be a %d-byte secret key with SAVEDATA_TYPE_SECRET_KEY, "
                         "not %zu bytes",
                         TOX_SECRET_KEY_SIZE, copies.savedata_length);
            return false;
        }
        break;
    default:
        PyErr_Format(PyExc_ValueError, "options.savedata_type must be one of the SAVEDATA_TYPE_* constants, not %lld",
                     type);
        return false;
    }
    // Only the cases for a toxcore save and for a secret key break out of the switch, so the cast
    // sees no other number, however large the int in the attribute was.
    tox_options_set_savedata_type(opts, static_cast<Tox_Savedata_Type>(type));
    tox_options_set_savedata_data(opts, copies.savedata.get(), copies.savedata_length);
    return true;
}

// The new group chats are kept in the save data, as conferences are, unless the options turn
// toxcore's (experimental) persistence of them off.
bool group_persistence(Tox_Options *opts, PyObject *options) noexcept
{
#if DRELLUM_HAVE_GROUPS
    // Switched on first, then left to the option: option_flag changes nothing when the attribute
    // is absent, so absent means on and an explicit False means off. In the other order an
    // explicit False would be overwritten.
    tox_options_set_experimental_groups_persistence(opts, true);
    return option_flag(opts, options, "experimental_groups_persistence",
                       tox_options_set_experimental_groups_persistence);
#else
    (void)opts;
    (void)options;
    // With a toxcore that lacks the new groups the attribute is not read at all, so even a value
    // of the wrong type passes here.
    return true;
#endif
}

// The options after the nine, each read only when the object has it.
bool apply_newer_options(Tox_Options *opts, PyObject *options, const OptionCopies &copies) noexcept
{
    // The chain stops at the first step that fails, so exactly that step's exception is set and no
    // getter runs while it is pending. Options already set at that point do no harm, as setup
    // discards `opts` after a failure.
    return apply_savedata(opts, options, copies) &&
           option_flag(opts, options, "local_discovery_enabled", tox_options_set_local_discovery_enabled) &&
           option_flag(opts, options, "hole_punching_enabled", tox_options_set_hole_punching_enabled) &&
           option_flag(opts, options, "dht_announcements_enabled", tox_options_set_dht_announcements_enabled) &&
           group_persistence(opts, options);
}

// Reads the nine attributes that each options object must have, then the ones it may lack. On
// false an exception is set and `opts` may be half filled; setup then returns without calling
// tox_new. Each attribute read can run a Python getter, which is why setup marks the object as in
// use beforehand.
bool apply_options(Tox_Options *opts, PyObject *options, ToxCore *self, OptionCopies &copies) noexcept
{
    {
        Ref savedata{PyObject_GetAttrString(options, "savedata_data")};
        if (!savedata)
            return false;
        // The PyBytes macros below do no checking of their own, so the type has to be settled
        // first. A bytearray is refused; a subclass of bytes passes.
        if (!PyBytes_Check(savedata.get())) {
            PyErr_Format(PyExc_TypeError, "options.savedata_data must be bytes, not %.200s",
                         Py_TYPE(savedata.get())->tp_name);
            return false;
        }
        Py_ssize_t length = PyBytes_GET_SIZE(savedata.get());
        if (length > 0) {
            // A copy is needed because the reference to the bytes object ends with this block, and
            // a getter may have made that object just for this read, while toxcore reads the data
            // only in tox_new. A failed allocation is tested for and becomes a MemoryError: a C++
            // exception leaving a noexcept function would end the process.
            copies.savedata = try_alloc<uint8_t>(size_t(length));
            if (!copies.savedata) {
                PyErr_NoMemory();
                return false;
            }
            std::memcpy(copies.savedata.get(), PyBytes_AS_STRING(savedata.get()), size_t(length));
            copies.savedata_length = size_t(length);
        }
    }
    {
        Ref host{PyObject_GetAttrString(options, "proxy_host")};
        if (!host)
            return false;
        if (!PyUnicode_Check(host.get())) {
            PyErr_Format(PyExc_TypeError, "options.proxy_host must be a str, not %.200s",
                         Py_TYPE(host.get())->tp_name);
            return false;
        }
        char *text;
        Py_ssize_t length;
        if (!PyStringUnicode_AsStringAndSize(host.get(), &text, &length))
            return false;
        // An empty host leaves the option unset, so there is no pointer for toxcore to keep and
        // nothing to copy.
        if (length > 0) {
            copies.proxy_host = try_alloc<char>(size_t(length) + 1);
            if (!copies.proxy_host) {
                PyErr_NoMemory();
                return false;
            }
            // Copies one byte more than the length, to bring the terminating NUL along: a host of
            // 9 bytes takes an allocation and a copy of 10.
            std::memcpy(copies.proxy_host.get(), text, size_t(length) + 1);
            tox_options_set_proxy_host(opts, copies.proxy_host.get());
        }
    }
    long long proxy_port, proxy_type, start_port, end_port, tcp_port;
    bool ipv6, udp;
    // All seven values are read before the first is set below. The chain stops at the first
    // failure and returns, so none of the variables declared without a value is used before a read
    // has filled it.
    if (!option_int(options, "proxy_port", &proxy_port) || !option_int(options, "proxy_type", &proxy_type) ||
        !option_true(options, "ipv6_enabled", &ipv6) || !option_true(options, "udp_enabled", &udp) ||
        !option_int(options, "start_port", &start_port) || !option_int(options, "end_port", &end_port) ||
        !option_int(options, "tcp_port", &tcp_port))
        return false;
    tox_options_set_proxy_port(opts, static_cast<uint16_t>(proxy_port));
    tox_options_set_proxy_type(opts, static_cast<Tox_Proxy_Type>(static_cast<uint32_t>(proxy_type)));
    tox_options_set_ipv6_enabled(opts, ipv6);
    tox_options_set_udp_enabled(opts, udp);
    tox_options_set_start_port(opts, static_cast<uint16_t>(start_port));
    tox_options_set_end_port(opts, static_cast<uint16_t>(end_port));
    tox_options_set_tcp_port(opts, static_cast<uint16_t>(tcp_port));
    // The optional attributes come after the required ones, so with errors in both groups the
    // caller hears of the required one.
    if (!apply_newer_options(opts, options, copies))
        return false;
    // The log callback goes into the options because toxcore already logs inside tox_new, before
    // setup has stored an instance on the record. The object is passed as a bare pointer with no
    // reference taken; ToxCore_dealloc ends the instance before the memory goes, so the pointer
    // does not outlive the object.
    tox_options_set_log_callback(opts, log_cb);
    tox_options_set_log_user_data(opts, self);
    return true;
}

// Holds the object for this thread while set-up runs: options getters and log handlers inside
// tox_new run Python code, which must not set the object up again, and other threads wait
// until it holds its new instance (or stays killed).
class SetupUse {
public:
    // Marks the object by hand, since CoreCall refuses an object without an instance and during
    // set-up there is none. It records the thread and the fork count as CoreCall's enter does, so
    // the waiting code and the fork test treat a set-up like a running toxcore call.
    explicit SetupUse(ToxCore *self) noexcept : self_(self)
    {
        self->user = PyThread_get_thread_ident();
        self->forks = fork_count;
        ++self->depth;
    }
    // Runs on each way out of setup, failures included. A thread woken by it finds either the new
    // instance or a NULL `tox`, and in the second case raises the error for a killed object.
    ~SetupUse() { leave(self_); }
    SetupUse(const SetupUse &) = delete;
    SetupUse &operator=(const SetupUse &) = delete;

private:
    // Not owned: the caller of setup has to keep the object alive for as long as this guard
    // exists.
    ToxCore *self_;
};

// Ends the current instance and makes a new one, from `args` (one options object) or, without
// args, from toxcore's defaults. On failure the object is left killed.
int setup(ToxCore *self, PyObject *args) noexcept
{
    // Set-up in progress (the object is already killed): an options getter or a log handler
    // calling __init__ again would make a second instance behind the first one's back.
    if (self->depth && !self->tox && self->user == PyThread_get_thread_ident()) {
        // Another thread's __init__ does not get here, as the thread test fails for it: it goes on
        // to check_not_running, waits for this set-up to end and then replaces the instance.
        op_failed("__init__() cannot be called while the same object is being set up");
        return -1;
    }
    // Called from a handler, __init__ is refused as well: ending the instance at this point would
    // take it away from the toxcore call that is running the handler.
    if (!check_not_running(self, "__init__"))
        return -1;
    // Cleared before the first step that can fail. After an __init__ that raised, the object thus
    // stays killed, and its next use does not quietly get a default instance in place of the
    // configured one.
    self->default_due = false;
    // Nothing between check_not_running and this line gives up the interpreter lock, so no other
    // thread can take the object in the gap. Being declared before the other locals it is
    // destroyed after them, so waiting threads are woken when the options and any unused instance
    // are gone.
    SetupUse use{self};
    // The old instance ends before the new one is made, which frees the ports it had bound for use
    // by the new one. The price is that a failure from here on leaves the object without any
    // instance.
    end_tox(self);

    PyObject *options = nullptr;
    // Any mistake in the arguments, none given or two of them, gets this one message in place of
    // the parser's own. Null args, for the default instance, skip the parsing and leave `options`
    // NULL.
    if (args && !PyArg_ParseTuple(args, "O", &options)) {
        PyErr_SetString(PyExc_TypeError, "must supply a ToxOptions param");
        return -1;
    }
    // The record comes filled with toxcore's defaults, which hold for whatever is not set
    // afterwards. Running out of memory is the one way this fails, hence the MemoryError.
    ToxOptionsPtr opts{tox_options_new(nullptr)};
    if (!opts) {
        PyErr_NoMemory();
        return -1;
    }
    OptionCopies copies;
    if (options && !apply_options(opts.get(), options, self, copies))
        return -1;

    Tox_Err_New err = TOX_ERR_NEW_OK;
    // Log handlers may run Python code during this call. They see `tox` still NULL, because the
    // pointer is kept in a local until set-up is complete, so their calls into the object are
    // refused and do not reach a half-made instance.
    ToxPtr tox{tox_new(opts.get(), &err)};
    opts.reset();
    // toxcore may return an instance with a fresh identity when the save data cannot be
    // loaded; that is a failure, not a silent loss of the saved profile.
    if (!tox || err != TOX_ERR_NEW_OK) {
        // Ends a fresh instance that came with an error. This is done before the exception is set,
        // since tox_kill may log and so run a Python handler, which must not start with an
        // exception pending.
        tox.reset();
        // A NULL instance with the error still at OK is reported as the out-of-memory code, so the
        // message does not show the number for success.
        op_failed("failed to initialize toxcore: %d", err != TOX_ERR_NEW_OK ? err : TOX_ERR_NEW_MALLOC);
        return -1;
    }
    // The dispatchers are in place before the instance can be reached through the record, so the
    // first tox_iterate, from whatever thread it comes, already delivers its events.
    register_events(tox.get());
    // From here the record owns the instance and end_tox has to end it. Up to this line the local
    // ToxPtr would have killed it on any return.
    self->tox = tox.release();
    return 0;
}

PyObject *ToxCore_new(PyTypeObject *type, PyObject *, PyObject *) noexcept
{
    // tp_alloc returns zeroed memory, which covers the fields not set below, such as user, forks
    // and nospam_value. The Ref owns the object until release() hands it to the caller.
    Ref obj{type->tp_alloc(type, 0)};
    if (!obj)
        return nullptr;
    ToxCore *self = as_core(obj.get());
    // NULL usually means killed. Together with default_due it means "not made yet", and enter_busy
    // looks at default_due first to tell the two apart.
    self->tox = nullptr;
    self->depth = 0;
    self->in_iterate = false;
    self->dying = false;
    self->av = nullptr;
    self->stand_in = nullptr;
    self->sinks = nullptr;
    self->nospam = nullptr;
    self->address = nullptr;
    self->handler = nullptr;
    self->deferred = nullptr;
    // The object holds an instance with toxcore's defaults from the start, but one that
    // __init__ would end at once is never made: it is made by the first use before __init__
    // (CoreCall). Making and ending it would cost time, and freeing its large tables raises
    // glibc's dynamic mmap threshold, after which every later instance's zeroed tables come
    // from the heap and stay resident. When toxcore cannot make it (its default port range
    // taken, say), the object is killed and __init__ makes the configured one.
    self->default_due = true;
    return obj.release();
}

// Python may call this more than once on the same object, and each call that gets past setup's
// checks replaces the instance. Keyword arguments are not looked at, so options given by keyword
// alone count as missing and raise the TypeError for a missing parameter.
int ToxCore_init(PyObject *self, PyObject *args, PyObject *) noexcept
{
    return setup(as_core(self), args);
}

// The Tox holds no reference that could close a cycle (its ToxAV, sinks and queue are not
// Python references it owns); a subclass's instance dictionary is visited by the subclass.
int ToxCore_traverse(PyObject *obj, visitproc visit, void *arg) noexcept
{
    // Traverse, clear and dealloc have to agree on the fields: a further PyObject reference owned
    // by the record needs a line in all three. The type itself is not visited because it is a
    // static one.
    Py_VISIT(as_core(obj)->nospam);
    Py_VISIT(as_core(obj)->address);
    return 0;
}

int ToxCore_clear(PyObject *obj) noexcept
{
    // Py_CLEAR empties the field before it drops the reference. The object stays usable after a
    // clear: the next self_get_nospam or self_get_address finds no cached object and makes a new
    // one.
    Py_CLEAR(as_core(obj)->nospam);
    Py_CLEAR(as_core(obj)->address);
    return 0;
}

void ToxCore_dealloc(PyObject *obj) noexcept
{
    // Comes first so that a garbage collection started by one of the steps below does not traverse
    // an object whose reference count is already zero and whose fields are being taken apart.
    PyObject_GC_UnTrack(obj);
    ToxCore *self = as_core(obj);
    // Set before end_tox because tox_kill may still log. A handler would need a reference to the
    // object, and one whose count has reached zero can no longer give any.
    self->dying = true;
    // Has to run before tp_free: until the instance ends, toxcore holds a bare pointer to this
    // record as the user data of its log callback.
    end_tox(self);
    Py_CLEAR(self->nospam);
    Py_CLEAR(self->address);
    // Uses the tp_free of the object's actual type, which may be a subclass, to match the tp_alloc
    // that ToxCore_new took from the type it was given.
    Py_TYPE(obj)->tp_free(obj);
}

// What Python sees of the type: a method declared in the header but not listed here cannot be
// called. The on_* rows share one function that stands in until a subclass defines a method of
// that name. With METH_NOARGS Python itself refuses arguments; with METH_VARARGS the function gets
// the tuple and has to check it. The row of nulls at the end is what tells Python where the table
// stops.
PyMethodDef tox_methods[] = {
    {"on_log", on_event_default, METH_VARARGS,
     "on_log(level, file, line, func, message)\n"
     "Callback for internal log messages, default implementation does nothing."},
    {"on_self_connection_status", on_event_default, METH_VARARGS,
     "on_self_connection_status(friend_number, status)\n"
     "Callback for receiving read receipt, default implementation does nothing."},
    {"on_friend_request", on_event_default, METH_VARARGS,
     "on_friend_request(address, message)\n"
     "Callback for receiving friend requests, default implementation does nothing."},
    {"on_friend_message", on_event_default, METH_VARARGS,
     "on_friend_message(friend_number, type, message)\n"
     "Callback for receiving friend messages, default implementation does nothing."},
    {"on_friend_name", on_event_default, METH_VARARGS,
     "on_friend_name(friend_number, new_name)\n"
     "Callback for receiving friend name changes, default implementation does nothing."},
    {"on_friend_status_message", on_event_default, METH_VARARGS,
     "on_friend_status_message(friend_number, new_status)\n"
     "Callback for receiving friend status message changes, default implementation does nothing."},
    {"on_friend_status", on_event_default, METH_VARARGS,
     "on_friend_status(friend_number, kind)\n"
     "Callback for receiving friend status changes, default implementation does nothing."},
    {"on_friend_typing", on_event_default, METH_VARARGS,
     "on_friend_typing(friend_number, is_typing)\n"
     "Callback for receiving friend status changes, default implementation does nothing.\n\n"},
    {"on_friend_read_receipt", on_event_default, METH_VARARGS,
     "on_friend_read_receipt(friend_number, receipt)\n"
     "Callback for receiving read receipt, default implementation does nothing."},
    {"on_friend_connection_status", on_event_default, METH_VARARGS,
     "on_friend_connection_status(friend_number, status)\n"
     "Callback for receiving read receipt, default implementation does nothing.\n\n"
     "*status* is a boolean value which indicates the status of the friend indicated by *friend_number*. "
     "True means online and False means offline after previously online."},
    {"on_conference_invite", on_event_default, METH_VARARGS,
     "on_conference_invite(friend_number, type, cookie)\n"
     "Callback for receiving conference invitations, default implementation does nothing.\n\n"
     ".. seealso ::\n    :meth:`.conference_get_type`"},
    {"on_conference_message", on_event_default, METH_VARARGS,
     "on_conference_message(conference_number, peer_number, message)\n"
     "Callback for receiving conference messages, default implementation does nothing."},
    {"on_conference_peer_name", on_event_default, METH_VARARGS,
     "on_conference_peer_name(conference_number, peer_number, name)\n"
     "Callback for nickname changes, default implementation does nothing.\n\n"},
    {"on_conference_peer_list_changed", on_event_default, METH_VARARGS,
     "on_conference_peer_list_changed(conference_number)\n"
     "Callback for joins/parts, default implementation does nothing.\n\n"},
    {"on_file_recv", on_event_default, METH_VARARGS,
     "on_file_recv(friend_number, file_number,  kind, file_size, filename)\n"
     "Callback for receiving file transfer, default implementation does nothing."},
    {"on_file_recv_control", on_event_default, METH_VARARGS,
     "on_file_recv_control(friend_number, file_number, control)\n"
     "Callback for receiving file control, default implementation does nothing."},
    {"on_file_recv_chunk", on_event_default, METH_VARARGS,
     "on_file_recv_chunk(friend_number, file_number, position, data)\n"
     "Callback for receiving file chunk, default implementation does nothing."},
    {"on_file_chunk_request", on_event_default, METH_VARARGS,
     "on_file_chunk_request(friend_number, file_number, position, length)\n"
     "Callback for more file chunk, default implementation does nothing."},
    {"self_get_address", ToxCore_self_get_address, METH_NOARGS,
     "self_get_address()\nReturn address to give to others."},
    {"friend_add", ToxCore_friend_add, METH_VARARGS, "friend_add(address, message)\nAdd a friend."},
    {"friend_add_norequest", ToxCore_friend_add_norequest, METH_VARARGS,
     "friend_add_norequest(address)\nAdd a friend without sending request."},
    {"friend_by_public_key", ToxCore_friend_by_public_key, METH_VARARGS,
     "friend_by_public_key(friend_id)\nReturn the friend id associated to that client id."},
    {"friend_get_public_key", ToxCore_friend_get_public_key, METH_VARARGS,
     "friend_get_public_key(friend_number)\nReturn the public key associated to that friend number."},
    {"friend_delete", ToxCore_friend_delete, METH_VARARGS, "friend_delete(friend_number)\nRemove a friend."},
    {"friend_get_connection_status", ToxCore_friend_get_connection_status, METH_VARARGS,
     "friend_get_connection_status(friend_number)\nReturn True if friend is connected(Online) else False."},
    {"friend_exists", ToxCore_friend_exists, METH_VARARGS,
     "friend_exists(friend_number)\nChecks if there exists a friend with given friendnumber."},
    {"friend_send_message", ToxCore_friend_send_message, METH_VARARGS,
     "friend_send_message(friend_number, type, message)\nSend a text chat message to an online friend."},
    {"self_set_name", ToxCore_self_set_name, METH_VARARGS, "self_set_name(name)\nSet our self nickname."},
    {"self_get_name", ToxCore_self_get_name, METH_NOARGS, "self_get_name()\nGet our self nickname."},
    {"self_get_name_size", ToxCore_self_get_name_size, METH_NOARGS,
     "self_get_name_size()\nGet our self nickname string length"},
    {"friend_get_name", ToxCore_friend_get_name, METH_VARARGS,
     "friend_get_name(friend_number)\nGet nickname of *friend_number*."},
    {"friend_get_name_size", ToxCore_friend_get_name_size, METH_VARARGS,
     "friend_get_name_size(friend_number)\nGet nickname length of *friend_number*."},
    {"self_set_status_message", ToxCore_self_set_status_message, METH_VARARGS,
     "self_set_status_message(message)\nSet our self status message."},
    {"self_set_status", ToxCore_self_set_status, METH_VARARGS,
     "self_set_status(status)\nSet our user status, status can have following values:\n\n"
     "+------------------------+--------------------+\n"
     "| kind                   | description        |\n"
     "+========================+====================+\n"
     "| Tox.USERSTATUS_NONE    | the user is online |\n"
     "+------------------------+--------------------+\n"
     "| Tox.USERSTATUS_AWAY    | the user is away   |\n"
     "+------------------------+--------------------+\n"
     "| Tox.USERSTATUS_BUSY    | the user is busy   |\n"
     "+------------------------+--------------------+\n"
     "| Tox.USERSTATUS_INVALID | invalid status     |\n"
     "+------------------------+--------------------+\n"},
    {"friend_get_status_message_size", ToxCore_friend_get_status_message_size, METH_VARARGS,
     "friend_get_status_message_size(friend_number)\nReturn the length of *friend_number*'s status message."},
    {"friend_get_status_message", ToxCore_friend_get_status_message, METH_VARARGS,
     "friend_get_status_message(friend_number)\nGet status message of a friend."},
    {"self_get_status_message", ToxCore_self_get_status_message, METH_NOARGS,
     "self_get_status_message()\nGet status message of yourself."},
    {"self_get_status_message_size", ToxCore_self_get_status_message_size, METH_NOARGS,
     "self_get_status_message_size()\nGet status message string length of yourself."},
    {"friend_get_status", ToxCore_friend_get_status, METH_VARARGS,
     "friend_get_status(friend_number)\nGet friend status.\n\n.. seealso ::\n    :meth:`.set_user_status`"},
    {"self_get_status", ToxCore_self_get_status, METH_NOARGS,
     "self_get_status()\nGet user status of youself.\n\n.. seealso ::\n    :meth:`.set_user_status`"},
    {"friend_get_last_online", ToxCore_friend_get_last_online, METH_VARARGS,
     "friend_get_last_online(friend_number)\nreturns datetime.datetime object representing the last time "
     "*friend_number* was seen online, or None if never seen."},
    {"self_set_typing", ToxCore_self_set_typing, METH_VARARGS,
     "self_set_typing(friend_number, is_typing)\nSet user typing status.\n\n"},
    {"friend_get_typing", ToxCore_friend_get_typing, METH_VARARGS,
     "friend_get_typing(friend_number)\nReturn True is user is typing.\n\n"},
    {"self_get_friend_list_size", ToxCore_self_get_friend_list_size, METH_NOARGS,
     "self_get_friend_list_size()\nReturn the number of friends."},
    {"self_get_friend_list", ToxCore_self_get_friend_list, METH_NOARGS,
     "self_get_friend_list()\nGet a list of valid friend numbers."},
    {"conference_get_title", ToxCore_conference_get_title, METH_VARARGS,
     "conference_get_title(conference_number)\nReturns the title for a conference."},
    {"conference_set_title", ToxCore_conference_set_title, METH_VARARGS,
     "conference_set_title(conference_number, title)\nSets the title for a conference."},
    {"conference_get_type", ToxCore_conference_get_type, METH_VARARGS,
     "conference_get_type(conference_number)\nReturn the type of conference, could be the following value:\n\n"
     "+--------------------------+-------------+\n"
     "| type                     | description |\n"
     "+==========================+=============+\n"
     "| Tox.CONFERENCE_TYPE_TEXT | text chat   |\n"
     "+--------------------------+-------------+\n"
     "| Tox.CONFERENCE_TYPE_AV   | video chat  |\n"
     "+--------------------------+-------------+\n"},
    {"conference_new", ToxCore_conference_new, METH_VARARGS,
     "conference_new()\nCreates a new conference and puts it in the chats array."},
    {"conference_delete", ToxCore_conference_delete, METH_VARARGS,
     "conference_delete(conference_number)\nDelete a conference from the chats array."},
    {"conference_peer_get_name", ToxCore_conference_peer_get_name, METH_VARARGS,
     "conference_peer_get_name(conference_number, peer_number)\nGet the conference peer's name."},
    {"conference_invite", ToxCore_conference_invite, METH_VARARGS,
     "conference_invite(friend_number, conference_number)\nInvite friend_number to conference_number."},
    {"conference_join", ToxCore_conference_join, METH_VARARGS,
     "conference_join(friend_number, cookie)\nJoin a conference (you need to have been invited first.). "
     "Returns the conference number of success."},
    {"conference_send_message", ToxCore_conference_send_message, METH_VARARGS,
     "conference_send_message(conference_number, type, message)\nSend a conference message."},
    {"conference_peer_count", ToxCore_conference_peer_count, METH_VARARGS,
     "conference_peer_count(conference_number)\nReturn the number of peers in the conference."},
    {"conference_get_chatlist_size", ToxCore_conference_get_chatlist_size, METH_VARARGS,
     "conference_get_chatlist_size()\nReturn the number of conferences in the current Tox instance."},
    {"conference_peer_number_is_ours", ToxCore_conference_peer_number_is_ours, METH_VARARGS,
     "conference_peer_number_is_ours(conference_number, peer_number)\n"
     "Check if the current peer number corresponds to ours."},
    {"conference_get_chatlist", ToxCore_conference_get_chatlist, METH_VARARGS,
     "conference_get_chatlist()\nReturn a list of valid conference numbers."},
    {"file_send", ToxCore_file_send, METH_VARARGS,
     "file_send(friend_number, kind, file_size, file_id, filename)\n"
     "Send a file send request. Returns file number to be sent."},
    {"file_control", ToxCore_file_control, METH_VARARGS,
     "file_control(friend_number, file_number, control)\nSend a file send request. Returns file number to be sent."},
    {"file_send_chunk", ToxCore_file_send_chunk, METH_VARARGS,
     "file_send_chunk(friend_number, file_number, position, data)\n"
     "Send a file send request. Returns file number to be sent."},
    {"file_seek", ToxCore_file_seek, METH_VARARGS,
     "file_seek(friend_number, file_number, position)\nSend a file send request. Returns file number to be sent."},
    {"file_get_file_id", ToxCore_file_get_file_id, METH_VARARGS,
     "file_get_file_id(friend_number, file_number)\nSend a file send request. Returns file id's hex string"},
    {"self_get_nospam", ToxCore_self_get_nospam, METH_NOARGS, "self_get_nospam()\nget nospam part from ID"},
    {"self_set_nospam", ToxCore_self_set_nospam, METH_VARARGS,
     "self_set_nospam(nospam)\nset nospam part of ID. *nospam* should be of type uint32"},
    {"self_get_keys", ToxCore_self_get_keys, METH_NOARGS,
     "self_get_keys()\nGet the public and secret key from the Tox object. Return a tuple (public_key, secret_key)"},
    {"bootstrap", ToxCore_bootstrap, METH_VARARGS,
     "bootstrap(address, port, public_key)\nResolves address into an IP address. If successful, sends a 'get "
     "nodes'request to the given node with ip, port."},
    {"add_tcp_relay", ToxCore_add_tcp_relay, METH_VARARGS, "add_tcp_relay(address, port, public_key)\n"},
    {"self_get_connection_status", ToxCore_self_get_connection_status, METH_NOARGS,
     "self_get_connection_status()\nReturn False if we are not connected to the DHT."},
    {"kill", ToxCore_kill, METH_NOARGS, "kill()\nRun this before closing shop."},
    {"iteration_interval", ToxCore_iteration_interval, METH_NOARGS,
     "iteration_interval()\nreturns time (in ms) before the next tox_iterate() needs to be run on success."},
    {"iterate", ToxCore_iterate, METH_NOARGS,
     "iterate()\nThe main loop that needs to be run at least 20 times per second."},
    {"get_savedata_size", ToxCore_get_savedata_size, METH_NOARGS,
     "get_savedata_size()\nreturn size of messenger data (for saving)."},
    {"get_savedata", ToxCore_get_savedata, METH_NOARGS, "get_savedata()\nReturn messenger blob in str."},
    {"on_friend_lossy_packet", on_event_default, METH_VARARGS,
     "on_friend_lossy_packet(friend_number, data)\n"
     "Callback for a custom lossy packet from a friend (bytes, the first byte included), "
     "default implementation does nothing."},
    {"on_friend_lossless_packet", on_event_default, METH_VARARGS,
     "on_friend_lossless_packet(friend_number, data)\n"
     "Callback for a custom lossless packet from a friend (bytes, the first byte included), "
     "default implementation does nothing."},
    {"on_conference_title", on_event_default, METH_VARARGS,
     "on_conference_title(conference_number, peer_number, title)\n"
     "Callback for a conference title change, default implementation does nothing.\n\n"
     "*peer_number* is -1 when the author is unknown (the title received on joining)."},
    {"on_conference_connected", on_event_default, METH_VARARGS,
     "on_conference_connected(conference_number)\n"
     "Callback for being connected to a conference joined or restored from save data, "
     "default implementation does nothing."},
    {"friend_send_lossy_packet", ToxCore_friend_send_lossy_packet, METH_VARARGS,
     "friend_send_lossy_packet(friend_number, data)\n"
     "Send a custom lossy packet (bytes-like, first byte from 192 to 254, at most 1373 bytes) to an online "
     "friend."},
    {"friend_send_lossless_packet", ToxCore_friend_send_lossless_packet, METH_VARARGS,
     "friend_send_lossless_packet(friend_number, data)\n"
     "Send a custom lossless packet (bytes-like, first byte 69 or from 160 to 191, at most 1373 bytes) to an "
     "online friend."},
    {"conference_get_id", ToxCore_conference_get_id, METH_VARARGS,
     "conference_get_id(conference_number)\n"
     "Return the conference's id (64 hex digits), which stays the same across restarts."},
    {"conference_by_id", ToxCore_conference_by_id, METH_VARARGS,
     "conference_by_id(conference_id)\nReturn the number of the conference with that id."},
    {"conference_peer_get_public_key", ToxCore_conference_peer_get_public_key, METH_VARARGS,
     "conference_peer_get_public_key(conference_number, peer_number)\nGet the conference peer's public key."},
    {"conference_offline_peer_count", ToxCore_conference_offline_peer_count, METH_VARARGS,
     "conference_offline_peer_count(conference_number)\n"
     "Return the number of offline peers kept in the conference."},
    {"conference_offline_peer_get_name", ToxCore_conference_offline_peer_get_name, METH_VARARGS,
     "conference_offline_peer_get_name(conference_number, offline_peer_number)\n"
     "Get the name of an offline peer of the conference."},
    {"conference_offline_peer_get_public_key", ToxCore_conference_offline_peer_get_public_key, METH_VARARGS,
     "conference_offline_peer_get_public_key(conference_number, offline_peer_number)\n"
     "Get the public key of an offline peer of the conference."},
    {"conference_offline_peer_get_last_active", ToxCore_conference_offline_peer_get_last_active, METH_VARARGS,
     "conference_offline_peer_get_last_active(conference_number, offline_peer_number)\n"
     "Return when an offline peer of the conference was last active, as a datetime."},
    {"conference_set_max_offline", ToxCore_conference_set_max_offline, METH_VARARGS,
     "conference_set_max_offline(conference_number, max_offline_peers)\n"
     "Set how many offline peers the conference keeps."},
    {"self_get_udp_port", ToxCore_self_get_udp_port, METH_NOARGS,
     "self_get_udp_port()\nReturn the UDP port this node is bound to."},
    {"self_get_tcp_port", ToxCore_self_get_tcp_port, METH_NOARGS,
     "self_get_tcp_port()\nReturn the TCP port of this node's TCP relay (options.tcp_port)."},
    {"self_get_dht_id", ToxCore_self_get_dht_id, METH_NOARGS,
     "self_get_dht_id()\n"
     "Return this instance's DHT public key (64 hex digits), with the UDP port what others bootstrap from. "
     "It changes with every new instance."},
    // The new group chats (toxcore 0.2.19 and later; with an older one every method refuses).
    {"group_new", ToxCore_group_new, METH_VARARGS,
     "group_new(privacy_state, group_name, name)\n"
     "Create a group chat (GROUP_PRIVACY_STATE_PUBLIC: anyone with its chat id may join; PRIVATE: by "
     "invitation only) named group_name (at most 48 bytes), with name as the own name in it; we are its "
     "founder. Returns the group number."},
    {"group_join", ToxCore_group_join, METH_VARARGS,
     "group_join(chat_id, name, password=None)\n"
     "Join a public group by its chat id (64 hex digits), with name as the own name and the group's password "
     "if it has one. Returns the group number; on_group_self_join follows once joined, on_group_join_fail "
     "if refused."},
    {"group_is_connected", ToxCore_group_is_connected, METH_VARARGS,
     "group_is_connected(group_number)\nReturn True if we are connected to the group (or trying to be)."},
    {"group_disconnect", ToxCore_group_disconnect, METH_VARARGS,
     "group_disconnect(group_number)\n"
     "Leave the group's conversation but keep the group (and its saved state) to reconnect later."},
    {"group_reconnect", ToxCore_group_reconnect, METH_VARARGS,
     "group_reconnect(group_number)\nReconnect to a group we disconnected from (or rejoin a connected one)."},
    {"group_leave", ToxCore_group_leave, METH_VARARGS,
     "group_leave(group_number, part_message=None)\n"
     "Leave the group for good, telling the others part_message (at most 128 bytes); the group number is "
     "freed."},
    {"group_self_set_name", ToxCore_group_self_set_name, METH_VARARGS,
     "group_self_set_name(group_number, name)\nSet the own name in the group (at most 128 bytes)."},
    {"group_self_get_name", ToxCore_group_self_get_name, METH_VARARGS,
     "group_self_get_name(group_number)\nGet the own name in the group."},
    {"group_self_set_status", ToxCore_group_self_set_status, METH_VARARGS,
     "group_self_set_status(group_number, status)\nSet the own USER_STATUS_* in the group."},
    {"group_self_get_status", ToxCore_group_self_get_status, METH_VARARGS,
     "group_self_get_status(group_number)\nGet the own USER_STATUS_* in the group."},
    {"group_self_get_role", ToxCore_group_self_get_role, METH_VARARGS,
     "group_self_get_role(group_number)\nGet the own GROUP_ROLE_* in the group."},
    {"group_self_get_peer_id", ToxCore_group_self_get_peer_id, METH_VARARGS,
     "group_self_get_peer_id(group_number)\nGet the own peer id in the group."},
    {"group_self_get_public_key", ToxCore_group_self_get_public_key, METH_VARARGS,
     "group_self_get_public_key(group_number)\n"
     "Get the own public key in the group (64 hex digits): it differs from the node's and stays the same "
     "across restarts."},
    {"group_peer_get_name", ToxCore_group_peer_get_name, METH_VARARGS,
     "group_peer_get_name(group_number, peer_id)\nGet a group peer's name."},
    {"group_peer_get_status", ToxCore_group_peer_get_status, METH_VARARGS,
     "group_peer_get_status(group_number, peer_id)\nGet a group peer's USER_STATUS_*."},
    {"group_peer_get_role", ToxCore_group_peer_get_role, METH_VARARGS,
     "group_peer_get_role(group_number, peer_id)\nGet a group peer's GROUP_ROLE_*."},
    {"group_peer_get_connection_status", ToxCore_group_peer_get_connection_status, METH_VARARGS,
     "group_peer_get_connection_status(group_number, peer_id)\n"
     "Get how we reach a group peer: CONNECTION_UDP, CONNECTION_TCP, or CONNECTION_NONE."},
    {"group_peer_get_public_key", ToxCore_group_peer_get_public_key, METH_VARARGS,
     "group_peer_get_public_key(group_number, peer_id)\n"
     "Get a group peer's public key in the group (64 hex digits), which stays the same across its restarts."},
    {"group_set_topic", ToxCore_group_set_topic, METH_VARARGS,
     "group_set_topic(group_number, topic)\n"
     "Set the group's topic (at most 512 bytes); while the topic lock is on, only founder and moderators may."},
    {"group_get_topic", ToxCore_group_get_topic, METH_VARARGS,
     "group_get_topic(group_number)\nGet the group's topic."},
    {"group_get_name", ToxCore_group_get_name, METH_VARARGS,
     "group_get_name(group_number)\nGet the group's name."},
    {"group_get_chat_id", ToxCore_group_get_chat_id, METH_VARARGS,
     "group_get_chat_id(group_number)\nGet the group's chat id (64 hex digits), by which others join it."},
    {"group_by_id", ToxCore_group_by_id, METH_VARARGS,
     "group_by_id(chat_id)\nReturn the number of our group with that chat id."},
    {"group_get_number_groups", ToxCore_group_get_number_groups, METH_NOARGS,
     "group_get_number_groups()\nReturn the number of groups we are in."},
    {"group_get_privacy_state", ToxCore_group_get_privacy_state, METH_VARARGS,
     "group_get_privacy_state(group_number)\nGet the group's GROUP_PRIVACY_STATE_*."},
    {"group_get_voice_state", ToxCore_group_get_voice_state, METH_VARARGS,
     "group_get_voice_state(group_number)\nGet the group's GROUP_VOICE_STATE_* (who may speak)."},
    {"group_get_topic_lock", ToxCore_group_get_topic_lock, METH_VARARGS,
     "group_get_topic_lock(group_number)\nGet the group's GROUP_TOPIC_LOCK_*."},
    {"group_get_peer_limit", ToxCore_group_get_peer_limit, METH_VARARGS,
     "group_get_peer_limit(group_number)\nGet the most peers the group lets in."},
    {"group_get_password", ToxCore_group_get_password, METH_VARARGS,
     "group_get_password(group_number)\nGet the group's password ('' when it has none)."},
    {"group_send_message", ToxCore_group_send_message, METH_VARARGS,
     "group_send_message(group_number, type, message)\n"
     "Send a MESSAGE_TYPE_* message (at most 1372 bytes) to the whole group. Returns its message id."},
    {"group_send_private_message", ToxCore_group_send_private_message, METH_VARARGS,
     "group_send_private_message(group_number, peer_id, type, message)\n"
     "Send a MESSAGE_TYPE_* message (at most 1372 bytes) to one peer of the group. Returns its message id."},
    {"group_send_custom_packet", ToxCore_group_send_custom_packet, METH_VARARGS,
     "group_send_custom_packet(group_number, lossless, data)\n"
     "Send a custom packet (bytes-like, at most 1373 bytes) to the whole group, lossless or lossy."},
    {"group_send_custom_private_packet", ToxCore_group_send_custom_private_packet, METH_VARARGS,
     "group_send_custom_private_packet(group_number, peer_id, lossless, data)\n"
     "Send a custom packet (bytes-like, at most 1373 bytes) to one peer of the group, lossless or lossy."},
    {"group_invite_friend", ToxCore_group_invite_friend, METH_VARARGS,
     "group_invite_friend(group_number, friend_number)\nInvite an online friend to the group."},
    {"group_invite_accept", ToxCore_group_invite_accept, METH_VARARGS,
     "group_invite_accept(friend_number, invite_data, name, password=None)\n"
     "Join the group of an invitation (the bytes of on_group_invite), with name as the own name. Returns the "
     "group number."},
    {"group_set_password", ToxCore_group_set_password, METH_VARARGS,
     "group_set_password(group_number, password)\n"
     "Set the group's password (at most 32 bytes; None or '' removes it). Founder only."},
    {"group_set_topic_lock", ToxCore_group_set_topic_lock, METH_VARARGS,
     "group_set_topic_lock(group_number, topic_lock)\nSet the group's GROUP_TOPIC_LOCK_*. Founder only."},
    {"group_set_voice_state", ToxCore_group_set_voice_state, METH_VARARGS,
     "group_set_voice_state(group_number, voice_state)\nSet the group's GROUP_VOICE_STATE_*. Founder only."},
    {"group_set_privacy_state", ToxCore_group_set_privacy_state, METH_VARARGS,
     "group_set_privacy_state(group_number, privacy_state)\nSet the group's GROUP_PRIVACY_STATE_*. Founder only."},
    {"group_set_peer_limit", ToxCore_group_set_peer_limit, METH_VARARGS,
     "group_set_peer_limit(group_number, peer_limit)\nSet the most peers the group lets in (0 to 65535). "
     "Founder only."},
    {"group_set_ignore", ToxCore_group_set_ignore, METH_VARARGS,
     "group_set_ignore(group_number, peer_id, ignore)\nIgnore a group peer's messages and packets, or stop."},
    {"group_set_role", ToxCore_group_set_role, METH_VARARGS,
     "group_set_role(group_number, peer_id, role)\n"
     "Give a group peer GROUP_ROLE_MODERATOR (founder only), GROUP_ROLE_USER or GROUP_ROLE_OBSERVER."},
    {"group_kick_peer", ToxCore_group_kick_peer, METH_VARARGS,
     "group_kick_peer(group_number, peer_id)\nKick a peer out of the group (founder and moderators)."},
    {"on_group_peer_name", on_event_default, METH_VARARGS,
     "on_group_peer_name(group_number, peer_id, name)\n"
     "Callback for a group peer's new name, default implementation does nothing."},
    {"on_group_peer_status", on_event_default, METH_VARARGS,
     "on_group_peer_status(group_number, peer_id, status)\n"
     "Callback for a group peer's new USER_STATUS_*, default implementation does nothing."},
    {"on_group_topic", on_event_default, METH_VARARGS,
     "on_group_topic(group_number, peer_id, topic)\n"
     "Callback for the group's topic set by a peer, default implementation does nothing."},
    {"on_group_privacy_state", on_event_default, METH_VARARGS,
     "on_group_privacy_state(group_number, privacy_state)\n"
     "Callback for the group's GROUP_PRIVACY_STATE_*, default implementation does nothing."},
    {"on_group_voice_state", on_event_default, METH_VARARGS,
     "on_group_voice_state(group_number, voice_state)\n"
     "Callback for the group's GROUP_VOICE_STATE_*, default implementation does nothing."},
    {"on_group_topic_lock", on_event_default, METH_VARARGS,
     "on_group_topic_lock(group_number, topic_lock)\n"
     "Callback for the group's GROUP_TOPIC_LOCK_*, default implementation does nothing."},
    {"on_group_peer_limit", on_event_default, METH_VARARGS,
     "on_group_peer_limit(group_number, peer_limit)\n"
     "Callback for the group's peer limit, default implementation does nothing."},
    {"on_group_password", on_event_default, METH_VARARGS,
     "on_group_password(group_number, password)\n"
     "Callback for the group's password ('' when removed), default implementation does nothing."},
    {"on_group_message", on_event_default, METH_VARARGS,
     "on_group_message(group_number, peer_id, type, message, message_id)\n"
     "Callback for a message to the group, default implementation does nothing."},
    {"on_group_private_message", on_event_default, METH_VARARGS,
     "on_group_private_message(group_number, peer_id, type, message, message_id)\n"
     "Callback for a private message from a group peer, default implementation does nothing."},
    {"on_group_custom_packet", on_event_default, METH_VARARGS,
     "on_group_custom_packet(group_number, peer_id, data)\n"
     "Callback for a custom packet to the group (bytes), default implementation does nothing."},
    {"on_group_custom_private_packet", on_event_default, METH_VARARGS,
     "on_group_custom_private_packet(group_number, peer_id, data)\n"
     "Callback for a custom packet from a group peer to us alone (bytes), default implementation does nothing."},
    {"on_group_invite", on_event_default, METH_VARARGS,
     "on_group_invite(friend_number, invite_data, group_name)\n"
     "Callback for a friend's invitation to a group (invite_data is bytes for group_invite_accept), default "
     "implementation does nothing."},
    {"on_group_peer_join", on_event_default, METH_VARARGS,
     "on_group_peer_join(group_number, peer_id)\n"
     "Callback for a peer joining the group, default implementation does nothing."},
    {"on_group_peer_exit", on_event_default, METH_VARARGS,
     "on_group_peer_exit(group_number, peer_id, exit_type, name, part_message)\n"
     "Callback for a peer leaving the group (GROUP_EXIT_TYPE_*), default implementation does nothing."},
    {"on_group_self_join", on_event_default, METH_VARARGS,
     "on_group_self_join(group_number)\n"
     "Callback for having joined a group (or rejoined it after a restart), default implementation does nothing."},
    {"on_group_join_fail", on_event_default, METH_VARARGS,
     "on_group_join_fail(group_number, fail_type)\n"
     "Callback for a refused join (GROUP_JOIN_FAIL_*), default implementation does nothing."},
    {"on_group_moderation", on_event_default, METH_VARARGS,
     "on_group_moderation(group_number, source_peer_id, target_peer_id, mod_type)\n"
     "Callback for a moderation action in the group (GROUP_MOD_EVENT_*), default implementation does nothing."},
    {nullptr, nullptr, 0, nullptr},
};

// The sum is 153: 152 methods and the closing null row. 43 of them are the group chat methods and
// 18 the on_group_* handlers. Adding or removing a row means changing the matching number, so a
// row lost by accident stops the build.
static_assert(std::size(tox_methods) == 74 + 17 + 43 + 18 + 1);

}  // namespace

PyObject *ToxCore_kill(PyObject *self, PyObject *) noexcept
{
    // From a handler: the instance ends once the call that ran the handler is done.
    ToxCore *core = as_core(self);
    // `tox` is tested first so that kill() on an object already killed is not queued: it falls
    // through to the guard below, which raises the error.
    if (core->tox && must_defer(core)) {
        // Captures nothing and is handed the object when it runs, because this call and its locals
        // are gone by then. Until that moment the instance stays alive, so the rest of the handler
        // can go on using it.
        auto end = [](ToxCore *c) noexcept {
            end_tox(c);
            return true;
        };
        return defer_returning(core, Target{}, Py_None, end);
    }
    // Waits while another thread's call runs. A second kill() is refused here with the error for a
    // killed object, not ignored. On an object whose __init__ never ran, the guard first makes the
    // default instance, which is then ended below.
    CoreCall call{self, CoreCall::exclusive, "kill"};
    if (!call)
        return nullptr;
    // The guard still ends after this with `tox` NULL. Its destructor touches only the bookkeeping
    // on the record, and the threads it wakes then find the object killed.
    end_tox(as_core(self));
    Py_RETURN_NONE;
}

PyObject *ToxCore_iteration_interval(PyObject *self, PyObject *) noexcept
{
    CoreCall call{self};
    if (!call)
        return nullptr;
    // The time is in milliseconds and depends on what toxcore is doing, so a main loop asks again
    // after each iterate and does not keep the first answer.
    return PyLong_FromUnsignedLong(tox_iteration_interval(call.tox()));
}

PyObject *ToxCore_iterate(PyObject *self, PyObject *) noexcept
{
    // This kind sets in_iterate for the time of the call and, like kill's, is refused when nested:
    // a handler that called iterate would re-enter tox_iterate on the same instance.
    CoreCall call{self, CoreCall::iterate, "iterate"};
    if (!call)
        return nullptr;
    // Taken before tox_iterate and dropped on return. Locals are destroyed in reverse order, so
    // this reference goes before `call` does: if it was the last one, the ToxAV ends while the
    // object is still marked as in use by this thread.
    Ref av_alive = hold_av(as_core(self));
    // The object is passed as the user data that toxcore hands on to the event callbacks, which
    // gives them the Python object to work with.
    tox_iterate(call.tox(), self);
    // Run here and not left to the guard's destructor, because from here an exception can still
    // become the result of iterate; the destructor has no result to return and can only report
    // one. A kill() queued by a handler has ended the instance once this returns, so call.tox()
    // must not be used for toxcore calls below it.
    run_deferred(as_core(self), Raised::pending);
    // tox_iterate returns nothing, so an exception left pending by the handlers or by the deferred
    // actions shows only through this test. Returning None with one set would make Python raise a
    // SystemError.
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// BASETYPE lets programs subclass Tox, which is how they supply their on_* handlers. HAVE_GC is
// what makes traverse, clear and the untracking in dealloc necessary. Having tp_new apart from
// tp_init means that a subclass whose __init__ never calls the base one still has a valid record.
// Slots not named here start as zero, and C++ requires the named ones to keep the order of
// PyTypeObject's own fields.
PyTypeObject ToxCoreType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Tox",
    .tp_basicsize = sizeof(ToxCore),
    .tp_itemsize = 0,
    .tp_dealloc = ToxCore_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ToxCore object",
    .tp_traverse = ToxCore_traverse,
    .tp_clear = ToxCore_clear,
    .tp_methods = tox_methods,
    .tp_init = ToxCore_init,
    .tp_new = ToxCore_new,
};
