// code_sandbox/opensandbox_sandbox.cpp -- sandboxes on an OpenSandbox server: creation
// from an image, a pool or a named snapshot, a Jupyter kernel for code, the execution
// daemon (execd) for files and shell commands, and termination.
//
// Creation is the only way to a ready instance. Each attempt asks the service, probes
// execd, starts the execution channel through the class's hooks and installs the extra
// packages; an attempt that fails after the server made a sandbox tears it down under a
// shield before the failure leaves it. The OpenSandbox Lite backend derives from this
// class and replaces the hooks, so every hook is reached through the class or instance
// at hand, and every outside name (SDK classes, `asyncio`, `time`, `logger`...) through
// this module's namespace at call time.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"
#include "runtime/text.h"
#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"

namespace vt::code_interpreter::code_sandbox::opensandbox_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox"};

nb::object message(const char* member) { return M.attr("ErrorMessage").attr(member); }

nb::object seconds(nb::handle value) { return M.attr("timedelta")(nb::arg("seconds") = value); }

constexpr span_attrs_call span_attrs{M};
constexpr span_attr_call span_attr{M};
constexpr span_status_call span_status{M};
constexpr execution_status_call status{M};

[[noreturn]] void raise_start_error(nb::handle text, const char* stage, nb::handle classifier, nb::handle cause) {
    nb::object error = M.attr("SandboxStartError")(text, nb::arg("stage") = M.attr("Stage").attr(stage),
                                                   nb::arg("classifier") = classifier);
    raise_from(error, cause);
}

// `text` of every message in a list that may be absent, each without its trailing line
// feeds, joined by single line feeds: written straight into the result, which a large
// output then costs once.
nb::object joined_lines(nb::handle messages) {
    std::vector<nb::object> texts;
    if (!messages.is_none()) {
        for (nb::handle item : messages) texts.push_back(item.attr("text"));
    }
    return join_stripped_lines(texts);
}

// ---- the class: construction and small operations -------------------------------------------

void init(nb::object self, nb::object language, nb::object additional_packages) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("OpenSandbox"), self)
        .attr("__init__")(nb::arg("language") = language, nb::arg("additional_packages") = additional_packages);
    self.attr("_sandbox") = nb::none();
    self.attr("_interpreter") = nb::none();
}

