/*
 * Lets C++ coroutine bodies run as Python coroutine objects that Python and event loops drive with
 * `send`, `throw`, `close` and `await`. `make_coroutine` wraps a frame's handle and its
 * `promise_base` in a `Coro`, and `resume` runs the body and collects what it left in the promise:
 * a yielded value, a result or an error. When the body awaits a Python object,
 * `py_awaiter::await_ready` gets an iterator from `awaitable_iter` and sends None into it; if it
 * yields, the iterator is kept as `promise->delegate` and later sends and throws go straight to
 * it. Once the delegate returns or raises, that outcome lands in `resume_value` or `resume_exc`,
 * the body resumes, and `await_resume` returns or rethrows it. Coroutine objects, `__await__`
 * iterators and frames are recycled through free lists, and `init_coroutine_types` must run before
 * the first `make_coroutine`, because it creates `coro_type`.
 */
#include "runtime/coro.h"

#include <structmember.h>

namespace vt {
namespace detail {

namespace {

// CREATED lasts until the first resume, and SUSPENDED holds between resumes. RUNNING covers the
// body and any delegate call, so a reentrant send is refused. FINISHED is set once the body has
// ended or its frame was dropped unrun.
enum state_t : int { CREATED = 0, SUSPENDED = 1, RUNNING = 2, FINISHED = 3 };

// `handle` and `promise` point into the same frame and are reset together by `destroy_frame`, so a
// null `handle` means there is no frame left.
struct Coro {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    // The channel between the body and this object: yielded values, sent values, thrown exceptions
    // and the result all pass through it.
    promise_base* promise;
    // Strong references, always `str` objects: `make_coroutine` fills them and `set_text_attr`
    // rejects anything else.
    PyObject* name;
    PyObject* qualname;
    // Head of the weak reference list, exposed through `__weaklistoffset__` in `coro_members` so
    // that instances accept weak references.
    PyObject* weakrefs;
    int state;
    bool finalized;  // tp_finalize ran: the interpreter will not run it again for this object
};

// The iterator returned by `__await__`, holding a strong reference to its `Coro`. Every operation
// is forwarded to that `Coro`, so several iterators on one coroutine share its state.
struct CoroWrapper {
    PyObject_HEAD
    Coro* coro;
};

// Set once by `init_coroutine_types`; exact comparisons against it identify our coroutines.
PyTypeObject* coro_type = nullptr;

// Coroutine objects that died, kept for reuse (the GIL guards the list).
constexpr int CORO_FREELIST = 32;
// Dead `Coro` objects whose memory `make_coroutine` reuses, each still holding its reference to
// `coro_type`.
Coro* free_coros[CORO_FREELIST];
int free_coro_count = 0;
PyTypeObject* wrapper_type = nullptr;


// Consumes the caller's reference to `value`. The type gets a new reference, and the traceback
// from `PyException_GetTraceback` is already a new reference, which `PyErr_Restore` takes over.
void restore_exc(PyObject* value) {
    PyObject* tb = PyException_GetTraceback(value);
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(value)), value, tb);  // steals value
}

// The fields are cleared before `destroy` so that a traverse or a second call made while the
// locals' destructors run finds no frame, and a second call does nothing.
void destroy_frame(Coro* c) noexcept {
    if (c->handle) {
        std::coroutine_handle<> h = c->handle;
        c->handle = {};
        c->promise = nullptr;
        h.destroy();  // runs the C++ destructors of the frame's locals
    }
}

// Set StopIteration carrying `value` (steals it), as a returning generator does.
void set_stop_iteration(PyObject* value) {
    // A None result becomes a bare StopIteration, whose `value` is None.
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The instance is built first so that a tuple result is not unpacked into arguments: a return
    // of (1, 2) gives `StopIteration((1, 2))`, whose `value` is (1, 2). If building fails, that
    // error stays current.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// The body ended with an exception: make it Python's current error. A StopIteration
// escaping a coroutine becomes RuntimeError, as in Python.
void set_body_error(std::exception_ptr e) {
    PyObject* exc = nullptr;
    try {
        // `exception_object` turns the C++ exception into a Python exception instance; if that
        // conversion throws, `set_python_error` reports the new failure instead.
        exc = exception_object(e).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return;
    }
    if (PyObject_IsInstance(exc, PyExc_StopIteration) == 1) {
        PyObject* rt = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
        if (!rt) {
            Py_DECREF(exc);
            return;
        }
        // `SetCause` steals a reference, hence `Py_NewRef`; `SetContext` then takes the caller's
        // remaining reference to `exc`.
        PyException_SetCause(rt, Py_NewRef(exc));
        PyException_SetContext(rt, exc);  // steals
        restore_exc(rt);
        return;
    }
    restore_exc(exc);
}

// Run the body until its next suspension or its end.
PySendResult resume(Coro* c, PyObject** out) {
    // RUNNING during the body makes a send from inside it fail with "already executing".
    c->state = RUNNING;
    c->handle.resume();
    // Read before `destroy_frame`, which nulls `c->promise`. The result and error are moved out
    // first, because destroying the frame runs `~promise_base`, which would release them.
    promise_base* p = c->promise;
    if (c->handle.done()) {
        c->state = FINISHED;
        if (p->error) {
            std::exception_ptr e = std::move(p->error);
            p->error = nullptr;
            destroy_frame(c);
            set_body_error(std::move(e));
            *out = nullptr;
            return PYGEN_ERROR;
        }
        PyObject* r = p->result ? p->result : Py_NewRef(Py_None);
        p->result = nullptr;
        destroy_frame(c);
        *out = r;
        return PYGEN_RETURN;
    }
    // The body is suspended in an await, and `yielded` holds the first value its delegate
    // produced, or None. The reference passes to the caller.
    c->state = SUSPENDED;
    PyObject* y = p->yielded ? p->yielded : Py_NewRef(Py_None);
    p->yielded = nullptr;
    *out = y;
    return PYGEN_NEXT;
}

// A finished or running coroutine takes nothing sent or thrown in, as in CPython.
bool refused(Coro* c) {
    if (c->state == FINISHED) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    if (c->state == RUNNING) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    return false;
}

// A new coroutine accepts only None, which starts the body. A suspended one with a delegate
// forwards `arg` to it; if the delegate yields again, that value goes out and the body stays
// suspended. The delegate's return value or error becomes the outcome of the body's await, which
// `resume` then delivers. Without a delegate, `arg` itself is what the body receives.
PySendResult coro_send_impl(Coro* c, PyObject* arg, PyObject** out) {
    if (refused(c)) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    switch (c->state) {
        case CREATED:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                *out = nullptr;
                return PYGEN_ERROR;
            }
            return resume(c, out);
        default:
            break;
    }
    promise_base* p = c->promise;
    if (p->delegate) {
        PyObject* res = nullptr;
        // Marked RUNNING while the delegate runs, so a send back into this coroutine from inside
        // the delegate is refused.
        c->state = RUNNING;
        PySendResult r = PyIter_Send(p->delegate, arg, &res);
        c->state = SUSPENDED;
        if (r == PYGEN_NEXT) {
            *out = res;
            return PYGEN_NEXT;
        }
        // Cleared before the body resumes, so `cr_await` reads None and the body's next await can
        // install a new delegate.
        Py_CLEAR(p->delegate);
        if (r == PYGEN_RETURN)
            p->resume_value = res;
        else
            p->resume_exc = fetch_error();
    } else {
        p->resume_value = Py_NewRef(arg);
    }
    return resume(c, out);
}

bool is_generator_exit(PyObject* exc) { return PyObject_IsInstance(exc, PyExc_GeneratorExit) == 1; }

// Throw `exc` (an exception instance, borrowed) into the coroutine.
PySendResult coro_throw_impl(Coro* c, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // `refused` covers FINISHED and RUNNING, so the switch below sees only CREATED and SUSPENDED.
    if (refused(c)) return PYGEN_ERROR;
    switch (c->state) {
        case CREATED:
            // Thrown in before the body ran a single statement: it ends at once.
            c->state = FINISHED;
            // The body never ran, so its frame is dropped and the caller's exception propagates
            // unchanged.
            destroy_frame(c);
            restore_exc(Py_NewRef(exc));
            return PYGEN_ERROR;
        default:
            break;
    }
    promise_base* p = c->promise;
    if (p->delegate) {
        // Taken out of the promise while close or throw runs on it. It is put back only when the
        // delegate yields again.
        PyObject* delegate = p->delegate;
        p->delegate = nullptr;
        c->state = RUNNING;
        if (is_generator_exit(exc)) {
            // PEP 380: close the delegate, then raise GeneratorExit in the body.
            PyObject* meth = PyObject_GetAttrString(delegate, "close");
            // A delegate without `close` is skipped, and GeneratorExit goes straight to the body.
            // If `close` raises, the body gets that error in place of GeneratorExit.
            if (!meth) {
                PyErr_Clear();
                p->resume_exc = Py_NewRef(exc);
            } else {
                PyObject* r = PyObject_CallNoArgs(meth);
                Py_DECREF(meth);
                if (r) {
                    Py_DECREF(r);
                    p->resume_exc = Py_NewRef(exc);
                } else {
                    p->resume_exc = fetch_error();
                }
            }
            Py_DECREF(delegate);
        } else {
            PyObject* meth = PyObject_GetAttrString(delegate, "throw");
            // A delegate without `throw` is dropped, and the exception is raised in the body
            // instead.
            if (!meth) {
                PyErr_Clear();
                p->resume_exc = Py_NewRef(exc);
                Py_DECREF(delegate);
            } else {
                PyObject* r = PyObject_CallOneArg(meth, exc);
                Py_DECREF(meth);
                if (r) {
                    // The delegate handled it and yielded again: we stay suspended on it.
                    p->delegate = delegate;
                    c->state = SUSPENDED;
                    *out = r;
                    return PYGEN_NEXT;
                }
                Py_DECREF(delegate);
                // The delegate caught the exception and returned, so its return value becomes the
                // result of the body's await. A delegate that returns 5 makes the await evaluate
                // to 5. If reading `value` fails, that error is raised in the body.
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject* stop = fetch_error();
                    PyObject* value = PyObject_GetAttrString(stop, "value");
                    Py_DECREF(stop);
                    if (value) {
                        p->resume_value = value;
                    } else {
                        p->resume_exc = fetch_error();
                    }
                } else {
                    p->resume_exc = fetch_error();
                }
            }
        }
        // Every path that did not return above resumes the body, which sets RUNNING again.
        c->state = SUSPENDED;
    } else {
        // With no delegate, the exception goes straight to the body, where `await_resume` rethrows
        // it.
        p->resume_exc = Py_NewRef(exc);
    }
    return resume(c, out);
}

