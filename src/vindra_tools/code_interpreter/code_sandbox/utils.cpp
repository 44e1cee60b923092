// code_sandbox/utils.cpp -- lifecycle helpers every sandbox backend shares: time limits,
// durations, naming and rendering of caught failures, upload paths, the bounded tail of
// streamed output, the package-install program, and creation/termination with retries.
//
// Outside names (`asyncio`, `time`, `logger`, the helpers the retries call one another
// through) are read from this module's namespace at call time, so patches of the module
// attribute are honoured.
#include <cmath>
#include <deque>
#include <new>
#include <utility>

#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::utils {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.utils"};

// A budget that is a float (or anything float-like that is not an int) must be finite:
// NaN passes every "zero or less" test and infinity overflows the conversions after it.
bool finite_number(nb::handle value) {
    if (PyLong_Check(value.ptr())) return true;
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
    return std::isfinite(d);
}

// ---- naming and rendering of failures ------------------------------------------------------

nb::object qualified_type(nb::object error) {
    nb::handle cls = error.type();
    return nb::str("{}.{}").attr("format")(cls.attr("__module__"), cls.attr("__qualname__"));
}

nb::object format_error_chain(nb::object error) {
    nb::list links;
    // Identity, not equality; the chain keeps every rendered link alive meanwhile.
    nb::set seen;
    nb::object current = error;
    while (!current.is_none()) {
        nb::object key = nb::int_((std::uintptr_t)current.ptr());
        if (seen.contains(key)) break;
        seen.add(key);
        nb::object link = nb::str("{}: {}").attr("format")(current.type().attr("__qualname__"), current);
        links.append(link.attr("strip")());
        nb::object cause = nb::getattr(current, "__cause__", nb::none());
        if (!cause.is_none()) {
            current = cause;
        } else if (truthy(nb::getattr(current, "__suppress_context__", nb::bool_(false)))) {
            break;
        } else {
            current = nb::getattr(current, "__context__", nb::none());
        }
    }
    return nb::str("\ncaused by ").attr("join")(links);
}

// ---- bounded output sink -------------------------------------------------------------------
//
// The tail of one output stream within a character budget. Lines are held as the very
// str objects appended (code-point lengths, surrogates and all) with their lengths, so
// dropping the oldest never recounts anything.

struct Sink {
    PyObject_HEAD
    std::deque<std::pair<PyObject*, Py_ssize_t>>* lines;
    Py_ssize_t size;
    Py_ssize_t budget;
    bool truncated;
};

PyObject* sink_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "BoundedOutputSink() takes no arguments");
        return nullptr;
    }
    Py_ssize_t budget = 0;
    bool ok = guarded([&]() -> PyObject* {
        // The module's budget as it stands when the sink is made.
        nb::object value = M.attr("_MAX_STREAMED_OUTPUT_CHARS");
        budget = PyLong_AsSsize_t(value.ptr());
        if (budget == -1 && PyErr_Occurred()) throw_error_already_set();
        return Py_None;
    }) != nullptr;
    if (!ok) return nullptr;
    Sink* self = (Sink*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->lines = new (std::nothrow) std::deque<std::pair<PyObject*, Py_ssize_t>>();
    if (!self->lines) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    self->size = 0;
    self->budget = budget;
    self->truncated = false;
    return (PyObject*)self;
}

void sink_dealloc(PyObject* obj) {
    Sink* self = (Sink*)obj;
    PyTypeObject* tp = Py_TYPE(obj);
    if (self->lines) {
        auto* lines = self->lines;
        self->lines = nullptr;
        for (auto& entry : *lines) Py_DECREF(entry.first);
        delete lines;
    }
    tp->tp_free(obj);
    Py_DECREF(tp);
}