nb::object is_transient_create_error(nb::object cls, nb::object exc) {
    for (const char* kind : {"SandboxReadyTimeoutException", "SandboxUnhealthyException", "PoolEmptyException",
                             "PoolAcquireFailedException", "PoolStateStoreUnavailableException"}) {
        if (is_instance(exc, M.attr(kind))) return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object sandbox_id(nb::object self) {
    nb::object handle = self.attr("_sandbox");
    if (handle.is_none()) return nb::none();
    nb::object id = nb::getattr(handle, "id", nb::none());
    if (truthy(id)) return id;
    return nb::getattr(handle, "sandbox_id", nb::none());
}

task<nb::object> set_timeout(nb::object self, nb::object value) {
    require_finite_seconds(value, "seconds");
    // The lifetime is fixed when the sandbox is created.
    nb::object text = nb::str("set_timeout({}) is a no-op for OpenSandbox").attr("format")(value);
    M.attr("logger").attr("debug")(text);
    co_return nb::none();
}

// ---- Jupyter start-up ---------------------------------------------------------------------

nb::object startup_kwargs(nb::object entrypoint, nb::object kwargs) {
    nb::object caller_env = kwargs.attr("pop")("env", nb::none());
    nb::dict env;
    env["JUPYTER_HOST"] = M.attr("_JUPYTER_HOST");
    env["JUPYTER_TOKEN"] = M.attr("_JUPYTER_TOKEN");
    env["EXECD_API_GRACE_SHUTDOWN"] = M.attr("_EXECD_GRACE_SHUTDOWN");
    if (truthy(caller_env)) {
        // As `{**injected, **env}`: a value that is no mapping is refused as Python would.
        if (!nb::hasattr(caller_env, "keys")) {
            std::string text = std::string("'") + Py_TYPE(caller_env.ptr())->tp_name + "' object is not a mapping";
            raise_type(PyExc_TypeError, text.c_str());
        }
        if (PyDict_Merge(env.ptr(), caller_env.ptr(), 1) < 0) throw_error_already_set();
    }
    nb::dict out;
    out["entrypoint"] = truthy(entrypoint) ? entrypoint : M.attr("Config").attr("DEFAULT_CI_ENTRYPOINT");
    out["env"] = env;
    return out;
}

task<nb::object> probe_jupyter(nb::object cls, nb::object sandbox, nb::object timeout) {
    nb::object loop = M.attr("asyncio").attr("get_running_loop")();
    nb::object deadline = loop.attr("time")() + timeout;
    nb::object command = nb::str("curl -sf ") + nb::str(M.attr("_JUPYTER_HOST")) + nb::str("/api && echo OK || echo FAIL");
    Py_ssize_t cancels_before = cancel_requests();
    while (loop.attr("time")() < deadline) {
        bool ready = false;
        try {
            nb::object run = sandbox.attr("commands").attr("run")(command);
            nb::object execution = co_await run;
            nb::object stdout_ = execution.attr("logs").attr("stdout");
            nb::list texts;
            if (!stdout_.is_none()) {
                for (nb::handle item : stdout_) texts.append(item.attr("text"));
            }
            nb::object text = nb::str(" ").attr("join")(texts);
            ready = PySequence_Contains(text.ptr(), nb::str("OK").ptr()) == 1;
        } catch (...) {
            // Not up yet, or not reachable yet: both mean "try again".
            catch_ordinary();
        }
        // Unless the probe swallowed the caller's cancellation on the way.
        raise_if_cancel_requested(cancels_before);
        if (ready) co_return nb::none();
        co_await M.attr("asyncio").attr("sleep")(M.attr("_JUPYTER_POLL_INTERVAL"));
    }
    co_return nb::none();
}

task<nb::object> start_interpreter(nb::object cls, nb::object sandbox) {
    co_await cls.attr("_probe_jupyter")(sandbox, M.attr("_JUPYTER_PROBE_TIMEOUT"));
    nb::object failure;
    try {
        nb::object opening = M.attr("_OSCiInterpreter").attr("create")(nb::arg("sandbox") = sandbox);
        co_return co_await opening;
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_start_error(fmt(message("SANDBOX_START_FAILED"), failure), "INTERPRETER_INIT",
                      cls.attr("_is_transient_create_error"), failure);
}

// ---- snapshot choice ------------------------------------------------------------------------

task<nb::object> effective_snapshot_id(nb::object snapshot_id, nb::object snapshot_name, nb::object domain,
                                       nb::object protocol, nb::object api_key, nb::object use_server_proxy,
                                       nb::object ready_timeout) {
    if (snapshot_name.is_none()) co_return snapshot_id;
    if (!snapshot_id.is_none()) raise_type(PyExc_ValueError, "Provide at most one of snapshot_id or snapshot_name");
    nb::object config = M.attr("ConnectionConfigSync")(
        nb::arg("domain") = domain, nb::arg("protocol") = protocol, nb::arg("api_key") = api_key,
        nb::arg("use_server_proxy") = use_server_proxy, nb::arg("request_timeout") = seconds(ready_timeout));
    nb::object lookup = M.attr("asyncio").attr("to_thread")(M.attr("newest_ready_snapshot_id"), snapshot_name,
                                                             nb::arg("connection_config") = config);
    nb::object found = co_await lookup;
    if (found.is_none()) {
        nb::object text = nb::str("No Ready OpenSandbox snapshot named ") + nb::repr(snapshot_name);
        raise(M.attr("SandboxStartError")(text, nb::arg("stage") = M.attr("Stage").attr("SNAPSHOT_RESOLVE")));
    }
    co_return found;
}

// ---- creation -------------------------------------------------------------------------------

task<nb::object> create(nb::object cls, nb::object api_key, nb::object domain, nb::object protocol, nb::object image,
                        nb::object use_server_proxy, nb::object ready_timeout, nb::object language,
                        nb::object snapshot_id, nb::object snapshot_name, nb::object entrypoint,
                        nb::object additional_packages, nb::object sandbox_timeout, nb::object create_retries,
                        nb::object create_backoff, nb::dict kwargs) {
    span_attrs({{span_attr("BACKEND"), cls.attr("_BACKEND")}});
    // Time limits that are no number of seconds are refused before the snapshot lookup,
    // the first request; their other checks stay where they are.
    require_finite_seconds(ready_timeout, "ready_timeout");
    require_finite_seconds(sandbox_timeout, "sandbox_timeout");
    require_finite_seconds(create_backoff, "create_backoff");
    if (kwargs.contains("timeout")) require_finite_seconds(kwargs["timeout"], "timeout");
    // The caller's environment goes to the service as text: a key or value that UTF-8
    // cannot carry is refused here, before the first request. Something that is no mapping
    // is left to the start-up hook, which refuses it as a merge would.
    if (kwargs.contains("env")) {
        nb::object env = kwargs["env"];
        if (truthy(env) && nb::hasattr(env, "items")) require_text_mapping(env, "env");
    }
    nb::object resolving = cls.attr("_effective_snapshot_id")(
        snapshot_id, snapshot_name, nb::arg("domain") = domain, nb::arg("protocol") = protocol,
        nb::arg("api_key") = api_key, nb::arg("use_server_proxy") = use_server_proxy,
        nb::arg("ready_timeout") = ready_timeout);
    nb::object resolved = co_await resolving;
    nb::object template_id = truthy(snapshot_name) ? snapshot_name : resolved;
    span_attrs({{span_attr("TEMPLATE_ID"), template_id}});
    nb::object lifetime = M.attr("resolve_sandbox_timeout")(sandbox_timeout, nb::arg("kwargs") = kwargs);

    // Every attempt gets its own copy of the extras: the start-up hook takes `env` out of
    // the mapping it is given.
    nb::dict fixed;
    fixed["snapshot_id"] = resolved;
    fixed["image"] = image;
    fixed["language"] = language;
    fixed["entrypoint"] = entrypoint;
    fixed["domain"] = domain;
    fixed["protocol"] = protocol;
    fixed["api_key"] = api_key;
    fixed["use_server_proxy"] = use_server_proxy;
    fixed["ready_timeout"] = ready_timeout;
    fixed["additional_packages"] = additional_packages;
    fixed["session_timeout"] = lifetime;
    nb::object attempt = M.attr("functools").attr("partial")(M.attr("_call_create_once"), cls, fixed, kwargs);
    nb::object creating = M.attr("create_with_retry")(
        attempt, nb::arg("is_transient") = cls.attr("_is_transient_create_error"),
        nb::arg("attempts") = create_retries, nb::arg("backoff") = create_backoff);
    nb::object instance = co_await creating;
    span_attrs({{span_attr("SANDBOX_ID"), instance.attr("sandbox_id")}});
    co_return instance;
}

// One attempt of `create`: the fixed arguments and the extras by keyword, so that an
// extra named like a fixed argument is refused as a keyword given twice.
nb::object call_create_once(nb::object cls, nb::dict fixed, nb::dict extras) {
    nb::object fn = cls.attr("_create_once");
    nb::dict all;
    if (PyDict_Merge(all.ptr(), fixed.ptr(), 1) < 0) throw_error_already_set();
    for (auto [key, value] : extras) {
        if (all.contains(key)) {
            nb::object text = nb::str("{}.{}() got multiple values for keyword argument {!r}")
                                  .attr("format")(nb::getattr(fn, "__module__", nb::str("")),
                                                  nb::getattr(fn, "__qualname__", nb::str("_create_once")), key);
            raise_type(PyExc_TypeError, text);
        }
        all[key] = value;
    }
    return fn(**all);
}

// Remembers the identifier the server gave a sandbox in answer to the creation request,
// so that an attempt can still kill a sandbox that the SDK's creation made and then
// failed (or was cancelled) without handing it over.
task<nb::object> recorder_call(nb::object self, nb::object response) {
    try {
        nb::object request = response.attr("request");
        bool creation = nb::str(request.attr("method")).equal(nb::str("POST")) &&
                        truthy(nb::str(request.attr("url").attr("path")).attr("rstrip")("/").attr("endswith")(
                            "/sandboxes")) &&
                        truthy(response.attr("is_success"));
        if (creation) {
            co_await response.attr("aread")();
            nb::object body = response.attr("json")();
            nb::object id = nb::isinstance<nb::dict>(body) ? nb::borrow(body).attr("get")("id") : nb::none();
            if (nb::isinstance<nb::str>(id) && truthy(id)) self.attr("sandbox_id") = id;
        }
    } catch (...) {
        // Never in the way of the SDK's own request handling.
        catch_ordinary();
    }
    co_return nb::none();
}

void recorder_init(nb::object self) { self.attr("sandbox_id") = nb::none(); }

// The service's answer that it has no such sandbox.
bool is_not_found(nb::handle failure) {
    return is_instance(failure, M.attr("SandboxApiException")) &&
           nb::getattr(failure, "status_code", nb::none()).equal(nb::int_(404));
}

task<nb::object> kill_by_id(nb::object manager, nb::object sandbox_id) {
    nb::object failure;
    try {
        co_await manager.attr("kill_sandbox")(sandbox_id);
    } catch (...) {
        failure = catch_ordinary();
    }
    if (!failure.is_valid()) co_return nb::none();
    // The SDK's own clean-up may already have removed it.
    if (is_not_found(failure)) co_return nb::none();
    rethrow_object(failure);
}

// Kills with retries within the rollback budget, logging a kill that does not land, then
// closes whatever holds the connection, silently.
task<nb::object> kill_then_close(nb::object kill, nb::object close) {
    nb::object failure;
    try {
        nb::object killing = M.attr("terminate_with_retry")(
            kill, nb::arg("timeout") = M.attr("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"),
            nb::arg("error_message") = message("SANDBOX_TERMINATE_FAILED"));
        co_await killing;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid())
        log(M.attr("logger"), "warning", nb::str("Failed to kill a half-built OpenSandbox: ") + nb::str(failure));
    if (!close.is_none()) {
        try {
            co_await close();
        } catch (...) {
            catch_ordinary();
        }
    }
    co_return nb::none();
}

task<nb::object> kill_orphaned_sandbox(nb::object sandbox_id, nb::object connection_config) {
    nb::object manager;
    nb::object failure;
    try {
        nb::object opening = M.attr("SandboxManager").attr("create")(nb::arg("connection_config") = connection_config);
        manager = co_await opening;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        log(M.attr("logger"), "warning", nb::str("Failed to kill a half-built OpenSandbox: ") + nb::str(failure));
        co_return nb::none();
    }
    nb::object kill = M.attr("functools").attr("partial")(M.attr("_kill_by_id"), manager, sandbox_id);
    co_return co_await kill_then_close(kill, manager.attr("close"));
}

task<nb::object> teardown_sandbox(nb::object sandbox) {
    co_return co_await kill_then_close(sandbox.attr("kill"), sandbox.attr("close"));
}

// Ends a creation request whose caller was cancelled: when the request still brings a
// sandbox, kill it and close its handle; when it failed after the server had made one,
// kill that one by identifier. It runs as a rollback, to its end however early the
// caller leaves. Past `bound` seconds the request itself is cancelled; the SDK then kills
// what it made, and the identifier the server gave is killed here as well.
task<nb::object> reap_creation(nb::object creating, nb::object recorder, nb::object connection_config,
                               nb::object bound) {
    nb::object handle;
    try {
        handle = co_await with_deadline(creating, bound);
    } catch (...) {
        // A failed or cancelled request has no handle to hand over; exit requests go on.
        nb::object failure = current_exception_object();
        if (!is_ordinary(failure) && !is_instance(failure, M.attr("asyncio").attr("CancelledError")))
            rethrow_object(failure);
    }
    if (handle.is_valid()) co_return co_await teardown_sandbox(handle);
    nb::object sandbox_id = recorder.attr("sandbox_id");
    if (!sandbox_id.is_none()) co_await M.attr("_kill_orphaned_sandbox")(sandbox_id, connection_config);
    co_return nb::none();
}

// Releases what an execution channel holds locally (the kernel wrapper's HTTP clients).
task<nb::object> close_channel(nb::object channel) {
    if (channel.is_none()) co_return nb::none();
    nb::object aclose = nb::getattr(channel, "aclose", nb::none());
    if (aclose.is_none()) co_return nb::none();
    try {
        co_await aclose();
    } catch (...) {
        catch_ordinary();
    }
    co_return nb::none();
}

// What a failed attempt made, undone in order: the sandbox (or the request that makes
// one), then the kernel wrapper's local clients.
task<nb::object> undo_attempt(nb::object rollback, nb::object channel) {
    nb::object failure;
    try {
        if (!rollback.is_none()) co_await rollback;
    } catch (...) {
        failure = current_exception_object();
    }
    co_await M.attr("_close_channel")(channel);
    if (failure.is_valid()) rethrow_object(failure);
    co_return nb::none();
}

task<nb::object> create_once(nb::object cls, nb::object snapshot_id, nb::object image, nb::object language,
                             nb::object entrypoint, nb::object domain, nb::object protocol, nb::object api_key,
                             nb::object use_server_proxy, nb::object ready_timeout, nb::object additional_packages,
                             nb::object session_timeout, nb::dict kwargs) {
    nb::object classifier = cls.attr("_is_transient_create_error");
    nb::object handle;
    nb::object channel;
    nb::object config;
    nb::object recorder;
    nb::object creating;  // the creation request, while its caller waits for it
    nb::object failure;
    // The SDK's calls of an attempt (the probe, the interpreter's start, the packages) can
    // swallow the caller's cancellation, then fail or return.
    Py_ssize_t cancels_before = cancel_requests();
    try {
        recorder = M.attr("_CreatedSandboxRecorder")();
        nb::dict hooks;
        nb::list on_response;
        on_response.append(recorder);
        hooks["response"] = on_response;
        config = M.attr("ConnectionConfig")(nb::arg("domain") = domain, nb::arg("protocol") = protocol,
                                            nb::arg("api_key") = api_key,
                                            nb::arg("request_timeout") = seconds(ready_timeout),
                                            nb::arg("use_server_proxy") = use_server_proxy,
                                            nb::arg("event_hooks") = hooks);
        nb::dict create_kwargs;
        create_kwargs["connection_config"] = config;
        create_kwargs["ready_timeout"] = seconds(ready_timeout);
        create_kwargs["timeout"] = seconds(session_timeout);
        create_kwargs["skip_health_check"] = true;
        create_kwargs["resource_requests"] = M.attr("DEFAULT_SANDBOX_RESOURCE_REQUESTS").attr("copy")();
        nb::object startup = cls.attr("_startup_kwargs")(entrypoint, kwargs);
        if (PyDict_Merge(create_kwargs.ptr(), startup.ptr(), 1) < 0) throw_error_already_set();
        if (PyDict_Merge(create_kwargs.ptr(), kwargs.ptr(), 1) < 0) throw_error_already_set();

        nb::object create_failure;
        try {
            nb::object sandbox_type = M.attr("Sandbox");
            nb::object asking;
            if (!snapshot_id.is_none()) {
                create_kwargs["snapshot_id"] = snapshot_id;
                asking = sandbox_type.attr("create")(**create_kwargs);
            } else {
                asking = sandbox_type.attr("create")(image, **create_kwargs);
            }
            // The request runs as a task of its own behind a shield. Cancelled halfway, it
            // could leave a sandbox that the server made but whose identifier never came
            // back; run to its end, it hands over a handle that the guard below can kill.
            creating = M.attr("asyncio").attr("ensure_future")(asking);
            nb::object shielded = M.attr("asyncio").attr("shield")(creating);
            handle = co_await shielded;
        } catch (...) {
            create_failure = current_exception_object();
        }
        if (create_failure.is_valid()) {
            // A cancellation goes to the guard with the request still running.
            if (!is_ordinary(create_failure)) rethrow_object(create_failure);
            creating = nb::object();
            raise_start_error(fmt(message("SANDBOX_START_FAILED"), create_failure), "CREATE", classifier,
                              create_failure);
        }
        creating = nb::object();

        nb::object probe_failure;
        try {
            nb::list entries;
            entries.append(M.attr("WriteEntry")(nb::arg("path") = M.attr("Config").attr("UPLOAD_DIR")));
            co_await handle.attr("files").attr("create_directories")(entries);
        } catch (...) {
            probe_failure = catch_ordinary();
        }
        if (probe_failure.is_valid()) {
            nb::object source = truthy(snapshot_id) ? snapshot_id : image;
            raise_start_error(fmt(message("EXECD_NOT_REACHABLE"), source), "EXECD_PROBE", classifier, probe_failure);
        }

        nb::object starting = cls.attr("_start_interpreter")(handle);
        channel = co_await starting;
        nb::object instance =
            cls(nb::arg("language") = language, nb::arg("additional_packages") = additional_packages);
        instance.attr("_sandbox") = handle;
        instance.attr("_interpreter") = channel;
        // Marked as being set up while its packages install: a cancellation then leaves
        // the whole clean-up to the rollback below, which kills the sandbox and the cell
        // with it, so that the caller waits once, not for an interrupt and then the kill.
        nb::object setting_up = M.attr("_SETTING_UP");
        nb::object token = setting_up.attr("set")(instance);
        nb::object setup_failure;
        try {
            co_await instance.attr("_setup_python_channels")();
        } catch (...) {
            setup_failure = current_exception_object();
        }
        setting_up.attr("reset")(token);
        if (setup_failure.is_valid()) rethrow_object(setup_failure);
        // A cancelled caller gets no sandbox: the guard below kills it.
        raise_if_cancel_requested(cancels_before);
        co_return instance;
    } catch (...) {
        failure = current_exception_object();
        // Interrupts and exit requests leave at once; ordinary failures and cancellations
        // first undo what this attempt made.
        if (!is_ordinary(failure) && !is_instance(failure, M.attr("asyncio").attr("CancelledError")))
            rethrow_object(failure);
    }
    // Judged before the rollback starts: the rollback absorbs a cancellation that lands
    // while it runs, so that the failure it cleans up after is what leaves.
    failure = cancellation_instead(failure, cancels_before);
    nb::object rollback;
    if (handle.is_valid()) {
        rollback = M.attr("_teardown_sandbox")(handle);
    } else if (creating.is_valid()) {
        // Cancelled while the request ran: let it end (bounded by the SDK's own time
        // limits, doubled for slack), then undo whatever it made.
        nb::object bound = ready_timeout * nb::int_(2) + M.attr("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS");
        rollback = M.attr("_reap_creation")(creating, recorder, config, bound);
    } else if (recorder.is_valid() && !recorder.attr("sandbox_id").is_none()) {
        rollback = M.attr("_kill_orphaned_sandbox")(recorder.attr("sandbox_id"), config);
    }
    // One rollback for all of it, so that the caller waits at most once, within the
    // rollback's bound, however many steps it takes.
    if (rollback.is_valid() || channel.is_valid()) {
        nb::object undoing = M.attr("_undo_attempt")(rollback.is_valid() ? rollback : nb::none(),
                                                     channel.is_valid() ? channel : nb::none());
        co_await cls.attr("_shielded_rollback")(undoing);
    }
    rethrow_object(failure);
}

// ---- code execution ---------------------------------------------------------------------------

task<nb::object> capture_init(nb::object box, nb::object init_message) {
    box["id"] = nb::getattr(init_message, "id", nb::none());
    co_return nb::none();
}

task<nb::object> forward_line(nb::object sink, nb::object forward, nb::object output) {
    nb::object text = nb::getattr(output, "text", nb::none());
    nb::object line = truthy(text) ? nb::borrow(text).attr("rstrip")("\n") : nb::str("");
    // Recorded before it is forwarded: a callback that raises does not lose the line.
    sink.attr("append")(line);
    if (!forward.is_none()) forward(line);
    co_return nb::none();
}

// The SDK's `Execution.text` (the standard output messages put together, line endings
// made line feeds, trailing line feeds left out, then each result's text without its
// trailing line feeds, all joined by line feeds), written straight into one str. The
// SDK's property makes two full copies of a large output on the way (the joined messages,
// then the stripped one); this makes the one kept. Anything but the SDK's own property,
// or a text that is no exact str, answers through the property itself.
bool is_text_end(Py_UCS4 c) { return c == '\r' || c == '\n'; }

nb::object execution_text(nb::handle execution) {
    nb::object sdk_type = M.attr("_SdkExecution");
    PyObject* own = _PyType_Lookup(Py_TYPE(execution.ptr()), nb::str("text").ptr());
    if (!PyType_Check(sdk_type.ptr()) || !own || own != _PyType_Lookup((PyTypeObject*)sdk_type.ptr(),
                                                                        nb::str("text").ptr()))
        return execution.attr("text");
    nb::object messages = execution.attr("logs").attr("stdout");
    bool preserve_fragments = truthy(execution.attr("_is_code_execution"));
    std::vector<nb::object> texts;
    for (nb::handle message : messages) {
        nb::object text = message.attr("text");
        if (!PyUnicode_CheckExact(text.ptr())) return execution.attr("text");
        texts.push_back(std::move(text));
    }
    std::vector<nb::object> results;
    for (nb::handle result : execution.attr("result")) {
        nb::object text = result.attr("text");
        if (text.is_none()) continue;
        if (!PyUnicode_CheckExact(text.ptr())) return execution.attr("text");
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) results.push_back(std::move(text));
    }
    // The output ends after its last character that is no line end: line ends after it
    // all become line feeds, which are left out.
    Py_ssize_t last = -1;  // the message holding it
    Py_ssize_t end = 0;    // and where it ends in that message
    for (Py_ssize_t i = (Py_ssize_t)texts.size() - 1; i >= 0 && last < 0; --i) {
        PyObject* text = texts[i].ptr();
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t n = PyUnicode_GET_LENGTH(text); n > 0; --n) {
            if (!is_text_end(PyUnicode_READ(kind, data, n - 1))) {
                last = i;
                end = n;
                break;
            }
        }
    }
    return build_text([&](TextBuilder& out) {
        Py_UCS4 previous = 0;      // the last character of the stream so far
        Py_UCS4 message_end = 0;   // the last character of the last non-empty message,
        bool any_message = false;  // once there is one
        // A piece of the stream, with "\r\n" and a lone "\r" made "\n"; a pair may
        // span two messages.
        auto normalized = [&](PyObject* text, Py_ssize_t from, Py_ssize_t to) {
            while (from < to) {
                if (previous == '\r' && PyUnicode_READ_CHAR(text, from) == '\n') {
                    previous = '\n';
                    ++from;
                    continue;
                }
                Py_ssize_t cr = PyUnicode_FindChar(text, '\r', from, to, 1);
                if (cr == -2) throw_error_already_set();
                if (cr < 0) {
                    out.add(text, from, to);
                    previous = PyUnicode_READ_CHAR(text, to - 1);
                    return;
                }
                out.add(text, from, cr);
                out.add('\n');
                previous = '\r';
                from = cr + 1;
            }
        };
        for (Py_ssize_t i = 0; i <= last; ++i) {
            PyObject* text = texts[i].ptr();
            Py_ssize_t length = PyUnicode_GET_LENGTH(text);
            if (length == 0) continue;
            Py_UCS4 first = PyUnicode_READ_CHAR(text, 0);
            // Command output comes in lines without their ends: a line feed between two.
            if (!preserve_fragments && any_message && !is_text_end(message_end) && !is_text_end(first)) {
                out.add('\n');
                previous = '\n';
            }
            normalized(text, 0, i == last ? end : length);
            message_end = PyUnicode_READ_CHAR(text, length - 1);
            any_message = true;
        }
        bool any = last >= 0;
        for (const nb::object& result : results) {
            if (any) out.add('\n');
            any = true;
            out.add(result.ptr(), 0, end_without_line_feeds(result.ptr()));
        }
    });
}

nb::object make_output_handler(nb::object sink, nb::object forward) {
    return M.attr("functools").attr("partial")(M.attr("_forward_line"), sink, forward);
}

nb::object transport_failure_result(nb::object self, nb::object error, nb::object code, nb::object start_time,
                                    nb::object stdout_, nb::object stderr_) {
    nb::object cause = nb::getattr(error, "__cause__", nb::none());
    if (cause.is_none()) cause = error;
    nb::object httpx = M.attr("httpx");
    nb::object text = M.attr("format_error_chain")(error);
    nb::object result_type = M.attr("ExecutionResult");
    if (is_instance(cause, httpx.attr("ReadTimeout"))) {
        span_status(status("TIMEOUT"));
        return result_type.attr("create")(status("TIMEOUT"), code, stdout_, stderr_, text,
                                          M.attr("calculate_duration_ms")(start_time));
    }
    bool retry_safe = is_instance(cause, M.attr("_NEVER_WRITTEN"));
    nb::object outcome = retry_safe ? status("ERROR") : status("UNKNOWN");
    span_status(outcome);
    nb::object detail = M.attr("FailureDetail")(nb::arg("exception_type") = M.attr("qualified_type")(cause),
                                                nb::arg("retry_safe") = retry_safe);
    return result_type.attr("create")(outcome, code, stdout_, stderr_, text, M.attr("calculate_duration_ms")(start_time),
                                      detail);
}

task<nb::object> interrupt_kernel(nb::object self, nb::object execution_id) {
    nb::object interpreter = self.attr("_interpreter");
    if (!truthy(execution_id) || interpreter.is_none()) co_return nb::none();
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        co_await interpreter.attr("codes").attr("interrupt")(execution_id);
    } catch (...) {
        failure = catch_ordinary();
    }
    // A cancellation the call swallowed goes on; its failure is then no news.
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) {
        nb::object text = nb::str("Failed to interrupt kernel execution {}: {}").attr("format")(execution_id, failure);
        log(M.attr("logger"), "warning", text);
    }
    co_return nb::none();
}

[[noreturn]] void raise_not_initialized() {
    raise(M.attr("SandboxNotInitializedError")(message("SANDBOX_NOT_INITIALIZED")));
}

task<nb::object> execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                              nb::object upload_dir, nb::object on_stdout, nb::object on_stderr, nb::dict kwargs) {
    // Bad arguments are the caller's error, raised before anything is sent; a str
    // subclass goes on as its plain text.
    code = require_utf8_text(code, "code");
    require_finite_seconds(timeout, "timeout");
    span_attrs({{span_attr("BACKEND"), self.attr("_BACKEND")}});
    nb::object interpreter = self.attr("_interpreter");
    if (!truthy(self.attr("_sandbox")) || !truthy(interpreter)) raise_not_initialized();
    span_attrs({{span_attr("SANDBOX_ID"), self.attr("sandbox_id")}});
    nb::object effective_timeout = M.attr("resolve_timeout")(timeout);
    nb::object start_time = M.attr("time").attr("time")();
    nb::dict box;
    box["id"] = nb::none();
    nb::object sink_type = M.attr("BoundedOutputSink");
    nb::object streamed_stdout = sink_type();
    nb::object streamed_stderr = sink_type();
    // The run can swallow the caller's cancellation and return or fail in its place: the
    // cancellation goes on instead of a result. The upload step makes that check for its
    // own write.
    Py_ssize_t cancels_before = cancel_requests();

    nb::object failure;
    try {
        if (truthy(files)) co_await self.attr("_upload_files")(files, upload_dir);
        nb::object partial = M.attr("functools").attr("partial");
        nb::object handlers = M.attr("ExecutionHandlers")(
            nb::arg("on_init") = partial(M.attr("_capture_init"), box),
            nb::arg("on_stdout") = self.attr("_make_output_handler")(streamed_stdout, on_stdout),
            nb::arg("on_stderr") = self.attr("_make_output_handler")(streamed_stderr, on_stderr));
        nb::object run = interpreter.attr("codes").attr("run")(code, nb::arg("language") = self.attr("language"),
                                                               nb::arg("handlers") = handlers);
        // In this task, so that a cancellation landing as the run completes is not lost.
        nb::object execution = co_await with_deadline(run, effective_timeout);
        nb::object duration_ms = M.attr("calculate_duration_ms")(start_time);

        nb::object stdout_ = execution_text(execution);
        nb::object stderr_logs = execution.attr("logs").attr("stderr");
        nb::object stderr_ = truthy(stderr_logs) ? joined_lines(stderr_logs) : nb::str("");
        nb::object error = execution.attr("error");
        nb::object error_text = nb::str("");
        nb::object outcome = status("SUCCESS");
        if (!error.is_none()) {
            error_text = nb::str("{}: {}").attr("format")(error.attr("name"), error.attr("value"));
            outcome = status("ERROR");
        }
        span_status(outcome);
        co_return M.attr("ExecutionResult").attr("create")(outcome, code, stdout_, stderr_, error_text, duration_ms);
    } catch (...) {
        failure = current_exception_object();
        if (!is_ordinary(failure) && !is_instance(failure, M.attr("asyncio").attr("CancelledError")))
            rethrow_object(failure);
    }
    failure = cancellation_instead(failure, cancels_before);

    if (!is_ordinary(failure)) {
        // Cancelled while the cell ran: the kernel goes on with it and answers every later
        // call "busy" until it ends by itself. Interrupt it, best effort, shielded from the
        // cancellation and bounded in time; the very same cancellation then goes on. Not
        // while the sandbox is being set up: the creation's rollback kills it, cell and all.
        nb::object execution_id = box["id"];
        if (truthy(execution_id) && !M.attr("_SETTING_UP").attr("get")().is(self)) {
            nb::object stopping = self.attr("_interrupt_kernel")(execution_id);
            co_await self.attr("_shielded_rollback")(stopping, nb::arg("timeout") = M.attr("_INTERRUPT_GRACE_SECONDS"));
        }
        rethrow_object(failure);
    }

    nb::object result_type = M.attr("ExecutionResult");
    if (is_instance(failure, PyExc_TimeoutError)) {
        span_status(status("TIMEOUT"));
        co_await self.attr("_interrupt_kernel")(box["id"]);
        nb::object duration_ms = M.attr("calculate_duration_ms")(start_time);
        co_return result_type.attr("create")(status("TIMEOUT"), code, streamed_stdout.attr("render")(),
                                             streamed_stderr.attr("render")(),
                                             fmt(message("EXECUTION_TIMEOUT"), effective_timeout), duration_ms);
    }
    if (is_instance(failure, M.attr("SandboxConnectionException")) ||
        is_instance(failure, M.attr("SandboxTimeoutException"))) {
        nb::object result = self.attr("_transport_failure_result")(
            failure, code, start_time, nb::arg("stdout") = streamed_stdout.attr("render")(),
            nb::arg("stderr") = streamed_stderr.attr("render")());
        // A read that timed out left the run going in the kernel, exactly like a local
        // deadline: free the kernel, or the next call finds it busy.
        if (result.attr("status").is(status("TIMEOUT"))) co_await self.attr("_interrupt_kernel")(box["id"]);
        co_return result;
    }
    span_status(status("ERROR"));
    co_return result_type.attr("create")(status("ERROR"), code, streamed_stdout.attr("render")(),
                                         streamed_stderr.attr("render")(), nb::str(failure),
                                         M.attr("calculate_duration_ms")(start_time));
}

