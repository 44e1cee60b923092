// code_sandbox/code_interpreter_sandbox.cpp -- the contract of the backends that run code:
// execution with attachments and streaming, shell commands, lifetime renewal, and the two
// steps they share: installing `additional_packages` once the sandbox is up, and the
// traced, batched upload of attachments.
//
// The steps reach the backend only through attribute lookup (`self.execute_code`,
// `self._write_files`, `self._BACKEND`...), so Python subclasses override them.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::code_interpreter_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox"};

// Runs the base class's `__init__` first with only the extra keywords; `language` and
// `additional_packages` are set on the instance after it returns, so anything the base class sets
// under those names is replaced.
void init(nb::object self, nb::object language, nb::object additional_packages, nb::dict kwargs) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    // The explicit two-argument super, with the class read from the module, goes on to the class
    // after `CodeInterpreterSandbox` in the instance's method resolution order, so a subclass's
    // own `__init__` chain is kept.
    super_type(M.attr("CodeInterpreterSandbox"), self).attr("__init__")(**kwargs);
    self.attr("language") = language;
    // A fresh list when none were asked for, never a shared default.
    self.attr("additional_packages") = truthy(additional_packages) ? additional_packages : nb::list();
}

// Picks the first non-empty text among the result's error and stderr. With neither, a status whose
// value is V and exit code 2 render as "V (exit code 2)".
nb::object detail_of(nb::object self, nb::object result) {
    nb::object error = result.attr("error");
    // Truthiness is tested, not None, so an empty error string falls through to stderr.
    if (truthy(error)) return error;
    nb::object stderr_ = result.attr("stderr");
    if (truthy(stderr_)) return stderr_;
    return nb::str("{} (exit code {})").attr("format")(result.attr("status").attr("value"), result.attr("exit_code"));
}

// The language gate comes from `supports_automatic_install`. The install step is looked up on the
// instance, so a subclass can replace it without changing this gate.
task<nb::object> setup_python_channels(nb::object self) {
    if (!truthy(M.attr("supports_automatic_install")(self.attr("language")))) {
        // Other languages keep working; only the pip install does not apply to them.
        log(M.attr("logger"), "warning", self.attr("_non_python_skip_message")());
        co_return nb::none();
    }
    // Awaited here, so an install failure raised by `_raise_if_failed` leaves through this method
    // to whoever set the sandbox up.
    co_await self.attr("_install_additional_packages")();
    co_return nb::none();
}

// `NON_PYTHON_SKIPPED` has three slots: the language, the dropped-packages sentence, then the
// language again. With packages `['numpy']` the middle slot reads "['numpy'] was NOT installed. ";
// with no packages it is empty, and the next sentence follows at once.
nb::object non_python_skip_message(nb::object self) {
    nb::object messages = M.attr("PackageInstallErrorMessage");
    nb::object packages = self.attr("additional_packages");
    nb::object dropped = truthy(packages) ? messages.attr("PACKAGES_DROPPED").attr("format")(packages) : nb::str("");
    nb::object language = self.attr("language");
    return messages.attr("NON_PYTHON_SKIPPED").attr("format")(language, dropped, language);
}

// Nothing runs for an empty list. The install code runs through the instance's own `execute_code`
// with `DEFAULT_INSTALL_TIMEOUT` rather than a per-call default. That method returns a failed
// install as a result instead of raising, so the result is checked explicitly afterwards.
task<nb::object> install_additional_packages(nb::object self) {
    nb::object packages = self.attr("additional_packages");
    if (!truthy(packages)) co_return nb::none();
    nb::object code = M.attr("get_install_code")(self.attr("language"), packages);
    nb::object run = self.attr("execute_code")(code, nb::arg("timeout") = M.attr("DEFAULT_INSTALL_TIMEOUT"));
    nb::object result = co_await run;
    self.attr("_raise_if_failed")(result);
    co_return nb::none();
}

// Only `ExecutionStatus.SUCCESS` passes. Any other status raises `SandboxExecutionError` at the
// `PACKAGE_INSTALL` stage, with the package list and the `_detail` text filling the two slots of
// `INSTALL_FAILED`.
void raise_if_failed(nb::object self, nb::object result) {
    if (result.attr("status").equal(M.attr("ExecutionStatus").attr("SUCCESS"))) return;
    nb::object message = M.attr("PackageInstallErrorMessage")
                             .attr("INSTALL_FAILED")
                             .attr("format")(self.attr("additional_packages"), self.attr("_detail")(result));
    nb::dict kwargs;
    kwargs["stage"] = M.attr("Stage").attr("PACKAGE_INSTALL");
    raise(M.attr("SandboxExecutionError")(message, **kwargs));
}

