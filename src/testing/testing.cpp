// vindra_tools._testing -- compiled only into test builds. It exposes the runtime's
// coroutine bridge, declaration helpers and error helpers to the test suite before any
// public module uses them.
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"

namespace vt::testing {
namespace {

// Every M.attr(...) below reads through this reference at call time, so names patched on
// vindra_tools._testing take effect.
constexpr module_ref M{"vindra_tools._testing"};

// ---- coroutine bridge ------------------------------------------------------------------

task<nb::object> await_value(nb::object awaitable) { co_return co_await awaitable; }

// The two awaits are sequential, not concurrent. If first raises, second is never awaited.
task<nb::object> await_both(nb::object first, nb::object second) {
    nb::object a = co_await first;
    nb::object b = co_await second;
    co_return nb::make_tuple(a, b);
}

task<nb::object> await_repeatedly(nb::object factory, nb::object count) {
    // count is converted once, but the original count object is returned. The factory is called
    // again for each await, so every iteration awaits a fresh awaitable.
    long n = nb::cast<long>(count);
    for (long i = 0; i < n; ++i) co_await factory();
    co_return count;
}

task<nb::object> await_same(nb::object awaitable, nb::object count) {
    long n = nb::cast<long>(count);
    // Awaits one object again and again. A Python coroutine awaited a second time raises
    // RuntimeError, and a count of zero or less awaits nothing.
    for (long i = 0; i < n; ++i) co_await awaitable;
    co_return count;
}

task<nb::object> catch_ordinary_error(nb::object awaitable) {
    nb::object caught;
    try {
        // On success the awaited value is returned directly. An ordinary failure gives ("caught",
        // exc), while cancellation and other BaseExceptions escape through catch_ordinary.
        co_return co_await awaitable;
    } catch (...) {
        caught = catch_ordinary();
    }
    co_return nb::make_tuple("caught", caught);
}

task<nb::object> cleanup_after_cancel(nb::object awaitable, nb::object cleanup, nb::object log) {
    std::exception_ptr pending;
    try {
        co_await awaitable;
        log.attr("append")("finished");
    } catch (const cancelled_error& e) {
        log.attr("append")(nb::make_tuple("cancelled", e.value()));
        // C++ forbids co_await inside a catch handler, so the exception is saved and the cleanup
        // is awaited after the handler.
        pending = std::current_exception();
    }
    if (pending) {
        co_await cleanup();
        log.attr("append")("cleaned");
        // Rethrows the saved cancellation, so the caller still sees the same CancelledError after
        // "cleaned" is logged.
        std::rethrow_exception(pending);
    }
    co_return nb::none();
}

task<nb::object> context_roundtrip(nb::object var, nb::object value, nb::object awaitable) {
    // The value read before set and the one read after the await are returned as a pair. They show
    // whether the value set before suspending is still visible after resuming.
    nb::object before = var.attr("get")(nb::none());
    var.attr("set")(value);
    co_await awaitable;
    nb::object after = var.attr("get")(nb::none());
    co_return nb::make_tuple(before, after);
}

// Runs on_destroy when the coroutine frame is destroyed. A failing callback is reported as
// unraisable because a destructor cannot throw.
struct guard {
    nb::object on_destroy;
    ~guard() {
        if (!on_destroy.is_valid()) return;
        PyObject* r = PyObject_CallNoArgs(on_destroy.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(on_destroy.ptr());
    }
};

task<nb::object> guarded_await(nb::object on_destroy, nb::object awaitable) {
    // g lives in the coroutine frame. Its destructor runs when the frame goes, whether the await
    // completes, raises, or is never resumed.
    guard g{on_destroy};
    co_return co_await awaitable;
}

// Each kind throws a different C++ exception for exception_object to translate. "range" becomes
// IndexError, "alloc" MemoryError, "int" RuntimeError("unknown C++ exception"), and an unknown
// kind raises ValueError.
[[noreturn]] void throw_cpp_kind(const std::string& kind) {
    if (kind == "runtime") throw std::runtime_error("runtime failure");
    if (kind == "invalid") throw std::invalid_argument("invalid argument");
    if (kind == "range") throw std::out_of_range("out of range");
    if (kind == "alloc") throw std::bad_alloc();
    if (kind == "overflow") throw std::overflow_error("overflow");
    if (kind == "int") throw 42;
    raise_type(PyExc_ValueError, "unknown kind");
}

nb::object throw_cpp(nb::object kind) { throw_cpp_kind(nb::cast<std::string>(kind)); }

task<nb::object> throw_cpp_after(nb::object kind, nb::object awaitable) {
    co_await awaitable;
    // The same throws, but raised after the first await completes, from inside the running
    // coroutine.
    throw_cpp_kind(nb::cast<std::string>(kind));
}

task<nb::object> enter_context(nb::object cm, nb::object body) {
    // The lambda captures body by value, so body stays alive for as long as the lambda's coroutine
    // runs.
    auto run = [body](nb::object value) -> task<nb::object> { co_return co_await body(value); };
    co_return co_await async_with(cm, std::move(run));
}

task<nb::object> with_finally(nb::object body, nb::object cleanup) {
    // Both lambdas capture by value. try_finally receives task-returning callables rather than
    // Python awaitables.
    auto run = [body]() -> task<nb::object> { co_return co_await body(); };
    auto clean = [cleanup]() -> task<nb::object> { co_return co_await cleanup(); };
    co_return co_await try_finally(std::move(run), std::move(clean));
}

task<nb::object> inner_task(nb::object awaitable) {
    nb::object v = co_await awaitable;
    co_return nb::make_tuple("inner", v);
}

task<nb::object> outer_task(nb::object awaitable) {
    // Awaits a C++ task directly inside another task. The result is ("outer", ("inner", v)).
    nb::object v = co_await inner_task(awaitable);
    co_return nb::make_tuple("outer", v);
}

// Catches everything, GeneratorExit included, and awaits again: close() must complain.
task<nb::object> ignore_exit(nb::object awaitable) {
    bool failed = false;
    try {
        co_await awaitable;
    } catch (...) {
        failed = true;
    }
    // The second await sits outside the handler because co_await may not appear in a catch
    // handler.
    if (failed) co_await awaitable;
    co_return nb::none();
}

// A module helper and a body that calls it through the module namespace.
nb::object scaled(nb::object x, nb::object factor, nb::dict extra) { return nb::make_tuple(x * factor, extra); }
// scaled is looked up through the module, so a patched replacement is the one called. factor
// defaults to 2, so call_scaled(5) returns (10, {}).
nb::object call_scaled(nb::object x) { return M.attr("scaled")(x); }
// kwargs is expanded as keywords. For example, {"factor": 3, "tag": 1} gives (x * 3, {"tag": 1}).
nb::object call_scaled_with(nb::object x, nb::dict kwargs) { return M.attr("scaled")(x, **kwargs); }
task<nb::object> async_scaled(nb::object x) {
    // Suspends once through the module's asyncio before returning x * 3.
    co_await M.attr("asyncio").attr("sleep")(0);
    co_return x* nb::int_(3);
}
// Awaits what the declared async_scaled returns when it is called through the module, not the C++
// task directly.
task<nb::object> await_async_scaled(nb::object x) { co_return co_await M.attr("async_scaled")(x); }

task<nb::object> sleep_via_module(nb::object value) {
    // Looked up at call time: a patched `asyncio` in this module is the one used.
    co_await M.attr("asyncio").attr("sleep")(0);
    co_return value;
}

// ---- error helpers ---------------------------------------------------------------------

nb::object raise_from_cause(nb::object exc, nb::object cause) { raise_from(exc, cause); }

// __cause__ is None, __context__ is context and __suppress_context__ is True, as `raise exc from
// None` inside an except block would set them.
nb::object raise_from_none(nb::object exc, nb::object context) { raise_from(exc, nb::none(), context); }

nb::object classify(nb::object fn) {
    // Returns ("none", None) when fn returns. An ordinary exception gives ("ordinary", exc), while
    // something like KeyboardInterrupt escapes through catch_ordinary.
    try {
        fn();
    } catch (...) {
        nb::object exc = catch_ordinary();
        return nb::make_tuple("ordinary", exc);
    }
    return nb::make_tuple("none", nb::none());
}

void log_failure(nb::object logger, nb::object message, nb::object exc, nb::object extra) {
    // Always logs at warning level. None for exc or extra leaves that keyword out.
    log(logger, "warning", message, exc, extra);
}

// Uses the default stack level of 2.
void deprecated(nb::object message) { warn_deprecated(message); }

// ---- declaration helpers ---------------------------------------------------------------

nb::object echo(nb::object a, nb::object b, nb::tuple args, nb::object c, nb::object d, nb::dict kwargs) {
    // Returns the binding made by the declared signature, so a test can see how defaults, *args,
    // keyword-only arguments and **kwargs were filled.
    return nb::make_tuple(a, b, args, c, d, kwargs);
}

// b is accepted but ignored.
nb::object first_of(nb::object a, nb::object b) { return a; }

task<nb::object> async_echo(nb::object x, nb::object delay) {
    // Sleeps delay seconds through the module's asyncio.
    co_await M.attr("asyncio").attr("sleep")(delay);
    co_return x;
}

// ABC with hooks that Python subclasses override.
nb::object base_run(nb::object self) { return nb::make_tuple("run", self.attr("hook")()); }
task<nb::object> base_arun(nb::object self) {
    // Awaits the subclass's ahook, looked up on the instance.
    nb::object v = co_await self.attr("ahook")();
    co_return nb::make_tuple("arun", v);
}
// Called as a classmethod, so cls is the subclass. cls() raises TypeError while abstract methods
// remain unoverridden.
nb::object base_make(nb::object cls) { return cls(); }
nb::object base_twice(nb::object x) { return x * nb::int_(2); }
// Reads the instance __dict__ directly, bypassing the property. Returns "unset" when nothing was
// assigned.
nb::object base_label_get(nb::object self) { return self.attr("__dict__").attr("get")("_label", "unset"); }
void base_label_set(nb::object self, nb::object value) { self.attr("__dict__")["_label"] = value; }
nb::object abstract_body(nb::object self) {
    raise_type(PyExc_NotImplementedError, "abstract");
}
task<nb::object> abstract_async_body(nb::object self) {
    raise_type(PyExc_NotImplementedError, "abstract");
    // Never reached, but its presence makes the function a coroutine returning a task, so the
    // error is raised when awaited.
    co_return nb::none();
}

// An exception class with extra attributes and a derived property.
void failure_init(nb::object self, nb::object message, nb::object stage, nb::object classifier) {
    nb::handle runtime_error((PyObject*)PyExc_RuntimeError);
    // Calls RuntimeError.__init__ directly, so args is (message,) and str(exc) is the message.
    runtime_error.attr("__init__")(self, message);
    self.attr("stage") = stage;
    self.attr("classifier") = classifier;
}
nb::object failure_transient(nb::object self) {
    nb::object classifier = self.attr("classifier");
    // Without a classifier, transient is False; otherwise it is the classifier's verdict on this
    // exception, cast to bool.
    if (classifier.is_none()) return nb::bool_(false);
    return nb::bool_(nb::cast<bool>(classifier(self)));
}

// pydantic validators with C++ bodies.
nb::object record_strip_name(nb::object cls, nb::object value) {
    nb::object stripped = value.attr("strip")();
    // A name that strips to empty is rejected with ValueError, which pydantic reports as a
    // validation error; otherwise the stripped name is kept.
    if (!PyObject_IsTrue(stripped.ptr())) raise_type(PyExc_ValueError, "name must not be blank");
    return stripped;
}
nb::object record_check(nb::object self) {
    // Runs after field validation. For example, count=11 with kind 'a' fails, while count=11 with
    // kind 'b' passes.
    if (nb::cast<long>(self.attr("count")) > 10 && self.attr("kind").equal(nb::str("a")))
        raise_type(PyExc_ValueError, "kind 'a' allows at most 10");
    return self;
}
nb::object record_label(nb::object self) {
    // For example, name "x" and count 3 give "x#3".
    return nb::str("{}#{}").attr("format")(self.attr("name"), self.attr("count"));
}

nb::object color_describe(nb::object self) { return nb::str("color {}").attr("format")(self.attr("value")); }

nb::object inner_hello(nb::object self) { return nb::str("hello"); }

// A body that returns the arguments it was given, for declarations of any arity.
struct tuple_body final : detail::body_base {
    // The arity the body reports; it is set from nparams.
    std::size_t n;
    explicit tuple_body(std::size_t count) : n(count) {}
    std::size_t arity() const override { return n; }
    PyObject* call(PyObject* const* args, Py_ssize_t nargs) override {
        PyObject* out = PyTuple_New(nargs);
        if (!out) return nullptr;
        // PyTuple_SET_ITEM steals a reference, so each argument gets a new one first.
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(out, i, Py_NewRef(args[i]));
        return out;
    }
};

// Declare `declaration` in a scratch module, or in a scratch class whose body is
// `class_body` (then the class and the function are returned).
nb::object declare(nb::object declaration, nb::object nparams, nb::object class_body) {
    // A fresh module is made on every call, so declarations never collide between calls.
    nb::object mod = nb::steal(PyModule_New("vindra_tools._testing.scratch"));
    if (!mod.is_valid()) throw nb::python_error();
    module_builder m(mod);
    std::string decl = nb::cast<std::string>(declaration);
    nb::object body = detail::make_body_callable(new tuple_body(nb::cast<std::size_t>(nparams)),
                                                 &detail::body_method_def<tuple_body>);
    // Without class_body, the function is declared in the module namespace under its bare name.
    if (class_body.is_none()) return m.define_function(decl, body, nb::handle(), "");
    std::string statements = nb::cast<std::string>(class_body);
    nb::object fn;
    nb::object cls = m.klass("class Scratch", [&](class_builder& c) {
        c.body(statements);
        // Declared while the class body is open, in its namespace c.ns(), with "Scratch." as the
        // qualified-name prefix.
        fn = m.define_function(decl, body, c.ns(), "Scratch.");
    });
    return nb::make_tuple(cls, fn);
}

// `from module_name import names...` into a scratch module; returns its namespace.
nb::object import_into(nb::object module_name, nb::object names) {
    nb::object mod = nb::steal(PyModule_New("vindra_tools._testing.scratch"));
    if (!mod.is_valid()) throw nb::python_error();
    module_builder m(mod);
    std::string from = nb::cast<std::string>(module_name);
    for (nb::handle n : names) {
        std::string name = nb::cast<std::string>(n);
        // One import call per name; the returned namespace lets a test check what was bound.
        m.import_from(from.c_str(), {name.c_str()});
    }
    return m.ns();
}

// ---- deadlines and argument checks ----------------------------------------------------

task<nb::object> deadline(nb::object awaitable, nb::object timeout) {
    co_return co_await with_deadline(awaitable, timeout);
}

task<nb::object> checked_after(nb::object awaitable) {
    // The count is taken before the await and handed to raise_if_cancel_requested afterwards, so
    // the check sees what changed during the await.
    Py_ssize_t before = cancel_requests();
    nb::object result = co_await awaitable;
    raise_if_cancel_requested(before);
    co_return result;
}

nb::object text_arg(nb::object value, nb::object utf8) {
    // utf8 is read through Python truth, so any truthy object selects the UTF-8 check.
    return truthy(utf8) ? require_utf8_text(value, "code") : require_text(value, "code");
}
nb::object mapping_arg(nb::object value) { return require_text_mapping(value, "env"); }
nb::object finite_arg(nb::object value) {
    require_finite_seconds(value, "timeout");
    return value;
}

void define(module_builder& m) {
    m.doc("Test-only access to the runtime machinery.");
    // The imports come first, because the class bodies and declarations below use names such as
    // ABC, Field and Literal from the module namespace.
    m.import("asyncio");
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.import_from("enum", {"Enum", "StrEnum"});
    m.import_from("typing", {"Annotated", "Literal", "Optional", "Union"});
    m.import_from("pydantic", {"BaseModel", "Field", "SecretStr", "field_validator", "model_validator"});

    // Raw bridged coroutines (plain functions returning the C++ coroutine object).
    m.def("def await_value(awaitable)", await_value);
    m.def("def await_both(first, second)", await_both);
    m.def("def await_repeatedly(factory, count)", await_repeatedly);
    m.def("def await_same(awaitable, count)", await_same);
    m.def("def catch_ordinary_error(awaitable)", catch_ordinary_error);
    m.def("def cleanup_after_cancel(awaitable, cleanup, log)", cleanup_after_cancel);
    m.def("def context_roundtrip(var, value, awaitable)", context_roundtrip);
    m.def("def guarded_await(on_destroy, awaitable)", guarded_await);
    m.def("def throw_cpp(kind)", throw_cpp);
    m.def("def throw_cpp_after(kind, awaitable)", throw_cpp_after);
    m.def("def enter_context(cm, body)", enter_context);
    m.def("def with_finally(body, cleanup)", with_finally);
    m.def("def outer_task(awaitable)", outer_task);
    m.def("def ignore_exit(awaitable)", ignore_exit);
    // Declared with async def, unlike the plain def declarations above that return the C++
    // coroutine object as it is.
    m.def("async def sleep_via_module(value)", sleep_via_module);
    m.def("def scaled(x, factor=2, **extra)", scaled);
    m.def("def call_scaled(x)", call_scaled);
    m.def("def call_scaled_with(x, kwargs)", call_scaled_with);
    m.def("async def async_scaled(x)", async_scaled);
    m.def("async def await_async_scaled(x)", await_async_scaled);
    // The Python name with_deadline is bound to the local function deadline.
    m.def("def with_deadline(awaitable, timeout)", deadline);
    m.def("def checked_after(awaitable)", checked_after);
    m.def("def require_text(value, utf8=False)", text_arg);
    m.def("def require_text_mapping(value)", mapping_arg);
    m.def("def require_finite_seconds(value)", finite_arg);

    m.def("def raise_from_cause(exc, cause)", raise_from_cause);
    m.def("def raise_from_none(exc, context)", raise_from_none);
    m.def("def classify(fn)", classify);
    m.def("def log_failure(logger, message, exc=None, extra=None)", log_failure);
    m.def("def deprecated(message)", deprecated);

    m.def("def declare(declaration, nparams, class_body=None)", declare);
    m.def("def import_into(module_name, names)", import_into);

    // c is keyword-only because it follows *args. For example, echo(1, c=3) returns (1, 2, (), 3,
    // 4, {}).
    m.def("def echo(a, b=2, *args, c, d=4, **kwargs) -> tuple: 'Return what was bound.'", echo);
    m.def("def first_of(a, b): 'Return the first argument.'", first_of);
    // The docstring sits on its own indented line after the signature.
    m.def("async def async_echo(x: int, delay: float = 0) -> int:\n    'Echo x after a sleep.'", async_echo);

    m.klass("class Base(ABC): 'A contract with hooks.'", [](class_builder& c) {
        c.body("KIND = 'base'");
        c.def("@abstractmethod\ndef hook(self)", abstract_body);
        c.def("@abstractmethod\nasync def ahook(self)", abstract_async_body);
        c.def("def run(self)", base_run);
        c.def("async def arun(self)", base_arun);
        c.def("@classmethod\ndef make(cls)", base_make);
        c.def("@staticmethod\ndef twice(x)", base_twice);
        c.def("@property\ndef label(self)", base_label_get);
        // @label.setter refers to the property defined just above in the same class body, so this
        // order is required.
        c.def("@label.setter\ndef label(self, value)", base_label_set);
    });

    m.klass("class Failure(RuntimeError)", [](class_builder& c) {
        // stage is keyword-only with no default, so Failure("m") raises TypeError.
        c.def("def __init__(self, message, *, stage, classifier=None)", failure_init);
        c.def("@property\ndef transient(self) -> bool", failure_transient);
    });

    m.klass("class Record(BaseModel)", [](class_builder& c) {
        c.body(
            "name: str\n"
            "count: int = Field(default=0, ge=0, le=100)\n"
            "secret: Optional[SecretStr] = None\n"
            "kind: Literal['a', 'b'] = 'a'\n");
        c.def("@field_validator('name')\n@classmethod\ndef _strip_name(cls, value)", record_strip_name);
        c.def("@model_validator(mode='after')\ndef _check(self)", record_check);
        c.def("@property\ndef label(self) -> str", record_label);
    });
    m.klass("class Cat(BaseModel)", [](class_builder& c) { c.body("type: Literal['cat'] = 'cat'\nlives: int = 9"); });
    m.klass("class Dog(BaseModel)", [](class_builder& c) { c.body("type: Literal['dog'] = 'dog'\nbark: str = 'woof'"); });
    // Run after Cat and Dog exist and before Owner, whose annotation refers to Pet by name.
    m.exec("Pet = Annotated[Union[Cat, Dog], Field(discriminator='type')]");
    m.klass("class Owner(BaseModel)", [](class_builder& c) { c.body("pet: Pet"); });

    m.klass("class Color(StrEnum)", [](class_builder& c) {
        c.body("RED = 'red'\nGREEN = 'green'");
        c.def("def describe(self)", color_describe);
    });
    m.klass("class Level(Enum)", [](class_builder& c) { c.body("LOW = 'low'\nHIGH = 'high'"); });
    m.klass("class Outer", [](class_builder& c) {
        c.klass("class Inner", [](class_builder& i) { i.def("def hello(self)", inner_hello); });
        // Bases are read in the enclosing class body, where `Inner` is a name.
        c.klass("class Child(Inner)", [](class_builder&) {});
    });
}

// Registers define under this dotted name, so the finder in the loader can build the module on
// first import.
VT_MODULE("vindra_tools._testing", define);

// A submodule whose initialisation fails while VT_TESTING_FLAKY is set.
void define_flaky(module_builder& m) {
    nb::object environ = nb::module_::import_("os").attr("environ");
    // Read at every initialisation, and any non-empty value counts as set. A failed import can
    // therefore succeed on retry once the variable is unset.
    if (PyObject_IsTrue(environ.attr("get")("VT_TESTING_FLAKY", "").ptr()))
        raise_type(PyExc_RuntimeError, "flaky module failed to initialise");
    m.doc("Initialises only when VT_TESTING_FLAKY is unset.");
    m.set("READY", nb::bool_(true));
}

VT_MODULE("vindra_tools._testing.flaky", define_flaky);

}  // namespace
}  // namespace vt::testing