// ---- shell commands ---------------------------------------------------------------------------

task<nb::object> execute_command(nb::object self, nb::object cmd, nb::object env, nb::object timeout) {
    // Bad arguments are the caller's error, raised before anything is sent; str
    // subclasses go on as their plain text.
    cmd = require_utf8_text(cmd, "cmd");
    env = require_text_mapping(env, "env");
    require_finite_seconds(timeout, "timeout");
    span_attrs({{span_attr("BACKEND"), self.attr("_BACKEND")}});
    nb::object sandbox = self.attr("_sandbox");
    if (!truthy(sandbox)) raise_not_initialized();
    span_attrs({{span_attr("SANDBOX_ID"), self.attr("sandbox_id")}});
    nb::object effective_timeout = M.attr("resolve_timeout")(timeout);
    nb::object start_time = M.attr("time").attr("time")();
    nb::object opts = env.is_none() ? nb::object() : M.attr("RunCommandOpts")(nb::arg("envs") = env);
    Py_ssize_t cancels_before = cancel_requests();

    nb::object failure;
    nb::object result_type = M.attr("ExecutionResult");
    try {
        nb::object run = opts.is_valid() ? sandbox.attr("commands").attr("run")(cmd, nb::arg("opts") = opts)
                                         : sandbox.attr("commands").attr("run")(cmd);
        nb::object result = co_await with_deadline(run, effective_timeout);
        nb::object duration_ms = M.attr("calculate_duration_ms")(start_time);
        nb::object logs = result.attr("logs");
        nb::object stdout_ = joined_lines(logs.attr("stdout"));
        nb::object stderr_ = joined_lines(logs.attr("stderr"));
        nb::object exit_code = result.attr("exit_code");
        nb::object error = result.attr("error");
        bool failed = !error.is_none() || (!exit_code.is_none() && !exit_code.equal(nb::int_(0)));
        nb::object outcome = status("SUCCESS");
        nb::object error_text = nb::str("");
        if (failed) {
            outcome = status("ERROR");
            nb::object stripped = stderr_.attr("strip")();
            if (truthy(stripped)) {
                error_text = stripped;
            } else if (!error.is_none()) {
                error_text = nb::str("{}: {}").attr("format")(error.attr("name"), error.attr("value"));
            } else {
                error_text = nb::str("command exited with code {}").attr("format")(exit_code);
            }
        }
        span_status(outcome);
        co_return result_type.attr("create")(outcome, cmd, stdout_, stderr_, error_text, duration_ms);
    } catch (...) {
        failure = catch_ordinary();
    }
    // A failure of a run that swallowed the caller's cancellation: the cancellation goes on.
    raise_if_cancel_requested(cancels_before);
    if (is_instance(failure, PyExc_TimeoutError)) {
        span_status(status("TIMEOUT"));
        co_return result_type.attr("create")(status("TIMEOUT"), cmd, nb::str(""), nb::str(""),
                                             fmt(message("EXECUTION_TIMEOUT"), effective_timeout),
                                             M.attr("calculate_duration_ms")(start_time));
    }
    if (is_instance(failure, M.attr("SandboxConnectionException")) ||
        is_instance(failure, M.attr("SandboxTimeoutException")))
        co_return self.attr("_transport_failure_result")(failure, cmd, start_time);
    span_status(status("ERROR"));
    co_return result_type.attr("create")(status("ERROR"), cmd, nb::str(""), nb::str(""), nb::str(failure),
                                         M.attr("calculate_duration_ms")(start_time));
}

