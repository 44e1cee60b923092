// code_sandbox/e2b_sandbox.cpp -- sandboxes on the E2B code-interpreter service.
//
// One `E2BSandbox` owns one remote sandbox from a successful `create` until `terminate`.
// Creation retries transient failures of the service and kills a half-built sandbox
// (under a cancellation shield) before its failure propagates. Code runs through the
// SDK's `run_code` with both output streams recorded in bounded tails, which are the only
// record of a run whose stream breaks or times out; every outcome of a ready sandbox
// comes back as an `ExecutionResult`, never as an error. Shell commands, lifetime renewal,
// batched uploads and budgeted downloads (signed URL first, filesystem API second) make
// up the rest.
//
// A cancellation of the caller always reaches the caller, also when the SDK drops it, and
// leaves nothing running behind: a sandbox whose creation was cancelled is killed once
// the service yields it, and a cancelled command is killed through its handle.
//
// SDK names (`AsyncSandbox`, the E2B exception classes, `WriteEntry`, `httpx`) and every
// helper are read from this module's namespace at call time, so `unittest.mock.patch`
// of them works; overridable steps are called through attribute lookup on the instance
// or class, so subclasses replace them.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"
#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"
#include <structmember.h>

namespace vt::code_interpreter::code_sandbox::utils {
PyObject* bounded_sink_of(PyObject* append) noexcept;
PyObject* bounded_sink_append(PyObject* sink, PyObject* line) noexcept;
}  // namespace vt::code_interpreter::code_sandbox::utils

namespace vt::code_interpreter::code_sandbox::e2b_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.e2b_sandbox"};
constexpr const char* TEMPLATE_BUILDER_MODULE = "vindra_tools.code_interpreter.code_template.e2b_template_builder";

// ---- small helpers -----------------------------------------------------------------------------

constexpr module_logger warn{M, "warning"};
constexpr span_attrs_call span_attrs{M};
constexpr span_attr_call span_attr{M};
constexpr span_status_call span_status{M};
constexpr execution_status_call status_of{M};
constexpr make_result_call make_result{M};

nb::object wall_clock() { return M.attr("time").attr("time")(); }

nb::object duration_since(nb::handle start_time) { return M.attr("calculate_duration_ms")(start_time); }

nb::object text_or_empty(nb::handle value) {
    if (value.is_none() || !truthy(value)) return nb::str("");
    return nb::borrow(value);
}


// The per-call limit as `resolve_timeout` gives it, except that an int too large for a
// float is no limit at all, as a deadline reads it: the SDK would fail converting it to
// its float seconds, and the call would come back as a failure that never ran.
nb::object resolved_limit(nb::object timeout, nb::handle default_ = nb::handle()) {
    nb::object limit = default_.is_valid() ? M.attr("resolve_timeout")(timeout, default_)
                                           : M.attr("resolve_timeout")(timeout);
    return unbounded_if_too_large(limit);
}

// Python's own name of a callable in a call error: "module.qualname()".
nb::object function_str(nb::handle func) {
    nb::object qualname = nb::getattr(func, "__qualname__", nb::none());
    if (qualname.is_none()) return nb::str(func);
    nb::object module = nb::none();
    try {
        module = nb::getattr(func, "__module__", nb::none());
    } catch (...) {
        catch_ordinary();
    }
    if (!module.is_none() && !module.equal(nb::str("builtins"))) return fmt("{}.{}()", module, qualname);
    return fmt("{}()", qualname);
}

// `func(**fixed, **extras)`: an extra keyword that repeats a fixed one fails as Python
// fails such a call, instead of silently replacing the fixed value.
nb::object call_with_extras(nb::handle func, nb::dict fixed, nb::handle extras) {
    nb::dict kwargs;
    if (PyDict_Update(kwargs.ptr(), fixed.ptr()) < 0) throw_error_already_set();
    for (nb::handle key : extras) {
        if (fixed.contains(key)) {
            nb::object text = nb::str("{} got multiple values for keyword argument '{}'")
                                  .attr("format")(function_str(func), key);
            raise_type(PyExc_TypeError, text);
        }
        kwargs[key] = extras[key];
    }
    return func(**kwargs);
}

// ---- class, construction, identity -------------------------------------------------------------

void init(nb::object self, nb::object language, nb::object additional_packages) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("E2BSandbox"), self)
        .attr("__init__")(nb::arg("language") = language, nb::arg("additional_packages") = additional_packages);
    self.attr("sandbox") = nb::none();
    self.attr("files") = nb::none();
    self.attr("commands") = nb::none();
}

nb::object sandbox_id(nb::object self) {
    nb::object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) return nb::none();
    return nb::getattr(sandbox, "sandbox_id", nb::none());
}

// ---- creation -----------------------------------------------------------------------------------

nb::object is_transient_create_error(nb::object cls, nb::object exc) {
    // The service's own timeout (a cold start pulling the image) and rate limit, and the
    // HTTP client's transport timeout and failed connection. The host's own timeout and
    // connection errors are not among them.
    nb::object httpx = M.attr("httpx");
    nb::object kinds = nb::make_tuple(M.attr("TimeoutException"), M.attr("RateLimitException"),
                                      httpx.attr("TimeoutException"), httpx.attr("ConnectError"));
    return nb::bool_(is_instance(exc, kinds));
}

