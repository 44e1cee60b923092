// code_interpreter/errors.cpp -- the failure taxonomy of sandbox and template lifecycles.
//
// Every failure carries the stage where it arose and answers `transient` by applying
// one classifier to itself and its explicit cause chain on every read. The default
// classifier is the base sandbox contract's own creation test, looked up only when it is
// applied so that importing the taxonomy never loads the sandbox package.
#include "runtime/runtime.h"

namespace vt::code_interpreter::errors {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.errors"};
constexpr module_ref BASE_SANDBOX{"vindra_tools.code_interpreter.code_sandbox.base_sandbox"};

// ---- default classifier ------------------------------------------------------------------

nb::object default_classifier(nb::object exc) {
    // The base class's own test, never a backend's override of it.
    nb::object test = BASE_SANDBOX.attr("BaseSandbox").attr("_is_transient_create_error");
    return nb::bool_(truthy(test(exc)));
}

// ---- cause chain ---------------------------------------------------------------------------

// A lazy iterator: the exception, then each explicit cause beneath it, each cause read
// only when the next link is asked for. Yielded links are kept by identity (and alive,
// so an identity cannot be reused mid-walk); the walk ends at an absent cause or at a
// link already yielded, which is what ends a chain that loops.
void chain_init(nb::object self, nb::object exc) {
    self.attr("_first") = exc;
    self.attr("_last") = nb::none();
    self.attr("_seen") = nb::dict();
}

nb::object chain_iter(nb::object self) { return self; }

nb::object chain_next(nb::object self) {
    nb::object last = self.attr("_last");
    // Only the explicit cause: the implicit context is never followed.
    nb::object current = last.is_none() ? self.attr("_first") : nb::getattr(last, "__cause__", nb::none());
    nb::dict seen = nb::borrow<nb::dict>(self.attr("_seen"));
    nb::object key = nb::int_((std::uintptr_t)current.ptr());
    if (current.is_none() || seen.contains(key)) {
        self.attr("_first") = nb::none();
        self.attr("_last") = nb::none();
        raise(nb::handle(PyExc_StopIteration));
    }
    seen[key] = current;
    self.attr("_last") = current;
    return current;
}

// ---- CodeInterpreterError ---------------------------------------------------------------

void error_init(nb::object self, nb::object message, nb::object stage, nb::object classifier) {
    // The message alone goes to the base, so the error's text is exactly the message.
    nb::handle(PyExc_RuntimeError).attr("__init__")(self, message);
    self.attr("stage") = stage;
    self.attr("_classifier") = classifier;
}

nb::object error_transient(nb::object self) {
    nb::object classifier = self.attr("_classifier");
    if (!truthy(classifier)) classifier = M.attr("_default_classifier");
    nb::object chain = M.attr("_cause_chain")(self);
    // Stops at the first transient link; later links are never classified.
    for (nb::handle link : chain) {
        if (truthy(classifier(link))) return nb::bool_(true);
    }
    return nb::bool_(false);
}

// ---- copying and pickling ----------------------------------------------------------------

// Python rebuilds an exception as `type(*args)` plus its __dict__, which these errors
// refuse (their stage is a required keyword) and which loses the cause. They are rebuilt
// without calling __init__ instead, so subclasses with other signatures rebuild too.
nb::object restore_error(nb::object cls, nb::object args, nb::object stage, nb::object classifier,
                         nb::object cause) {
    nb::object error = nb::steal(PyObject_Call(cls.attr("__new__").ptr(),
                                               (nb::make_tuple(cls) + nb::tuple(args)).ptr(), nullptr));
    if (!error.is_valid()) throw_error_already_set();
    error.attr("args") = args;
    error.attr("stage") = stage;
    error.attr("_classifier") = classifier;
    // Setting the cause also suppresses the context, as `raise ... from cause` does.
    if (!cause.is_none()) error.attr("__cause__") = cause;
    return error;
}

// The instance's own attributes other than those passed to the rebuild.
nb::dict error_state(nb::object self) {
    nb::dict state;
    nb::object own = nb::getattr(self, "__dict__", nb::none());
    if (!own.is_none()) {
        if (PyDict_Merge(state.ptr(), own.ptr(), 1) < 0) throw_error_already_set();
    }
    for (const char* key : {"stage", "_classifier"})
        if (state.contains(key)) PyDict_DelItemString(state.ptr(), key);
    return state;
}

bool pickles(nb::handle value) {
    try {
        M.attr("pickle").attr("dumps")(value);
        return true;
    } catch (...) {
        catch_ordinary();
        return false;
    }
}

// For pickling: a classifier that cannot be pickled (a lambda, a bound method of a live
// client) is left out, falling back to the default one; a cause that cannot be pickled is
// carried as a RuntimeError holding its type and text, so the reason survives the trip.
nb::object error_reduce(nb::object self) {
    nb::object classifier = nb::getattr(self, "_classifier", nb::none());
    if (!classifier.is_none() && !pickles(classifier)) classifier = nb::none();
    nb::object cause = nb::getattr(self, "__cause__", nb::none());
    if (!cause.is_none() && !pickles(cause)) {
        nb::handle type = (PyObject*)Py_TYPE(cause.ptr());
        nb::str text = nb::steal<nb::str>(PyUnicode_FromFormat(
            "%S.%S: %S", type.attr("__module__").ptr(), type.attr("__qualname__").ptr(), nb::str(cause).ptr()));
        if (!text.is_valid()) throw_error_already_set();
        cause = nb::handle(PyExc_RuntimeError)(text);
    }
    nb::tuple rebuild = nb::make_tuple(nb::handle((PyObject*)Py_TYPE(self.ptr())), self.attr("args"),
                                       nb::getattr(self, "stage", nb::none()), classifier, cause);
    return nb::make_tuple(M.attr("_restore_error"), rebuild, error_state(self));
}

// Copies keep everything, the classifier and the cause included, pickled or not.
nb::object error_copy(nb::object self) {
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(self.ptr()));
    nb::object copy = restore_error(cls, self.attr("args"), nb::getattr(self, "stage", nb::none()),
                                    nb::getattr(self, "_classifier", nb::none()),
                                    nb::getattr(self, "__cause__", nb::none()));
    copy.attr("__dict__").attr("update")(error_state(self));
    return copy;
}

