// code_interpreter/observability.cpp -- optional tracing spans around lifecycle operations.
//
// Spans go through the OpenTelemetry API when it can be loaded, to whatever provider the
// host configures; when it cannot, every operation here does nothing. Availability is
// settled once, at import. An operation is wrapped once where it is defined with
// `traced`; attributes known only inside its body are set with
// `set_current_span_attributes`, which needs no reference to the span.
#include "runtime/runtime.h"

namespace vt::code_interpreter::observability {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.observability"};

bool tracing_available() { return truthy(M.attr("_TRACING_AVAILABLE")); }

// ---- attributes --------------------------------------------------------------------------

void apply_attrs(nb::object span, nb::object attrs) {
    // In the order given; an absent value is skipped (zero, false and "" are set).
    if (PyDict_CheckExact(attrs.ptr())) {
        // A snapshot of the items, so a setter that changes the dict cannot upset the walk.
        nb::object items = nb::steal(PyDict_Items(attrs.ptr()));
        if (!items.is_valid()) throw_error_already_set();
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            PyObject* value = PyTuple_GET_ITEM(item, 1);
            if (value == Py_None) continue;
            span.attr("set_attribute")(nb::handle(PyTuple_GET_ITEM(item, 0)), nb::handle(value));
        }
        return;
    }
    for (nb::handle item : attrs.attr("items")()) {
        nb::object key = nb::borrow(item[0]);
        nb::object value = nb::borrow(item[1]);
        if (value.is_none()) continue;
        span.attr("set_attribute")(key, value);
    }
}

void set_current_span_attributes(nb::dict attrs) {
    if (!tracing_available()) return;
    nb::object span = M.attr("trace").attr("get_current_span")();
    if (span.is_none() || !truthy(span.attr("is_recording")())) return;
    M.attr("_apply_attrs")(span, attrs);
}

// ---- the span scope ------------------------------------------------------------------------

void scope_init(nb::object self, nb::object name, nb::dict attrs) {
    self.attr("_name") = name;
    self.attr("_attrs") = attrs;
    self.attr("_scope") = nb::none();
}

// Leave the facility's scope with the outcome given; never suppresses.
void leave(nb::object scope, nb::handle exc) {
    if (!exc.is_valid() || exc.is_none()) {
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return;
    }
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    scope.attr("__exit__")(nb::borrow(exc.type()), exc, tb.is_valid() ? tb : nb::none());
}

nb::object scope_enter(nb::object self) {
    if (!tracing_available()) return nb::none();
    nb::object scope = M.attr("_tracer").attr("start_as_current_span")(self.attr("_name"));
    nb::object span = scope.attr("__enter__")();
    try {
        // Set once the span has started and is current, not as start attributes.
        M.attr("_apply_attrs")(span, self.attr("_attrs"));
    } catch (...) {
        // `with` never calls __exit__ when __enter__ fails, so close the facility's scope here.
        nb::object exc = current_exception_object();
        leave(scope, exc);
        rethrow_object(exc);
    }
    self.attr("_scope") = scope;
    return span;
}

nb::object scope_exit(nb::object self, nb::object exc_type, nb::object exc, nb::object tb) {
    nb::object scope = self.attr("_scope");
    if (scope.is_none()) return nb::bool_(false);
    self.attr("_scope") = nb::none();
    scope.attr("__exit__")(exc_type, exc, tb);
    return nb::bool_(false);
}

// ---- wrappers ------------------------------------------------------------------------------

// The span scope class as this module defines it, with its own methods (strong references,
// taken once). While the module's `_start_span` is still that class with those methods, a
// wrapper takes the scope's steps itself instead of making a scope object and calling its
// methods through Python; a replaced class or method is called as before.
struct scope_class {
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
    PyObject* enter = nullptr;
    PyObject* exit = nullptr;
} original_scope;

PyObject* class_member(PyObject* cls, const char* name) {
    PyObject* dict = ((PyTypeObject*)cls)->tp_dict;
    PyObject* value = PyDict_GetItemWithError(dict, detail::interned(name));
    if (!value && PyErr_Occurred()) throw_error_already_set();
    return value;
}

bool scope_is_original() {
    if (!original_scope.cls) return false;
    nb::object current = M.attr("_start_span");
    if (!current.is(original_scope.cls)) return false;
    return class_member(original_scope.cls, "__init__") == original_scope.init &&
           class_member(original_scope.cls, "__enter__") == original_scope.enter &&
           class_member(original_scope.cls, "__exit__") == original_scope.exit;
}