task<nb::object> create(nb::object cls, nb::object api_key, nb::object domain, nb::object template_,
                        nb::object language, nb::object additional_packages, nb::object sandbox_timeout,
                        nb::object create_retries, nb::object create_backoff, nb::object ensure_default_template,
                        nb::dict kwargs) {
    // Refused before anything is built or sent: a NaN or infinite lifetime, back-off or
    // request limit would otherwise reach the event loop's timers or the service.
    require_finite_seconds(sandbox_timeout, "sandbox_timeout");
    for (const char* name : {"timeout", "request_timeout"}) {
        if (kwargs.contains(name)) require_finite_seconds(kwargs[name], name);
    }
    require_finite_seconds(create_backoff, "create_backoff");
    // The SDK keeps the request limit for every later request too; an int too large for
    // its float seconds is no limit, which the SDK spells 0.
    if (kwargs.contains("request_timeout")) {
        nb::object limit = kwargs["request_timeout"];
        if (!limit.is_none() && unbounded_if_too_large(limit).is_none()) kwargs["request_timeout"] = nb::int_(0);
    }
    // The sandbox's environment goes to the service as JSON text: a key or value that
    // UTF-8 cannot carry is the caller's error, named here, not a failed start.
    if (kwargs.contains("envs")) kwargs["envs"] = require_text_mapping(kwargs["envs"], "envs");
    // The legacy `timeout` keyword is taken out of the extras here, so it never reaches
    // the service twice.
    nb::object session_timeout = M.attr("resolve_sandbox_timeout")(sandbox_timeout, nb::arg("kwargs") = kwargs);

    if (truthy(ensure_default_template) && template_.is_none()) {
        // Imported only now: the template SDK is needed for nothing else.
        nb::object builder_module = M.attr("importlib").attr("import_module")(TEMPLATE_BUILDER_MODULE);
        nb::object builder =
            builder_module.attr("E2BTemplateBuilder")(nb::arg("api_key") = api_key, nb::arg("domain") = domain);
        // A build takes minutes: off the loop, with the caller's context so its span nests.
        nb::object ensuring = M.attr("asyncio").attr("to_thread")(builder.attr("ensure_default"));
        template_ = co_await ensuring;
    }
    span_attr("TEMPLATE_ID", template_);

    nb::dict fixed;
    fixed["api_key"] = api_key;
    fixed["domain"] = domain;
    fixed["template"] = template_;
    fixed["language"] = language;
    fixed["additional_packages"] = additional_packages;
    fixed["session_timeout"] = session_timeout;
    // Every attempt passes the same values, to the class `create` was called on.
    nb::object attempt = nb::cpp_function(
        [cls, fixed, kwargs]() { return call_with_extras(cls.attr("_create_once"), fixed, kwargs); },
        nb::name("attempt"));
    nb::object creating = M.attr("create_with_retry")(
        attempt, nb::arg("is_transient") = cls.attr("_is_transient_create_error"),
        nb::arg("attempts") = create_retries, nb::arg("backoff") = create_backoff);
    nb::object instance = co_await creating;

    span_attr("SANDBOX_ID", instance.attr("sandbox_id"));
    co_return instance;
}

// The rollback of a creation whose caller was cancelled while the service call ran: the
// sandbox that call still yields is killed like a half-built one. A call that fails
// yields no sandbox, and nothing is left to do.
task<nb::object> rollback_when_created(nb::object cls, nb::object creating) {
    nb::object handle;
    try {
        handle = co_await creating;
    } catch (...) {
        catch_ordinary();
    }
    if (handle.is_valid()) {
        nb::object teardown = cls.attr("_rollback")(handle);
        co_await teardown;
    }
    co_return nb::none();
}

task<nb::object> create_once(nb::object cls, nb::object api_key, nb::object domain, nb::object template_,
                             nb::object language, nb::object additional_packages, nb::object session_timeout,
                             nb::dict kwargs) {
    nb::object handle;
    nb::object failure;
    nb::object creating;
    std::exception_ptr cancelled;
    try {
        nb::dict fixed;
        fixed["api_key"] = api_key;
        fixed["domain"] = domain;
        fixed["template"] = template_;
        fixed["timeout"] = session_timeout;
        nb::object starting = call_with_extras(M.attr("AsyncSandbox").attr("create"), fixed, kwargs);
        // The service goes on making a sandbox whose request was cancelled midway, so the
        // call runs in its own task, shielded: a cancellation of this one waits for the
        // handle (bounded, below) and kills the sandbox instead of abandoning it.
        nb::object asyncio = M.attr("asyncio");
        creating = asyncio.attr("ensure_future")(starting);
        nb::object shielded = asyncio.attr("shield")(creating);
        handle = co_await shielded;
    } catch (const cancelled_error&) {
        cancelled = std::current_exception();
    } catch (const base_exception&) {
        throw;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (cancelled) {
        if (creating.is_valid()) {
            // Bounded by the rollback's cap; past it the kill still happens in the
            // background once the handle arrives.
            nb::object teardown = rollback_when_created(cls, creating).to_python();
            nb::object rolling_back = cls.attr("_shielded_rollback")(teardown);
            co_await rolling_back;
        }
        std::rethrow_exception(cancelled);
    }
    if (failure.is_valid()) {
        // No handle exists, so there is nothing to roll back.
        nb::object message = nb::str("Failed to start E2B sandbox: ") + nb::str(failure);
        nb::object error = M.attr("SandboxStartError")(message, nb::arg("stage") = M.attr("Stage").attr("CREATE"),
                                                      nb::arg("classifier") = cls.attr("_is_transient_create_error"));
        raise_from(error, failure);
    }

    std::exception_ptr setup_failure;
    nb::object instance;
    try {
        instance = cls(nb::arg("language") = language, nb::arg("additional_packages") = additional_packages);
        // The handles come first: the package install runs through the instance's own
        // execute_code.
        instance.attr("sandbox") = handle;
        instance.attr("files") = handle.attr("files");
        instance.attr("commands") = handle.attr("commands");
        nb::object setting_up = instance.attr("_setup_python_channels")();
        co_await setting_up;
    } catch (const cancelled_error&) {
        setup_failure = std::current_exception();
    } catch (const base_exception&) {
        // Interrupts and exit requests leave at once.
        throw;
    } catch (...) {
        setup_failure = std::current_exception();
    }
    if (setup_failure) {
        nb::object failed = exception_object(setup_failure);
        // The half-built sandbox is killed before its failure leaves, however the
        // caller cancels meanwhile.
        nb::object teardown = cls.attr("_rollback")(handle);
        nb::object rolling_back = cls.attr("_shielded_rollback")(teardown);
        co_await rolling_back;
        rethrow_object(failed);
    }
    co_return instance;
}

task<nb::object> rollback(nb::object sandbox) {
    nb::object failure;
    try {
        nb::object killing = sandbox.attr("kill")();
        co_await killing;
    } catch (...) {
        failure = catch_ordinary();
    }
    // A sandbox left alive is reaped by the service when its lifetime ends.
    if (failure.is_valid()) warn(nb::str("Failed to kill E2B sandbox after a failed create: ") + nb::str(failure));
    co_return nb::none();
}

// ---- code execution -----------------------------------------------------------------------------

// The SDK's log entries are the stream's chunks as the kernel flushed them: a chunk may
// hold several lines or part of one, so the output is the chunks put back together as
// they came, with nothing added between them.
nb::object join_entries(nb::handle entries) {
    PyObject* joined = PyUnicode_Join(nb::str("").ptr(), entries.ptr());
    if (!joined) throw_error_already_set();
    return nb::steal(joined);
}

nb::object logs_text(nb::handle logs, const char* stream) {
    if (logs.is_none() || !truthy(logs)) return nb::str("");
    nb::object entries = logs.attr(stream);
    if (entries.is_none() || !truthy(entries)) return nb::str("");
    return join_entries(entries);
}

nb::object format_execution_error(nb::object error) {
    if (error.is_none() || !truthy(error)) return nb::str("");
    nb::object name = text_or_empty(nb::getattr(error, "name", nb::none()));
    nb::object value = text_or_empty(nb::getattr(error, "value", nb::none()));
    nb::object head = fmt("{}: {}", name, value).attr("strip")(": ").attr("strip")();
    nb::object traceback = text_or_empty(nb::getattr(error, "traceback", nb::none()));
    // Traceback first, then the name and value: the SDK's own text form is a record dump.
    if (truthy(traceback)) {
        if (truthy(head)) return (traceback + nb::str("\n") + head).attr("strip")();
        return traceback.attr("strip")();
    }
    if (truthy(head)) return head;
    return nb::str(error);
}

// ---- the streaming handler ------------------------------------------------------------------
//
// The SDK calls a handler once per output message, and a message is a chunk of the stream
// as the kernel flushed it: several lines, or only part of one. The handler cuts the
// chunks into lines: each complete line (without its line feed; a carriage return stays)
// goes to the tail and then to the caller's callback, and an unfinished line waits for the
// rest of it, or for `flush()` when the run is over. All lines of a chunk reach the tail
// before any callback runs, so a callback that raises leaves nothing unrecorded.

struct OutputHandler {
    PyObject_HEAD
    PyObject* append;   // the sink's bound `append`
    PyObject* sink;     // the sink, when `append` is a bounded sink's own (borrowed from `append`)
    PyObject* list;     // the list, when `forward` is an exact list's `append` (borrowed from `forward`)
    PyObject* forward;  // the caller's callback, or None
    PyObject* pending;  // pieces of an unfinished line (a list), or NULL
    vectorcallfunc vectorcall;
};

// The message's text: its `line`, the empty text when that is missing or empty.
PyObject* chunk_of(PyObject* message) {
    static PyObject* const key = PyUnicode_InternFromString("line");  // a constant, made once
    PyObject* line = PyObject_GetAttr(message, key);
    if (!line) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return PyUnicode_New(0, 0);
    }
    if (PyUnicode_Check(line)) return line;
    int present = PyObject_IsTrue(line);
    if (present <= 0) {
        Py_DECREF(line);
        return present < 0 ? nullptr : PyUnicode_New(0, 0);
    }
    PyObject* text = PyObject_Str(line);
    Py_DECREF(line);
    return text;
}

