// The coroutine bridge: C++20 coroutines that ARE Python coroutines.
//
// A function returning `vt::task<T>` is a C++ coroutine. Handed to Python it becomes a
// coroutine object (send/throw/close/__await__, registered as collections.abc.Coroutine)
// that runs inside whatever drives it, normally an asyncio Task step: the Task's
// contextvars are current and its cancellation arrives at the `co_await` in progress.
//
// Inside the body, `co_await x` accepts any Python awaitable (and other tasks) and
// delegates to it with PEP 380 semantics: values the driver sends and exceptions it
// throws go to the delegate; the delegate's result or exception comes back at the
// `co_await`. A Python exception arrives as `nb::python_error` (ordinary errors) or as
// `vt::cancelled_error` / `vt::base_exception`.
//
// Garbage collection: the collector sees what a suspended body delegates to and the
// Python objects its coroutine function took BY VALUE (`nb::object` and its typed
// subclasses). It cannot see other locals of the frame, lambda captures included, so a
// reference cycle that runs through one of those (for example a Task and a Future held
// only in a local variable of the body it waits in) is never collected: take such
// objects as parameters, or drop them before a long await.
//
// Compiler caveat (GCC 12): inside a `co_await` operand, the temporaries made by a
// lambda expression or by a conditional operator (`c ? a : b`) are destroyed twice,
// which for Python objects means one reference too few. Put such values in named
// variables first:
//     auto body = [x]() -> task<nb::object> {...};
//     co_await helper(std::move(body));
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/errors.h"

namespace vt {

namespace detail {

struct promise_base {
    // The iterator we delegate to while suspended; owned.
    PyObject* delegate = nullptr;
    // The value the delegate yielded, to be passed up to our driver; owned.
    PyObject* yielded = nullptr;
    // The outcome of the last delegation, consumed by the awaiter on resumption; owned.
    PyObject* resume_value = nullptr;
    PyObject* resume_exc = nullptr;
    // The final result; owned.
    PyObject* result = nullptr;
    std::exception_ptr error;
    // The frame's by-value Python object parameters (its own copies, which it owns),
    // shown to the garbage collector. Other locals of the frame are invisible to it.
    const nb::handle* const* params = nullptr;
    std::size_t nparams = 0;

    promise_base() = default;
    promise_base(const promise_base&) = delete;
    ~promise_base();

