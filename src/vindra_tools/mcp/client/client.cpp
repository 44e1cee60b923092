// vindra_tools.mcp.client.client -- MCPClient, the entry point of the MCP client.
//
// The client keeps only its server configurations; every operation opens, initialises
// and closes its own sessions. All-server listings run one task per server and keep the
// mapping's order.
#include "runtime/runtime.h"

namespace vt::mcp::client {
namespace {

// Module handle through which the functions below reach this module's own globals (logger,
// asyncio, the loaders, create_session) as `define` imports them.
constexpr module_ref M{"vindra_tools.mcp.client.client"};

// Builds prefix + str(value) + suffix as one str: prefix 'Server ', value 'fs' and suffix ' not
// found.' give 'Server fs not found.'. A failed format leaves the Python error set, and that error
// is rethrown.
nb::str text_of(const char* prefix, nb::handle value, const char* suffix = "") {
    nb::str s(value);  // the name's str(), as an f-string shows it
    nb::str out = nb::steal<nb::str>(PyUnicode_FromFormat("%s%U%s", prefix, s.ptr(), suffix));
    if (!out.is_valid()) throw_error_already_set();
    return out;
}

// Python's `key in mapping`, which for a dict tests keys, not values. A result of -1 means the
// test itself raised (an unhashable key, say), and that error is rethrown instead of being read as
// absence.
bool holds(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

void debug(nb::handle message) { M.attr("logger").attr("debug")(message); }

// Shared by the single-server paths, so an unknown name is always reported as a ValueError with
// this text instead of a KeyError from indexing.
[[noreturn]] void not_found(nb::handle server) {
    raise_type(PyExc_ValueError, text_of("Server ", server, " not found."));
}

void client_init(nb::object self, nb::object servers) {
    // Any falsy `servers`, such as None or an empty dict, is refused when the client is
    // constructed.
    if (!truthy(servers)) raise_type(PyExc_ValueError, "No MCP servers provided.");
    self.attr("servers") = servers;
}

// A fresh list, so a caller can change it without touching the kept mapping.
nb::object get_servers(nb::object self) { return nb::list(self.attr("servers").attr("keys")()); }

// One task per configured server, created before the first suspension so they start
// together; gather returns the per-server lists in mapping order, not finishing order.
task<nb::object> gather_all(nb::object self, bool tools) {
    nb::object asyncio = M.attr("asyncio");
    // The loader is looked up in the module at call time. The tool path also passes the bound
    // `_process_tool`, so a subclass's override shapes every listed tool.
    nb::object loader = M.attr(tools ? "load_mcp_tools" : "load_mcp_resources");
    nb::list tasks;
    for (nb::handle config : self.attr("servers").attr("values")()) {
        nb::object coro = tools ? loader(nb::arg("config") = config, nb::arg("tool_adapter") = self.attr("_process_tool"))
                                : loader(nb::arg("config") = config);
        tasks.append(asyncio.attr("create_task")(coro));
    }
    // If any server's load raises, that exception propagates from this await and no combined list
    // is returned.
    nb::object per_server = co_await asyncio.attr("gather")(*nb::tuple(tasks));
    nb::list out;
    // Each chunk is one server's list, extended in place onto `out`: a -> [t1, t2] and b -> [t3]
    // give [t1, t2, t3].
    for (nb::handle chunk : per_server) {
        nb::object r = nb::steal(PyNumber_InPlaceAdd(out.ptr(), chunk.ptr()));
        if (!r.is_valid()) throw_error_already_set();
    }
    co_return out;
}

task<nb::object> get_tools(nb::object self, nb::object server) {
    // Truthiness, not `is None`, picks the branch, so an empty-string name lists every server.
    if (truthy(server)) {
        debug(text_of("Getting tools for server: ", server));
        nb::object servers = self.attr("servers");
        if (!holds(servers, server)) not_found(server);
        co_return co_await M.attr("load_mcp_tools")(nb::arg("config") = servers[server],
                                                    nb::arg("tool_adapter") = self.attr("_process_tool"));
    }
    debug(nb::str("Getting tools for all servers"));
    co_return co_await gather_all(self, true);
}

task<nb::object> get_resources(nb::object self, nb::object server) {
    if (truthy(server)) {
        debug(text_of("Getting resources for server: ", server));
        nb::object servers = self.attr("servers");
        if (!holds(servers, server)) not_found(server);
        co_return co_await M.attr("load_mcp_resources")(nb::arg("config") = servers[server]);
    }
    debug(nb::str("Getting resources for all servers"));
    co_return co_await gather_all(self, false);
}

task<nb::object> get_resource(nb::object self, nb::object server, nb::object resource_uri) {
    nb::object servers = self.attr("servers");
    // There is no truthiness test here: None or '' is looked up as a key and raises the not-found
    // error unless the mapping holds it.
    if (!holds(servers, server)) not_found(server);
    // The hook runs while this session is still open; the session closes after it returns.
    // (A named closure: GCC 12 destroys a temporary closure argument of a coroutine twice.)
    auto read = [self, server, resource_uri](nb::object session) -> task<nb::object> {
        co_await session.attr("initialize")();
        nb::object reply = co_await session.attr("read_resource")(resource_uri);
        // Only the first contents item reaches the hook; any further items of the reply are
        // dropped.
        nb::object first = reply.attr("contents")[0];
        // The configuration is read from the mapping when the hook runs, not captured before the
        // session opened.
        nb::object config = self.attr("servers")[server];
        co_return co_await self.attr("_process_resource")(first, config);
    };
    // `async_with` enters the session made by `create_session` and runs `read` inside it, so
    // initialisation, the read and the hook all finish before the session exits.
    co_return co_await async_with(M.attr("create_session")(servers[server]), read);
}

// Identity hooks: the base client hands out the loaders' tool objects and the raw contents item
// unchanged.
nb::object process_tool(nb::object self, nb::object tool, nb::object config) { return tool; }

task<nb::object> process_resource(nb::object self, nb::object resource, nb::object config) { co_return resource; }

void define(module_builder& m) {
    m.doc("MCPClient: list the tools and resources of named MCP servers and read their resources.");
    m.import("asyncio");
    m.import("logging");
    m.import_from("abc", {"ABC"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_tools.mcp.client.config", {"MCPConfiguration"});
    m.import_from("vindra_tools.mcp.client.resource", {"MCPResource", "load_mcp_resources"});
    m.import_from("vindra_tools.mcp.client.session", {"create_session"});
    m.import_from("vindra_tools.mcp.client.tool", {"MCPTool", "load_mcp_tools"});
    // `logger` is a module global that `debug` looks up again on each call.
    m.exec("logger = logging.getLogger(__name__)\n");

    m.klass("class MCPClient(ABC):\n"
            "    '''Client of named MCP servers.\n\n"
            "    `servers` maps a server name to its configuration; the mapping is kept, not copied.\n"
            "    Every operation opens its own sessions and closes them before it returns. Subclasses\n"
            "    replace `_process_tool` and `_process_resource` to hand out their own objects.\n"
            "    '''",
            [](class_builder& c) {
                // This is an annotation only; `__init__` sets the value on each instance.
                c.body("servers: dict[str, MCPConfiguration]\n");
                c.def("def __init__(self, servers: dict[str, MCPConfiguration]) -> None", client_init);
                c.def("def get_servers(self) -> list[str]:\n    'The configured server names, in mapping order.'",
                      get_servers);
                c.def("async def get_tools(self, server: Optional[str] = None) -> list[Any]:\n"
                      "    'The tools of `server`, or of every server (in mapping order) when no name is given.'",
                      get_tools);
                c.def("async def get_resources(self, server: Optional[str] = None) -> list[MCPResource]:\n"
                      "    'The resources of `server`, or of every server (in mapping order) when no name is given.'",
                      get_resources);
                c.def("async def get_resource(self, server: str, resource_uri: str) -> Any:\n"
                      "    'Read one resource of `server` and return what `_process_resource` makes of it.'",
                      get_resource);
                c.def("def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> Any:\n"
                      "    'Hook: what `get_tools` returns for one listed tool (synchronous). The base returns it unchanged.'",
                      process_tool);
                c.def("async def _process_resource(self, resource: Any, config: MCPConfiguration) -> Any:\n"
                      "    'Hook: what `get_resource` returns for the first contents item read. The base returns it unchanged.'",
                      process_resource);
            });
}

VT_MODULE("vindra_tools.mcp.client.client", define);

}  // namespace
}  // namespace vt::mcp::client