// ---- files and termination --------------------------------------------------------------------

task<nb::object> write_files(nb::object self, nb::object entries) {
    nb::list batch;
    nb::object write_entry = M.attr("WriteEntry");
    for (nb::handle entry : entries) {
        std::vector<nb::object> pair = unpack(entry, 2);
        batch.append(write_entry(nb::arg("path") = pair[0], nb::arg("data") = pair[1]));
    }
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        co_await self.attr("_sandbox").attr("files").attr("write_files")(batch);
    } catch (...) {
        failure = catch_ordinary();
    }
    // The write may have swallowed the caller's cancellation: it goes on, not the outcome.
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) rethrow_object(failure);
    co_return nb::none();
}

task<nb::object> download_file(nb::object self, nb::object file_path, nb::object timeout) {
    require_finite_seconds(timeout, "timeout");
    span_attrs({{span_attr("BACKEND"), self.attr("_BACKEND")}});
    nb::object sandbox = self.attr("_sandbox");
    if (!truthy(sandbox)) raise_not_initialized();
    span_attrs({{span_attr("SANDBOX_ID"), self.attr("sandbox_id")}, {span_attr("FILE_PATH"), file_path}});
    nb::object effective_timeout = M.attr("resolve_timeout")(timeout, M.attr("DEFAULT_DOWNLOAD_TIMEOUT"));
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        nb::object reading = sandbox.attr("files").attr("read_bytes")(file_path);
        nb::object content = co_await with_deadline(reading, effective_timeout);
        span_status(status("SUCCESS"));
        co_return content;
    } catch (...) {
        failure = catch_ordinary();
    }
    // A failure of a read that swallowed the caller's cancellation: the cancellation goes on.
    raise_if_cancel_requested(cancels_before);
    if (is_instance(failure, PyExc_TimeoutError)) {
        span_status(status("TIMEOUT"));
        nb::object text = M.attr("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective_timeout);
        nb::dict extra;
        extra["error_code"] = M.attr("Stage").attr("DOWNLOAD");
        log(M.attr("logger"), "warning", text, nb::handle(), extra);
        co_return nb::none();
    }
    span_status(status("ERROR"));
    co_return nb::none();
}