    // Coroutine frames come from small per-size free lists (frames are made and destroyed
    // with the GIL held), so a short call does not pay for malloc and free.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Awaits one Python awaitable from inside a task body.
struct py_awaiter {
    promise_base* promise;
    PyObject* awaitable;  // unused, kept for layout compatibility
    // The awaitable until its iterator is obtained; then only the (traversed) delegate
    // holds it, as in CPython's GET_AWAITABLE.
    nb::object holder;

    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume();
};

// Wrap a started-but-not-run coroutine frame into the Python coroutine object.
// Takes ownership of the frame.
nb::object make_coroutine(std::coroutine_handle<> handle, promise_base* promise, nb::handle name,
                          nb::handle qualname);

template <class T>
struct is_task_t : std::false_type {};

}  // namespace detail

template <class T = nb::object>
class task;

namespace detail {

template <class T>
struct task_promise_common : promise_base {
    template <class U>
    auto await_transform(task<U>&& inner) {
        return py_awaiter{this, nullptr, std::move(inner).to_python()};
    }
    auto await_transform(nb::handle awaitable) { return py_awaiter{this, nullptr, nb::borrow(awaitable)}; }
    auto await_transform(const nb::object& awaitable) { return py_awaiter{this, nullptr, awaitable}; }
    auto await_transform(nb::object&& awaitable) { return py_awaiter{this, nullptr, std::move(awaitable)}; }
};

template <class T>
struct task_promise : task_promise_common<T> {
    task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& value) {
        nb::object obj = nb::cast(std::forward<U>(value));
        this->result = obj.release().ptr();
    }
};

template <>
struct task_promise<void> : task_promise_common<void> {
    task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class task {
public:
    using promise_type = detail::task_promise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit task(handle_type h) noexcept : h_(h), p_(h ? &h.promise() : nullptr) {}
    // A frame whose promise is a type derived from promise_type (see coroutine_traits below).
    task(std::coroutine_handle<> h, promise_type* p) noexcept : h_(h), p_(p) {}
    task(task&& other) noexcept : h_(std::exchange(other.h_, {})), p_(std::exchange(other.p_, nullptr)) {}
    task& operator=(task&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    ~task() { reset(); }

    // Hand the frame to Python as a coroutine object.
    nb::object to_python(nb::handle name = nb::handle(), nb::handle qualname = nb::handle()) && {
        std::coroutine_handle<> h = std::exchange(h_, {});
        promise_type* p = std::exchange(p_, nullptr);
        return detail::make_coroutine(h, p, name, qualname);
    }

private:
    void reset() noexcept {
        if (h_) h_.destroy();
        h_ = {};
        p_ = nullptr;
    }
    std::coroutine_handle<> h_;
    promise_type* p_;
};

namespace detail {
template <class T>
task<T> task_promise<T>::get_return_object() noexcept {
    return task<T>(std::coroutine_handle<task_promise<T>>::from_promise(*this));
}
inline task<void> task_promise<void>::get_return_object() noexcept {
    return task<void>(std::coroutine_handle<task_promise<void>>::from_promise(*this));
}
template <class T>
struct is_task_t<task<T>> : std::true_type {};
}  // namespace detail

template <class T>
inline constexpr bool is_task_v = detail::is_task_t<std::decay_t<T>>::value;

namespace detail {

// Parameters the frame owns: Python objects taken by value (a reference parameter
// refers to an object the frame does not own).
template <class A>
inline constexpr bool owned_param_v =
    !std::is_reference_v<A> && std::is_base_of_v<nb::object, std::remove_cv_t<A>>;

// The promise of one coroutine signature. C++ hands the promise constructor the frame's
// copies of the parameters; it records where the owned Python objects among them live,
// so that the coroutine object can show them to the garbage collector. Without that, a
// suspended coroutine whose parameters lead back to it (a Task waiting on a Future it
// was given) would look referenced from outside and never be collected.
template <class T, class... Args>
struct task_promise_for final : task_promise<T> {
    static constexpr std::size_t N = (std::size_t(0) + ... + std::size_t(owned_param_v<Args>));
    const nb::handle* slots[N == 0 ? 1 : N];

    explicit task_promise_for(std::remove_reference_t<Args>&... args) noexcept {
        std::size_t i = 0;
        (record<Args>(args, i), ...);
        this->params = slots;
        this->nparams = N;
    }

    task<T> get_return_object() noexcept {
        return task<T>(std::coroutine_handle<task_promise_for>::from_promise(*this), this);
    }

private:
    template <class A, class V>
    void record(V& value, std::size_t& i) noexcept {
        if constexpr (owned_param_v<A>) slots[i++] = &value;
    }
};

}  // namespace detail

// Is `obj` one of our coroutine objects?
bool is_bridged_coroutine(nb::handle obj);

// Create the Python types (called once from the extension entry).
void init_coroutine_types();

// `async with cm as value: body(value)` -- exceptions of the body (cancellation
// included) reach __aexit__, and a true result of __aexit__ suppresses them.
template <class F>
task<nb::object> async_with(nb::object cm, F body);

// `try: body finally: await cleanup()` -- the cleanup runs on every path; if it raises,
// its exception replaces the body's (with the body's as __context__).
template <class Body, class Cleanup>
task<nb::object> try_finally(Body body, Cleanup cleanup);

namespace detail {
void chain_context(nb::handle newer, nb::handle older);
}  // namespace detail

template <class F>
task<nb::object> async_with(nb::object cm, F body) {
    nb::object type = nb::borrow(cm.type());
    // Python's own refusal (a TypeError, not an AttributeError) for what is not one.
    std::string refusal = std::string("'") + Py_TYPE(cm.ptr())->tp_name +
                          "' object does not support the asynchronous context manager protocol";
    if (!nb::hasattr(type, "__aenter__")) raise_type(PyExc_TypeError, refusal.c_str());
    if (!nb::hasattr(type, "__aexit__")) raise_type(PyExc_TypeError, (refusal + " (missed __aexit__ method)").c_str());
    nb::object aexit = type.attr("__aexit__");
    nb::object value = co_await type.attr("__aenter__")(cm);
    std::exception_ptr failure;
    nb::object result;
    try {
        result = co_await body(value);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await aexit(cm, nb::none(), nb::none(), nb::none());
        co_return result;
    }
    nb::object exc = exception_object(failure);
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    if (!tb.is_valid()) tb = nb::none();
    nb::object exc_type = nb::borrow(exc.type());
    // Python calls __aexit__ and tests its result while handling the body's exception,
    // so whatever fails there carries the body's exception as __context__.
    std::exception_ptr exit_failure;
    int suppress = 0;
    try {
        nb::object answer = co_await aexit(cm, exc_type, exc, tb);
        suppress = PyObject_IsTrue(answer.ptr());
        if (suppress < 0) throw_error_already_set();
    } catch (...) {
        exit_failure = std::current_exception();
    }
    if (exit_failure) {
        nb::object second = exception_object(exit_failure);
        detail::chain_context(second, exc);
        rethrow_object(second);
    }
    if (!suppress) rethrow_object(exc);
    co_return nb::none();
}

template <class Body, class Cleanup>
task<nb::object> try_finally(Body body, Cleanup cleanup) {
    std::exception_ptr failure;
    nb::object result;
    try {
        result = co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    nb::object first = failure ? exception_object(failure) : nb::object();
    std::exception_ptr cleanup_failure;
    try {
        co_await cleanup();
    } catch (...) {
        cleanup_failure = std::current_exception();
    }
    if (cleanup_failure) {
        nb::object second = exception_object(cleanup_failure);
        if (first.is_valid()) detail::chain_context(second, first);
        rethrow_object(second);
    }
    if (first.is_valid()) rethrow_object(first);
    co_return result;
}

}  // namespace vt

// Every coroutine returning vt::task gets the promise of its own signature.
template <class T, class... Args>
struct std::coroutine_traits<vt::task<T>, Args...> {
    using promise_type = vt::detail::task_promise_for<T, Args...>;
};