// What `_start_span(name, **attrs).__enter__()` does: the facility's scope, entered, with
// the attributes set on its span; the scope is returned for `leave`.
nb::object enter_scope_inline(nb::object name, nb::object static_attrs) {
    nb::object attrs = PyDict_CheckExact(static_attrs.ptr()) ? nb::steal(PyDict_Copy(static_attrs.ptr()))
                                                             : static_attrs.attr("copy")();
    if (!attrs.is_valid()) throw_error_already_set();
    nb::object scope = M.attr("_tracer").attr("start_as_current_span")(name);
    nb::object span = scope.attr("__enter__")();
    try {
        M.attr("_apply_attrs")(span, attrs);
    } catch (...) {
        nb::object exc = current_exception_object();
        leave(scope, exc);
        rethrow_object(exc);
    }
    return scope;
}

nb::object open_scope(nb::object name, nb::object static_attrs) {
    // A fresh copy of the static attributes on every call.
    nb::dict attrs = PyDict_CheckExact(static_attrs.ptr()) ? nb::steal<nb::dict>(PyDict_Copy(static_attrs.ptr()))
                                                           : nb::borrow<nb::dict>(static_attrs.attr("copy")());
    if (!attrs.is_valid()) throw_error_already_set();
    return M.attr("_start_span")(name, **attrs);
}

// `func(*args, **kwargs)`. A declared function is entered at its C++ body: for a
// coroutine function that is the body's own coroutine, so the wrapper awaits one
// coroutine, not a forwarding coroutine that awaits the body's.
nb::object call_wrapped(nb::handle func, nb::handle args, nb::handle kwargs) {
    return detail::call_function(func.ptr(), args.ptr(), kwargs.ptr());
}

// The span's scope, entered: the module's own scope steps inline while they are the
// originals, else the (replaced) scope object's own `__enter__`.
nb::object enter_scope(nb::object name, nb::object static_attrs) {
    if (scope_is_original()) return enter_scope_inline(name, static_attrs);
    nb::object scope = open_scope(name, static_attrs);
    scope.attr("__enter__")();
    return scope;
}

nb::object run_sync(nb::object func, nb::object name, nb::object static_attrs, nb::tuple args, nb::dict kwargs) {
    if (!tracing_available()) return call_wrapped(func, args, kwargs);
    nb::object scope = enter_scope(name, static_attrs);
    nb::object result;
    try {
        result = call_wrapped(func, args, kwargs);
    } catch (...) {
        nb::object exc = current_exception_object();
        leave(scope, exc);
        rethrow_object(exc);
    }
    leave(scope, nb::handle());
    return result;
}

// Its parameters live in the coroutine frame, so the coroutine does not depend on the
// wrapper function that created it staying alive.
task<nb::object> run_async(nb::object func, nb::object name, nb::object static_attrs, nb::tuple args,
                           nb::dict kwargs) {
    if (!tracing_available()) {
        nb::object running = call_wrapped(func, args, kwargs);
        co_return co_await running;
    }
    nb::object scope = enter_scope(name, static_attrs);
    std::exception_ptr failure;
    nb::object result;
    try {
        nb::object running = call_wrapped(func, args, kwargs);
        result = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation included: the facility records it on the span and the same error
        // object reaches the caller.
        nb::object exc = exception_object(failure);
        leave(scope, exc);
        rethrow_object(exc);
    }
    leave(scope, nb::handle());
    co_return result;
}

// A real function compiled from its declaration, so that it binds as a method and
// `inspect` sees an ordinary (coroutine) function.
nb::object make_function(const char* declaration, nb::object body, const char* qual_prefix) {
    module_builder builder(M.module());
    nb::dict scratch;
    return builder.define_function(declaration, body, scratch, qual_prefix);
}

nb::object decorate(nb::object name, nb::object static_attrs, nb::object func) {
    // Decided once, here: a plain function returning an awaitable gets the sync wrapper.
    bool is_async = truthy(M.attr("inspect").attr("iscoroutinefunction")(func));
    nb::object wrapper;
    if (is_async) {
        wrapper = make_function("async def async_wrapper(*args, **kwargs)",
                                detail::body_callable([func, name, static_attrs](nb::tuple args, nb::dict kwargs) {
                                    return run_async(func, name, static_attrs, args, kwargs);
                                }),
                                "traced.<locals>.decorator.<locals>.");
    } else {
        wrapper = make_function("def sync_wrapper(*args, **kwargs)",
                                detail::body_callable([func, name, static_attrs](nb::tuple args, nb::dict kwargs) {
                                    return run_sync(func, name, static_attrs, args, kwargs);
                                }),
                                "traced.<locals>.decorator.<locals>.");
    }
    // Name, qualified name, module, documentation, annotations, attribute dictionary and
    // `__wrapped__`: the host sees the wrapped operation.
    M.attr("functools").attr("update_wrapper")(wrapper, func);
    return wrapper;
}

nb::object traced(nb::object name, nb::dict static_attrs) {
    return make_function("def decorator(func)",
                         detail::body_callable([name, static_attrs](nb::object func) {
                             return decorate(name, static_attrs, func);
                         }),
                         "traced.<locals>.");
}

void settle_availability(module_builder& m) {
    nb::object trace = nb::none();
    nb::object tracer = nb::none();
    bool available = false;
    try {
        trace = nb::module_::import_("opentelemetry.trace");
        tracer = trace.attr("get_tracer")("vindra_tools.code_interpreter");
        available = true;
    } catch (...) {
        // Missing or broken: tracing is off for the life of the process, silently.
        // Interrupts and exit requests are not ordinary and fail the import.
        catch_ordinary();
        trace = nb::none();
        tracer = nb::none();
    }
    m.set("trace", trace);
    m.set("_tracer", tracer);
    m.set("_TRACING_AVAILABLE", nb::bool_(available));
}

void define(module_builder& m) {
    m.doc("Optional tracing spans for sandbox and template lifecycle operations.");
    m.import("functools");
    m.import("inspect");
    settle_availability(m);

    m.klass("class SpanName: 'Span names of the sandbox lifecycle.'", [](class_builder& c) {
        c.body(R"PY(
TEMPLATE_BUILD = "zq_sandbox.template.build"
CREATE = "zq_sandbox.sandbox.create"
EXECUTE_CODE = "zq_sandbox.execute_code"
EXECUTE_COMMAND = "zq_sandbox.execute_command"
UPLOAD = "zq_sandbox.file.upload"
DOWNLOAD = "zq_sandbox.file.download"
TERMINATE = "zq_sandbox.sandbox.terminate"
)PY");
    });

    m.klass("class SpanAttr: 'Attribute keys of sandbox lifecycle spans.'", [](class_builder& c) {
        c.body(R"PY(
BACKEND = "zq_sandbox.backend"
SANDBOX_ID = "zq_sandbox.sandbox_id"
TEMPLATE_ID = "zq_sandbox.template_id"
FILE_PATH = "zq_sandbox.file_path"
FILE_COUNT = "zq_sandbox.file_count"
TOTAL_BYTES = "zq_sandbox.total_bytes"
STATUS = "zq_sandbox.status"
)PY");
    });

    m.def("def _apply_attrs(span, attrs) -> None", apply_attrs);

    m.klass("class _start_span: 'Scope of one span, current while inside; yields None when tracing is off.'",
            [](class_builder& c) {
                c.body("__slots__ = ('_name', '_attrs', '_scope')");
                c.def("def __init__(self, name, **attrs)", scope_init);
                c.def("def __enter__(self)", scope_enter);
                c.def("def __exit__(self, exc_type, exc, tb)", scope_exit);
            });
    original_scope.cls = m.get("_start_span").release().ptr();
    original_scope.init = Py_NewRef(class_member(original_scope.cls, "__init__"));
    original_scope.enter = Py_NewRef(class_member(original_scope.cls, "__enter__"));
    original_scope.exit = Py_NewRef(class_member(original_scope.cls, "__exit__"));

    m.def("def set_current_span_attributes(**attrs) -> None:\n"
          "    'Set attributes on the current span, if it is recording; absent values are skipped.'",
          set_current_span_attributes);

    m.def("def traced(name: str, **static_attrs):\n"
          "    'Wrap an operation, synchronous or asynchronous, in a span named `name`.'",
          traced);
}

VT_MODULE("vindra_tools.code_interpreter.observability", define);

}  // namespace
}  // namespace vt::code_interpreter::observability