PyObject* sink_append(PyObject* obj, PyObject* line) {
    Sink* self = (Sink*)obj;
    if (!PyUnicode_Check(line)) {
        PyErr_Format(PyExc_TypeError, "line must be str, not %.200s", Py_TYPE(line)->tp_name);
        return nullptr;
    }
    Py_ssize_t length = PyUnicode_GetLength(line);
    if (length < 0) return nullptr;
    try {
        self->lines->emplace_back(Py_NewRef(line), length);
    } catch (const std::bad_alloc&) {
        Py_DECREF(line);
        return PyErr_NoMemory();
    }
    // Each line counts one more for the line break that separates it in the rendering.
    self->size += length + 1;
    while (self->size > self->budget && self->lines->size() > 1) {
        auto oldest = self->lines->front();
        self->lines->pop_front();
        self->size -= oldest.second + 1;
        self->truncated = true;
        // The sink is consistent before the line can be freed.
        Py_DECREF(oldest.first);
    }
    Py_RETURN_NONE;
}

PyObject* sink_render(PyObject* obj, PyObject*) {
    Sink* self = (Sink*)obj;
    if (self->lines->empty()) return PyUnicode_New(0, 0);
    PyObject* list = PyList_New((Py_ssize_t)self->lines->size());
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (auto& entry : *self->lines) PyList_SET_ITEM(list, i++, Py_NewRef(entry.first));
    PyObject* newline = PyUnicode_FromStringAndSize("\n", 1);
    if (!newline) {
        Py_DECREF(list);
        return nullptr;
    }
    PyObject* joined = PyUnicode_Join(newline, list);
    Py_DECREF(list);
    if (!joined || !self->truncated) {
        Py_DECREF(newline);
        return joined;
    }
    PyObject* notice = guarded([]() -> PyObject* { return M.attr("_OUTPUT_TRUNCATED").release().ptr(); });
    PyObject* result = nullptr;
    if (notice) {
        PyObject* parts = PyList_New(2);
        if (parts) {
            PyList_SET_ITEM(parts, 0, notice);
            PyList_SET_ITEM(parts, 1, joined);
            result = PyUnicode_Join(newline, parts);
            Py_DECREF(parts);
        } else {
            Py_DECREF(notice);
            Py_DECREF(joined);
        }
    } else {
        Py_DECREF(joined);
    }
    Py_DECREF(newline);
    return result;
}