nb::object error_deepcopy(nb::object self, nb::object memo) {
    nb::object deepcopy = M.attr("copy").attr("deepcopy");
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(self.ptr()));
    nb::object args = deepcopy(self.attr("args"), memo);
    nb::object stage = deepcopy(nb::getattr(self, "stage", nb::none()), memo);
    nb::object copy = restore_error(cls, args, stage, nb::getattr(self, "_classifier", nb::none()), nb::none());
    // Registered before the parts that may refer back to it are copied.
    memo[nb::int_((std::uintptr_t)self.ptr())] = copy;
    nb::object cause = nb::getattr(self, "__cause__", nb::none());
    if (!cause.is_none()) copy.attr("__cause__") = deepcopy(cause, memo);
    copy.attr("__dict__").attr("update")(deepcopy(error_state(self), memo));
    return copy;
}

void not_initialized_init(nb::object self, nb::object message, nb::dict kwargs) {
    // The stage of this failure is fixed; a stage passed in is dropped without a word.
    if (kwargs.contains("stage")) PyDict_DelItemString(kwargs.ptr(), "stage");
    kwargs["stage"] = M.attr("Stage").attr("NOT_INITIALIZED");
    M.attr("CodeInterpreterError").attr("__init__")(self, message, **kwargs);
}

void define(module_builder& m) {
    m.doc("Failure taxonomy of the code-interpreter family: lifecycle stages and stage-attributed errors.");
    m.import("copy");
    m.import("pickle");
    m.import_from("collections.abc", {"Callable"});
    m.import_from("enum", {"StrEnum"});
    m.import_from("typing", {"Optional"});

    m.exec("TransientClassifier = Callable[[BaseException], bool]");

    m.klass("class Stage(StrEnum): 'Lifecycle stage at which a failure arose.'", [](class_builder& c) {
        c.body(
            "SNAPSHOT_RESOLVE = 'snapshot_resolve'\n"
            "CREATE = 'create'\n"
            "GET_INFO = 'get_info'\n"
            "EXECD_PROBE = 'execd_probe'\n"
            "JUPYTER_PROBE = 'jupyter_probe'\n"
            "INTERPRETER_INIT = 'interpreter_init'\n"
            "SESSION_START = 'session_start'\n"
            "PROCESS_START = 'process_start'\n"
            "TEMPLATE_BUILD = 'template_build'\n"
            "PACKAGE_INSTALL = 'package_install'\n"
            "EXECUTION = 'execution'\n"
            "TERMINATE = 'terminate'\n"
            "DOWNLOAD = 'download'\n"
            "NOT_INITIALIZED = 'not_initialized'\n");
    });

    m.def("def _default_classifier(exc: BaseException) -> bool:\n"
          "    'True for a timeout or connection error: the base sandbox contract\\'s creation test.'",
          default_classifier);

    m.klass("class _cause_chain: 'Lazily walk an exception and its explicit causes, each at most once.'",
            [](class_builder& c) {
                c.body("__slots__ = ('_first', '_last', '_seen')");
                c.def("def __init__(self, exc)", chain_init);
                c.def("def __iter__(self)", chain_iter);
                c.def("def __next__(self)", chain_next);
            });

    m.def("def _restore_error(cls, args, stage, classifier, cause):\n"
          "    'Rebuild a pickled error of the taxonomy without calling its __init__.'",
          restore_error);

    m.klass(
        "class CodeInterpreterError(RuntimeError): "
        "'Base of the stage-attributed lifecycle failures of sandboxes and templates.'",
        [](class_builder& c) {
            c.def("def __init__(self, message: str, *, stage: Stage, "
                  "classifier: Optional[TransientClassifier] = None) -> None",
                  error_init);
            c.def("def __reduce__(self)", error_reduce);
            c.def("def __copy__(self)", error_copy);
            c.def("def __deepcopy__(self, memo)", error_deepcopy);
            c.def("@property\ndef transient(self) -> bool:\n"
                  "    'Whether the failure, or any exception on its explicit cause chain, is worth retrying.'",
                  error_transient);
        });

    m.klass("class TemplateBuildError(CodeInterpreterError): 'A template build or ensure failed.'", nullptr);
    m.klass("class SandboxStartError(CodeInterpreterError): 'A sandbox failed to start.'", nullptr);
    m.klass(
        "class SandboxExecutionError(CodeInterpreterError): "
        "'An upload, file write, command or package installation failed after start.'",
        nullptr);
    m.klass(
        "class SandboxTerminateError(CodeInterpreterError): "
        "'Teardown failed after every retry; the sandbox may still be alive.'",
        nullptr);
    m.klass(
        "class SandboxNotInitializedError(CodeInterpreterError): "
        "'An operation was attempted on a sandbox that is not started.'",
        [](class_builder& c) {
            c.def("def __init__(self, message: str = 'Sandbox is not initialized', **kwargs) -> None",
                  not_initialized_init);
        });
}

VT_MODULE("vindra_tools.code_interpreter.errors", define);

}  // namespace
}  // namespace vt::code_interpreter::errors
