// code_interpreter/code_interpreter/tools/tools.cpp -- the execute-code tool: a LangChain
// tool, made with LangChain's own `tool` decorator, that runs the model's code in one
// sandbox of any backend, collects each run's text in the caller's list and answers the
// model with the output, or "Error: " and the failure.
//
// Each tool is a real coroutine function `execute_code_tool(code, timeout=30)` of the
// declared signature, whose body is bound to that tool's sandbox, list and attachments;
// LangChain reads its name and argument schema from it.
#include "runtime/runtime.h"

namespace vt::code_interpreter::interpreter::tools {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_interpreter.tools.tools"};

constexpr const char* TOOL_DECLARATION = "async def execute_code_tool(code: str, timeout: int = 30) -> str";

task<nb::object> run_code(nb::object sandbox, nb::object execution_outputs, nb::object files, nb::object code,
                          nb::object timeout) {
    // Only the attachments and the limit: the sandbox's own upload directory applies and
    // nothing is streamed.
    nb::object run = sandbox.attr("execute_code")(code, nb::arg("files") = files, nb::arg("timeout") = timeout);
    nb::object result = co_await run;
    nb::object text = result.attr("text");
    execution_outputs.attr("append")(text);
    if (result.attr("status").attr("value").equal(nb::str("success"))) {
        // Emptiness is judged before stripping: blank output answers the empty text.
        if (!truthy(text)) co_return nb::str("Code executed successfully (no output)");
        co_return text.attr("strip")();
    }
    nb::object error = result.attr("error");
    nb::object detail = truthy(error) ? error : result.attr("stderr");
    co_return nb::str("Error: ") + detail;
}

// A new coroutine function of the declared template's signature whose body is `body`: the
// template's compiled forwarder with its one closure cell holding the new body, so making a
// tool compiles nothing.
nb::object with_body(nb::handle declared, nb::object body) {
    nb::object function = nb::steal(PyFunction_New(declared.attr("__code__").ptr(), declared.attr("__globals__").ptr()));
    if (!function.is_valid()) throw_error_already_set();
    nb::object cell = nb::steal(PyCell_New(body.ptr()));
    if (!cell.is_valid()) throw_error_already_set();
    if (PyFunction_SetClosure(function.ptr(), nb::make_tuple(cell).ptr()) < 0) throw_error_already_set();
    if (PyFunction_SetDefaults(function.ptr(), declared.attr("__defaults__").ptr()) < 0) throw_error_already_set();
    function.attr("__kwdefaults__") = declared.attr("__kwdefaults__");
    function.attr("__annotations__") = nb::dict(declared.attr("__annotations__"));
    function.attr("__qualname__") = declared.attr("__qualname__");
    return function;
}

nb::object unbound_tool(nb::object code, nb::object timeout) {
    raise_type(PyExc_RuntimeError, "the execute-code tool template is not bound to a sandbox");
}

nb::object create_execute_code_tool(nb::object sandbox, nb::object execution_outputs, nb::object files) {
    nb::object description =
        nb::str("Execute ") + py_str(sandbox.attr("language")) +
        nb::str(" code in a secure sandbox environment. Each code execution starts completely fresh with no "
                "memory of previous executions. Use print() statements to display results, as only printed "
                "output is visible.");
    nb::object decorator = M.attr("tool")(nb::arg("description") = description);
    // The bound values travel in a partial, where the garbage collector sees them: a tool
    // kept by its own sandbox is still collected.
    nb::object body = M.attr("partial")(M.attr("_run_execute_code_tool"), sandbox, execution_outputs, files);
    nb::object execute_code_tool = with_body(M.attr("_EXECUTE_CODE_TOOL"), body);
    return decorator(execute_code_tool);
}

void define(module_builder& m) {
    m.doc("The execute-code tool that a language model calls to run code in a sandbox.");
    m.import_from("functools", {"partial"});
    m.import_from("typing", {"Optional"});
    m.import_from("langchain_core.tools", {"BaseTool", "tool"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});

    // The tool coroutine's declaration, compiled once; every tool gets a copy whose body is
    // the runner bound to its sandbox, list and attachments.
    nb::dict scope;
    nb::object declared = m.define_function(TOOL_DECLARATION, detail::body_callable(unbound_tool), scope,
                                            "create_execute_code_tool.<locals>.");
    nb::object runner = detail::body_callable(run_code);
    detail::body_base* run_body = detail::body_of(runner);
    run_body->name = declared.attr("__name__");
    run_body->qualname = declared.attr("__qualname__");
    m.set("_EXECUTE_CODE_TOOL", declared);
    m.set("_run_execute_code_tool", runner);

    m.def("def create_execute_code_tool(sandbox: CodeInterpreterSandbox, execution_outputs: list[str], "
          "files: Optional[list[Attachment]] = None) -> BaseTool:\n"
          "    '''The LangChain tool \"execute_code_tool\" (arguments `code` and `timeout`, 30 seconds by\n"
          "    default) that runs code in `sandbox` with `files` uploaded before every run, appends each\n"
          "    run\\'s text to `execution_outputs` and answers with its output or \"Error: \" and the failure.\n"
          "    '''",
          create_execute_code_tool);
}

VT_MODULE("vindra_tools.code_interpreter.code_interpreter.tools.tools", define);

}  // namespace
}  // namespace vt::code_interpreter::interpreter::tools