// One kill of `terminate`. "Not found" means the sandbox is gone already: an earlier kill
// landed and its answer was lost (a cancelled `terminate`), or the service ended it. That
// is what terminating asks for, so it counts as done; any other failure is retried.
task<nb::object> kill_unless_gone(nb::object sandbox) {
    nb::object failure;
    try {
        co_await sandbox.attr("kill")();
    } catch (...) {
        failure = catch_ordinary();
    }
    if (!failure.is_valid()) co_return nb::none();
    if (!is_not_found(failure)) rethrow_object(failure);
    nb::object text = nb::str("OpenSandbox {} is already gone: {}")
                          .attr("format")(nb::getattr(sandbox, "id", nb::none()), failure);
    log(M.attr("logger"), "info", text);
    co_return nb::none();
}

task<nb::object> terminate(nb::object self, nb::object timeout) {
    span_attrs({{span_attr("BACKEND"), self.attr("_BACKEND")}});
    nb::object sandbox = self.attr("_sandbox");
    if (!truthy(sandbox)) co_return nb::none();
    span_attrs({{span_attr("SANDBOX_ID"), self.attr("sandbox_id")}});
    // A kill that does not land raises here and keeps both handles for another try.
    nb::object kill = M.attr("functools").attr("partial")(M.attr("_kill_unless_gone"), sandbox);
    nb::object killing = M.attr("terminate_with_retry")(kill, nb::arg("timeout") = timeout,
                                                        nb::arg("error_message") = message("SANDBOX_TERMINATE_FAILED"));
    co_await killing;
    // Local resources only, once the sandbox is gone: the kernel wrapper's clients, then
    // the handle's transport.
    Py_ssize_t cancels_before = cancel_requests();
    co_await M.attr("_close_channel")(self.attr("_interpreter"));
    try {
        co_await sandbox.attr("close")();
    } catch (...) {
        catch_ordinary();
    }
    self.attr("_sandbox") = nb::none();
    self.attr("_interpreter") = nb::none();
    // The sandbox is gone and the handles released; a cancellation that a close
    // swallowed still reaches the caller.
    raise_if_cancel_requested(cancels_before);
    co_return nb::none();
}

