/*
 * Moves Python exceptions across the C++ boundary in both directions. A pending Python error is
 * fetched as one normalised object by fetch_error and thrown by rethrow_object. rethrow_object
 * throws nb::python_error for Exception instances, cancelled_error for asyncio.CancelledError, and
 * base_exception for any other BaseException; the raise helpers build an instance and take the
 * same path. In the other direction, exception_object maps any caught C++ exception to a Python
 * exception object, and set_python_error installs it as the current error. catch_ordinary combines
 * the two: it translates the exception being handled and throws it again unless it is an
 * Exception.
 */
#include "runtime/errors.h"

#include <new>
#include <stdexcept>

namespace vt {

namespace {

// Returns asyncio.CancelledError from a function-level static, so the import happens once per
// process. If the import or the attribute lookup fails, the Python error is thrown as
// nb::python_error and cached stays null, so the next call tries again.
PyObject* cancelled_type() {
    // The class itself never changes once asyncio is loaded, so one lookup is enough.
    static PyObject* cached = nullptr;
    if (!cached) {
        PyObject* mod = PyImport_ImportModule("asyncio.exceptions");
        if (!mod) throw nb::python_error();
        cached = PyObject_GetAttrString(mod, "CancelledError");
        Py_DECREF(mod);
        if (!cached) throw nb::python_error();
    }
    return cached;
}

// Builds the what() text as "<type name>: <str(value)>". For example, a KeyboardInterrupt with no
// arguments gives "KeyboardInterrupt: ". If str() raises, only the type name is returned; if UTF-8
// conversion fails, the message part is empty. Both errors are cleared, so building a
// base_exception leaves no Python error set.
std::string describe(nb::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(value.ptr())->tp_name;
    }
    const char* c = PyUnicode_AsUTF8(s);
    std::string out = std::string(Py_TYPE(value.ptr())->tp_name) + ": " + (c ? c : "");
    if (!c) PyErr_Clear();
    Py_DECREF(s);
    return out;
}


// PyErr_Restore steals all three references. The type and value are given new references, and
// PyException_GetTraceback already returns a new one, so the caller's own reference to value stays
// intact.
void restore_object(PyObject* value) noexcept {
    PyObject* tb = PyException_GetTraceback(value);
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(value)), Py_NewRef(value), tb);
}

// Accepts what a Python raise statement accepts. A class is called with no arguments; an instance
// is returned with a new reference; anything else raises TypeError with Python's own message,
// thrown as nb::python_error.
nb::object instantiate(nb::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyObject* inst = PyObject_CallNoArgs(exc.ptr());
        if (!inst) throw nb::python_error();
        return nb::steal(inst);
    }
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    return nb::borrow(exc);
}

nb::object make_exception(PyObject* type, const char* message) {
    // The "s" format decodes message as a UTF-8 C string. A failing constructor is thrown directly
    // as nb::python_error, not through rethrow_object.
    PyObject* inst = PyObject_CallFunction(type, "s", message);
    if (!inst) throw nb::python_error();
    return nb::steal(inst);
}

}  // namespace

PyObject* fetch_error() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalisation turns a lazily set error, for example a type with a raw string value, into a
    // real instance of that type.
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaches the traceback to the instance, because only the value is kept and tb is released
    // just below.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value ? value : Py_NewRef(Py_None);  // None only if no error was set at all
}

// value_ is declared before what_, so it is initialised first. what_ must be computed from value_,
// since the parameter value has been moved from by then.
base_exception::base_exception(nb::object value) : value_(std::move(value)), what_(describe(value_)) {}

base_exception::~base_exception() {
    // Exceptions can be destroyed while no Python error handling is going on, but always
    // with the GIL held: every C++ frame here runs inside a Python call.
}

void base_exception::restore() const noexcept { restore_object(value_.ptr()); }

bool truthy(nb::handle value) {
    // PyObject_IsTrue returns -1 on failure. A negative result is thrown with the pending error
    // instead of being read as false.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

nb::str py_str(nb::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) throw_error_already_set();
    return nb::steal<nb::str>(text);
}

