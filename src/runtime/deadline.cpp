// Deadlines and cancellation that is never lost: see deadline.h.
#include "runtime/deadline.h"

#include "runtime/decl.h"

namespace vt {
namespace {

// Names read from asyncio's namespace at call time (a dictionary read, not an import per
// call), so patches of them are honoured.
constexpr module_ref ASYNCIO{"asyncio"};

task<nb::object> await_in_place(nb::object awaitable) { co_return co_await awaitable; }

}  // namespace

Py_ssize_t cancel_requests() {
    // No running loop (or no task): nothing can have been requested.
    nb::object loop = ASYNCIO.attr("_get_running_loop")();
    if (loop.is_none()) return 0;
    nb::object current = ASYNCIO.attr("current_task")();
    if (current.is_none()) return 0;
    nb::object count = current.attr("cancelling")();
    Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error_already_set();
    return n;
}

void raise_if_cancel_requested(Py_ssize_t before) {
    if (cancel_requests() > before) raise(ASYNCIO.attr("CancelledError"));
}

nb::object unbounded_if_too_large(nb::object timeout) {
    if (!PyLong_Check(timeout.ptr())) return timeout;
    double seconds = PyLong_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_already_set();
        PyErr_Clear();
        return nb::none();
    }
    return timeout;
}

nb::object cancellation_instead(nb::object failure, Py_ssize_t before) {
    if (!failure.is_valid() || !is_ordinary(failure) || cancel_requests() <= before) return failure;
    nb::object cancelled = ASYNCIO.attr("CancelledError")();
    PyException_SetContext(cancelled.ptr(), failure.release().ptr());
    return cancelled;
}

void keep_until_done(nb::object holder, nb::object running) {
    holder.attr("add")(running);
    auto done = [holder](nb::handle task) {
        holder.attr("discard")(task);
        if (!truthy(task.attr("cancelled")())) task.attr("exception")();
    };
    running.attr("add_done_callback")(nb::cpp_function(std::move(done), nb::name("_forget_when_done")));
}

task<nb::object> with_deadline(nb::object awaitable, nb::object timeout) {
    Py_ssize_t before = cancel_requests();
    // No deadline rather than the OverflowError the event loop's clock arithmetic would
    // raise for an int limit too large for a float.
    timeout = unbounded_if_too_large(timeout);
    nb::object cm = ASYNCIO.attr("timeout")(timeout);
    auto body = [awaitable](nb::object) { return await_in_place(awaitable); };
    nb::object result = co_await async_with(cm, std::move(body));
    // The deadline's own request was collected by the context manager on the way out;
    // what remains was asked by someone else and swallowed inside the call. A failure
    // goes on as it is: a rollback absorbs the cancellation on purpose so that the
    // failure it cleaned up after is what the caller sees.
    raise_if_cancel_requested(before);
    co_return result;
}

}  // namespace vt