// Maps the send protocol onto call results: a yielded value is returned, a return value becomes
// StopIteration, and an error leaves the current exception set.
PyObject* result_to_python(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) set_stop_iteration(out);
    return nullptr;
}

// Normalise the (type[, value[, traceback]]) arguments of throw() to one instance.
PyObject* normalize_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    // One message covers both too few and too many arguments.
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    // A class with `val` already an instance of it is used as given. Otherwise None calls it with
    // no arguments, a tuple calls it with those arguments, and anything else is passed as the one
    // argument. `throw(ValueError, (1, 2))` raises `ValueError(1, 2)`.
    if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // Attached to the normalised instance, so the thrown exception carries the given traceback.
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

// A new coroutine is dropped unrun, a finished one is left alone, and a running one is refused. A
// suspended one gets GeneratorExit thrown in. Yielding again is a RuntimeError, and the yielded
// value is discarded. A normal return, or GeneratorExit or StopIteration escaping, counts as
// closed. Any other exception propagates.
PyObject* coro_close_impl(Coro* c) {
    switch (c->state) {
        case CREATED:
            c->state = FINISHED;
            destroy_frame(c);
            Py_RETURN_NONE;
        case FINISHED:
            Py_RETURN_NONE;
        case RUNNING:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        default:
            break;
    }
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = coro_throw_impl(c, ge, &out);
    Py_DECREF(ge);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- Python-visible methods ------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    // The `am_send` slot lets the interpreter and event loops drive the coroutine without a `send`
    // method call.
    return coro_send_impl((Coro*)self, arg, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_send_impl((Coro*)self, arg, &out);
    return result_to_python(r, out);
}

// `exc` is owned here, while `coro_throw_impl` only borrows it; `restore_exc` takes its own
// reference.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_throw_args(args, nargs);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = coro_throw_impl((Coro*)self, exc, &out);
    Py_DECREF(exc);
    return result_to_python(r, out);
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl((Coro*)self); }

