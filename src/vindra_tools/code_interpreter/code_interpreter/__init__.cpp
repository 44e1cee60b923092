// code_interpreter/code_interpreter/__init__.cpp -- the model-driven interpreter package.
// It re-exports nothing: hosts import `code_interpreter`, `sandbox_code_interpreter` and
// `tools` by their own names, so importing the package loads none of them.
#include "runtime/runtime.h"

namespace vt::code_interpreter::interpreter_pkg {
namespace {

void define(module_builder& m) { m.doc("VINDRA Tools Code Interpreter module."); }

VT_MODULE("vindra_tools.code_interpreter.code_interpreter", define);

}  // namespace
}  // namespace vt::code_interpreter::interpreter_pkg