// The list whose own `append` is `fn` (borrowed), or nullptr: a callback that collects the
// lines into a list then takes them without a Python call.
PyObject* list_of_append(PyObject* fn) {
    static const PyCFunction list_append = [] {
        PyObject* descr = PyDict_GetItemString(PyList_Type.tp_dict, "append");
        return descr && Py_IS_TYPE(descr, &PyMethodDescr_Type) ? ((PyMethodDescrObject*)descr)->d_method->ml_meth
                                                               : nullptr;
    }();
    if (!list_append || !PyCFunction_Check(fn) || PyCFunction_GET_FUNCTION(fn) != list_append) return nullptr;
    PyObject* list = PyCFunction_GET_SELF(fn);
    return list && PyList_CheckExact(list) ? list : nullptr;
}

// The text before `end`; an ASCII chunk is copied without a scan for its widest character.
PyObject* head_of(PyObject* chunk, Py_ssize_t end) {
    if (!PyUnicode_IS_ASCII(chunk) || end == 0) return PyUnicode_Substring(chunk, 0, end);
    PyObject* head = PyUnicode_New(end, 127);
    if (head) std::memcpy(PyUnicode_DATA(head), PyUnicode_DATA(chunk), (std::size_t)end);
    return head;
}

// One line to the caller's callback; its result is neither kept nor awaited.
bool pass_on(OutputHandler* self, PyObject* line) {
    if (self->list) return PyList_Append(self->list, line) == 0;
    PyObject* answer = PyObject_CallOneArg(self->forward, line);
    Py_XDECREF(answer);
    return answer != nullptr;
}

// One line into the tail.
bool keep(OutputHandler* self, PyObject* line) {
    PyObject* kept = self->sink ? utils::bounded_sink_append(self->sink, line) : PyObject_CallOneArg(self->append, line);
    Py_XDECREF(kept);
    return kept != nullptr;
}

// Every line into the tail first, then to the callback.
bool deliver(OutputHandler* self, PyObject* lines) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lines); i < n; ++i)
        if (!keep(self, PyList_GET_ITEM(lines, i))) return false;
    if (self->forward == Py_None) return true;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lines); i < n; ++i)
        if (!pass_on(self, PyList_GET_ITEM(lines, i))) return false;
    return true;
}

// The unfinished line with `end` added to it, as one text; the pieces are let go.
PyObject* take_pending(OutputHandler* self, PyObject* end) {
    PyObject* pieces = self->pending;
    self->pending = nullptr;
    if (end && PyList_Append(pieces, end) < 0) {
        Py_DECREF(pieces);
        return nullptr;
    }
    PyObject* empty = PyUnicode_New(0, 0);
    if (!empty) {
        Py_DECREF(pieces);
        return nullptr;
    }
    PyObject* joined = PyUnicode_Join(empty, pieces);
    Py_DECREF(empty);
    Py_DECREF(pieces);
    return joined;
}