// `await` from Python asks every coroutine of ours for an iterator; the iterators that
// died are kept for reuse (the GIL guards the list).
constexpr int WRAPPER_FREELIST = 32;
CoroWrapper* free_wrappers[WRAPPER_FREELIST];
int free_wrapper_count = 0;

// A reused wrapper has its reference count reset by `_Py_NewReference`, and it keeps the type
// reference it held before. It is tracked only after `coro` is set, so the GC never sees a
// dangling pointer.
PyObject* coro_await(PyObject* self) {
    CoroWrapper* w;
    if (free_wrapper_count) {
        w = free_wrappers[--free_wrapper_count];
        _Py_NewReference((PyObject*)w);
    } else {
        w = PyObject_GC_New(CoroWrapper, wrapper_type);
        if (!w) return nullptr;
    }
    w->coro = (Coro*)Py_NewRef(self);
    PyObject_GC_Track(w);
    return (PyObject*)w;
}

PyObject* coro_repr(PyObject* self) {
    Coro* c = (Coro*)self;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(((Coro*)self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(((Coro*)self)->qualname); }

// A null `value` means deletion and is rejected like a non-string. `Py_SETREF` releases the old
// string only after the new one is stored.
int set_text_attr(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_text_attr(&((Coro*)self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_attr(&((Coro*)self)->qualname, value, "__qualname__");
}

// Returns the delegate only while suspended in a Python await; once the frame is gone, `promise`
// is null and the result is None.
PyObject* get_cr_await(PyObject* self, void*) {
    Coro* c = (Coro*)self;
    if (c->promise && c->promise->delegate) return Py_NewRef(c->promise->delegate);
    Py_RETURN_NONE;
}
PyObject* get_cr_running(PyObject* self, void*) { return PyBool_FromLong(((Coro*)self)->state == RUNNING); }
PyObject* get_cr_suspended(PyObject* self, void*) { return PyBool_FromLong(((Coro*)self)->state == SUSPENDED); }
// Serves `cr_frame`, `cr_code` and `cr_origin`, because there is no Python frame or code object
// behind the body.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// CPython's warning for a coroutine that was never awaited goes through
// warnings._warn_unawaited_coroutine, which passes the coroutine as the warning's source
// (so tracemalloc can show where it was made); fall back to a plain warning.
void warn_never_awaited(PyObject* self) {
    // Records whether the warning was emitted either way, so the plain fallback below is not
    // issued a second time.
    bool warned = false;
    PyObject* warnings = PyImport_ImportModule("warnings");
    PyObject* fn = warnings ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
    Py_XDECREF(warnings);
    if (fn) {
        PyObject* res = PyObject_CallOneArg(fn, self);
        Py_DECREF(fn);
        // A RuntimeWarning raised here is the warning itself under an "error" filter.
        warned = res || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(res);
    }
    // Any other failure, from the import, the lookup or the call, is reported as unraisable so
    // that it does not leak out of the finalizer.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                    ((Coro*)self)->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

// The interpreter runs this once per object, and `finalized` records that it did. The pending
// exception is saved and restored, so finalizing does not replace an error in flight. A suspended
// body is closed, which runs its handlers and its locals' destructors. A running one is left
// untouched.
void coro_finalize(PyObject* self) {
    Coro* c = (Coro*)self;
    c->finalized = true;
    if (c->state == FINISHED || !c->handle) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (c->state == CREATED) {
        // Like a Python coroutine that was created and dropped.
        warn_never_awaited(self);
        c->state = FINISHED;
        destroy_frame(c);
    } else if (c->state == SUSPENDED) {
        PyObject* r = coro_close_impl(c);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

// Visits the heap type and every Python reference held in the frame, including its `nparams`
// parameters. This is done only while a promise exists.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Coro* c = (Coro*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->promise) {
        Py_VISIT(c->promise->delegate);
        Py_VISIT(c->promise->yielded);
        Py_VISIT(c->promise->resume_value);
        Py_VISIT(c->promise->resume_exc);
        Py_VISIT(c->promise->result);
        for (std::size_t i = 0; i < c->promise->nparams; ++i) Py_VISIT(c->promise->params[i]->ptr());
    }
    return 0;
}

// Nothing is cleared while the body runs, since it may be using these slots. Parameters are not
// cleared here; they go with the frame.
int coro_clear(PyObject* self) {
    Coro* c = (Coro*)self;
    if (c->state != RUNNING && c->promise) {
        Py_CLEAR(c->promise->delegate);
        Py_CLEAR(c->promise->yielded);
        Py_CLEAR(c->promise->resume_value);
        Py_CLEAR(c->promise->resume_exc);
        Py_CLEAR(c->promise->result);
    }
    return 0;
}

// Weak references are cleared before finalization, and a resurrected object returns early with its
// frame intact.
void coro_dealloc(PyObject* self) {
    Coro* c = (Coro*)self;
    PyObject_GC_UnTrack(self);
    // As CPython's gen_dealloc: weak references die before the finalizer runs, and the
    // object is tracked again while it runs, so that one the finalizer brings back to
    // life (the never-awaited warning keeps it as its source) stays visible to the GC.
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->state != FINISHED && c->handle) {
        // Only an unfinished body has anything to finalize.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    // Done after the finalizer, since closing a suspended body needs the frame. For a finished
    // body this does nothing.
    destroy_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    // Only objects that were never finalized are pooled, and at most CORO_FREELIST of them; the
    // rest are freed and give back their type reference.
    if (!c->finalized && free_coro_count < CORO_FREELIST) {
        // Kept with its reference to the type, which its next use takes over. (One that
        // was finalized carries the interpreter's mark of it, so it is not reused.)
        free_coros[free_coro_count++] = c;
        return;
    }
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// The Python-visible `send`, `throw` and `close`; `throw` accepts both the one-instance form and
// the (type[, value[, traceback]]) form.
PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

// `__name__` and `__qualname__` are writable, but only with strings. The `cr_*` attributes follow
// the names of Python's coroutine attributes.
PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Coro, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// `am_await` and `am_send` make instances awaitable. `init_coroutine_types` also registers the
// type with `collections.abc.Coroutine`.
PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void*)coro_dealloc},
    {Py_tp_finalize, (void*)coro_finalize},
    {Py_tp_traverse, (void*)coro_traverse},
    {Py_tp_clear, (void*)coro_clear},
    {Py_tp_repr, (void*)coro_repr},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_am_await, (void*)coro_await},
    {Py_am_send, (void*)coro_am_send},
    {Py_tp_doc, (void*)"A coroutine whose body is C++."},
    {0, nullptr}};

// Instances cannot be created from Python; only `make_coroutine` creates them.
PyType_Spec coro_spec = {"vindra_tools._runtime.coroutine", sizeof(Coro), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

// ---- the __await__ iterator ------------------------------------------------------------

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_send_impl(((CoroWrapper*)self)->coro, arg, out);
}
// `next()` on the iterator is a send of None.
PyObject* wrapper_next(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = coro_send_impl(((CoroWrapper*)self)->coro, Py_None, &out);
    return result_to_python(r, out);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coro_send((PyObject*)((CoroWrapper*)self)->coro, arg); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw((PyObject*)((CoroWrapper*)self)->coro, args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close_impl(((CoroWrapper*)self)->coro); }
// The wrapper keeps its coroutine alive, so the GC must see that edge to break cycles through it.
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT((PyObject*)((CoroWrapper*)self)->coro);
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(((CoroWrapper*)self)->coro);
    return 0;
}
// Pooled like `Coro` objects, up to WRAPPER_FREELIST; the coroutine reference is released either
// way.
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((CoroWrapper*)self)->coro);
    PyTypeObject* tp = Py_TYPE(self);
    if (free_wrapper_count < WRAPPER_FREELIST) {
        // Kept with its reference to the type, which its next use takes over.
        free_wrappers[free_wrapper_count++] = (CoroWrapper*)self;
        return;
    }
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", (PyCFunction)wrapper_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))wrapper_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, (void*)wrapper_dealloc},
    {Py_tp_traverse, (void*)wrapper_traverse},
    {Py_tp_clear, (void*)wrapper_clear},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)wrapper_next},
    {Py_tp_methods, wrapper_methods},
    {Py_am_send, (void*)wrapper_am_send},
    {0, nullptr}};