// `files` must support `len()` and be iterated twice: once for the byte total, then again for the
// upload paths.
task<nb::object> upload_files(nb::object self, nb::object files, nb::object upload_dir) {
    nb::object backend = self.attr("_BACKEND");
    // An empty `_BACKEND` (the base class's `''`) falls back to the class name. A subclass
    // `MySandbox` that sets none is reported as "MySandbox" in the span, the log and the error
    // text.
    if (!truthy(backend)) backend = self.type().attr("__name__");
    Py_ssize_t count = PyObject_Length(files.ptr());
    // A negative length means `len()` raised; that pending Python exception is raised here.
    if (count < 0) throw_error_already_set();
    nb::object file_count = nb::int_(count);
    nb::object sandbox_id = self.attr("sandbox_id");

    nb::object attr = M.attr("SpanAttr");
    // `TOTAL_BYTES` is the sum of `len(file.data)` in Python ints, so it cannot overflow. For
    // example, two files of 10 and 5 bytes give 15.
    nb::object total = nb::int_(0);
    for (nb::handle file : files) {
        Py_ssize_t size = PyObject_Length(file.attr("data").ptr());
        if (size < 0) throw_error_already_set();
        total = total + nb::int_(size);
    }
    nb::dict span_attrs;
    span_attrs[attr.attr("BACKEND")] = backend;
    span_attrs[attr.attr("FILE_COUNT")] = file_count;
    span_attrs[attr.attr("TOTAL_BYTES")] = total;
    span_attrs[attr.attr("SANDBOX_ID")] = sandbox_id;
    // The attributes go to the current span, which the `@traced(SpanName.UPLOAD)` decorator on
    // `_upload_files` opened.
    M.attr("set_current_span_attributes")(**span_attrs);

    // Path failures are the caller's, not the provider's: they propagate as they are.
    nb::list entries;
    nb::object build_upload_path = M.attr("build_upload_path");
    nb::object default_dir = self.attr("_DEFAULT_UPLOAD_DIR");
    for (nb::handle file : files) {
        // Each path comes from the file's name, the caller's `upload_dir` and the class's
        // `_DEFAULT_UPLOAD_DIR`. Every path is built before any write, so one bad name stops the
        // whole batch with nothing sent.
        nb::object path = build_upload_path(file.attr("filename"), upload_dir, default_dir);
        entries.append(nb::make_tuple(path, file.attr("data")));
    }

    // The write can swallow the caller's cancellation and then return or fail: the
    // cancellation goes on, with no upload reported, failed or done, and no code run after.
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        // The whole batch in one provider operation.
        nb::object writing = self.attr("_write_files")(entries);
        co_await writing;
    } catch (...) {
        // The failure is kept rather than handled here: the cancellation check below must run
        // first, so a failure that replaced a cancellation is never reported.
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    nb::object status = M.attr("ExecutionStatus");
    // On success only the status is added to the span; the batch's other attributes were set
    // before the write.
    if (!failure.is_valid()) {
        nb::dict done;
        done[attr.attr("STATUS")] = status.attr("SUCCESS").attr("value");
        M.attr("set_current_span_attributes")(**done);
        co_return nb::none();
    }
    nb::dict failed;
    failed[attr.attr("STATUS")] = status.attr("ERROR").attr("value");
    M.attr("set_current_span_attributes")(**failed);
    nb::object message =
        M.attr("UploadErrorMessage").attr("UPLOAD_FAILED").attr("format")(file_count, backend, failure);
    nb::object stage = M.attr("Stage").attr("EXECUTION");
    nb::dict extra;
    // The log's `error_code` carries the same `Stage.EXECUTION` that the raised error gets.
    extra["error_code"] = stage;
    extra["backend"] = backend;
    extra["sandbox_id"] = sandbox_id;
    extra["file_count"] = file_count;
    log(M.attr("logger"), "warning", message, failure, extra);
    nb::dict kwargs;
    kwargs["stage"] = stage;
    // The provider's failure becomes the `__cause__` of the raised error, so its type and
    // traceback stay reachable.
    raise_from(M.attr("SandboxExecutionError")(message, **kwargs), failure);
}

// Used by backends that do not override it. The `NotImplementedError` it raises is an ordinary
// exception, so `_upload_files` logs it and wraps it like any write failure, e.g. "Failed to
// upload 1 file(s) to sandbox backend 'MySandbox': MySandbox does not implement _write_files".
task<nb::object> write_files(nb::object self, nb::object entries) {
    nb::object text =
        M.attr("UploadErrorMessage").attr("WRITE_FILES_NOT_IMPLEMENTED").attr("format")(self.type().attr("__name__"));
    raise_type(PyExc_NotImplementedError, text);
    co_return nb::none();
}

