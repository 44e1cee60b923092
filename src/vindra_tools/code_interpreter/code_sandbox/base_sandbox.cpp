// code_sandbox/base_sandbox.cpp -- the abstract root of every sandbox backend: how a
// creation failure is judged transient, how a half-built sandbox is rolled back without
// a cancellation leaking it, and the terminate and download obligations.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::base_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.base_sandbox"};

void init(nb::object self, nb::dict kwargs) {
    // Keywords no class consumed end here, ignored; the rest of the hierarchy gets none.
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("BaseSandbox"), self).attr("__init__")();
}

nb::object is_transient_create_error(nb::object cls, nb::object exc) {
    int timeout = PyObject_IsInstance(exc.ptr(), PyExc_TimeoutError);
    int connection = timeout == 1 ? 1 : PyObject_IsInstance(exc.ptr(), PyExc_ConnectionError);
    if (timeout < 0 || connection < 0) {
        // Judging never raises: something that is not an exception is simply not transient.
        PyErr_Clear();
        return nb::bool_(false);
    }
    return nb::bool_(timeout == 1 || connection == 1);
}

task<nb::object> shielded_rollback(nb::object teardown, nb::object timeout) {
    try {
        nb::object asyncio = M.attr("asyncio");
        nb::object running = asyncio.attr("ensure_future")(teardown);
        // Kept alive until it ends, however early the caller stops waiting; a rollback
        // that stopped waiting reports nothing, so its failure is not reported either.
        keep_until_done(M.attr("_ROLLBACK_TASKS"), running);
        nb::object shielded = asyncio.attr("shield")(running);
        co_await with_deadline(shielded, timeout);
    } catch (const cancelled_error&) {
        // The caller's cancellation is absorbed so that the creation failure that started
        // the rollback is what propagates; the teardown itself runs on.
    } catch (...) {
        // Ordinary failures of the teardown, and the expired deadline, end here silently;
        // interrupts and exit requests go on.
        catch_ordinary();
    }
    co_return nb::none();
}

task<nb::object> abstract_terminate(nb::object self, nb::object timeout) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

task<nb::object> abstract_download_file(nb::object self, nb::object file_path, nb::object timeout) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

void define(module_builder& m) {
    m.doc("The base sandbox contract shared by every sandbox backend.");
    m.import("asyncio");
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.import_from("collections.abc", {"Coroutine"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));
    // Rollback teardowns still running after their caller stopped waiting.
    m.set("_ROLLBACK_TASKS", nb::set());

    m.klass("class BaseSandbox(ABC): 'Abstract root of every sandbox backend: creation classifier, rollback, "
            "terminate and download.'",
            [](class_builder& c) {
                c.def("def __init__(self, **kwargs: Any) -> None", init);
                c.def("@classmethod\n"
                      "def _is_transient_create_error(cls, exc: BaseException) -> bool:\n"
                      "    'True for a timeout error or a connection error: a creation failure worth retrying.'",
                      is_transient_create_error);
                c.def("@staticmethod\n"
                      "async def _shielded_rollback(teardown: Coroutine[Any, Any, None], *, "
                      "timeout: Optional[float] = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
                      "    'Run a rollback teardown shielded from cancellation, waiting at most `timeout` seconds.'",
                      shielded_rollback);
                c.def("@abstractmethod\n"
                      "async def terminate(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
                      "    'Tear the sandbox down within `timeout` seconds, retries included.'",
                      abstract_terminate);
                c.def("@abstractmethod\n"
                      "async def download_file(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) "
                      "-> Optional[bytes]:\n"
                      "    'The content of a file inside the sandbox, or None when the download fails.'",
                      abstract_download_file);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.base_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::base_sandbox
