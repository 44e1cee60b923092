// vindra_tools.mcp.client.langchain -- the LangChain adapter package, imported by hosts on
// their own (the MCP client package never loads it).
#include "runtime/runtime.h"

namespace vt::mcp::langchain_pkg {
namespace {

void define(module_builder& m) {
    m.doc("LangChain adapter of the MCP client: server tools as StructuredTools, resources as Blobs.");
    m.import_from("vindra_tools.mcp.client.langchain.client", {"LangchainMCPClient"});
    m.all({"LangchainMCPClient"});
}

VT_MODULE("vindra_tools.mcp.client.langchain", define);

}  // namespace
}  // namespace vt::mcp::langchain_pkg