PyType_Spec wrapper_spec = {"vindra_tools._runtime.coroutine_wrapper", sizeof(CoroWrapper), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            wrapper_slots};

// The iterator that `await obj` would delegate to (new reference), or nullptr with an error.
PyObject* awaitable_iter(PyObject* obj) {
    // Our own coroutine serves as its own iterator, since it has `am_send`. One already suspended
    // on a delegate is being driven by someone else and is refused.
    if (Py_TYPE(obj) == coro_type) {
        Coro* c = (Coro*)obj;
        if (c->promise && c->promise->delegate) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(obj);
    }
    if (PyCoro_CheckExact(obj)) {
        // A Python coroutine suspended in an await belongs to whoever drives it: sending
        // into it from here would steal its delegate's values (CPython's GET_AWAITABLE).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
        // Only a suspended coroutine can be awaiting something; a new one (the usual
        // `await f()`) needs no attribute lookup. -1 is the frame state "suspended".
        if (((PyCoroObject*)obj)->cr_frame_state != -1) return Py_NewRef(obj);
#endif
        // Interned once and kept for the life of the process.
        static PyObject* cr_await = PyUnicode_InternFromString("cr_await");
        PyObject* yf = PyObject_GetAttr(obj, cr_await);
        if (!yf) return nullptr;
        bool awaiting = yf != Py_None;
        Py_DECREF(yf);
        if (awaiting) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(obj);
    }
    if (PyGen_CheckExact(obj)) {
        // A generator decorated with types.coroutine can be awaited directly.
#if PY_VERSION_HEX >= 0x030C0000
        PyCodeObject* code = PyGen_GetCode((PyGenObject*)obj);
        int flags = code->co_flags;
        Py_DECREF(code);
#else
        int flags = ((PyGenObject*)obj)->gi_code->co_flags;
#endif
        if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(obj);
    }
    // Mirrors the interpreter's checks on `__await__`: the result must be an iterator and must not
    // itself be a coroutine.
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (am && am->am_await) {
        PyObject* res = am->am_await(obj);
        if (!res) return nullptr;
        if (PyCoro_CheckExact(res) || Py_TYPE(res) == coro_type) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
            Py_DECREF(res);
            return nullptr;
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
    return nullptr;
}

// Frames by size class of FRAME_GRAIN bytes; a class always allocates its full size, so
// any frame of the class fits a kept block.
constexpr std::size_t FRAME_GRAIN = 64;
// Only sizes below 48 grains are pooled, which is at most 3008 bytes. A 100-byte frame is in class
// 2 and gets a 128-byte block. A 3009-byte frame is in class 48 and goes to plain new and delete.
constexpr std::size_t FRAME_CLASSES = 48;
// Each class keeps at most this many freed blocks; any beyond that are returned to the heap.
constexpr int FRAMES_KEPT = 16;
struct frame_list {
    void* blocks[FRAMES_KEPT];
    int count = 0;
};
frame_list free_frames[FRAME_CLASSES];

}  // namespace