std::vector<nb::object> unpack(nb::handle value, Py_ssize_t expected) {
    // The message is built beforehand because PySequence_Fast takes it as a C string. For example,
    // the int 5 gives "cannot unpack non-iterable int object".
    std::string refusal = std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object";
    // PySequence_Fast returns a list or tuple as is, or builds a list from any other iterable. A
    // generator is therefore consumed in full before its length is compared with expected.
    nb::object seq = nb::steal(PySequence_Fast(value.ptr(), refusal.c_str()));
    if (!seq.is_valid()) throw_error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // For example, unpack([1, 2, 3], 2) raises "too many values to unpack (expected 2)", and
    // unpack((1,), 2) raises "not enough values to unpack (expected 2, got 1)".
    if (n > expected) {
        std::string text = "too many values to unpack (expected " + std::to_string(expected) + ")";
        raise_type(PyExc_ValueError, text.c_str());
    }
    if (n < expected) {
        std::string text = "not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                           std::to_string(n) + ")";
        raise_type(PyExc_ValueError, text.c_str());
    }
    std::vector<nb::object> items;
    items.reserve((size_t)n);
    // Each item gets its own reference, so the items outlive seq, which is released when the
    // function returns.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return items;
}

// Only a result of exactly 1 counts, which is the same test that `except Exception` applies.
bool is_ordinary(nb::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

[[noreturn]] void rethrow_object(nb::handle exc) {
    // An Exception goes back into Python's error indicator, and nb::python_error then takes it
    // from there, keeping its traceback.
    if (PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1) {
        restore_object(exc.ptr());
        throw nb::python_error();
    }
    // Reached only for objects that are not Exception instances. It is checked before the generic
    // case so that handlers catching cancelled_error, which derives from base_exception, see the
    // derived type.
    if (PyObject_IsInstance(exc.ptr(), cancelled_type()) == 1) throw cancelled_error(nb::borrow(exc));
    // Holds the very same object, so its identity, traceback and chaining survive the trip through
    // C++.
    throw base_exception(nb::borrow(exc));
}

[[noreturn]] void throw_error_already_set() {
    // Covers a C API call that reported failure without setting an error. A SystemError is set
    // first, so fetch_error never yields None here.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    nb::object value = nb::steal(fetch_error());
    rethrow_object(value);
}

[[noreturn]] void raise(nb::handle exc) { rethrow_object(instantiate(exc)); }

[[noreturn]] void raise_type(PyObject* type, const char* message) { rethrow_object(make_exception(type, message)); }

// Unlike the C-string overload, message is passed unchanged as the single argument, so it may be
// any object.
[[noreturn]] void raise_type(PyObject* type, nb::handle message) {
    PyObject* inst = PyObject_CallOneArg(type, message.ptr());
    if (!inst) throw nb::python_error();
    rethrow_object(nb::steal(inst));
}

[[noreturn]] void raise_from(nb::handle exc, nb::handle cause, nb::handle context) {
    // Mirrors `raise exc from cause` inside `except context`. The cause is instantiated just as
    // exc is, and a null handle or None means no cause.
    nb::object value = instantiate(exc);
    nb::object cause_value;
    if (cause.is_valid() && !cause.is_none()) cause_value = instantiate(cause);
    // PyException_Set* steal their argument.
    PyException_SetCause(value.ptr(), cause_value.is_valid() ? cause_value.release().ptr() : nullptr);
    // The context is skipped when it is the new exception itself, because an exception cannot be
    // its own context.
    if (context.is_valid() && !context.is_none() && !context.is(value))
        PyException_SetContext(value.ptr(), Py_NewRef(context.ptr()));
    // PyException_SetCause already sets __suppress_context__, also for None.
    ((PyBaseExceptionObject*)value.ptr())->suppress_context = 1;
    rethrow_object(value);
}

// The cause also serves as the context, as in `except E as e: raise X from e`.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause) { raise_from(exc, cause, cause); }

// Rethrows the captured exception so that catch clauses can dispatch on its type. For example,
// std::invalid_argument("bad") becomes ValueError("bad"), std::out_of_range becomes IndexError,
// and `throw 42` becomes RuntimeError("unknown C++ exception").
nb::object exception_object(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const nb::python_error& err) {
        // nanobind keeps the normalised exception with its traceback attached.
        return nb::borrow(err.value());
    } catch (const base_exception& err) {
        // Must come before the std::exception clause, since base_exception derives from it. That
        // way the original Python object is returned rather than a RuntimeError made from its
        // what() text.
        return err.value();
    } catch (const nb::builtin_exception& err) {
        // nanobind's own exceptions (nb::value_error, nb::type_error...) know their type.
        PyObject* type = PyExc_RuntimeError;
        // Exception types without a case here fall back to RuntimeError carrying the same message.
        switch (err.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        return make_exception(type, err.what());
    } catch (const std::bad_alloc&) {
        return nb::steal(PyObject_CallNoArgs(PyExc_MemoryError));
    } catch (const std::invalid_argument& err) {
        return make_exception(PyExc_ValueError, err.what());
    } catch (const std::domain_error& err) {
        // domain_error and length_error map to ValueError, the same as invalid_argument.
        return make_exception(PyExc_ValueError, err.what());
    } catch (const std::length_error& err) {
        return make_exception(PyExc_ValueError, err.what());
    } catch (const std::out_of_range& err) {
        return make_exception(PyExc_IndexError, err.what());
    } catch (const std::overflow_error& err) {
        return make_exception(PyExc_OverflowError, err.what());
    } catch (const std::exception& err) {
        // Any other std::exception, such as std::runtime_error, becomes RuntimeError with the same
        // what() text.
        return make_exception(PyExc_RuntimeError, err.what());
    } catch (...) {
        return make_exception(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Must be called while an exception is being handled; only then does std::current_exception hold
// one.
nb::object current_exception_object() { return exception_object(std::current_exception()); }

nb::object catch_ordinary() {
    // Translates first, so every C++ exception counts as ordinary because it becomes an Exception
    // subclass. Only a Python BaseException that is not an Exception, including one carried by
    // base_exception, is thrown again.
    nb::object value = current_exception_object();
    if (PyObject_IsInstance(value.ptr(), PyExc_Exception) != 1) rethrow_object(value);
    return value;
}

// This is noexcept because it runs at C++ to Python edges such as guarded. Any failure while
// translating is caught below instead of escaping.
void set_python_error(const std::exception_ptr& e) noexcept {
    try {
        nb::object value = exception_object(e);
        restore_object(value.ptr());
    } catch (...) {
        // Translating failed (for example no memory): leave whatever error Python has,
        // or report a generic one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to translate a C++ exception");
    }
}

void log(nb::handle logger, const char* level, nb::handle message, nb::handle exc, nb::handle extra) {
    // Only keywords that have a value are passed, so the logger's own defaults apply otherwise.
    // For example, log(logger, "warning", msg) calls logger.warning(msg).
    nb::dict kwargs;
    if (exc.is_valid() && !exc.is_none()) kwargs["exc_info"] = exc;
    if (extra.is_valid() && !extra.is_none()) kwargs["extra"] = extra;
    logger.attr(level)(message, **kwargs);
}

void warn_deprecated(nb::handle message, int stacklevel) {
    PyObject* text = PyObject_Str(message.ptr());
    if (!text) throw nb::python_error();
    // PyErr_WarnEx takes a C string, so the text is converted to UTF-8. A failed conversion and a
    // warning filter that turns the warning into an error both end at rc < 0 and are thrown from
    // the pending error.
    const char* c = PyUnicode_AsUTF8(text);
    int rc = c ? PyErr_WarnEx(PyExc_DeprecationWarning, c, stacklevel) : -1;
    Py_DECREF(text);
    if (rc < 0) throw_error_already_set();
}

}  // namespace vt
