// Deadlines and cancellation that is never lost: see deadline.h.
#include "runtime/deadline.h"

namespace vt {
namespace {

nb::object asyncio_module() {
    PyObject* m = PyImport_ImportModule("asyncio");
    if (!m) throw_error_already_set();
    return nb::steal(m);
}

task<nb::object> await_in_place(nb::object awaitable) { co_return co_await awaitable; }

}  // namespace

Py_ssize_t cancel_requests() {
    nb::object asyncio = asyncio_module();
    // No running loop (or no task): nothing can have been requested.
    nb::object loop = nb::steal(PyObject_CallMethod(asyncio.ptr(), "_get_running_loop", nullptr));
    if (!loop.is_valid()) throw_error_already_set();
    if (loop.is_none()) return 0;
    nb::object current = asyncio.attr("current_task")();
    if (current.is_none()) return 0;
    nb::object count = current.attr("cancelling")();
    Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error_already_set();
    return n;
}

void raise_if_cancel_requested(Py_ssize_t before) {
    if (cancel_requests() > before) raise(asyncio_module().attr("CancelledError"));
}

task<nb::object> with_deadline(nb::object awaitable, nb::object timeout) {
    Py_ssize_t before = cancel_requests();
    // An int limit too large for a float is a limit no run reaches: no deadline, rather
    // than the OverflowError the event loop's clock arithmetic would raise.
    if (PyLong_Check(timeout.ptr())) {
        double seconds = PyLong_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_already_set();
            PyErr_Clear();
            timeout = nb::none();
        }
    }
    nb::object cm = asyncio_module().attr("timeout")(timeout);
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