PyMethodDef sink_methods[] = {
    {"append", (PyCFunction)sink_append, METH_O,
     "append($self, line, /)\n--\n\nAdd one output line (without its line break), dropping the oldest lines "
     "while the budget is exceeded."},
    {"render", (PyCFunction)sink_render, METH_NOARGS,
     "render($self, /)\n--\n\nThe lines held, oldest first, joined by line breaks; headed by the truncation "
     "notice once a line has been dropped."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sink_slots[] = {
    {Py_tp_new, (void*)sink_new},
    {Py_tp_dealloc, (void*)sink_dealloc},
    {Py_tp_methods, (void*)sink_methods},
    {Py_tp_doc, (void*)"BoundedOutputSink()\n--\n\n"
                       "The most recent lines of one output stream, within a fixed character budget."},
    {0, nullptr},
};

PyType_Spec sink_spec = {
    "vindra_tools.code_interpreter.code_sandbox.utils.BoundedOutputSink",
    sizeof(Sink),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    sink_slots,
};

}  // namespace

// The sink whose own `append` is `append` (borrowed), or nullptr: the streaming handlers
// of the backends then add each line without a Python call.
PyObject* bounded_sink_of(PyObject* append) noexcept {
    if (!PyCFunction_Check(append) || PyCFunction_GET_FUNCTION(append) != (PyCFunction)sink_append) return nullptr;
    return PyCFunction_GET_SELF(append);
}

PyObject* bounded_sink_append(PyObject* sink, PyObject* line) noexcept { return sink_append(sink, line); }

namespace {

// ---- package install program ------------------------------------------------------------------

// Filled with `str.format`: the two slots receive Python literals (`repr`), so any package
// text reads back exactly; the doubled braces are the program's own f-string slots.
constexpr const char* INSTALL_SCRIPT = R"PY(import importlib
import os
import re
import site
import subprocess
import sys
from importlib.metadata import PackageNotFoundError, distribution

packages = {packages}


def _pip(*args):
    return subprocess.run([sys.executable, "-m", "pip", *args], capture_output=True, text=True)


_probe = _pip("--version")
if _probe.returncode != 0:
    raise RuntimeError({pip_unavailable}.format(sys.executable))

_install = _pip("install", *packages)
if _install.returncode != 0:
    _output = _install.stderr if _install.stderr else _install.stdout
    raise RuntimeError(_output.strip()[-2000:])

# The kernel put the per-user site directory on its path only if it existed at start-up;
# addsitedir also reads the .pth files pip may have written there.
_user_site = site.getusersitepackages() if site.ENABLE_USER_SITE else ""
if _user_site and os.path.isdir(_user_site):
    site.addsitedir(_user_site)

importlib.invalidate_caches()

missing = []
for package in packages:
    name = re.split(r"[<>=!~\[; ]", package, maxsplit=1)[0].strip()
    if not name or "/" in package:
        continue
    try:
        distribution(name)
    except PackageNotFoundError:
        missing.append(name)

if missing:
    raise RuntimeError(f"pip reported success but {{missing}} is not installed for {{sys.executable}}")
)PY";

nb::object normalize_language(nb::object language) {
    nb::object lowered = language.attr("lower")();
    if (truthy(lowered.attr("startswith")("python"))) return nb::str("python");
    return lowered;
}

nb::object supports_automatic_install(nb::object language) {
    nb::object key = M.attr("_normalize_language")(language);
    int r = PySequence_Contains(M.attr("_INSTALLABLE_LANGUAGES").ptr(), key.ptr());
    if (r < 0) throw_error_already_set();
    return nb::bool_(r == 1);
}

nb::object get_install_code(nb::object language, nb::object packages) {
    if (!truthy(M.attr("supports_automatic_install")(language))) {
        nb::object text = M.attr("PackageInstallErrorMessage").attr("UNSUPPORTED_LANGUAGE");
        raise_type(PyExc_ValueError, text.attr("format")(language, language));
    }
    nb::object pip_unavailable = M.attr("PackageInstallErrorMessage").attr("PIP_UNAVAILABLE");
    return M.attr("_INSTALL_SCRIPT")
        .attr("format")(nb::arg("packages") = nb::repr(packages), nb::arg("pip_unavailable") = nb::repr(pip_unavailable));
}

// ---- paths, time limits, durations ---------------------------------------------------------

nb::object build_upload_path(nb::object filename, nb::object upload_dir, nb::object default_dir) {
    nb::object base = upload_dir.is_none() ? default_dir : upload_dir;
    if (base.is_none() || !truthy(base)) return filename;
    return base.attr("rstrip")("/") + nb::str("/") + filename;
}

nb::object resolve_timeout(nb::object timeout, nb::object default_) {
    // NaN passes the "zero or less" test below and would reach a deadline as a limit.
    require_finite_seconds(timeout, "timeout");
    if (timeout.is_none()) return default_;
    if (compare(timeout, nb::int_(0), Py_LE)) return nb::none();
    return timeout;
}

[[noreturn]] void refuse_sandbox_timeout(nb::handle value) {
    nb::object text = nb::str("sandbox timeout must be a positive number of seconds, got {!r}").attr("format")(value);
    raise_type(PyExc_ValueError, text);
}

nb::object resolve_sandbox_timeout(nb::object sandbox_timeout, nb::object legacy_timeout, nb::object kwargs,
                                   nb::object legacy_key, nb::object default_) {
    // Always taken out first, so the caller can forward the rest without applying it twice.
    nb::object removed = nb::none();
    if (!kwargs.is_none()) removed = kwargs.attr("pop")(legacy_key, nb::none());
    nb::object value = default_;
    for (nb::handle candidate : {sandbox_timeout.ptr(), legacy_timeout.ptr(), removed.ptr()}) {
        if (!candidate.is_none()) {
            value = nb::borrow(candidate);
            break;
        }
    }
    if (nb::isinstance(value, M.attr("timedelta"))) value = value.attr("total_seconds")();
    PyObject* v = value.ptr();
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) refuse_sandbox_timeout(value);
    if (PyFloat_Check(v) && !finite_number(value)) refuse_sandbox_timeout(value);
    PyObject* whole = PyNumber_Long(v);
    if (!whole) throw_error_already_set();
    nb::object seconds = nb::steal(whole);
    if (compare(seconds, nb::int_(0), Py_LE)) refuse_sandbox_timeout(value);
    return seconds;
}