// ---- the module ---------------------------------------------------------------------------------

void define(module_builder& m) {
    m.doc("OpenSandbox backend: sandboxes made from images, pools or snapshots, code in a Jupyter kernel, "
          "shell commands and files through the execution daemon.");
    const char* hint =
        "opensandbox and opensandbox-code-interpreter packages are required. Install them with: "
        "pip install 'vindra-tools[opensandbox]'";
    m.import_from_or_hint("code_interpreter", {"CodeInterpreter as _OSCiInterpreter"}, hint);
    m.import_from_or_hint("opensandbox", {"Sandbox", "SandboxManager"}, hint);
    m.import_from_or_hint("opensandbox.config", {"ConnectionConfig"}, hint);
    m.import_from_or_hint("opensandbox.config.connection_sync", {"ConnectionConfigSync"}, hint);
    m.import_from_or_hint("opensandbox.exceptions",
                          {"PoolAcquireFailedException", "PoolEmptyException", "PoolStateStoreUnavailableException",
                           "SandboxApiException", "SandboxConnectionException", "SandboxReadyTimeoutException",
                           "SandboxTimeoutException", "SandboxUnhealthyException"},
                          hint);
    m.import_from_or_hint("opensandbox.models.execd", {"Execution as _SdkExecution", "ExecutionHandlers", "RunCommandOpts"},
                          hint);
    m.import_from_or_hint("opensandbox.models.filesystem", {"WriteEntry"}, hint);

    m.import("asyncio");
    m.import("functools");
    m.import("time");
    m.import("httpx");
    m.import_from("collections.abc", {"Callable", "Coroutine", "Mapping"});
    m.import_from("datetime", {"timedelta"});
    m.import_from("contextvars", {"ContextVar"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                   "DEFAULT_SANDBOX_RESOURCE_REQUESTS", "DOWNLOAD_TIMEOUT_MESSAGE", "Language",
                   "OpenSandboxConfig as Config", "OpenSandboxErrorMessage as ErrorMessage"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models",
                  {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots", {"newest_ready_snapshot_id"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"BoundedOutputSink", "calculate_duration_ms", "create_with_retry", "format_error_chain",
                   "qualified_type", "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
    m.import_from("vindra_tools.code_interpreter.errors",
                  {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.exec(R"PY(
_JUPYTER_PORT = 44771
_JUPYTER_POLL_INTERVAL = 0.25
_JUPYTER_PROBE_TIMEOUT = 15
_JUPYTER_TOKEN = "qmvzrtkwyhbfxglcudqzmwpkyrvthbnxf"
_JUPYTER_HOST = "http://127.0.0.1:" + str(_JUPYTER_PORT)
_EXECD_GRACE_SHUTDOWN = "0s"
_INTERRUPT_GRACE_SECONDS = 5
# The instance whose packages `_create_once` is installing in this task, if any.
_SETTING_UP = ContextVar("_SETTING_UP", default=None)
_NEVER_WRITTEN = (httpx.ConnectError, httpx.ConnectTimeout, httpx.PoolTimeout)
)PY");

    m.klass("class _CreatedSandboxRecorder: 'Response hook that remembers the identifier of a sandbox the "
            "server created.'",
            [](class_builder& c) {
                c.def("def __init__(self) -> None", recorder_init);
                c.def("async def __call__(self, response) -> None", recorder_call);
            });
    m.def("async def _kill_by_id(manager, sandbox_id: str) -> None", kill_by_id);
    m.def("async def _kill_unless_gone(sandbox: Sandbox) -> None", kill_unless_gone);
    m.def("async def _capture_init(box: dict, init_message: Any) -> None", capture_init);
    m.def("async def _forward_line(sink: BoundedOutputSink, forward: Optional[Callable[[str], Any]], "
          "output: Any) -> None",
          forward_line);
    m.def("def _call_create_once(cls, fixed: dict, extras: dict) -> Any", call_create_once);

    m.klass("class OpenSandbox(CodeInterpreterSandbox): 'Code-interpreter sandbox on an OpenSandbox server: "
            "a Jupyter kernel for code, execd for files and shell commands.'",
            [](class_builder& c) {
                c.body(
                    "_BACKEND = 'opensandbox'\n"
                    "_DEFAULT_UPLOAD_DIR = Config.UPLOAD_DIR\n");
                c.def("def __init__(self, language: str = Language.PYTHON, "
                      "additional_packages: Optional[list[str]] = None) -> None:\n"
                      "    'An instance without a sandbox; use `create` to get a ready one.'",
                      init);
                c.def("@classmethod\n"
                      "async def _probe_jupyter(cls, sandbox: Sandbox, timeout: float) -> None:\n"
                      "    'Wait up to `timeout` seconds for the in-sandbox Jupyter server to answer; never fails.'",
                      probe_jupyter);
                c.def("@staticmethod\n"
                      "def _startup_kwargs(entrypoint: Optional[list[str]], kwargs: dict[str, Any]) "
                      "-> dict[str, Any]:\n"
                      "    'Start command and environment of a new sandbox; takes `env` out of `kwargs`.'",
                      startup_kwargs);
                c.def("@classmethod\n"
                      "def _is_transient_create_error(cls, exc: BaseException) -> bool:\n"
                      "    'True for the SDK failures that a new creation attempt may overcome.'",
                      is_transient_create_error);
                c.def("@classmethod\n"
                      "@traced(SpanName.CREATE)\n"
                      "async def create(cls, api_key: Optional[str] = None, domain: str = Config.DEFAULT_DOMAIN, "
                      "protocol: str = Config.DEFAULT_PROTOCOL, image: str = Config.DEFAULT_IMAGE, "
                      "use_server_proxy: bool = True, ready_timeout: int = Config.DEFAULT_READY_TIMEOUT, "
                      "language: str = Language.PYTHON, snapshot_id: Optional[str] = None, "
                      "snapshot_name: Optional[str] = None, entrypoint: Optional[list[str]] = None, "
                      "additional_packages: Optional[list[str]] = None, sandbox_timeout: Optional[int] = None, "
                      "create_retries: int = 3, create_backoff: float = 2.0, **kwargs: Any) -> 'OpenSandbox':\n"
                      "    'Create a ready sandbox, retrying transient failures; extra keywords go to the SDK.'",
                      create);
                c.def("@classmethod\n"
                      "async def _create_once(cls, *, snapshot_id: Optional[str], image: str, language: str, "
                      "entrypoint: Optional[list[str]], domain: str, protocol: str, api_key: Optional[str], "
                      "use_server_proxy: bool, ready_timeout: int, additional_packages: Optional[list[str]], "
                      "session_timeout: int, **kwargs: Any) -> 'OpenSandbox':\n"
                      "    'One creation attempt; a half-built sandbox is torn down before the failure leaves.'",
                      create_once);
                c.def("@classmethod\n"
                      "async def _start_interpreter(cls, sandbox: Sandbox) -> Any:\n"
                      "    'Wait for the Jupyter server, then open the kernel wrapper that runs code.'",
                      start_interpreter);
                c.def("@staticmethod\n"
                      "async def _effective_snapshot_id(snapshot_id: Optional[str], snapshot_name: Optional[str], "
                      "*, domain: str, protocol: str, api_key: Optional[str], use_server_proxy: bool, "
                      "ready_timeout: int) -> Optional[str]:\n"
                      "    'The snapshot to create from: the given id, or the newest Ready one of the name.'",
                      effective_snapshot_id);
                c.def("@traced(SpanName.EXECUTE_CODE)\n"
                      "async def execute_code(self, code: str, timeout: Optional[float] = None, "
                      "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                      "on_stdout: Optional[Callable[[str], Any]] = None, "
                      "on_stderr: Optional[Callable[[str], Any]] = None, **kwargs: Any) -> ExecutionResult:\n"
                      "    'Run code in the Jupyter kernel; every outcome comes back as the result.'",
                      execute_code);
                c.def("def _transport_failure_result(self, error: BaseException, code: str, start_time: float, *, "
                      "stdout: str = '', stderr: str = '') -> ExecutionResult:\n"
                      "    'The result of a call whose transport failed, judged by the failure beneath the SDK.'",
                      transport_failure_result);
                c.def("@staticmethod\n"
                      "def _make_output_handler(sink: BoundedOutputSink, forward: Optional[Callable[[str], Any]]) "
                      "-> Callable[[Any], Any]:\n"
                      "    'A stream handler that records each line in `sink`, then forwards it.'",
                      make_output_handler);
                c.def("@traced(SpanName.EXECUTE_COMMAND)\n"
                      "async def execute_command(self, cmd: str, *, env: Optional[Mapping[str, str]] = None, "
                      "timeout: Optional[float] = None) -> ExecutionResult:\n"
                      "    'Run a shell command through execd with `env` added to its environment.'",
                      execute_command);
                c.def("async def _interrupt_kernel(self, execution_id: Optional[str]) -> None:\n"
                      "    'Ask the kernel to stop a run abandoned by its deadline; failures are only logged.'",
                      interrupt_kernel);
                c.def("async def set_timeout(self, seconds: int) -> None:\n"
                      "    'The lifetime is fixed at creation: nothing to do.'",
                      set_timeout);
                c.def("@property\n"
                      "def sandbox_id(self) -> Optional[str]:\n"
                      "    'The identifier of the sandbox, or None without one.'",
                      sandbox_id);
                c.def("@traced(SpanName.TERMINATE)\n"
                      "async def terminate(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
                      "    'Kill the sandbox with retries within `timeout`, then release the local handles.'",
                      terminate);
                c.def("@traced(SpanName.DOWNLOAD)\n"
                      "async def download_file(self, file_path: str, *, timeout: Optional[float] = "
                      "DEFAULT_DOWNLOAD_TIMEOUT) -> Optional[bytes]:\n"
                      "    'The bytes of a file in the sandbox, or None when it cannot be read in time.'",
                      download_file);
                c.def("async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:\n"
                      "    'Write all upload entries in one request.'",
                      write_files);
            });

    m.def("async def _teardown_sandbox(sandbox: Sandbox) -> None:\n"
          "    'Kill a half-built sandbox with retries, then close its handle; failures are only logged.'",
          teardown_sandbox);
    m.def("async def _kill_orphaned_sandbox(sandbox_id: str, connection_config: ConnectionConfig) -> None:\n"
          "    'Kill, by identifier, a sandbox that a failed creation call left without a handle.'",
          kill_orphaned_sandbox);
    m.def("async def _reap_creation(creating: asyncio.Future, recorder: _CreatedSandboxRecorder, "
          "connection_config: ConnectionConfig, bound: float) -> None:\n"
          "    'Wait for a creation request whose caller left, then kill whatever sandbox it made.'",
          reap_creation);
    m.def("async def _close_channel(channel: Any) -> None", close_channel);
    m.def("async def _undo_attempt(rollback: Optional[Coroutine[Any, Any, None]], channel: Any) -> None:\n"
          "    'Undo what a failed creation attempt made: its sandbox, then its kernel wrapper.'",
          undo_attempt);
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::opensandbox_sandbox
