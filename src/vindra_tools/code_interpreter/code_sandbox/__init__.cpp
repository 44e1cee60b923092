// code_sandbox/__init__.cpp -- the sandbox package: provider-neutral contracts, records
// and the failure taxonomy. No backend module and no provider SDK is imported here;
// each backend is imported from its own module.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox {
namespace {

void define(module_builder& m) {
    m.doc("VINDRA Tools Code Interpreter Sandbox module.");
    m.import_from("vindra_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models",
                  {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    m.import_from("vindra_tools.code_interpreter.errors",
                  {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError",
                   "SandboxTerminateError", "Stage", "TemplateBuildError"});
    m.all({"BaseSandbox", "CodeInterpreterSandbox", "ExecutionResult", "ExecutionStatus", "FailureDetail",
           "CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError",
           "SandboxTerminateError", "Stage", "TemplateBuildError"});
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox
