// Error helpers: how Python exceptions travel through C++ and back.
//
// Ordinary Python errors (subclasses of `Exception`) travel as `nb::python_error`, the
// type nanobind itself throws from failed calls. Everything that Python code never
// catches with `except Exception` (CancelledError, KeyboardInterrupt, SystemExit,
// GeneratorExit) must not be swallowed by a C++ handler meant for ordinary failures, so
// at every catch site that handles "ordinary" errors the code calls `catch_ordinary()`,
// which rethrows those as `base_exception` / `cancelled_error` instead.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <vector>

namespace vt {
namespace nb = nanobind;

// A Python BaseException that is not an Exception. The very same exception object is
// kept, so it leaves C++ unchanged (identity, traceback, chaining).
class base_exception : public std::exception {
public:
    explicit base_exception(nb::object value);
    base_exception(const base_exception&) = default;
    ~base_exception() override;
    const char* what() const noexcept override { return what_.c_str(); }
    const nb::object& value() const noexcept { return value_; }
    // Put the exception back as Python's current error.
    void restore() const noexcept;

private:
    nb::object value_;
    std::string what_;
};

// asyncio.CancelledError, distinct so that cancellation can be told apart at a glance.
class cancelled_error : public base_exception {
public:
    using base_exception::base_exception;
};

// Take Python's current error as one normalised exception object (new reference) with
// its traceback attached, clearing the error indicator.
PyObject* fetch_error() noexcept;

// Fetch Python's current error and throw it as the matching C++ type.
[[noreturn]] void throw_error_already_set();

// Throw a Python exception instance (or class, which is instantiated with no arguments).
[[noreturn]] void raise(nb::handle exc);

// Build an exception instance: `raise_type("ValueError", "msg")`-style helpers.
[[noreturn]] void raise_type(PyObject* type, const char* message);
[[noreturn]] void raise_type(PyObject* type, nb::handle message);

// Throw `exc` as `raise exc from cause` would inside an `except` block that handles
// `context`: __cause__ = cause, __suppress_context__ = True, __context__ = context.
// `cause` may be None (`raise exc from None`).
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause, nb::handle context);
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// Inside `catch (...)`: return the exception object of an ordinary error (a Python
// `Exception`, or a C++ exception translated to its Python counterpart). Anything else
// (cancellation, KeyboardInterrupt, SystemExit, GeneratorExit) is rethrown.
nb::object catch_ordinary();

// Inside `catch (...)`: the Python exception object for whatever is being handled,
// ordinary or not, C++ exceptions translated. Never rethrows.
nb::object current_exception_object();

// The Python exception object for a captured C++ exception.
nb::object exception_object(const std::exception_ptr& e);

// Throw the captured exception again as the matching C++ type (the inverse of
// `exception_object`).
[[noreturn]] void rethrow_object(nb::handle exc);

// Set Python's current error from any C++ exception (used at every C++ -> Python edge).
void set_python_error(const std::exception_ptr& e) noexcept;

// Python truth of `value` (`bool(value)`); an error raised by `__bool__` propagates.
bool truthy(nb::handle value);

// `str(value)` as Python gives it; an error raised by `__str__` propagates.
nb::str py_str(nb::handle value);

// `a, b, ... = value` with `expected` names: the items, or Python's own TypeError and
// ValueError texts for something that is not iterable or has a different length.
std::vector<nb::object> unpack(nb::handle value, Py_ssize_t expected);

// True when `exc` is an instance of Exception (what `except Exception` catches).
bool is_ordinary(nb::handle exc);

// Log through a standard logger with an exception attached and `extra` fields:
// logger.<level>(message, exc_info=exc, extra=extra). `exc` and `extra` may be null handles.
void log(nb::handle logger, const char* level, nb::handle message, nb::handle exc = nb::handle(),
         nb::handle extra = nb::handle());

// Issue a DeprecationWarning that points at the Python caller of the declared function
// currently running (stack level 2, as `warnings.warn(..., stacklevel=2)` would).
void warn_deprecated(nb::handle message, int stacklevel = 2);

// Run `fn` with Python error translation: any C++ exception becomes the Python error
// and nullptr is returned.
template <class F>
PyObject* guarded(F&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

}  // namespace vt
