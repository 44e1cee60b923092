// vindra_tools.mcp -- the package of the Model Context Protocol client. It holds only its
// documentation: importing it loads no submodule.
#include "runtime/runtime.h"

namespace vt::mcp {
namespace {

void define(module_builder& m) { m.doc("Model Context Protocol (MCP) client for agents."); }

VT_MODULE("vindra_tools.mcp", define);

}  // namespace
}  // namespace vt::mcp