nb::object calculate_duration_ms(nb::object start_time) {
    nb::object now = M.attr("time").attr("time")();
    nb::object elapsed_ms = (now - start_time) * nb::int_(1000);
    PyObject* whole = PyNumber_Long(elapsed_ms.ptr());
    if (!whole) throw_error_already_set();
    return nb::steal(whole);
}

// ---- retries -----------------------------------------------------------------------------------

[[noreturn]] void raise_value_error(const char* text) { raise_type(PyExc_ValueError, text); }

// True when the task running this loop gained, since the loop began, a cancellation
// that something absorbed on the way up (a rollback shields its teardown and swallows
// the cancellation so that the creation failure propagates): the caller is gone and must
// not get another attempt. Counted from the loop's start, since the loop runs in its
// caller's task, which may carry requests of its own from before.
bool cancellation_pending(Py_ssize_t before) { return cancel_requests() > before; }

task<nb::object> run_attempts(nb::object operation, nb::object attempts, nb::object backoff,
                              nb::object should_retry) {
    long long count = PyLong_AsLongLong(attempts.ptr());
    if (count == -1 && PyErr_Occurred()) throw_error_already_set();
    Py_ssize_t requests_before = cancel_requests();
    for (long long attempt = 1; attempt <= count; ++attempt) {
        nb::object failure;
        try {
            co_return co_await operation();
        } catch (...) {
            // Cancellations, interrupts and exit requests leave here untouched.
            failure = catch_ordinary();
        }
        if (attempt >= count) rethrow_object(failure);
        bool retry = false;
        nb::object chain = M.attr("_cause_chain")(failure);
        try {
            for (nb::handle link : chain) {
                if (truthy(should_retry(link))) {
                    retry = true;
                    break;
                }
            }
        } catch (...) {
            // A failing predicate replaces the attempt's failure, which stays its context.
            nb::object predicate_failure = current_exception_object();
            detail::chain_context(predicate_failure, failure);
            rethrow_object(predicate_failure);
        }
        if (!retry) rethrow_object(failure);
        if (cancellation_pending(requests_before)) {
            nb::object cancelled = M.attr("asyncio").attr("CancelledError")();
            PyException_SetContext(cancelled.ptr(), failure.release().ptr());
            rethrow_object(cancelled);
        }
        nb::object text = nb::str("Sandbox operation retry {}/{} after: {}")
                              .attr("format")(nb::int_(attempt), attempts, failure);
        log(M.attr("logger"), "info", text);
        co_await M.attr("asyncio").attr("sleep")(backoff);
    }
    co_return nb::none();
}

task<nb::object> retry_async(nb::object operation, nb::object attempts, nb::object backoff, nb::object should_retry,
                             nb::object total_timeout) {
    if (compare(attempts, nb::int_(1), Py_LT)) raise_value_error("`attempts` must be at least 1");
    // NaN passes every comparison below: a NaN pause would reach the event loop's sleep.
    require_finite_seconds(backoff, "backoff");
    if (compare(backoff, nb::int_(0), Py_LT)) raise_value_error("`backoff` must be non-negative");
    require_finite_seconds(total_timeout, "total_timeout");
    if (!total_timeout.is_none() && compare(total_timeout, nb::int_(0), Py_LE))
        raise_value_error("`total_timeout` must be positive");
    nb::object loop = M.attr("_run_attempts")(operation, nb::arg("attempts") = attempts, nb::arg("backoff") = backoff,
                                              nb::arg("should_retry") = should_retry);
    // The loop runs in this task: its expiry cancels the attempt or pause in flight and
    // comes out here as TimeoutError, never retried; the caller's cancellation goes on.
    co_return co_await with_deadline(loop, total_timeout);
}