// Class 2 covers sizes 65 to 128, and every block allocated for it is 128 bytes, so any pooled
// block fits any request of the class.
void* promise_base::operator new(std::size_t size) {
    std::size_t cls = (size + FRAME_GRAIN - 1) / FRAME_GRAIN;
    if (cls >= FRAME_CLASSES) return ::operator new(size);
    frame_list& list = free_frames[cls];
    if (list.count) return list.blocks[--list.count];
    return ::operator new(cls * FRAME_GRAIN);
}

// The frame's delete receives the size its new was given, so the block returns to the same class
// it came from.
void promise_base::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t cls = (size + FRAME_GRAIN - 1) / FRAME_GRAIN;
    if (cls < FRAME_CLASSES && free_frames[cls].count < FRAMES_KEPT) {
        free_frames[cls].blocks[free_frames[cls].count++] = frame;
        return;
    }
    ::operator delete(frame);
}

// Runs inside `handle.destroy()` and releases whatever values the promise still holds.
promise_base::~promise_base() {
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_exc);
    Py_XDECREF(result);
}

// The awaited object is released first. With no iterator, or a delegate that finishes at once, the
// outcome is stored and `true` lets the body go on without suspending. Otherwise the iterator
// becomes the delegate and its first value becomes `yielded`, which `resume` hands out.
bool py_awaiter::await_ready() noexcept {
    PyObject* it = awaitable_iter(holder.ptr());
    holder.reset();
    if (!it) {
        promise->resume_exc = fetch_error();
        return true;
    }
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        promise->delegate = it;
        promise->yielded = res;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        promise->resume_value = res;
    else
        promise->resume_exc = fetch_error();
    return true;
}