PyObject* handler_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = (OutputHandler*)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "handle() takes exactly one argument (the output message)");
        return nullptr;
    }
    PyObject* chunk = chunk_of(args[0]);
    if (!chunk) return nullptr;
    Py_ssize_t length = PyUnicode_GET_LENGTH(chunk);
    if (length && !self->pending && PyUnicode_READ_CHAR(chunk, length - 1) == '\n') {
        // The usual chunk, one whole line: no list of lines to build. A one-byte text is
        // searched with memchr, which finds the final line feed at the latest.
        Py_ssize_t first = PyUnicode_KIND(chunk) == PyUnicode_1BYTE_KIND
                               ? (const char*)std::memchr(PyUnicode_DATA(chunk), '\n', (std::size_t)length) -
                                     (const char*)PyUnicode_DATA(chunk)
                               : PyUnicode_FindChar(chunk, '\n', 0, length, 1);
        if (first == -2) {
            Py_DECREF(chunk);
            return nullptr;
        }
        if (first == length - 1) {
            PyObject* line = head_of(chunk, first);
            Py_DECREF(chunk);
            if (!line) return nullptr;
            bool ok = keep(self, line) && (self->forward == Py_None || pass_on(self, line));
            Py_DECREF(line);
            if (!ok) return nullptr;
            Py_RETURN_NONE;
        }
    }
    Py_ssize_t last = length ? PyUnicode_FindChar(chunk, '\n', 0, length, -1) : -1;
    if (last == -2) {
        Py_DECREF(chunk);
        return nullptr;
    }
    if (last == -1) {
        // No line ends here: the whole chunk waits for the rest of its line.
        if (length) {
            if (!self->pending && !(self->pending = PyList_New(0))) {
                Py_DECREF(chunk);
                return nullptr;
            }
            int added = PyList_Append(self->pending, chunk);
            Py_DECREF(chunk);
            if (added < 0) return nullptr;
        } else {
            Py_DECREF(chunk);
        }
        Py_RETURN_NONE;
    }
    PyObject* head = PyUnicode_Substring(chunk, 0, last);
    PyObject* rest = head ? PyUnicode_Substring(chunk, last + 1, length) : nullptr;
    Py_DECREF(chunk);
    if (!rest) {
        Py_XDECREF(head);
        return nullptr;
    }
    if (self->pending) {
        PyObject* whole = take_pending(self, head);
        Py_DECREF(head);
        head = whole;
        if (!head) {
            Py_DECREF(rest);
            return nullptr;
        }
    }
    static PyObject* const newline = PyUnicode_InternFromString("\n");  // a constant, made once
    PyObject* lines = PyUnicode_Split(head, newline, -1);
    Py_DECREF(head);
    if (!lines) {
        Py_DECREF(rest);
        return nullptr;
    }
    if (PyUnicode_GET_LENGTH(rest)) {
        self->pending = PyList_New(0);
        if (!self->pending || PyList_Append(self->pending, rest) < 0) {
            Py_CLEAR(self->pending);
            Py_DECREF(rest);
            Py_DECREF(lines);
            return nullptr;
        }
    }
    Py_DECREF(rest);
    bool ok = deliver(self, lines);
    Py_DECREF(lines);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// The run is over: an unfinished last line is a line too.
PyObject* handler_flush(PyObject* obj, PyObject*) {
    auto* self = (OutputHandler*)obj;
    if (!self->pending) Py_RETURN_NONE;
    PyObject* line = take_pending(self, nullptr);
    if (!line) return nullptr;
    PyObject* lines = PyList_New(1);
    if (!lines) {
        Py_DECREF(line);
        return nullptr;
    }
    PyList_SET_ITEM(lines, 0, line);
    bool ok = deliver(self, lines);
    Py_DECREF(lines);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

int handler_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = (OutputHandler*)obj;
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->append);
    Py_VISIT(self->forward);
    Py_VISIT(self->pending);
    return 0;
}

int handler_clear(PyObject* obj) {
    auto* self = (OutputHandler*)obj;
    self->sink = nullptr;
    self->list = nullptr;
    Py_CLEAR(self->append);
    Py_CLEAR(self->forward);
    Py_CLEAR(self->pending);
    return 0;
}