task<nb::object> kill_with_retry(nb::object kill, nb::object attempts, nb::object backoff,
                                 nb::object total_timeout) {
    // Checked before the pause is derived from them, so the error names what was given.
    require_finite_seconds(backoff, "backoff");
    require_finite_seconds(total_timeout, "total_timeout");
    // Lower the pause so that the budget can hold every attempt. The budget is always a
    // number: an absent one is refused here rather than read as a kill without a limit.
    // An int too large for a float is a budget no kill reaches (the deadline reads it as
    // none), and it has no share to lower the pause to.
    bool boundless = !total_timeout.is_none() && unbounded_if_too_large(total_timeout).is_none();
    if (!boundless && compare(total_timeout, nb::int_(0), Py_GT) && compare(attempts, nb::int_(1), Py_GE)) {
        nb::object share = total_timeout / (nb::int_(2) * attempts);
        if (compare(share, backoff, Py_LT)) backoff = share;
    }
    // A kill that did not land leaves a live sandbox: every failure is worth another try.
    nb::object every_failure = nb::cpp_function([](nb::handle) { return true; });
    nb::object retried = M.attr("_retry_async")(kill, nb::arg("attempts") = attempts, nb::arg("backoff") = backoff,
                                                nb::arg("should_retry") = every_failure,
                                                nb::arg("total_timeout") = total_timeout);
    co_await retried;
    co_return nb::none();
}

task<nb::object> terminate_with_retry(nb::object kill, nb::object timeout, nb::object error_message) {
    require_finite_seconds(timeout, "timeout");
    if (compare(timeout, nb::int_(0), Py_LE)) raise_value_error("`timeout` must be positive");
    // A kill can swallow the caller's cancellation and then fail; a failure before the
    // last attempt is not retried for a cancelled caller, and one on the last attempt is
    // the cancellation too, not a failed termination. The handle stays for another try.
    Py_ssize_t requests_before = cancel_requests();
    nb::object failure;
    try {
        nb::object killing = M.attr("kill_with_retry")(kill, nb::arg("total_timeout") = timeout);
        co_await killing;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        raise_if_cancel_requested(requests_before);
        nb::object message = error_message.attr("format")(failure);
        nb::dict kwargs;
        kwargs["stage"] = M.attr("Stage").attr("TERMINATE");
        nb::object error = M.attr("SandboxTerminateError")(message, **kwargs);
        raise_from(error, failure);
    }
    co_return nb::none();
}

task<nb::object> create_with_retry(nb::object create, nb::object is_transient, nb::object attempts,
                                   nb::object backoff, nb::object total_timeout) {
    nb::object retried = M.attr("_retry_async")(create, nb::arg("attempts") = attempts, nb::arg("backoff") = backoff,
                                                nb::arg("should_retry") = is_transient,
                                                nb::arg("total_timeout") = total_timeout);
    co_return co_await retried;
}