// The bodies of the abstract members only raise `NotImplementedError`, which a subclass reaches
// only by calling them through `super()`.
task<nb::object> abstract_execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                                       nb::object upload_dir, nb::object on_stdout, nb::object on_stderr,
                                       nb::dict kwargs) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

task<nb::object> abstract_execute_command(nb::object self, nb::object cmd, nb::object env, nb::object timeout) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

task<nb::object> abstract_set_timeout(nb::object self, nb::object seconds) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

nb::object abstract_sandbox_id(nb::object self) { raise(nb::handle(PyExc_NotImplementedError)); }

void define(module_builder& m) {
    m.doc("The code-interpreter sandbox contract: execution, commands, lifetime, package install and upload.");
    m.import_from("abc", {"abstractmethod"});
    m.import_from("collections.abc", {"Callable", "Mapping"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_INSTALL_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language", "PackageInstallErrorMessage",
                   "UploadErrorMessage"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"build_upload_path", "get_install_code", "supports_automatic_install"});
    m.import_from("vindra_tools.code_interpreter.errors", {"SandboxExecutionError", "Stage"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    // One logger, made when the module loads and named after it; `setup_python_channels` and
    // `upload_files` both write to it.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.klass(
        "class CodeInterpreterSandbox(BaseSandbox): 'Abstract contract of the sandbox backends that execute code.'",
        [](class_builder& c) {
            // Class-level defaults that subclasses override. `_BACKEND` names the backend in spans
            // and errors, and `_DEFAULT_UPLOAD_DIR` is what `build_upload_path` receives when the
            // caller gives no directory.
            c.body(
                "_BACKEND: str = ''\n"
                "_DEFAULT_UPLOAD_DIR: Optional[str] = DEFAULT_UPLOAD_DIR\n");
            c.def("def __init__(self, language: str = Language.PYTHON, "
                  "additional_packages: Optional[list[str]] = None, **kwargs: Any) -> None",
                  init);
            c.def("def _detail(self, result: ExecutionResult) -> str:\n"
                  "    'The failure text of a result: its error, else its stderr, else its status and exit code.'",
                  detail_of);
            c.def("async def _setup_python_channels(self) -> None:\n"
                  "    'Install `additional_packages` once the sandbox is up; other languages are skipped with "
                  "a warning.'",
                  setup_python_channels);
            c.def("def _non_python_skip_message(self) -> str", non_python_skip_message);
            c.def("async def _install_additional_packages(self) -> None:\n"
                  "    'Install `additional_packages` with pip through this sandbox\\'s own execute_code.'",
                  install_additional_packages);
            c.def("def _raise_if_failed(self, result: ExecutionResult) -> None", raise_if_failed);
            c.def("@traced(SpanName.UPLOAD)\n"
                  "async def _upload_files(self, files: list[Attachment], upload_dir: Optional[str] = None) -> None:\n"
                  "    'Write every attachment of one call into the sandbox in one provider operation.'",
                  upload_files);
            c.def("async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:\n"
                  "    'Write all (path, data) entries in one provider operation; backends that upload override it.'",
                  write_files);
            c.def("@abstractmethod\n"
                  "async def execute_code(self, code: str, timeout: Optional[int] = None, "
                  "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                  "on_stdout: Optional[Callable[[str], Any]] = None, "
                  "on_stderr: Optional[Callable[[str], Any]] = None, **kwargs: Any) -> ExecutionResult:\n"
                  "    'Run code in the sandbox; failures of the code come back as the result, never raised.'",
                  abstract_execute_code);
            c.def("@abstractmethod\n"
                  "async def execute_command(self, cmd: str, *, env: Optional[Mapping[str, str]] = None, "
                  "timeout: Optional[float] = None) -> ExecutionResult:\n"
                  "    'Run a shell command with `env` as additional environment variables.'",
                  abstract_execute_command);
            c.def("@abstractmethod\n"
                  "async def set_timeout(self, seconds: int) -> None:\n"
                  "    'Renew or adjust the sandbox session\\'s lifetime.'",
                  abstract_set_timeout);
            c.def("@property\n"
                  "@abstractmethod\n"
                  "def sandbox_id(self) -> Optional[str]:\n"
                  "    'The identifier of the sandbox session, or None before it has started.'",
                  abstract_sandbox_id);
        });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::code_interpreter_sandbox
