// code_interpreter/code_interpreter/tools/__init__.cpp -- the tools handed to the model.
#include "runtime/runtime.h"

namespace vt::code_interpreter::tools_pkg {
namespace {

void define(module_builder& m) {
    m.doc("Tools for code interpretation.");
    m.import_from("vindra_tools.code_interpreter.code_interpreter.tools.tools", {"create_execute_code_tool"});
    m.all({"create_execute_code_tool"});
}

VT_MODULE("vindra_tools.code_interpreter.code_interpreter.tools", define);

}  // namespace
}  // namespace vt::code_interpreter::tools_pkg