void define(module_builder& m) {
    m.doc("Lifecycle helpers shared by the sandbox backends: time limits, durations, failure rendering, upload "
          "paths, bounded output, the package-install program, and creation and termination with retries.");
    m.import("asyncio");
    m.import("time");
    m.import_from("datetime", {"timedelta"});
    m.import_from("typing", {"Any", "Awaitable", "Callable", "Optional", "Union"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DEFAULT_SANDBOX_TIMEOUT",
                   "PackageInstallErrorMessage"});
    m.import_from("vindra_tools.code_interpreter.errors", {"SandboxTerminateError", "Stage", "_cause_chain"});
    // One logger for the life of the process, under the module's own name.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.exec("_INSTALLABLE_LANGUAGES = frozenset({'python', 'py'})");

    m.def("def qualified_type(error: BaseException) -> str:\n"
          "    'The module and qualified name of the exception\\'s class.'",
          qualified_type);
    m.def("def format_error_chain(error: BaseException) -> str:\n"
          "    'The exception and the failures beneath it, outermost first, each rendered once.'",
          format_error_chain);

    m.exec("_MAX_STREAMED_OUTPUT_CHARS = 256 * 1024");
    nb::object budget_k = nb::int_(nb::cast<long long>(m.get("_MAX_STREAMED_OUTPUT_CHARS")) / 1024);
    m.set("_OUTPUT_TRUNCATED", nb::str("[... earlier output truncated, keeping the last ") + nb::str(budget_k) +
                                   nb::str("K characters ...]"));
    PyObject* sink_type = PyType_FromSpec(&sink_spec);
    if (!sink_type) throw_error_already_set();
    m.set("BoundedOutputSink", nb::steal(sink_type));

    m.set("_INSTALL_SCRIPT", nb::str(INSTALL_SCRIPT));
    m.def("def _normalize_language(language: str) -> str", normalize_language);
    m.def("def supports_automatic_install(language: str) -> bool:\n"
          "    'Whether the language has an automatic package installer (pip, that is Python).'",
          supports_automatic_install);
    m.def("def get_install_code(language: str, packages: list[str]) -> str:\n"
          "    'The program that installs `packages` with pip into the running interpreter and verifies them.'",
          get_install_code);

    m.def("def build_upload_path(filename: str, upload_dir: Optional[str], default_dir: Optional[str]) -> str:\n"
          "    'The destination of an uploaded file: the call\\'s directory, else the default, joined to the name.'",
          build_upload_path);
    m.def("def resolve_timeout(timeout: Optional[float], default: float = DEFAULT_EXECUTION_TIMEOUT) "
          "-> Optional[float]:\n"
          "    'The per-call limit: the default when absent, no limit (None) when zero or less.'",
          resolve_timeout);
    m.def("def resolve_sandbox_timeout(sandbox_timeout: Optional[Union[int, float]] = None, *, "
          "legacy_timeout: Optional[Union[int, float, timedelta]] = None, "
          "kwargs: Optional[dict[str, Any]] = None, legacy_key: str = 'timeout', "
          "default: int = DEFAULT_SANDBOX_TIMEOUT) -> int:\n"
          "    'The sandbox lifetime in whole seconds; the legacy key is always removed from `kwargs`.'",
          resolve_sandbox_timeout);
    m.def("def calculate_duration_ms(start_time: float) -> int:\n"
          "    'Whole milliseconds elapsed on the wall clock since `start_time`.'",
          calculate_duration_ms);

    m.def("async def _run_attempts(operation: Callable[[], Awaitable[Any]], *, attempts: int, backoff: float, "
          "should_retry: Callable[[BaseException], bool]) -> Any",
          run_attempts);
    m.def("async def _retry_async(operation: Callable[[], Awaitable[Any]], *, attempts: int, backoff: float, "
          "should_retry: Callable[[BaseException], bool], total_timeout: Optional[float] = None) -> Any",
          retry_async);
    m.def("async def kill_with_retry(kill: Callable[[], Awaitable[None]], *, attempts: int = 3, "
          "backoff: float = 0.5, total_timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
          "    'Kill with retries of every failure, all attempts and pauses within one budget.'",
          kill_with_retry);
    m.def("async def terminate_with_retry(kill: Callable[[], Awaitable[None]], *, timeout: float, "
          "error_message: str) -> None:\n"
          "    'Kill with retries within `timeout`; a final failure becomes SandboxTerminateError.'",
          terminate_with_retry);
    m.def("async def create_with_retry(create: Callable[[], Awaitable[Any]], *, "
          "is_transient: Callable[[BaseException], bool], attempts: int = 3, backoff: float = 2.0, "
          "total_timeout: Optional[float] = None) -> Any:\n"
          "    'Create with retries of the failures `is_transient` accepts anywhere on their cause chain.'",
          create_with_retry);
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.utils", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::utils
