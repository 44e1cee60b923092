// vindra_tools.mcp.client.session -- one configuration in, one open MCP client session out.
//
// The only code of the client that reads configuration keys and calls the MCP library's
// transports. Every scope opens its own transport and session and closes both, session
// first, when it is left (on errors and cancellation too). Both levels are plain
// asynchronous context-manager objects whose enter and exit run in the caller's task, as
// the anyio cancel scopes inside the library's transports demand.
#include "runtime/runtime.h"
#include "vindra_tools/mcp/client/masked_config.h"

namespace vt::mcp::session {
namespace {

constexpr module_ref M{"vindra_tools.mcp.client.session"};

// PySequence_Contains runs Python's `in` test, so for a dict this checks keys. A negative result
// means Python has already set an exception, which is re-raised here; only an exact 1 counts as
// present.
bool holds(nb::handle mapping, const char* key) {
    int r = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// PyUnicode_Concat needs both operands to be str. A non-str `text` sets a Python error, which is
// thrown. The new reference is stolen so that it is released exactly once.
nb::str concat(const char* prefix, nb::handle text) {
    PyObject* s = PyUnicode_Concat(nb::str(prefix).ptr(), text.ptr());
    if (!s) throw_error_already_set();
    return nb::steal<nb::str>(s);
}

// A new dict holding the mapping's entries, as `**mapping` would spread them.
nb::dict as_dict(nb::handle mapping) {
    nb::dict out;
    // With override set to 1, later keys win. Since `out` starts empty, this is a plain key-by-key
    // copy of any mapping into a fresh dict, which the `**` expansions below require.
    if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) < 0) throw_error_already_set();
    return out;
}

// Every config text that is logged or raised below is built through this one helper.
nb::str config_text(nb::handle config) { return masked_config_text(config); }

// The logger is looked up on the module at each call rather than being held here.
void debug(nb::handle message) { M.attr("logger").attr("debug")(message); }

// ---- module functions ----------------------------------------------------------------

nb::object exclude_keys(nb::object config, nb::object blacklist) {
    // Iterating `config` yields its keys. A key is kept unless the blacklist contains it, and
    // values are shared, not copied. For example, {'transport': 'sse', 'url': u} with the default
    // blacklist becomes {'url': u}.
    nb::dict out;
    for (nb::handle key : config) {
        int skip = PySequence_Contains(blacklist.ptr(), key.ptr());
        if (skip < 0) throw_error_already_set();
        if (!skip) out[key] = config[key];
    }
    return out;
}

// Each factory only builds an unentered scope; no transport is opened until the caller enters it
// with `async with`.
nb::object create_stdio_session(nb::object config) { return M.attr("_TransportScope")("stdio", config); }
nb::object create_sse_session(nb::object config) { return M.attr("_TransportScope")("sse", config); }
nb::object create_streamable_http_session(nb::object config) {
    return M.attr("_TransportScope")("streamable_http", config);
}

nb::object create_session(nb::object config) { return M.attr("_SessionScope")(config); }

// ---- the transport scope -------------------------------------------------------------

// Builds the ClientSession over the transport's streams and enters it on `stack`.
task<nb::object> enter_client_session(nb::object stack, nb::object read, nb::object write, nb::object config) {
    // A missing, None or empty `session_kwargs` gives no extra keywords. Otherwise its entries are
    // copied into the dict that is spread into ClientSession.
    nb::object extra = config.attr("get")("session_kwargs");
    nb::dict kwargs = truthy(extra) ? as_dict(extra) : nb::dict();
    nb::object session = M.attr("ClientSession")(read, write, **kwargs);
    // The session is entered on the same stack after the transport. The stack exits in reverse
    // order, so the session closes before its transport.
    co_return co_await stack.attr("enter_async_context")(session);
}

task<nb::object> open_stdio(nb::object stack, nb::object config) {
    // The child would otherwise start without PATH when the caller gives an environment.
    nb::object env = config.attr("get")("env");
    // `env` is changed in place. For example, {'FOO': '1'} gains 'PATH' from this process's
    // environment, or '' if this process has none.
    if (!env.is_none() && !holds(env, "PATH"))
        env["PATH"] = M.attr("os").attr("environ").attr("get")("PATH", "");
    // A missing, None or empty `args` fails here, before any child process is started.
    if (!truthy(config.attr("get")("args"))) raise_type(PyExc_ValueError, "args is required for stdio configuration");
    nb::object params = M.attr("StdioServerParameters")(**as_dict(config));
    nb::object streams = co_await stack.attr("enter_async_context")(M.attr("stdio_client")(params));
    // The stdio client yields the read stream first and the write stream second.
    std::vector<nb::object> rw = unpack(streams, 2);
    // The message is logged only once the transport is open.
    debug(concat("Creating new stdio session with config: ", config_text(config)));
    co_return co_await enter_client_session(stack, rw[0], rw[1], config);
}

// `values` is how many items the client yields: 2 for SSE and 3 for streamable HTTP. Only the
// first two, the read and write streams, are used.
task<nb::object> open_http(nb::object stack, nb::object config, const char* client, Py_ssize_t values,
                           const char* note) {
    nb::object headers = config.attr("get")("headers", nb::dict());
    if (truthy(headers)) {
        nb::dict kept;
        for (nb::handle item : headers.attr("items")()) {
            nb::object pair = nb::borrow(item);
            // Headers whose value is None are dropped; {'A': '1', 'B': None} keeps only 'A'. The
            // filtered dict replaces 'headers' in `config` itself, which is the _exclude_keys copy
            // when reached through _SessionScope.
            if (!nb::object(pair[1]).is_none()) kept[nb::object(pair[0])] = nb::object(pair[1]);
        }
        config["headers"] = kept;
    }
    // session_kwargs configures the session only; the HTTP transports refuse unknown keywords.
    nb::dict kwargs = as_dict(config);
    // The key is known to be present, so the deletion result is not checked.
    if (kwargs.contains("session_kwargs")) PyDict_DelItemString(kwargs.ptr(), "session_kwargs");
    nb::object streams = co_await stack.attr("enter_async_context")(M.attr(client)(**kwargs));
    std::vector<nb::object> parts = unpack(streams, values);
    debug(concat(note, config_text(config)));
    co_return co_await enter_client_session(stack, parts[0], parts[1], config);
}

task<nb::object> open_transport(nb::object stack, nb::object kind, nb::object config) {
    // Only "stdio" and "sse" are matched. Every other kind, including "streamable_http", falls
    // through to streamable HTTP.
    if (kind.equal(nb::str("stdio"))) co_return co_await open_stdio(stack, config);
    if (kind.equal(nb::str("sse")))
        co_return co_await open_http(stack, config, "sse_client", 2, "Creating new sse session with config: ");
    co_return co_await open_http(stack, config, "streamablehttp_client", 3,
                                 "Creating new streamable http session with config: ");
}

// Only stores the arguments; all opening happens in __aenter__.
void transport_init(nb::object self, nb::object kind, nb::object config) {
    self.attr("_kind") = kind;
    self.attr("_config") = config;
}

task<nb::object> transport_aenter(nb::object self) {
    // The closure is named, never a temporary argument of a co_await: GCC 12 destroys a
    // temporary closure passed to a coroutine twice.
    nb::object kind = self.attr("_kind");
    nb::object config = self.attr("_config");
    // Whatever was entered before a failure is closed by the stack's exit, with the failure;
    // on success the entered scopes move to a stack kept for __aexit__.
    auto open = [self, kind, config](nb::object stack) -> task<nb::object> {
        // If this raises, pop_all is never reached, so async_with's exit of the temporary stack
        // closes whatever had been entered.
        nb::object s = co_await open_transport(stack, kind, config);
        // pop_all moves every registered exit onto a new stack and empties the temporary one.
        // Leaving async_with therefore closes nothing on success, and the session stays open until
        // __aexit__.
        self.attr("_stack") = stack.attr("pop_all")();
        co_return s;
    };
    nb::object session = co_await async_with(M.attr("AsyncExitStack")(), open);
    // `_stack` is set only after open_transport returned inside the body. If it is absent, no
    // session may be handed out, because nothing would later close it.
    if (!nb::hasattr(self, "_stack")) raise_type(PyExc_RuntimeError, "the transport closed before the session opened");
    co_return session;
}

task<nb::object> transport_aexit(nb::object self, nb::object exc_type, nb::object exc, nb::object tb) {
    // Popping `_stack` makes a second __aexit__ return False and do nothing.
    nb::object stack = self.attr("__dict__").attr("pop")("_stack", nb::none());
    if (stack.is_none()) co_return nb::bool_(false);
    // The stack's result is returned, so a true value from an inner exit suppresses the exception.
    co_return co_await stack.attr("__aexit__")(exc_type, exc, tb);
}

// ---- the session scope ---------------------------------------------------------------

void scope_init(nb::object self, nb::object config) { self.attr("_config") = config; }

task<nb::object> scope_aenter(nb::object self) {
    nb::object config = self.attr("_config");
    debug(concat("Creating session with config: ", config_text(config)));
    nb::object transport = config.attr("get")("transport");
    const char* factory;
    const char* note;
    // The checks run in order and `command` wins over `url`. {'command': c, 'url': u} gives stdio,
    // {'url': u, 'transport': SSE_TRANSPORT} gives SSE, and {'url': u} alone gives streamable
    // HTTP.
    if (holds(config, "command") || transport.equal(M.attr("STDIO_TRANSPORT"))) {
        factory = "_create_stdio_session";
        note = "Creating stdio session";
    } else if (holds(config, "url") && transport.equal(M.attr("SSE_TRANSPORT"))) {
        factory = "_create_sse_session";
        note = "Creating sse session";
    } else if (holds(config, "url")) {
        factory = "_create_streamable_http_session";
        note = "Creating streamable http session";
    } else {
        // Neither `command`, a stdio transport nor `url` was given, so no factory is chosen.
        raise_type(PyExc_ValueError, concat("Invalid configuration: ", config_text(config)));
    }
    debug(nb::str(note));
    // _exclude_keys drops 'transport' so that it never reaches the transport's parameters. The
    // factory is looked up by name on the module at call time.
    nb::object inner = M.attr(factory)(M.attr("_exclude_keys")(config));
    // __aenter__ is taken from the type, as `async with` does.
    nb::object session = co_await nb::borrow(inner.type()).attr("__aenter__")(inner);
    // `_inner` is stored only after a successful enter, so __aexit__ acts only on a scope that
    // actually opened.
    self.attr("_inner") = inner;
    co_return session;
}

task<nb::object> scope_aexit(nb::object self, nb::object exc_type, nb::object exc, nb::object tb) {
    nb::object inner = self.attr("__dict__").attr("pop")("_inner", nb::none());
    if (inner.is_none()) co_return nb::bool_(false);
    // The inner scope's result is passed through, so its suppression decision stands.
    co_return co_await nb::borrow(inner.type()).attr("__aexit__")(inner, exc_type, exc, tb);
}

// Each import and definition below becomes a module attribute that the M.attr lookups above
// resolve at call time.
void define(module_builder& m) {
    m.doc("Open one MCP client session from one server configuration, over stdio, SSE or streamable HTTP.");
    m.import("logging");
    m.import("os");
    m.import_from("contextlib", {"AsyncExitStack"});
    m.import_from("datetime", {"timedelta"});
    m.import_from("mcp", {"ClientSession", "StdioServerParameters"});
    m.import_from("mcp.client.sse", {"sse_client"});
    m.import_from("mcp.client.stdio", {"stdio_client"});
    m.import_from("mcp.client.streamable_http", {"streamablehttp_client"});
    m.import_from("vindra_tools.mcp.client.config",
                  {"SSE_TRANSPORT", "STDIO_TRANSPORT", "EncodingErrorHandler", "MCPConfiguration",
                   "SseConfiguration", "StdioConfiguration", "StreamConfiguration"});

    m.exec(
        "_CONFIG_BLACKLIST = {'transport'}\n"
        "logger = logging.getLogger(__name__)\n"
        "DEFAULT_ENCODING = 'utf-8'\n"
        "DEFAULT_ENCODING_ERROR_HANDLER: EncodingErrorHandler = 'strict'\n"
        "DEFAULT_HTTP_TIMEOUT = 5\n"
        "DEFAULT_SSE_READ_TIMEOUT = 60 * 5\n"
        "DEFAULT_STREAMABLE_HTTP_TIMEOUT = timedelta(seconds=30)\n"
        "DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT = timedelta(seconds=60 * 5)\n");

    // The default blacklist is bound to the _CONFIG_BLACKLIST set from the exec above, so the
    // module-level set must exist before this definition.
    m.def("def _exclude_keys(config: dict, blacklist: set = _CONFIG_BLACKLIST) -> dict:\n"
          "    'Return a copy of `config` without the keys in `blacklist`; values are shared.'",
          exclude_keys);

    m.klass("class _TransportScope: 'Opens one transport and a ClientSession over it; closes both on exit.'",
            [](class_builder& c) {
                c.def("def __init__(self, kind, config)", transport_init);
                c.def("async def __aenter__(self)", transport_aenter);
                c.def("async def __aexit__(self, exc_type, exc, tb)", transport_aexit);
            });
    m.def("def _create_stdio_session(config: StdioConfiguration):\n"
          "    'Asynchronous context manager: a session with a server started as a child process.'",
          create_stdio_session);
    m.def("def _create_sse_session(config: SseConfiguration):\n"
          "    'Asynchronous context manager: a session with a server over HTTP and server-sent events.'",
          create_sse_session);
    m.def("def _create_streamable_http_session(config: StreamConfiguration):\n"
          "    'Asynchronous context manager: a session with a server over streamable HTTP.'",
          create_streamable_http_session);

    m.klass("class _SessionScope: 'The scope that create_session returns.'", [](class_builder& c) {
        c.def("def __init__(self, config)", scope_init);
        c.def("async def __aenter__(self)", scope_aenter);
        c.def("async def __aexit__(self, exc_type, exc, tb)", scope_aexit);
    });
    m.def("def create_session(config: MCPConfiguration):\n"
          "    '''Asynchronous context manager giving a ClientSession for one server configuration.\n\n"
          "    The transport is chosen from the configuration: a `command` (or transport \"stdio\")\n"
          "    selects stdio, a `url` with transport \"sse\" selects server-sent events, any other\n"
          "    `url` selects streamable HTTP. The session is entered but not initialised: await its\n"
          "    `initialize()` before the first request. Leaving the scope closes the session, then\n"
          "    the transport.\n"
          "    '''",
          create_session);
}

VT_MODULE("vindra_tools.mcp.client.session", define);

}  // namespace
}  // namespace vt::mcp::session
