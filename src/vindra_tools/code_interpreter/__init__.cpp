// code_interpreter/__init__.cpp -- the code-interpreter package. It imports nothing, so
// that a host importing one module of the family loads only what that module needs.
#include "runtime/runtime.h"

namespace vt::code_interpreter {
namespace {

void define(module_builder& m) { m.doc("VINDRA Tools Code Interpreter module components."); }

VT_MODULE("vindra_tools.code_interpreter", define);

}  // namespace
}  // namespace vt::code_interpreter