// Takes the outcome out of the promise, leaving both slots empty for the next await. An exception
// is rethrown in C++, and a missing value reads as None.
nb::object py_awaiter::await_resume() {
    if (promise->resume_exc) {
        PyObject* e = promise->resume_exc;
        promise->resume_exc = nullptr;
        rethrow_object(nb::steal(e));
    }
    PyObject* v = promise->resume_value;
    promise->resume_value = nullptr;
    return nb::steal(v ? v : Py_NewRef(Py_None));
}

// On allocation failure the frame is destroyed unrun and the Python error is thrown. A missing
// name becomes "<task>", and a missing qualname copies the name, so with neither given both read
// "<task>". Tracking comes last, once every field is set.
nb::object make_coroutine(std::coroutine_handle<> handle, promise_base* promise, nb::handle name,
                          nb::handle qualname) {
    Coro* c;
    if (free_coro_count) {
        c = free_coros[--free_coro_count];
        _Py_NewReference((PyObject*)c);
    } else {
        c = PyObject_GC_New(Coro, coro_type);
    }
    if (!c) {
        handle.destroy();
        throw nb::python_error();
    }
    c->handle = handle;
    c->promise = promise;
    c->weakrefs = nullptr;
    c->state = CREATED;
    c->finalized = false;
    PyObject* n = name.is_valid() && !name.is_none() ? name.ptr() : nullptr;
    PyObject* q = qualname.is_valid() && !qualname.is_none() ? qualname.ptr() : n;
    c->name = n ? Py_NewRef(n) : PyUnicode_FromString("<task>");
    c->qualname = q ? Py_NewRef(q) : Py_NewRef(c->name);
    PyObject_GC_Track(c);
    return nb::steal((PyObject*)c);
}

// Makes `older` the context of `newer`, unless they are the same object or `newer` already has a
// context. `GetContext` returns a new reference, released here.
void chain_context(nb::handle newer, nb::handle older) {
    if (newer.is(older)) return;
    PyObject* existing = PyException_GetContext(newer.ptr());
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    PyException_SetContext(newer.ptr(), Py_NewRef(older.ptr()));
}

}  // namespace detail

// An exact type test against `coro_type`.
bool is_bridged_coroutine(nb::handle obj) { return Py_TYPE(obj.ptr()) == detail::coro_type; }

// A second call returns early once `coro_type` exists. The registration makes `isinstance(obj,
// collections.abc.Coroutine)` true for our coroutines.
void init_coroutine_types() {
    using namespace detail;
    if (coro_type) return;
    coro_type = (PyTypeObject*)PyType_FromSpec(&coro_spec);
    if (!coro_type) throw nb::python_error();
    wrapper_type = (PyTypeObject*)PyType_FromSpec(&wrapper_spec);
    if (!wrapper_type) throw nb::python_error();
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle((PyObject*)coro_type));
}

}  // namespace vt