void handler_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    handler_clear(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* handler_name(PyObject*, void*) { return PyUnicode_FromString("handle"); }

PyGetSetDef handler_getset[] = {
    {"__name__", handler_name, nullptr, "handle", nullptr},
    {"__qualname__", handler_name, nullptr, "handle", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef handler_methods[] = {
    {"flush", handler_flush, METH_NOARGS, "flush()\n--\n\nRecord and forward an unfinished last line."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef handler_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(OutputHandler, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot handler_slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_traverse, (void*)handler_traverse},
    {Py_tp_clear, (void*)handler_clear},
    {Py_tp_dealloc, (void*)handler_dealloc},
    {Py_tp_getset, (void*)handler_getset},
    {Py_tp_methods, (void*)handler_methods},
    {Py_tp_members, (void*)handler_members},
    {Py_tp_doc, (void*)"A streaming handler: cuts output chunks into lines, keeps each in a tail and passes it "
                       "to a callback."},
    {0, nullptr},
};

PyType_Spec handler_spec = {
    "vindra_tools.code_interpreter.code_sandbox.e2b_sandbox._OutputHandler",
    sizeof(OutputHandler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    handler_slots,
};

nb::object make_output_handler(nb::object sink, nb::object forward) {
    nb::object append = sink.attr("append");
    nb::object type = M.attr("_OutputHandler");
    auto* handler = PyObject_GC_New(OutputHandler, (PyTypeObject*)type.ptr());
    if (!handler) throw_error_already_set();
    handler->append = append.release().ptr();
    handler->sink = utils::bounded_sink_of(handler->append);
    handler->forward = Py_NewRef(forward.ptr());
    handler->list = list_of_append(handler->forward);
    handler->pending = nullptr;
    handler->vectorcall = handler_call;
    PyObject_GC_Track((PyObject*)handler);
    return nb::steal((PyObject*)handler);
}

nb::object transport_failure_result(nb::object self, nb::object error, nb::object code, nb::object start_time,
                                    nb::object out, nb::object err) {
    // Only a connection that was never made proves that nothing ran; anything else may
    // have run the code, so it must not be retried automatically.
    bool retry_safe = is_instance(error, M.attr("httpx").attr("ConnectError"));
    nb::object status = status_of(retry_safe ? "ERROR" : "UNKNOWN");
    span_status(status);
    nb::object text = M.attr("format_error_chain")(error);
    nb::object duration_ms = duration_since(start_time);
    nb::object type_name = M.attr("qualified_type")(error);
    nb::object detail =
        M.attr("FailureDetail")(nb::arg("exception_type") = type_name, nb::arg("retry_safe") = nb::bool_(retry_safe));
    return make_result(status, code, out, err, text, duration_ms, detail);
}

// Handlers made by an overriding `_make_output_handler` may keep nothing back.
void flush_handler(nb::handle handler) {
    nb::object flush = nb::getattr(handler, "flush", nb::none());
    if (!flush.is_none()) flush();
}

task<nb::object> execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                              nb::object upload_dir, nb::object env, nb::object on_stdout, nb::object on_stderr,
                              nb::dict kwargs) {
    if (!truthy(self.attr("sandbox")) || !truthy(self.attr("files")) || !truthy(self.attr("commands")))
        raise(M.attr("SandboxNotInitializedError")());
    // Bad arguments are the caller's error, raised before anything is sent.
    code = require_utf8_text(code, "code");
    env = require_text_mapping(env, "env");
    require_finite_seconds(timeout, "timeout");
    nb::object start_time = wall_clock();
    span_attr("SANDBOX_ID", self.attr("sandbox_id"));
    nb::object sink_type = M.attr("BoundedOutputSink");
    nb::object streamed_stdout = sink_type();
    nb::object streamed_stderr = sink_type();
    // The SDK's calls (the uploads, then the streaming read of the run) can swallow a
    // cancellation and return or fail in its place: the caller's cancellation goes on
    // instead of a run or a result.
    Py_ssize_t cancels_before = cancel_requests();

    nb::object effective_timeout;
    nb::object failure;
    try {
        effective_timeout = resolved_limit(timeout);
        if (truthy(files)) {
            nb::object uploading = self.attr("_upload_files")(files, upload_dir);
            co_await uploading;
        }
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) {
        // The code does not run; an upload failure was already logged by the upload step.
        nb::object status = status_of("ERROR");
        span_status(status);
        co_return make_result(status, code, nb::str(""), nb::str(""), nb::str(failure), duration_since(start_time));
    }

    nb::dict run_kwargs;
    run_kwargs["language"] = self.attr("language");
    // The SDK reads 0 as no limit.
    if (effective_timeout.is_none()) {
        run_kwargs["timeout"] = nb::int_(0);
    } else {
        run_kwargs["timeout"] = effective_timeout;
    }
    if (!env.is_none()) run_kwargs["envs"] = env;
    // Hooks read from the instance; the module's own run without their forwarding frame.
    module_value make_handler(nb::object(self.attr("_make_output_handler")));
    // Always both handlers, callback or not, so that every line reaches the tails.
    nb::object stdout_handler = make_handler(streamed_stdout, on_stdout);
    nb::object stderr_handler = make_handler(streamed_stderr, on_stderr);
    run_kwargs["on_stdout"] = stdout_handler;
    run_kwargs["on_stderr"] = stderr_handler;

    try {
        nb::object running = self.attr("sandbox").attr("run_code")(code, **run_kwargs);
        nb::object result = co_await running;
        raise_if_cancel_requested(cancels_before);
        nb::object duration_ms = duration_since(start_time);
        // Output that did not end with a line feed is a last line all the same.
        flush_handler(stdout_handler);
        flush_handler(stderr_handler);
        nb::object error = result.attr("error");
        // Output on stderr alone does not make a run fail.
        nb::object status = status_of(truthy(error) ? "ERROR" : "SUCCESS");
        span_status(status);
        nb::object logs = result.attr("logs");
        nb::object out = logs_text(logs, "stdout");
        nb::object err = logs_text(logs, "stderr");
        nb::object error_text = module_value(nb::object(self.attr("_format_execution_error")))(error);
        co_return make_result(status, code, out, err, error_text, duration_ms);
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);

    // The unfinished last lines belong to the tails; the run has failed already, so a
    // callback that refuses them changes nothing.
    for (nb::handle handler : {nb::handle(stdout_handler), nb::handle(stderr_handler)}) {
        try {
            flush_handler(handler);
        } catch (...) {
            catch_ordinary();
        }
    }
    if (is_instance(failure, M.attr("TimeoutException"))) {
        nb::object status = status_of("TIMEOUT");
        span_status(status);
        co_return make_result(status, code, streamed_stdout.attr("render")(), streamed_stderr.attr("render")(),
                              nb::str(failure), duration_since(start_time));
    }
    nb::object recovered_stdout = streamed_stdout.attr("render")();
    nb::object recovered_stderr = streamed_stderr.attr("render")();
    if (is_instance(failure, nb::make_tuple(M.attr("SandboxException"), M.attr("AuthenticationException")))) {
        // Streamed output proves the code started: then it is classified like a broken
        // transport, since it may have done its work.
        if (!truthy(recovered_stdout) && !truthy(recovered_stderr)) {
            nb::object status = status_of("ERROR");
            span_status(status);
            co_return make_result(status, code, nb::str(""), nb::str(""), nb::str(failure),
                                  duration_since(start_time));
        }
    }
    co_return self.attr("_transport_failure_result")(failure, code, start_time, nb::arg("stdout") = recovered_stdout,
                                                     nb::arg("stderr") = recovered_stderr);
}

// ---- shell commands -----------------------------------------------------------------------------

// A command's whole run, in a task of its own that the caller's cancellation does not
// reach. Starting and waiting stay in this one task: the SDK arms the command's deadline
// in the task that opens its stream. The handle is published in `started` as soon as the
// command runs, so that a cancelled caller can kill it.
task<nb::object> run_command(nb::object commands, nb::object cmd, nb::dict run_kwargs, nb::dict started) {
    nb::object handle;
    try {
        nb::object starting = commands.attr("run")(cmd, **run_kwargs);
        handle = co_await starting;
    } catch (...) {
        started["ready"].attr("set")();
        throw;
    }
    started["handle"] = handle;
    started["ready"].attr("set")();
    nb::object waiting = handle.attr("wait")();
    co_return co_await waiting;
}

// Kills the command of a cancelled caller once it has a handle (a start that failed left
// nothing running), then waits for it to end. The command's task `running` is held here
// until it ends: this coroutine is kept alive by the shielded rollback that runs it, and
// nothing else of the caller's remains. A failed kill is only logged and ends the
// cleanup at once: the command then runs to its own limit, which nobody should wait for.
task<nb::object> kill_started_command(nb::dict started, nb::object running) {
    nb::object ready = started["ready"].attr("wait")();
    co_await ready;
    // A command that ended meanwhile has nothing left to kill.
    if (!started.contains("handle") || truthy(running.attr("done")())) co_return nb::none();
    nb::object failure;
    try {
        nb::object killing = started["handle"].attr("kill")();
        co_await killing;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        if (truthy(running.attr("done")())) co_return nb::none();
        warn(nb::str("Failed to kill E2B command after a cancellation: ") + nb::str(failure));
        keep_until_done(M.attr("_COMMANDS_LEFT_RUNNING"), running);
        co_return nb::none();
    }
    nb::object ending = M.attr("asyncio").attr("wait")(nb::make_tuple(running));
    co_await ending;
    co_return nb::none();
}

// The outcome of a run nobody waits for any more is taken, so that asyncio does not report
// it as never retrieved.
void drop_outcome(nb::handle running) {
    if (!truthy(running.attr("cancelled")())) running.attr("exception")();
}

task<nb::object> execute_command(nb::object self, nb::object cmd, nb::object env, nb::object timeout) {
    if (!truthy(self.attr("sandbox")) || !truthy(self.attr("commands"))) raise(M.attr("SandboxNotInitializedError")());
    // Bad arguments are the caller's error, raised before anything is sent.
    cmd = require_utf8_text(cmd, "cmd");
    env = require_text_mapping(env, "env");
    require_finite_seconds(timeout, "timeout");
    nb::object start_time = wall_clock();
    span_attr("SANDBOX_ID", self.attr("sandbox_id"));
    nb::object effective_timeout = resolved_limit(timeout);
    nb::dict run_kwargs;
    if (effective_timeout.is_none()) {
        run_kwargs["timeout"] = nb::int_(0);
    } else {
        run_kwargs["timeout"] = effective_timeout;
    }
    if (!env.is_none()) run_kwargs["envs"] = env;
    // With a request timeout the SDK waits for the command's first event in a separate
    // task (`asyncio.wait_for` on Python 3.11), and the command's own deadline, armed in
    // that task, is lost: a command past its limit then comes back as killed ("signal:
    // killed") instead of timed out, and a stalled stream never ends. Without one, the
    // limit bounds the whole call, opening the stream included.
    if (!effective_timeout.is_none()) run_kwargs["request_timeout"] = nb::int_(0);

    // Started in the background and then waited for: the handle is what kills a command
    // whose caller is cancelled, which would otherwise run on in the sandbox until its
    // limit.
    run_kwargs["background"] = nb::bool_(true);
    nb::object asyncio = M.attr("asyncio");
    nb::dict started;
    started["ready"] = asyncio.attr("Event")();
    nb::object running =
        asyncio.attr("ensure_future")(run_command(self.attr("commands"), cmd, run_kwargs, started).to_python());
    nb::object answer;
    nb::object failure;
    nb::object cancelled;
    try {
        nb::object shielded = asyncio.attr("shield")(running);
        answer = co_await shielded;
    } catch (const cancelled_error& e) {
        cancelled = e.value();
    } catch (const base_exception&) {
        throw;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (cancelled.is_valid()) {
        if (!truthy(running.attr("done")())) {
            running.attr("add_done_callback")(nb::cpp_function(drop_outcome));
            // Best effort and bounded; past the cap the kill goes on in the background.
            nb::object killing = kill_started_command(started, running).to_python();
            nb::object stopping = self.attr("_shielded_rollback")(
                killing, nb::arg("timeout") = M.attr("_COMMAND_KILL_GRACE_SECONDS"));
            co_await stopping;
        } else {
            drop_outcome(running);
        }
        rethrow_object(cancelled);
    }
    if (!failure.is_valid()) {
        try {
            nb::object duration_ms = duration_since(start_time);
            nb::object status = status_of("SUCCESS");
            span_status(status);
            co_return make_result(status, cmd, text_or_empty(answer.attr("stdout")),
                                  text_or_empty(answer.attr("stderr")), nb::str(""), duration_ms);
        } catch (...) {
            failure = catch_ordinary();
        }
    }

    nb::object empty = nb::str("");
    if (is_instance(failure, M.attr("CommandExitException"))) {
        // The command ran and failed; its own exit status is not carried.
        nb::object status = status_of("ERROR");
        span_status(status);
        nb::object error = text_or_empty(nb::getattr(failure, "error", nb::none()));
        if (!truthy(error)) error = nb::str(failure);
        co_return make_result(status, cmd, text_or_empty(nb::getattr(failure, "stdout", nb::none())),
                              text_or_empty(nb::getattr(failure, "stderr", nb::none())), error,
                              duration_since(start_time));
    }
    if (is_instance(failure, M.attr("TimeoutException"))) {
        nb::object status = status_of("TIMEOUT");
        span_status(status);
        co_return make_result(status, cmd, empty, empty, nb::str(failure), duration_since(start_time));
    }
    if (is_instance(failure, nb::make_tuple(M.attr("SandboxException"), M.attr("AuthenticationException")))) {
        nb::object status = status_of("ERROR");
        span_status(status);
        co_return make_result(status, cmd, empty, empty, nb::str(failure), duration_since(start_time));
    }
    co_return self.attr("_transport_failure_result")(failure, cmd, start_time);
}

// ---- lifetime and termination ---------------------------------------------------------------------

task<nb::object> set_timeout(nb::object self, nb::object seconds) {
    nb::object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) co_return nb::none();
    nb::object renew = nb::getattr(sandbox, "set_timeout", nb::none());
    if (renew.is_none()) co_return nb::none();
    // A NaN or infinite lifetime is the caller's error, not a failure of the service.
    require_finite_seconds(seconds, "seconds");
    // The SDK's request can swallow a cancellation and return or fail in its place: the
    // caller's cancellation goes on instead of a renewal or a logged failure.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        // Synchronous and asynchronous SDK variants alike.
        nb::object answer = renew(seconds);
        if (nb::hasattr(answer, "__await__")) co_await answer;
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) warn(fmt("Failed to set sandbox timeout to {}s: {}", seconds, failure));
    co_return nb::none();
}

void reset_transport_singleton() { warn_deprecated(M.attr("_RESET_TRANSPORT_DEPRECATION")); }

void reset_transport(nb::object self) { warn_deprecated(M.attr("_RESET_TRANSPORT_DEPRECATION")); }

task<nb::object> terminate(nb::object self, nb::object timeout) {
    if (!truthy(self.attr("sandbox"))) co_return nb::none();
    require_finite_seconds(timeout, "timeout");
    span_attr("SANDBOX_ID", self.attr("sandbox_id"));
    nb::object kill = self.attr("sandbox").attr("kill");
    nb::object terminating = M.attr("terminate_with_retry")(kill, nb::arg("timeout") = timeout,
                                                            nb::arg("error_message") = M.attr("_TERMINATE_FAILED"));
    co_await terminating;
    // Forgotten only once the kill landed: after a failure the caller can try again.
    self.attr("sandbox") = nb::none();
    self.attr("files") = nb::none();
    self.attr("commands") = nb::none();
    co_return nb::none();
}

// ---- file transfer ---------------------------------------------------------------------------------

void download_timed_out(nb::handle file_path, nb::handle effective_timeout) {
    span_status(status_of("TIMEOUT"));
    nb::dict extra;
    extra["error_code"] = M.attr("Stage").attr("DOWNLOAD");
    warn(M.attr("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective_timeout), extra);
}

task<nb::object> download_file(nb::object self, nb::object file_path, nb::object timeout) {
    if (self.attr("files").is_none()) raise(M.attr("SandboxNotInitializedError")());
    require_finite_seconds(timeout, "timeout");
    nb::object effective_timeout = resolved_limit(timeout, M.attr("DEFAULT_DOWNLOAD_TIMEOUT"));
    nb::dict attrs;
    nb::object keys = M.attr("SpanAttr");
    attrs[keys.attr("SANDBOX_ID")] = self.attr("sandbox_id");
    attrs[keys.attr("FILE_PATH")] = file_path;
    span_attrs(attrs);

    // The read is an overridable hook over the SDK's calls, which can swallow the caller's
    // cancellation and then fail: the cancellation goes on, not a None and a warning.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object content;
    nb::object failure;
    try {
        nb::object reading = self.attr("_read_file")(file_path, effective_timeout);
        content = co_await with_deadline(reading, effective_timeout);
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (!failure.is_valid()) {
        if (!content.is_none()) {
            span_status(status_of("SUCCESS"));
            co_return content;
        }
        // Nothing came back: the budget ran out between the two attempts. That is a
        // timeout, not a successful download.
        if (!effective_timeout.is_none()) {
            download_timed_out(file_path, effective_timeout);
        } else {
            span_status(status_of("ERROR"));
        }
        co_return nb::none();
    }
    if (is_instance(failure, nb::make_tuple(nb::handle(PyExc_TimeoutError),
                                            M.attr("httpx").attr("TimeoutException")))) {
        download_timed_out(file_path, effective_timeout);
        co_return nb::none();
    }
    span_status(status_of("ERROR"));
    warn(fmt("Failed to download file {}: {}", file_path, failure));
    co_return nb::none();
}

task<nb::object> read_file(nb::object self, nb::object file_path, nb::object effective_timeout) {
    if (effective_timeout.is_none()) {
        nb::object via_url = self.attr("_download_via_url")(file_path, nb::none());
        nb::object content = co_await via_url;
        if (!content.is_none()) co_return content;
        // 0 asks the SDK for no limit.
        nb::object via_files = self.attr("_read_via_filesystem")(file_path, nb::int_(0));
        co_return co_await via_files;
    }
    nb::object monotonic = M.attr("time").attr("monotonic");
    nb::object deadline = monotonic() + effective_timeout;
    nb::object share = effective_timeout * M.attr("_URL_ATTEMPT_SHARE");
    nb::object via_url = self.attr("_download_via_url")(file_path, share);
    nb::object content = co_await via_url;
    if (!content.is_none()) co_return content;
    // What the URL attempt really took is deducted, not its share.
    nb::object remaining = deadline - monotonic();
    // Never clamped to 0 and sent: the SDK would read 0 as no limit at all.
    if (!(remaining > nb::int_(0))) co_return nb::none();
    nb::object via_files = self.attr("_read_via_filesystem")(file_path, remaining);
    co_return co_await via_files;
}

task<nb::object> read_via_filesystem(nb::object self, nb::object file_path, nb::object request_timeout) {
    // The SDK's read can swallow a cancellation that lands as the body arrives and return
    // the content: the caller's cancellation goes on instead.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object data;
    nb::object failure;
    try {
        nb::object reading = self.attr("files").attr("read")(file_path, nb::arg("format") = "bytes",
                                                             nb::arg("request_timeout") = request_timeout);
        data = co_await reading;
    } catch (...) {
        failure = catch_ordinary();
    }
    // Also when the read failed after swallowing it: the cancellation, not the failure.
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) rethrow_object(failure);
    PyObject* copy = PyBytes_FromObject(data.ptr());
    if (!copy) throw_error_already_set();
    co_return nb::steal(copy);
}

task<nb::object> download_via_url(nb::object self, nb::object file_path, nb::object effective_timeout) {
    nb::object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) co_return nb::none();
    nb::object signed_url = nb::getattr(sandbox, "download_url", nb::none());
    if (signed_url.is_none()) co_return nb::none();

    // Signing and fetching can swallow a cancellation and return or fail in its place: the
    // caller's cancellation goes on instead of a body, or of the fall-back to the SDK's read.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object response;
    nb::object failure;
    try {
        nb::object url = signed_url(file_path);
        if (!PyUnicode_Check(url.ptr())) url = co_await url;
        // The signed URL alone authorises the request: a fresh client with nothing but
        // the time limit, closed however the request ends.
        nb::object client = M.attr("httpx").attr("AsyncClient")(nb::arg("timeout") = effective_timeout);
        auto fetch = [url](nb::object opened) -> task<nb::object> {
            nb::object getting = opened.attr("get")(url);
            co_return co_await getting;
        };
        response = co_await async_with(client, fetch);
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) {
        warn(fmt("URL download failed for {}: {}", file_path, failure));
        co_return nb::none();
    }
    nb::object status_code = response.attr("status_code");
    if (status_code.equal(nb::int_(200))) {
        PyObject* body = PyBytes_FromObject(response.attr("content").ptr());
        if (!body) throw_error_already_set();
        co_return nb::steal(body);
    }
    warn(fmt("URL download for {} returned status {}", file_path, status_code));
    co_return nb::none();
}

task<nb::object> write_files(nb::object self, nb::object entries) {
    nb::list batch;
    nb::object write_entry = M.attr("WriteEntry");
    for (nb::handle entry : entries) {
        auto pair = unpack(entry, 2);
        nb::object path = pair[0], data = pair[1];
        batch.append(write_entry(nb::arg("path") = path, nb::arg("data") = data));
    }
    // The SDK's request can swallow a cancellation and return or fail in its place: the
    // caller's cancellation goes on, not a write reported as done or as failed.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object answer;
    nb::object failure;
    try {
        nb::object writing = self.attr("files").attr("write_files")(batch);
        answer = co_await writing;
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) rethrow_object(failure);
    // One answer entry per file written: a short answer means files were dropped silently.
    Py_ssize_t confirmed = PyObject_Length(answer.ptr());
    if (confirmed < 0) throw_error_already_set();
    Py_ssize_t sent = PyList_GET_SIZE(batch.ptr());
    if (confirmed != sent) {
        nb::object message = M.attr("UploadErrorMessage")
                                 .attr("PARTIAL_WRITE")
                                 .attr("format")(nb::int_(confirmed), nb::int_(sent));
        raise(M.attr("SandboxExecutionError")(message, nb::arg("stage") = M.attr("Stage").attr("EXECUTION")));
    }
    co_return nb::none();
}

// ---- declaration ---------------------------------------------------------------------------------

void define(module_builder& m) {
    m.doc("E2B sandbox backend: code, shell commands, files and lifetime of one E2B code-interpreter sandbox.");
    m.import("asyncio");
    m.import("importlib");
    m.import("time");
    m.import("httpx");
    m.import_from("collections.abc", {"Callable", "Mapping"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("e2b_code_interpreter", {"AsyncSandbox"});
    m.import_from("e2b.exceptions",
                  {"AuthenticationException", "RateLimitException", "SandboxException", "TimeoutException"});
    m.import_from("e2b", {"CommandExitException"});
    m.import_from("e2b.sandbox.filesystem.filesystem", {"WriteEntry"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DEFAULT_UPLOAD_DIR",
                   "DOWNLOAD_TIMEOUT_MESSAGE", "Language", "UploadErrorMessage"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models",
                  {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"BoundedOutputSink", "calculate_duration_ms", "create_with_retry", "format_error_chain",
                   "qualified_type", "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
    m.import_from("vindra_tools.code_interpreter.errors",
                  {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));
    m.exec(R"PY(
_TERMINATE_FAILED = "Failed to terminate E2B sandbox: {}"
_URL_ATTEMPT_SHARE = 0.5
_COMMAND_KILL_GRACE_SECONDS = 5
# Commands of cancelled callers whose kill failed, kept referenced until they end.
_COMMANDS_LEFT_RUNNING = set()
_RESET_TRANSPORT_DEPRECATION = (
    "E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor release. "
    "E2B's pyqwest transports are not bound to an event loop, so there is no transport state to reset; "
    "stop calling it."
)
)PY");
    // The type of the streaming handlers that `_make_output_handler` makes.
    PyObject* handler_type = PyType_FromSpec(&handler_spec);
    if (!handler_type) throw_error_already_set();
    m.set("_OutputHandler", nb::steal(handler_type));

    m.klass(
        "class E2BSandbox(CodeInterpreterSandbox): 'A sandbox on the E2B code-interpreter service; make one with "
        "`await E2BSandbox.create(...)`.'",
        [](class_builder& c) {
            c.body(
                "_BACKEND: str = 'e2b'\n"
                "_DEFAULT_UPLOAD_DIR: Optional[str] = DEFAULT_UPLOAD_DIR\n");
            c.def("def __init__(self, language: str = Language.PYTHON, "
                  "additional_packages: Optional[list[str]] = None) -> None",
                  init);
            c.def("@classmethod\n"
                  "def _is_transient_create_error(cls, exc: BaseException) -> bool:\n"
                  "    'True for the service\\'s timeout or rate limit and the HTTP client\\'s timeout or failed "
                  "connection.'",
                  is_transient_create_error);
            c.def("@classmethod\n"
                  "@traced(SpanName.CREATE, **{SpanAttr.BACKEND: 'e2b'})\n"
                  "async def create(cls, api_key: str, domain: Optional[str] = None, template: Optional[str] = None, "
                  "language: str = Language.PYTHON, additional_packages: Optional[list[str]] = None, "
                  "sandbox_timeout: Optional[int] = None, create_retries: int = 3, create_backoff: float = 2.0, "
                  "ensure_default_template: bool = False, **kwargs: Any) -> 'E2BSandbox':\n"
                  "    'Create a live sandbox, retrying transient failures; extra keywords go to the service.'",
                  create);
            c.def("@classmethod\n"
                  "async def _create_once(cls, *, api_key: str, domain: Optional[str], template: Optional[str], "
                  "language: str, additional_packages: Optional[list[str]], session_timeout: int, "
                  "**kwargs: Any) -> 'E2BSandbox':\n"
                  "    'One creation attempt; a half-built sandbox is killed before its failure propagates.'",
                  create_once);
            c.def("@staticmethod\n"
                  "async def _rollback(sandbox: AsyncSandbox) -> None:\n"
                  "    'Kill a sandbox whose set-up failed; never raises an ordinary error.'",
                  rollback);
            c.def("@traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: 'e2b'})\n"
                  "async def execute_code(self, code: str, timeout: Optional[int] = None, "
                  "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                  "env: Optional[Mapping[str, str]] = None, on_stdout: Optional[Callable[[str], Any]] = None, "
                  "on_stderr: Optional[Callable[[str], Any]] = None, **kwargs: Any) -> ExecutionResult:\n"
                  "    'Run code in the sandbox; every outcome comes back as the result, never raised.'",
                  execute_code);
            c.def("@staticmethod\n"
                  "def _format_execution_error(error: Any) -> str:\n"
                  "    'The SDK\\'s execution error as text: the traceback, then the name and value.'",
                  format_execution_error);
            c.def("@staticmethod\n"
                  "def _make_output_handler(sink: BoundedOutputSink, forward: Optional[Callable[[str], Any]]) "
                  "-> Callable[[Any], None]:\n"
                  "    'A streaming handler that keeps each line in `sink` and passes it to `forward`.'",
                  make_output_handler);
            c.def("def _transport_failure_result(self, error: BaseException, code: str, start_time: float, *, "
                  "stdout: str = '', stderr: str = '') -> ExecutionResult:\n"
                  "    'The result of a failure beneath the SDK: ERROR when nothing was sent, else UNKNOWN.'",
                  transport_failure_result);
            c.def("@traced(SpanName.EXECUTE_COMMAND, **{SpanAttr.BACKEND: 'e2b'})\n"
                  "async def execute_command(self, cmd: str, *, env: Optional[Mapping[str, str]] = None, "
                  "timeout: Optional[float] = None) -> ExecutionResult:\n"
                  "    'Run a shell command; every outcome comes back as the result, never raised.'",
                  execute_command);
            c.def("async def set_timeout(self, seconds: int) -> None:\n"
                  "    'Renew the sandbox\\'s lifetime on the service; a failure is only logged.'",
                  set_timeout);
            c.def("@property\n"
                  "def sandbox_id(self) -> Optional[str]:\n"
                  "    'The service\\'s identifier of the sandbox, or None when there is none.'",
                  sandbox_id);
            c.def("@staticmethod\n"
                  "def reset_transport_singleton() -> None:\n"
                  "    'Deprecated no-op.'",
                  reset_transport_singleton);
            c.def("def reset_transport(self) -> None:\n"
                  "    'Deprecated no-op.'",
                  reset_transport);
            c.def("@traced(SpanName.TERMINATE, **{SpanAttr.BACKEND: 'e2b'})\n"
                  "async def terminate(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
                  "    'Kill the sandbox with retries within `timeout` seconds; on failure the handles are kept.'",
                  terminate);
            c.def("@traced(SpanName.DOWNLOAD, **{SpanAttr.BACKEND: 'e2b'})\n"
                  "async def download_file(self, file_path: str, *, timeout: Optional[float] = "
                  "DEFAULT_DOWNLOAD_TIMEOUT) -> Optional[bytes]:\n"
                  "    'The file\\'s content within one time budget, or None when the download fails.'",
                  download_file);
            c.def("async def _read_file(self, file_path: str, effective_timeout: Optional[float]) "
                  "-> Optional[bytes]:\n"
                  "    'The signed URL first, then the filesystem API with whatever time is left.'",
                  read_file);
            c.def("async def _read_via_filesystem(self, file_path: str, request_timeout: float) -> bytes",
                  read_via_filesystem);
            c.def("async def _download_via_url(self, file_path: str, effective_timeout: Optional[float] = None) "
                  "-> Optional[bytes]",
                  download_via_url);
            c.def("async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:\n"
                  "    'Write all (path, data) entries in one batch call and check that each was confirmed.'",
                  write_files);
        });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.e2b_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::e2b_sandbox
