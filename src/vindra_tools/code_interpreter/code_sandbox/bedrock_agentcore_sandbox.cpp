// code_sandbox/bedrock_agentcore_sandbox.cpp -- code runs in an AWS Bedrock AgentCore
// code-interpreter session, reached through aioboto3's asynchronous client.
//
// The session is started lazily by the first execution, one start for any number of
// concurrent first calls. Every path into the session goes through `execute_code`: the
// package install at start, the shell-command emulation and the attachment upload before
// each run. Every request has a deadline, and every reply's event stream is closed on
// every path, so that a stalled service never holds a caller or a connection for longer
// than its budget.
//
// What changes the service's state is never cut off half-way by a cancellation: the
// start and the stop requests run as tasks of their own, so that a session the service
// started is stopped and a stop that was asked for is sent. A cancelled caller waits for
// that clean-up once, at most the sandbox-kill cap however many steps it has; a second
// cancellation or a failed clean-up releases it at once, and the rest goes on in the
// background, kept alive until it ends. Each service call on the session runs as a task
// the sandbox lists while it runs, so that `terminate` can end it before closing the
// client under it.
//
// A clean-up owns the client and session it was started for and nothing else: a start
// replaces every field of the old session at once, a clean-up resets the fields only
// while they still hold its own client, and a `terminate` ends what the sandbox held when
// it was called, a start still waiting for its reply included (the reply is let in within
// the terminate's budget and the session it names stopped, or the start is handed on to
// its own deadline; that start then fails).
//
// Outside names (`aioboto3`, `ClientError`, `asyncio`, `time`, `secrets`, `logger`...) are
// read from this module's namespace at call time, so patches of the module attribute are
// honoured.
#include <functional>
#include <string>
#include <utility>

#include "runtime/args.h"
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"
#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"

namespace vt::code_interpreter::code_sandbox::bedrock_agentcore_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"};

// ---- small helpers ---------------------------------------------------------------------

nb::object field(const char* name) { return M.attr("Field").attr(name); }
nb::object message(const char* name) { return M.attr("ErrorMessage").attr(name); }
nb::object status_value(const char* name) { return M.attr("ExecutionStatus").attr(name).attr("value"); }

// `prefix + str(value)`.
nb::str concat(const char* prefix, nb::handle value) {
    nb::str text(value);
    PyObject* joined = PyUnicode_Concat(nb::str(prefix).ptr(), text.ptr());
    if (!joined) throw_error_already_set();
    return nb::steal<nb::str>(joined);
}

constexpr span_attr_call set_span{M};
constexpr span_status_call set_span_status{M};
constexpr make_result_call make_result{M};

nb::object duration_since(nb::handle start_time) { return M.attr("calculate_duration_ms")(start_time); }

// The keyword arguments every tool call of the session carries.
nb::dict tool_call(nb::object self, const char* operation, nb::object arguments) {
    nb::dict kwargs;
    kwargs["codeInterpreterIdentifier"] = M.attr("ClientConfig").attr("CODE_INTERPRETER_ID");
    kwargs["sessionId"] = self.attr("_session_id");
    kwargs["name"] = M.attr("Operation").attr(operation);
    kwargs["arguments"] = arguments;
    return kwargs;
}

// `body()` under a deadline of `seconds` (None: no deadline), in the caller's own task.
// When the deadline is what ended the body, the timeout error raised carries `text`
// (the expiry itself has none) and the expiry as its cause.
template <class Body>
task<nb::object> within(nb::object seconds, nb::object text, Body body) {
    nb::object deadline = M.attr("asyncio").attr("timeout")(unbounded_if_too_large(seconds));
    auto scoped = [body](nb::object) -> task<nb::object> { co_return co_await body(); };
    std::exception_ptr failure;
    nb::object result;
    try {
        result = co_await async_with(deadline, scoped);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return result;
    nb::object exc = exception_object(failure);
    if (text.is_valid() && is_instance(exc, PyExc_TimeoutError) && truthy(deadline.attr("expired")())) {
        raise_from(nb::handle(PyExc_TimeoutError)(text), exc, exc);
    }
    rethrow_object(exc);
}

nb::object deadline_text(nb::handle what, nb::handle seconds) {
    return nb::str("{} exceeded timeout of {} seconds").attr("format")(what, seconds);
}

nb::object loop_time() { return M.attr("asyncio").attr("get_running_loop")().attr("time")(); }

// The loop time `seconds` from now, or None for no limit (None, or an int too large for
// a float).
nb::object deadline_in(nb::object seconds) {
    seconds = unbounded_if_too_large(seconds);
    return seconds.is_none() ? nb::none() : nb::object(loop_time() + seconds);
}

// Waits for the session start `opening` (a task of its own) until the loop time
// `deadline` (None: no limit), shielded from the caller's cancellation. Returns (result,
// failure, interruption): the start's reply; its ordinary error, or the expiry as a
// TimeoutError carrying `text`; the caller's cancellation, which ends the wait at once and
// leaves the start running, for the caller's clean-up to wait for its reply. A start that
// was cancelled by someone else (a clean-up, or its client closed under it) is a failure,
// not the caller's cancellation.
task<nb::object> wait_for_start(nb::object opening, nb::object deadline, nb::object text) {
    nb::object asyncio = M.attr("asyncio");
    Py_ssize_t cancels_before = cancel_requests();
    nb::object remaining = deadline.is_none() ? nb::none() : nb::object(deadline - loop_time());
    nb::object shielded = asyncio.attr("shield")(opening);
    auto waiting = [shielded]() -> task<nb::object> { co_return co_await shielded; };
    nb::object exc;
    try {
        nb::object result = co_await within(remaining, text, waiting);
        co_return nb::make_tuple(result, nb::none(), nb::none());
    } catch (...) {
        exc = current_exception_object();
    }
    if (is_instance(exc, asyncio.attr("CancelledError"))) {
        if (cancel_requests() > cancels_before) co_return nb::make_tuple(nb::none(), nb::none(), exc);
        nb::object failure = nb::handle(PyExc_RuntimeError)(M.attr("_START_CANCELLED"));
        PyException_SetContext(failure.ptr(), exc.release().ptr());  // takes the reference
        co_return nb::make_tuple(nb::none(), failure, nb::none());
    }
    if (!is_ordinary(exc)) {
        if (!truthy(opening.attr("done")())) opening.attr("cancel")();
        rethrow_object(exc);
    }
    if (!truthy(opening.attr("done")())) {
        // The deadline: the start is given up. Let it unwind (a request being torn down)
        // before the rollback closes the client it uses.
        opening.attr("cancel")();
        nb::list pending;
        pending.append(opening);
        nb::object unwinding = asyncio.attr("wait")(pending, nb::arg("timeout") = M.attr("_UNWIND_TIMEOUT"));
        nb::object late;
        try {
            co_await unwinding;
        } catch (...) {
            late = current_exception_object();
        }
        if (late.is_valid() && !is_ordinary(late)) {
            if (!is_instance(late, asyncio.attr("CancelledError"))) rethrow_object(late);
            co_return nb::make_tuple(nb::none(), nb::none(), late);
        }
    }
    co_return nb::make_tuple(nb::none(), exc, nb::none());
}

// The clean-up of the client `context`, started by one call, that may outlive the call: run
// as a task of its own, kept alive until it ends, and recorded in `_teardown` while the
// sandbox still holds that client, so that a `terminate` meanwhile waits for it instead of
// closing the client under it.
nb::object in_background(nb::object self, nb::object context, nb::object coroutine) {
    nb::object running = M.attr("asyncio").attr("ensure_future")(coroutine);
    keep_until_done(M.attr("_TEARDOWNS"), running);
    if (self.attr("_client_context").is(context)) self.attr("_teardown") = running;
    return running;
}

task<nb::object> join(nb::object running) { co_return co_await running; }

// The caller's wait for a clean-up `cleanup` (a coroutine: the rollback of a failed start,
// or the join of a clean-up that a cancellation started or found under way): one wait of
// at most the sandbox-kill cap, however many steps the clean-up has, ended at once by
// another cancellation or a failure of the clean-up. What is left runs on in the
// background.
task<nb::object> hold_for_cleanup(nb::object self, nb::object cleanup) {
    nb::object holding = self.attr("_shielded_rollback")(
        cleanup, nb::arg("timeout") = M.attr("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"));
    co_await holding;
    co_return nb::none();
}

// Reads an event stream in order and hands each event's "result" (None when the event
// has none; the event is read as a mapping) to `visit`, until the stream ends or `visit`
// answers false. Failures of the stream propagate; the caller closes it.
task<nb::object> for_each_result(nb::object stream, std::function<bool(nb::object)> visit) {
    PyObject* it = PyObject_GetAIter(stream.ptr());
    if (!it) throw_error_already_set();
    nb::object iterator = nb::steal(it);
    nb::object key = M.attr("Field").attr("RESULT");
    while (true) {
        nb::object event;
        bool ended = false;
        try {
            event = co_await iterator.attr("__anext__")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_StopAsyncIteration)) throw;
            ended = true;
        }
        if (ended || !visit(event.attr("get")(key))) break;
    }
    co_return nb::none();
}

// `mapping.get(key)`, the mapping read as such; None when absent.
nb::object get(nb::handle mapping, nb::handle key) { return mapping.attr("get")(key); }

// Awaits the service call `call` (a coroutine) in the caller's own task, listed in
// `_calls` while it runs, so that `terminate` can end it before it closes the client the
// call uses. The listing is the call's own deadline, open-ended until `terminate`
// expires it; `asyncio.timeout` keeps the count of the task's cancellations exact, so a
// cancellation of the caller that lands meanwhile still propagates. A call ended that way
// raises `SandboxExecutionError`, which every operation reports as the failure of its
// request.
task<nb::object> tracked(nb::object self, nb::object call) {
    nb::object asyncio = M.attr("asyncio");
    nb::object limit = asyncio.attr("timeout_at")(nb::none());
    nb::object ended = asyncio.attr("get_running_loop")().attr("create_future")();
    nb::object calls = self.attr("_calls");
    calls[limit] = ended;
    auto body = [call](nb::object) -> task<nb::object> { co_return co_await call; };
    nb::object result;
    nb::object failure;
    try {
        result = co_await async_with(limit, body);
    } catch (...) {
        failure = current_exception_object();
    }
    calls.attr("pop")(limit, nb::none());
    if (!truthy(ended.attr("done")())) ended.attr("set_result")(nb::none());
    if (!failure.is_valid()) co_return result;
    if (is_instance(failure, PyExc_TimeoutError) && truthy(limit.attr("expired")())) {
        nb::dict kwargs;
        kwargs["stage"] = M.attr("Stage").attr("EXECUTION");
        raise_from(M.attr("SandboxExecutionError")(M.attr("_ENDED_BY_TERMINATE"), **kwargs), failure, failure);
    }
    rethrow_object(failure);
}

// ---- construction and configuration ------------------------------------------------------

void warn_if_session_outlived_by_install(nb::object self) {
    nb::object packages = self.attr("additional_packages");
    if (!truthy(packages)) return;
    nb::object lifetime = self.attr("session_timeout");
    nb::object budget = M.attr("DEFAULT_INSTALL_TIMEOUT");
    if (compare(lifetime, budget, Py_GE)) return;
    nb::object text =
        nb::str("sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the session. "
                "Pass sandbox_timeout={} or higher when using additional_packages.")
            .attr("format")(lifetime, budget, packages, M.attr("DEFAULT_SANDBOX_TIMEOUT"));
    log(M.attr("logger"), "warning", text);
}

void init(nb::object self, nb::object region, nb::object aws_access_key_id, nb::object aws_secret_access_key,
          nb::object language, nb::object session_timeout, nb::object sandbox_timeout,
          nb::object aioboto3_session_kwargs, nb::object additional_packages) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("BedrockAgentCoreSandbox"), self)
        .attr("__init__")(nb::arg("language") = language, nb::arg("additional_packages") = additional_packages);
    if (!compare(language.attr("lower")(), M.attr("Language").attr("PYTHON"), Py_EQ))
        raise_type(PyExc_ValueError, message("UNSUPPORTED_LANGUAGE").attr("format")(language));
    self.attr("region") = region;
    require_finite_seconds(sandbox_timeout, "sandbox_timeout");
    require_finite_seconds(session_timeout, "session_timeout");
    self.attr("session_timeout") =
        M.attr("resolve_sandbox_timeout")(sandbox_timeout, nb::arg("legacy_timeout") = session_timeout);
    self.attr("_warn_if_session_outlived_by_install")();

    // The extra options add to the keys and the region; they never replace them.
    nb::dict kwargs;
    kwargs["aws_access_key_id"] = aws_access_key_id;
    kwargs["aws_secret_access_key"] = aws_secret_access_key;
    kwargs["region_name"] = region;
    if (truthy(aioboto3_session_kwargs)) {
        if (!nb::hasattr(aioboto3_session_kwargs, "keys")) {
            nb::object text = nb::str("aioboto3_session_kwargs must be a mapping, not {}")
                                  .attr("format")(aioboto3_session_kwargs.type().attr("__name__"));
            raise_type(PyExc_TypeError, text);
        }
        for (nb::handle key : aioboto3_session_kwargs.attr("keys")()) {
            if (kwargs.contains(key)) {
                nb::object text =
                    nb::str("aioboto3 Session() got multiple values for keyword argument {!r}").attr("format")(key);
                raise_type(PyExc_TypeError, text);
            }
            kwargs[key] = aioboto3_session_kwargs[key];
        }
    }
    self.attr("aioboto3_session") = M.attr("aioboto3").attr("Session")(**kwargs);

    self.attr("_client") = nb::none();
    self.attr("_client_context") = nb::none();
    self.attr("_session_id") = nb::none();
    self.attr("_is_started") = nb::bool_(false);
    // Serialises the lazy start: concurrent first executions share one session.
    self.attr("_start_lock") = M.attr("asyncio").attr("Lock")();
    // The service calls in flight on the session (each call's deadline to the future it
    // completes when it ends), for `terminate` to end.
    self.attr("_calls") = nb::dict();
    // The clean-up a cancelled call left running in the background, if any.
    self.attr("_teardown") = nb::none();
    // The session start whose request is in flight (a task of its own), for a terminate
    // meanwhile to take over.
    self.attr("_opening") = nb::none();
    log(M.attr("logger"), "info", concat("BedrockAgentCoreSandbox initialized in region ", region) + nb::str(" (lazy start)"));
}

task<nb::object> set_timeout(nb::object self, nb::object seconds) {
    require_finite_seconds(seconds, "seconds");
    nb::object text = concat("set_timeout(", seconds) +
                      nb::str(") has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.");
    log(M.attr("logger"), "warning", text);
    co_return nb::none();
}

nb::object sandbox_id(nb::object self) { return self.attr("_session_id"); }

// ---- session start and stop ----------------------------------------------------------------

task<nb::object> ensure_started(nb::object self) {
    if (truthy(self.attr("_is_started"))) co_return nb::none();
    // A start in progress is waited for, not repeated; the install that runs inside the
    // start finds the flag set and does not come here.
    auto start_once = [self](nb::object) -> task<nb::object> {
        if (!truthy(self.attr("_is_started"))) co_await self.attr("_start_session")();
        co_return nb::none();
    };
    co_await async_with(self.attr("_start_lock"), start_once);
    co_return nb::none();
}

// ---- one attempt per execution -------------------------------------------------------
//
// botocore resends a request after a 5xx answer or a broken connection. For "executeCode"
// a resend may run the user's code a second time while the result reports one run, so
// that tool is sent once; every other call (session start and stop, file writes and
// reads) keeps botocore's retries. Two handlers on the client's own events do it per
// call: the first marks the request context of an "executeCode" call, the second, asked
// before botocore's retry handler whether to resend, ends a marked call with the outcome
// botocore would have raised after its last attempt.

constexpr const char* SINGLE_ATTEMPT = "vindra_tools_single_attempt";

nb::object mark_single_attempt(nb::object params, nb::object context, nb::dict kwargs) {
    if (nb::isinstance<nb::dict>(params) && nb::isinstance<nb::dict>(context) &&
        compare(get(params, nb::str("name")), M.attr("Operation").attr("EXECUTE_CODE"), Py_EQ))
        context[SINGLE_ATTEMPT] = nb::bool_(true);
    return nb::none();
}

nb::object refuse_retry(nb::object client, nb::object request_dict, nb::object response, nb::object caught_exception,
                        nb::object attempts, nb::object operation, nb::dict kwargs) {
    nb::object context = get(request_dict, nb::str("context"));
    if (context.is_none() || !truthy(get(context, nb::str(SINGLE_ATTEMPT)))) return nb::none();
    if (!caught_exception.is_none()) rethrow_object(caught_exception);
    if (response.is_none()) return nb::none();
    nb::object http = response[0], parsed = response[1];
    if (compare(http.attr("status_code"), nb::int_(300), Py_LT)) return nb::none();
    // As botocore raises an error answer: the client's modelled class for the code.
    nb::object metadata = parsed.attr("setdefault")("ResponseMetadata", nb::dict());
    metadata["RetryAttempts"] = attempts - nb::int_(1);
    nb::object code = get(parsed.attr("get")("Error", nb::dict()), nb::str("Code"));
    nb::object error_class = client.attr("exceptions").attr("from_code")(code);
    raise(error_class(parsed, operation.attr("name")));
}

void send_executions_once(nb::object client) {
    nb::object events = client.attr("meta").attr("events");
    nb::object service = client.attr("meta").attr("service_model").attr("service_id").attr("hyphenize")();
    nb::object suffix = nb::str(".") + nb::str(service) + nb::str(".InvokeCodeInterpreter");
    events.attr("register")(nb::str("before-parameter-build") + suffix, M.attr("_mark_single_attempt"));
    // On the operation's own event name: asked before the service-wide retry handler.
    events.attr("register_first")(nb::str("needs-retry") + suffix,
                                  M.attr("functools").attr("partial")(M.attr("_refuse_retry"), client));
}

// Enters the client of `context` and starts a session; (the client, the start reply).
// Runs as a task of its own (see `start_session`).
task<nb::object> open_session(nb::object self, nb::object context) {
    nb::object client = co_await context.attr("__aenter__")();
    if (self.attr("_client_context").is(context)) self.attr("_client") = client;
    send_executions_once(client);
    nb::object name = nb::str(M.attr("ClientConfig").attr("SESSION_NAME_PREFIX")) +
                      nb::str(nb::int_(M.attr("time").attr("time")()));
    nb::dict kwargs;
    kwargs["codeInterpreterIdentifier"] = M.attr("ClientConfig").attr("CODE_INTERPRETER_ID");
    kwargs["name"] = name;
    kwargs["sessionTimeoutSeconds"] = self.attr("session_timeout");
    nb::object reply = co_await client.attr("start_code_interpreter_session")(**kwargs);
    co_return nb::make_tuple(client, reply);
}

task<nb::object> stop_session(nb::object client, nb::object session_id) {
    nb::dict kwargs;
    kwargs["codeInterpreterIdentifier"] = M.attr("ClientConfig").attr("CODE_INTERPRETER_ID");
    kwargs["sessionId"] = session_id;
    co_await client.attr("stop_code_interpreter_session")(**kwargs);
    co_return nb::none();
}

task<nb::object> exit_client(nb::object context) {
    co_await context.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    co_return nb::none();
}

// The client and the session id that the finished start `opening` names: (None, None) when
// the start failed or was cancelled, and no session id when its reply has no readable one
// (the client is still named, for it to be closed).
nb::object opened(nb::object opening) {
    nb::object client = nb::none(), session_id = nb::none();
    if (truthy(opening.attr("done")()) && !truthy(opening.attr("cancelled")()) &&
        opening.attr("exception")().is_none()) {
        nb::object outcome = opening.attr("result")();
        nb::object unreadable;
        try {
            client = outcome[0];
            session_id = get(outcome[1], field("SESSION_ID"));
        } catch (...) {
            unreadable = catch_ordinary();
        }
    }
    return nb::make_tuple(client, session_id);
}

// Ends the service calls still in flight on the sandbox (`calls`: their deadlines, expired
// now, and the futures they complete when they have ended), then stops the session when
// one is known. The stopped session's id, or None when no stop was sent.
task<nb::object> end_calls_then_stop(nb::object calls, nb::object client, nb::object session_id) {
    if (nb::len(calls) > 0) {
        nb::object now = loop_time();
        nb::list ended;
        for (nb::handle item : calls) {
            nb::object limit = item[0];
            // Only a deadline still entered can be moved; one already past is ending anyway.
            nb::object refused;
            try {
                limit.attr("reschedule")(now);
            } catch (...) {
                refused = catch_ordinary();
            }
            ended.append(item[1]);
        }
        co_await M.attr("asyncio").attr("wait")(ended);
    }
    if (client.is_none() || session_id.is_none()) co_return nb::none();
    co_await stop_session(client, session_id);
    co_return session_id;
}

task<nb::object> abandon_start(nb::object self, nb::object context, nb::object opening, nb::object deadline);

// Stops the session `session_id` through `client` (when both are known) once the `calls`
// in flight have ended, then closes the client `context`, each within `timeout`; a failure
// of either is logged and the rest goes on. With a start `opening` still in flight, its
// reply is let in first, within a `timeout` of its own, and the session it names is the one
// stopped; a start whose reply does not come by then is handed to the clean-up of an
// abandoned start, which waits for the reply until the start's own `start_deadline`, stops
// the session it names and only then closes the client: closing it under the request would
// leave a session the service started running with an id nobody knows. The sandbox is
// returned to idle when it still holds that client: a new start may have replaced it
// meanwhile, and nothing of that start is touched. Runs as a task of its own, so that no
// cancellation of a caller cuts a stop on the wire or a close half-way.
task<nb::object> tear_down(nb::object self, nb::object context, nb::object client, nb::object session_id,
                           nb::object calls, nb::object timeout, nb::object opening, nb::object start_deadline) {
    if (!opening.is_none()) {
        // Only waited for, never cancelled: the start's own caller awaits it as well.
        nb::list pending;
        pending.append(opening);
        co_await M.attr("asyncio").attr("wait")(pending, nb::arg("timeout") = unbounded_if_too_large(timeout));
        if (!truthy(opening.attr("done")())) {
            log(M.attr("logger"), "warning", M.attr("_START_HANDED_OVER").attr("format")(timeout));
            in_background(self, context, abandon_start(self, context, opening, start_deadline).to_python());
            co_return nb::none();
        }
        nb::object named = opened(opening);
        client = named[0];
        session_id = named[1];
    }
    if ((!client.is_none() && !session_id.is_none()) || nb::len(calls) > 0) {
        nb::object stopped;
        nb::object stop_failure;
        try {
            auto stopping = [calls, client, session_id]() { return end_calls_then_stop(calls, client, session_id); };
            stopped = co_await within(timeout, deadline_text(nb::str("Stopping the session"), timeout), stopping);
        } catch (...) {
            stop_failure = catch_ordinary();
        }
        if (stop_failure.is_valid()) {
            nb::dict extra;
            extra["error_code"] = M.attr("Stage").attr("TERMINATE");
            log(M.attr("logger"), "warning", message("SESSION_STOP_FAILED").attr("format")(nb::str(stop_failure)),
                nb::handle(), extra);
        } else if (!stopped.is_none()) {
            log(M.attr("logger"), "info", concat("Stopped Bedrock session ", stopped));
        }
    }
    // Closing the client's connections has its own budget: a hung close must not keep the
    // sandbox (or a caller waiting for it) busy for ever.
    nb::object exit_failure;
    try {
        auto exiting = [context]() { return exit_client(context); };
        co_await within(timeout, deadline_text(nb::str("Closing the client"), timeout), exiting);
    } catch (...) {
        exit_failure = catch_ordinary();
    }
    if (exit_failure.is_valid())
        log(M.attr("logger"), "warning", concat("Error closing client context: ", exit_failure));

    if (self.attr("_client_context").is(context)) {
        self.attr("_is_started") = nb::bool_(false);
        self.attr("_client") = nb::none();
        self.attr("_client_context") = nb::none();
        self.attr("_session_id") = nb::none();
    }
    co_return nb::none();
}

// The clean-up of a start whose caller was cancelled while the start request was in
// flight: the reply the service owes is awaited (within the start's own `deadline`), and
// the session it names is stopped and the client closed. Runs in the background once the
// caller stops waiting, so that a reply arriving late still has its session stopped.
task<nb::object> abandon_start(nb::object self, nb::object context, nb::object opening, nb::object deadline) {
    nb::object asyncio = M.attr("asyncio");
    nb::list pending;
    pending.append(opening);
    if (!truthy(opening.attr("done")())) {
        nb::object remaining = deadline.is_none() ? nb::none() : nb::object(deadline - loop_time());
        co_await asyncio.attr("wait")(pending, nb::arg("timeout") = remaining);
    }
    if (!truthy(opening.attr("done")())) {
        opening.attr("cancel")();
        co_await asyncio.attr("wait")(pending, nb::arg("timeout") = M.attr("_UNWIND_TIMEOUT"));
    }
    nb::object named = opened(opening);
    co_await tear_down(self, context, named[0], named[1], nb::list(), M.attr("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"),
                       nb::none(), nb::none());
    co_return nb::none();
}

task<nb::object> start_session(nb::object self) {
    std::exception_ptr failure;
    // The caller's cancellation while the start request was in flight: raised once the
    // session the service may have started for it has been stopped (or the caller's wait
    // for that is over).
    nb::object interrupted = nb::none();
    nb::object context, opening, deadline;
    // Whether a terminate took the start over while its request was in flight: the
    // terminate then stops what the reply names, and this start adopts nothing.
    bool taken = false;
    try {
        // No I/O: the client is only made here.
        context = self.attr("aioboto3_session").attr("client")(M.attr("ClientConfig").attr("AWS_SERVICE_NAME"));
        // A start replaces everything of the old session at once: a clean-up of an earlier
        // client may still be running and touches only that client, so nothing of it (its
        // id, its client, a terminate's wait for it) is carried over to this one.
        self.attr("_client_context") = context;
        self.attr("_client") = nb::none();
        self.attr("_session_id") = nb::none();
        self.attr("_is_started") = nb::bool_(false);
        self.attr("_teardown") = nb::none();
        self.attr("_opening") = nb::none();
        nb::object seconds = self.attr("_SESSION_START_TIMEOUT");
        deadline = deadline_in(seconds);
        // The start runs on when the caller is cancelled, so that its reply, and with it
        // the id of a session the service started, still arrives and can be stopped.
        opening = M.attr("asyncio").attr("ensure_future")(open_session(self, context).to_python());
        // With its deadline, for a terminate that takes it over to hand on.
        nb::object entry = nb::make_tuple(opening, deadline);
        self.attr("_opening") = entry;
        nb::object outcome =
            co_await wait_for_start(opening, deadline, deadline_text(nb::str("Session start"), seconds));
        taken = !self.attr("_opening").is(entry);
        interrupted = outcome[2];
        // A failed start leaves it for its rollback's terminate, which stops a session that
        // a reply arriving despite the failure names; otherwise nothing is left to take.
        if (!taken && (!interrupted.is_none() || outcome[1].is_none())) self.attr("_opening") = nb::none();
        if (taken) {
            if (interrupted.is_none()) {
                nb::dict kwargs;
                kwargs["stage"] = M.attr("Stage").attr("SESSION_START");
                nb::object text = message("SESSION_START_FAILED").attr("format")(M.attr("_TERMINATED_WHILE_STARTING"));
                nb::object ended = M.attr("SandboxStartError")(text, **kwargs);
                log(M.attr("logger"), "warning", text);
                if (outcome[1].is_none()) raise(ended);
                raise_from(ended, outcome[1], outcome[1]);
            }
        } else if (interrupted.is_none()) {
            if (!outcome[1].is_none()) rethrow_object(outcome[1]);
            nb::object reply = outcome[0][1];
            nb::object session_id = reply[field("SESSION_ID")];
            self.attr("_session_id") = session_id;
            self.attr("_is_started") = nb::bool_(true);
            set_span("SANDBOX_ID", session_id);
            log(M.attr("logger"), "info",
                concat("Started Bedrock session ", session_id) + concat(" with ", self.attr("session_timeout")) +
                    nb::str("s timeout"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (taken) {
        // The terminate's clean-up, running in the background, owns the session: a
        // cancelled caller has nothing of its own to wait for.
        if (!interrupted.is_none()) rethrow_object(interrupted);
        std::rethrow_exception(failure);
    }
    if (!interrupted.is_none()) {
        // Waiting for the reply and stopping its session are one clean-up, and the caller
        // waits for it once, within the sandbox-kill cap.
        nb::object cleaning = in_background(self, context, abandon_start(self, context, opening, deadline).to_python());
        co_await hold_for_cleanup(self, join(cleaning).to_python());
        rethrow_object(interrupted);
    }
    if (failure) {
        nb::object exc = exception_object(failure);
        nb::object start_error;
        if (is_ordinary(exc)) {
            nb::object text = message("SESSION_START_FAILED").attr("format")(nb::str(exc));
            nb::dict extra;
            extra["error_code"] = M.attr("Stage").attr("SESSION_START");
            log(M.attr("logger"), "error", text, exc, extra);
            nb::dict kwargs;
            kwargs["stage"] = M.attr("Stage").attr("SESSION_START");
            start_error = M.attr("SandboxStartError")(text, **kwargs);
        }
        co_await hold_for_cleanup(self, self.attr("terminate")());
        if (start_error.is_valid()) raise_from(start_error, exc, exc);
        rethrow_object(exc);
    }

    try {
        co_await self.attr("_install_additional_packages")();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        nb::object exc = exception_object(failure);
        co_await hold_for_cleanup(self, self.attr("terminate")());
        rethrow_object(exc);
    }
    co_return nb::none();
}

task<nb::object> terminate(nb::object self, nb::object timeout) {
    require_finite_seconds(timeout, "timeout");
    if (!compare(timeout, nb::int_(0), Py_GT)) raise_type(PyExc_ValueError, "`timeout` must be positive");
    // A terminate ends what the sandbox holds now, a start in flight included, and nothing
    // that a start begun later puts on it.
    nb::object context = self.attr("_client_context");
    if (context.is_none()) co_return nb::none();
    set_span("SANDBOX_ID", self.attr("sandbox_id"));

    // A clean-up that a cancelled call left running (a stop, or a start's late reply) owns
    // the client: it is waited for within this call's budget, not raced, and ends what this
    // call was asked to end, unless it broke off with the fields still set. One may hand on
    // to another (a start it took over, to the start's own deadline): each is waited for in
    // turn, within the one budget.
    nb::object budget_ends = deadline_in(timeout);
    nb::object earlier = self.attr("_teardown");
    while (!earlier.is_none() && !truthy(earlier.attr("done")())) {
        nb::list pending;
        pending.append(earlier);
        nb::object remaining = budget_ends.is_none() ? nb::none() : nb::object(budget_ends - loop_time());
        co_await M.attr("asyncio").attr("wait")(pending, nb::arg("timeout") = remaining);
        if (!truthy(earlier.attr("done")()) || !self.attr("_client_context").is(context)) co_return nb::none();
        earlier = self.attr("_teardown");
    }

    // Closing the client under a call still waiting for its reply could leave that call
    // waiting for ever: such calls are ended first.
    nb::list calls = nb::list(self.attr("_calls").attr("items")());
    // A start still waiting for its reply is taken over: its reply is let in within this
    // call's budget and the session it names is stopped, so that closing the client under
    // the request leaves no session running that nobody knows of.
    nb::object opening = nb::none(), start_deadline = nb::none();
    nb::object entry = self.attr("_opening");
    self.attr("_opening") = nb::none();
    if (!entry.is_none()) {
        opening = entry[0];
        start_deadline = entry[1];
    }
    // From here on the session is on its way out: a next execution starts a new one.
    self.attr("_is_started") = nb::bool_(false);
    nb::object running = in_background(self, context,
                                       tear_down(self, context, self.attr("_client"), self.attr("_session_id"), calls,
                                                 timeout, opening, start_deadline)
                                           .to_python());
    nb::object interrupted;
    try {
        co_await M.attr("asyncio").attr("shield")(running);
    } catch (...) {
        interrupted = current_exception_object();
    }
    if (!interrupted.is_valid()) co_return nb::none();
    if (!is_instance(interrupted, M.attr("asyncio").attr("CancelledError"))) rethrow_object(interrupted);
    // A cancelled terminate still stops the session it was asked to stop: its caller waits
    // for that within the sandbox-kill cap, and a second cancellation releases it at once.
    co_await hold_for_cleanup(self, join(running).to_python());
    rethrow_object(interrupted);
}

// ---- code execution --------------------------------------------------------------------------

nb::object is_refusal(nb::object error) {
    nb::object response = nb::getattr(error, "response", nb::none());
    if (response.is_none()) return nb::bool_(false);
    nb::object metadata = response.attr("get")("ResponseMetadata", nb::dict());
    nb::object code = metadata.attr("get")("HTTPStatusCode");
    // An integer proper: a numeric string or a truth value is no HTTP status.
    if (!PyLong_Check(code.ptr()) || PyBool_Check(code.ptr())) return nb::bool_(false);
    return nb::bool_(compare(code, nb::int_(400), Py_GE) && compare(code, nb::int_(500), Py_LT));
}

nb::object transport_failure_result(nb::object self, nb::object error, nb::object code, nb::object start_time,
                                    nb::object stdout_, nb::object stderr_) {
    bool retry_safe = is_instance(error, M.attr("_NEVER_WRITTEN"));
    nb::object status = M.attr("ExecutionStatus").attr(retry_safe ? "ERROR" : "UNKNOWN");
    set_span_status(status);
    nb::dict detail;
    detail["exception_type"] = M.attr("qualified_type")(error);
    detail["retry_safe"] = nb::bool_(retry_safe);
    nb::object failure = M.attr("FailureDetail")(**detail);
    return make_result(status, code, stdout_, stderr_, nb::str(error), duration_since(start_time), failure);
}

// The line of a failed run's standard error that names the error: the last one that
// mentions "Error" or "Exception".
nb::object error_line(nb::handle stderr_) {
    nb::list pieces = nb::borrow<nb::list>(stderr_.attr("strip")().attr("split")("\n"));
    for (Py_ssize_t i = (Py_ssize_t)pieces.size() - 1; i >= 0; --i) {
        nb::object piece = pieces[i];
        if (PySequence_Contains(piece.ptr(), nb::str("Error").ptr()) == 1 ||
            PySequence_Contains(piece.ptr(), nb::str("Exception").ptr()) == 1)
            return piece.attr("strip")();
    }
    return nb::object();
}

// A reply value shown as text: text as it is (a subclass as plain text), nothing as the
// empty text, bytes decoded, anything else (a number, a list) in its JSON form. A reply
// that breaks the expected shape is still a reply to report, not a reason to raise.
nb::object as_text(nb::handle value) {
    if (value.is_none()) return nb::str("");
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) {
        PyObject* plain = PyUnicode_FromObject(value.ptr());
        if (!plain) throw_error_already_set();
        return nb::steal(plain);
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return nb::bytes(value).attr("decode")("utf-8", "replace");
    nb::object rendered;
    try {
        nb::dict options;
        options["ensure_ascii"] = nb::bool_(false);
        options["default"] = nb::module_::import_("builtins").attr("str");
        rendered = M.attr("json").attr("dumps")(value, **options);
    } catch (...) {
        rendered = catch_ordinary();
    }
    return PyUnicode_Check(rendered.ptr()) ? rendered : nb::object(nb::str(value));
}

nb::object text_or_empty(nb::handle record, const char* key) { return as_text(get(record, field(key))); }

// The text of the first text item of a result's content, or an invalid object.
nb::object first_text(nb::handle result) {
    nb::object content = get(result, field("CONTENT"));
    if (!nb::isinstance<nb::list>(content) && !nb::isinstance<nb::tuple>(content)) return nb::object();
    for (nb::handle item : content) {
        if (!nb::isinstance<nb::dict>(item)) continue;
        if (!compare(get(item, field("TYPE")), M.attr("ContentType").attr("TEXT"), Py_EQ)) continue;
        nb::object text = get(item, field("TEXT"));
        if (truthy(text)) return as_text(text);
    }
    return nb::object();
}

task<nb::object> parse_execution_response(nb::object self, nb::object response) {
    nb::object out = nb::str(""), err = nb::str(""), error = nb::str("");
    nb::object stream_failure;
    // Each result event replaces the output of the one before; the error text stays until
    // a later flagged result names another.
    auto visit = [&out, &err, &error](nb::object result) {
        if (!truthy(result)) return true;
        nb::object output = get(result, field("STRUCTURED_CONTENT"));
        if (!truthy(output)) {
            // A failure the service reports only in words: the first text item, if any,
            // is the error.
            if (truthy(get(result, field("IS_ERROR")))) {
                nb::object text = first_text(result);
                if (text.is_valid())
                    error = text;
                else if (!truthy(error))
                    error = message("EXECUTION_FAILED");
            }
            return true;
        }
        out = text_or_empty(output, "STDOUT");
        err = text_or_empty(output, "STDERR");
        if (truthy(get(result, field("IS_ERROR")))) {
            if (truthy(err)) {
                nb::object line = error_line(err);
                if (line.is_valid()) error = line;
            }
            // A run the service flags as failed is a failure even when it wrote no
            // standard error.
            if (!truthy(error)) error = message("EXECUTION_FAILED");
        }
        return true;
    };
    Py_ssize_t cancels_before = cancel_requests();
    try {
        nb::object stream = response[field("STREAM")];
        co_await for_each_result(stream, visit);
    } catch (...) {
        stream_failure = catch_ordinary();
    }
    if (stream_failure.is_valid()) {
        // A stream that caught the caller's cancellation and failed is no broken reply.
        raise_if_cancel_requested(cancels_before);
        log(M.attr("logger"), "error", concat("Error parsing execution response: ", stream_failure));
        co_return nb::make_tuple(out, err, nb::str(""), stream_failure);
    }
    co_return nb::make_tuple(out, err, error, nb::none());
}

// `parse(response)`, then the reply's stream closed whatever the parse did.
task<nb::object> parse_and_close(nb::object self, nb::object response, const char* parser) {
    auto parse = [self, response, parser]() -> nb::object { return self.attr(parser)(response); };
    auto close = [self, response]() -> nb::object { return self.attr("_close_stream")(response); };
    co_return co_await try_finally(parse, close);
}

task<nb::object> run_code_request(nb::object self, nb::object code) {
    nb::dict arguments;
    // The service accepts only its lower-case language names.
    arguments[field("LANGUAGE")] = nb::str(self.attr("language")).attr("lower")();
    arguments[field("CODE")] = code;
    nb::dict kwargs = tool_call(self, "EXECUTE_CODE", arguments);
    nb::object response = co_await self.attr("_client").attr("invoke_code_interpreter")(**kwargs);
    co_return co_await parse_and_close(self, response, "_parse_execution_response");
}

task<nb::object> execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                              nb::object upload_dir, nb::object on_stdout, nb::object on_stderr, nb::dict kwargs) {
    // Checked before the session start, the first request of a new sandbox.
    code = require_utf8_text(code, "code");
    require_finite_seconds(timeout, "timeout");
    co_await self.attr("_ensure_started")();
    set_span("SANDBOX_ID", self.attr("sandbox_id"));
    nb::object effective = M.attr("resolve_timeout")(timeout);
    nb::object start_time = M.attr("time").attr("time")();
    nb::object status = M.attr("ExecutionStatus");

    if (truthy(files)) {
        nb::object upload_failure;
        try {
            co_await self.attr("_upload_files")(files, upload_dir);
        } catch (...) {
            upload_failure = catch_ordinary();
        }
        if (upload_failure.is_valid()) {
            set_span("STATUS", status_value("ERROR"));
            log(M.attr("logger"), "error", concat("Upload before execution failed: ", upload_failure));
            co_return make_result(status.attr("ERROR"), code, nb::str(""), nb::str(""), nb::str(upload_failure),
                                  duration_since(start_time), nb::none());
        }
    }

    // One deadline covers the request and the whole drain of its reply.
    nb::object parsed;
    nb::object failure;
    Py_ssize_t cancels_before = cancel_requests();
    try {
        auto running = [self, code]() { return tracked(self, run_code_request(self, code).to_python()); };
        parsed = co_await within(effective, nb::object(), running);
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);

    if (!failure.is_valid()) {
        nb::object duration_ms = duration_since(start_time);
        nb::object out = parsed[0], err = parsed[1], error = parsed[2], stream_failure = parsed[3];
        if (!stream_failure.is_none()) {
            nb::dict outputs;
            outputs["stdout"] = out;
            outputs["stderr"] = err;
            co_return self.attr("_transport_failure_result")(stream_failure, code, start_time, **outputs);
        }
        nb::object outcome = status.attr(truthy(error) ? "ERROR" : "SUCCESS");
        set_span_status(outcome);
        co_return make_result(outcome, code, out, err, error, duration_ms, nb::none());
    }

    if (!effective.is_none() && is_instance(failure, PyExc_TimeoutError)) {
        set_span("STATUS", status_value("TIMEOUT"));
        nb::object duration_ms = duration_since(start_time);
        log(M.attr("logger"), "warning",
            concat("Code execution exceeded timeout of ", effective) + nb::str("s"));
        co_return make_result(status.attr("TIMEOUT"), code, nb::str(""), nb::str(""),
                              message("EXECUTION_TIMEOUT").attr("format")(effective), duration_ms, nb::none());
    }
    if (is_instance(failure, M.attr("ClientError"))) {
        if (truthy(self.attr("_is_refusal")(failure))) {
            set_span("STATUS", status_value("ERROR"));
            log(M.attr("logger"), "error", concat("Code execution rejected: ", failure));
            nb::dict detail;
            detail["exception_type"] = M.attr("qualified_type")(failure);
            detail["retry_safe"] = nb::bool_(true);
            co_return make_result(status.attr("ERROR"), code, nb::str(""), nb::str(""), nb::str(failure),
                                  duration_since(start_time), M.attr("FailureDetail")(**detail));
        }
        log(M.attr("logger"), "error", concat("Code execution failed server-side: ", failure));
        co_return self.attr("_transport_failure_result")(failure, code, start_time);
    }
    log(M.attr("logger"), "error", concat("Code execution failed: ", failure));
    co_return self.attr("_transport_failure_result")(failure, code, start_time);
}

// ---- shell-command emulation -------------------------------------------------------------------
//
// The command runs in a fresh namespace of the session's interpreter (nothing is bound in
// the shared one), with `env` given to that one process only. Its output is read as bytes
// and decoded with replacement, so that output which is not valid UTF-8 and "\r\n" line
// ends come back as sent. The exit status travels after the standard output behind a
// marker unique to the call, which the host removes again.

constexpr const char* COMMAND_BODY =
    "import os, subprocess, sys\n"
    "r = subprocess.run(cmd, shell=True, capture_output=True, env=None if env is None else {**os.environ, **env})\n"
    "sys.stdout.write(r.stdout.decode('utf-8', 'replace'))\n"
    "sys.stdout.write(mark + str(r.returncode) + '\\n')\n"
    "sys.stdout.flush()\n"
    "sys.stderr.write(r.stderr.decode('utf-8', 'replace'))\n"
    "sys.stderr.flush()\n";

nb::object command_program(nb::object cmd, nb::object env, nb::object mark, bool reveal) {
    nb::object env_literal = nb::str("None");
    if (truthy(env)) {
        std::string parts = "{";
        bool first = true;
        for (nb::handle key : env.attr("keys")()) {
            nb::object value = reveal ? nb::repr(env[key]) : nb::str("'***'");
            if (!first) parts += ", ";
            first = false;
            parts += nb::cast<std::string>(nb::repr(key)) + ": " + nb::cast<std::string>(value);
        }
        parts += "}";
        env_literal = nb::str(parts.c_str(), parts.size());
    }
    return nb::str("exec({}, {{'cmd': {}, 'env': {}, 'mark': {}}})\n")
        .attr("format")(nb::repr(M.attr("_COMMAND_BODY")), nb::repr(cmd), env_literal, nb::repr(mark));
}

// `text` with every non-empty value of `env` replaced by "***", the longest first, both
// as given and as written inside the program's literal (escapes included): a traceback
// that quotes the program line, or a command that echoes a variable to its standard
// error, must not hand a secret back in the result.
nb::object mask_env(nb::object text, nb::object env) {
    if (env.is_none() || !truthy(text)) return text;
    nb::list needles;
    for (nb::handle value : env.attr("values")()) {
        if (!truthy(value)) continue;
        needles.append(value);
        nb::object literal = nb::repr(value);
        nb::object inner = nb::steal(PySequence_GetSlice(literal.ptr(), 1, nb::len(literal) - 1));
        if (!inner.is_valid()) throw_error_already_set();
        if (!inner.equal(value)) needles.append(inner);
    }
    nb::dict order;
    order["key"] = nb::module_::import_("builtins").attr("len");
    order["reverse"] = nb::bool_(true);
    needles.attr("sort")(**order);
    for (nb::handle needle : needles) text = text.attr("replace")(needle, nb::str("***"));
    return text;
}

task<nb::object> execute_command(nb::object self, nb::object cmd, nb::object env, nb::object timeout) {
    // Checked before any request; the program's literals are made from the plain text.
    cmd = require_utf8_text(cmd, "cmd");
    env = require_text_mapping(env, "env");
    require_finite_seconds(timeout, "timeout");
    nb::object mark = nb::str("\n__command_exit_") + nb::str(M.attr("secrets").attr("token_hex")(8)) + nb::str("__=");
    nb::object program = command_program(cmd, env, mark, true);
    nb::object result = co_await self.attr("execute_code")(program, nb::arg("timeout") = timeout);

    nb::object status = result.attr("status");
    nb::object out = result.attr("stdout");
    nb::object error = result.attr("error");
    nb::object exit_status;
    Py_ssize_t at = nb::cast<Py_ssize_t>(out.attr("rfind")(mark));
    if (at >= 0) {
        nb::object tail = nb::steal(PySequence_GetSlice(out.ptr(), at + (Py_ssize_t)nb::len(mark), PY_SSIZE_T_MAX));
        if (!tail.is_valid()) throw_error_already_set();
        out = nb::steal(PySequence_GetSlice(out.ptr(), 0, at));
        if (!out.is_valid()) throw_error_already_set();
        nb::object digits = tail.attr("strip")();
        if (truthy(digits.attr("lstrip")("-").attr("isdigit")())) exit_status = nb::int_(digits);
    }
    nb::object statuses = M.attr("ExecutionStatus");
    if (status.equal(statuses.attr("SUCCESS")) && exit_status.is_valid() && !exit_status.equal(nb::int_(0))) {
        status = statuses.attr("ERROR");
        nb::object err = result.attr("stderr").attr("strip")();
        error = truthy(err) ? err : M.attr("_COMMAND_EXIT_MESSAGE").attr("format")(exit_status);
    }
    nb::object shown = command_program(cmd, env, mark, false);
    nb::object final_result = make_result(status, shown, out, mask_env(result.attr("stderr"), env), mask_env(error, env),
                                          result.attr("duration_ms"), result.attr("failure"));
    set_span("SANDBOX_ID", self.attr("sandbox_id"));
    set_span_status(status);
    co_return final_result;
}

// ---- file transfer -------------------------------------------------------------------------------

task<nb::object> drain_write_reply(nb::object self, nb::object response) {
    nb::list errors;
    nb::object stream = get(response, field("STREAM"));
    if (stream.is_none()) co_return errors;
    // Read to the end: every refused file is reported, not only the first.
    auto visit = [&errors](nb::object result) {
        if (!result.is_none() && truthy(get(result, field("IS_ERROR")))) errors.append(nb::str(result));
        return true;
    };
    co_await for_each_result(stream, visit);
    co_return errors;
}

task<nb::object> write_request(nb::object self, nb::object content) {
    nb::dict arguments;
    arguments[field("CONTENT")] = content;
    nb::dict kwargs = tool_call(self, "WRITE_FILES", arguments);
    nb::object response = co_await self.attr("_client").attr("invoke_code_interpreter")(**kwargs);
    co_return co_await parse_and_close(self, response, "_drain_write_reply");
}

task<nb::object> write_files(nb::object self, nb::object entries) {
    nb::list content;
    for (nb::handle entry : entries) {
        nb::object pair = nb::borrow(entry);
        nb::dict item;
        item[field("PATH")] = pair[0];
        item[field("BLOB")] = pair[1];
        content.append(item);
    }
    nb::object seconds = self.attr("_UPLOAD_TIMEOUT");
    nb::object what = nb::str("Upload of {} file(s)").attr("format")(nb::len(content));
    auto writing = [self, content]() { return tracked(self, write_request(self, content).to_python()); };
    nb::object errors = co_await within(seconds, deadline_text(what, seconds), writing);
    if (truthy(errors)) {
        nb::dict kwargs;
        kwargs["stage"] = M.attr("Stage").attr("EXECUTION");
        raise(M.attr("SandboxExecutionError")(nb::str("; ").attr("join")(errors), **kwargs));
    }
    co_return nb::none();
}

task<nb::object> download_file(nb::object self, nb::object file_path, nb::object timeout) {
    require_finite_seconds(timeout, "timeout");
    if (!truthy(self.attr("_is_started")))
        raise(M.attr("SandboxNotInitializedError")(message("SESSION_NOT_STARTED")));
    set_span("SANDBOX_ID", self.attr("sandbox_id"));
    set_span("FILE_PATH", file_path);
    nb::object effective = M.attr("resolve_timeout")(timeout, M.attr("DEFAULT_DOWNLOAD_TIMEOUT"));
    nb::object data;
    nb::object failure;
    Py_ssize_t cancels_before = cancel_requests();
    try {
        auto reading = [self, file_path]() { return tracked(self, self.attr("_read_file")(file_path)); };
        data = co_await within(effective, nb::object(), reading);
    } catch (...) {
        failure = catch_ordinary();
    }
    raise_if_cancel_requested(cancels_before);
    if (!failure.is_valid()) {
        set_span("STATUS", status_value("SUCCESS"));
        co_return data;
    }
    if (is_instance(failure, PyExc_TimeoutError)) {
        set_span("STATUS", status_value("TIMEOUT"));
        nb::dict extra;
        extra["error_code"] = M.attr("Stage").attr("DOWNLOAD");
        log(M.attr("logger"), "warning", M.attr("DOWNLOAD_TIMEOUT_MESSAGE").attr("format")(file_path, effective),
            nb::handle(), extra);
        co_return nb::none();
    }
    set_span("STATUS", status_value("ERROR"));
    log(M.attr("logger"), "warning", concat("Failed to download file ", file_path) + concat(": ", failure));
    co_return nb::none();
}

task<nb::object> read_file(nb::object self, nb::object file_path) {
    nb::dict arguments;
    nb::list paths;
    paths.append(file_path);
    arguments[field("PATHS")] = paths;
    nb::dict kwargs = tool_call(self, "READ_FILES", arguments);
    nb::object response = co_await self.attr("_client").attr("invoke_code_interpreter")(**kwargs);
    co_return co_await parse_and_close(self, response, "_parse_file_response");
}

task<nb::object> close_stream(nb::object response) {
    nb::object stream = get(response, field("STREAM"));
    if (stream.is_none()) co_return nb::none();
    nb::object close = nb::getattr(stream, "close", nb::none());
    if (close.is_none()) co_return nb::none();
    nb::object failure;
    try {
        nb::object pending = close();
        if (truthy(M.attr("inspect").attr("isawaitable")(pending))) co_await pending;
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) log(M.attr("logger"), "warning", concat("Failed to close response stream: ", failure));
    co_return nb::none();
}

nb::object extract_image_data(nb::object self, nb::object item) {
    if (!compare(get(item, field("TYPE")), M.attr("ContentType").attr("IMAGE"), Py_EQ)) return nb::none();
    return get(item, field("DATA"));
}

nb::object extract_resource_data(nb::object self, nb::object item) {
    if (!compare(get(item, field("TYPE")), M.attr("ContentType").attr("RESOURCE"), Py_EQ)) return nb::none();
    nb::object resource = get(item, field("RESOURCE"));
    if (resource.is_none()) resource = nb::dict();
    nb::object text = get(resource, field("TEXT"));
    if (truthy(text)) return PyUnicode_Check(text.ptr()) ? text.attr("encode")("utf-8") : text;
    nb::object blob = get(resource, field("BLOB"));
    if (!truthy(blob)) return nb::none();
    if (PyBytes_Check(blob.ptr())) return blob;
    if (PyUnicode_Check(blob.ptr())) return blob.attr("encode")("utf-8");
    return nb::none();
}

// The text a failed read answered with: its text items, else the whole result.
nb::object error_answer_text(nb::handle result) {
    nb::list texts;
    nb::object content = get(result, field("CONTENT"));
    if (truthy(content)) {
        for (nb::handle item : content) {
            nb::object text = get(item, field("TEXT"));
            if (truthy(text)) texts.append(text);
        }
    }
    return truthy(texts) ? nb::object(nb::str("; ").attr("join")(texts)) : nb::object(nb::str(result));
}

task<nb::object> parse_file_response(nb::object self, nb::object response) {
    nb::object payload = nb::none();
    nb::object answer_error;  // the text of a result the service flagged as failed
    // The first payload wins; the rest of the stream is left to the close.
    auto visit = [self, &payload, &answer_error](nb::object result) {
        if (result.is_none()) return true;
        if (truthy(get(result, field("IS_ERROR"))) && !answer_error.is_valid())
            answer_error = error_answer_text(result);
        nb::object content = get(result, field("CONTENT"));
        if (content.is_none()) return true;
        for (nb::handle item : content) {
            for (const char* extract : {"_extract_image_data", "_extract_resource_data"}) {
                nb::object data = self.attr(extract)(item);
                if (truthy(data)) {
                    payload = data;
                    return false;
                }
            }
        }
        return true;
    };
    nb::object failure;
    Py_ssize_t cancels_before = cancel_requests();
    try {
        nb::object stream = get(response, field("STREAM"));
        if (!stream.is_none()) co_await for_each_result(stream, visit);
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        // A stream that caught the caller's cancellation and failed is no broken reply.
        raise_if_cancel_requested(cancels_before);
        // An error the service sent through the stream is its answer, not a broken read.
        if (is_instance(failure, M.attr("ClientError"))) rethrow_object(failure);
        log(M.attr("logger"), "error", concat("Error parsing file response: ", failure));
        co_return nb::none();
    }
    if (!payload.is_none()) co_return payload;
    if (answer_error.is_valid()) {
        nb::dict kwargs;
        kwargs["stage"] = M.attr("Stage").attr("DOWNLOAD");
        raise(M.attr("SandboxExecutionError")(answer_error, **kwargs));
    }
    co_return nb::none();
}

void define(module_builder& m) {
    m.doc("Sandbox backend on AWS Bedrock AgentCore code-interpreter sessions, started lazily.");
    m.import("asyncio");
    m.import("functools");
    m.import("inspect");
    m.import("json");
    m.import("secrets");
    m.import("time");
    m.import_from("typing", {"Any", "Callable", "Mapping", "Optional"});
    m.import("aioboto3");
    m.import_from("botocore.exceptions", {"ClientError", "ConnectionError as BotoConnectionError"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"BedrockAgentCoreSandboxContentType as ContentType",
                   "BedrockAgentCoreSandboxErrorMessage as ErrorMessage",
                   "BedrockAgentCoreSandboxField as Field", "BedrockAgentCoreSandboxOperation as Operation",
                   "BedrockClientConfig as ClientConfig", "DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_INSTALL_TIMEOUT",
                   "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DEFAULT_SANDBOX_TIMEOUT", "DOWNLOAD_TIMEOUT_MESSAGE",
                   "Language"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models",
                  {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"calculate_duration_ms", "qualified_type", "resolve_sandbox_timeout", "resolve_timeout"});
    m.import_from("vindra_tools.code_interpreter.errors",
                  {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    // Raised by the SDK only when no connection could be set up: the request was never
    // written, so the code cannot have run.
    m.exec("_NEVER_WRITTEN = (BotoConnectionError,)");
    m.set("_COMMAND_BODY", nb::str(COMMAND_BODY));
    m.exec("_COMMAND_EXIT_MESSAGE = 'Command exited with code {}'");
    // How long a cancelled service call is given to unwind before its client is closed.
    m.exec("_UNWIND_TIMEOUT = 1.0");
    // Clean-ups still running after their caller stopped waiting.
    m.set("_TEARDOWNS", nb::set());
    m.exec("_ENDED_BY_TERMINATE = 'The sandbox was terminated while this call was in flight'");
    m.exec("_TERMINATED_WHILE_STARTING = 'the sandbox was terminated while its session was starting'");
    m.exec("_START_CANCELLED = 'the session start request was cancelled'");
    m.exec("_START_HANDED_OVER = ('The session start outlasted the terminate timeout of {} seconds: '\n"
           "                      'its session is stopped when the start is answered')");
    m.def("def _mark_single_attempt(params: Any, context: Any, **kwargs: Any) -> None:\n"
          "    'botocore handler: mark the request context of an executeCode call.'",
          mark_single_attempt);
    m.def("def _refuse_retry(client: Any, request_dict: Any, response: Any, caught_exception: Any, attempts: Any, "
          "operation: Any, **kwargs: Any) -> None:\n"
          "    'botocore handler: end a marked call after its one attempt, as botocore would after its last.'",
          refuse_retry);

    m.klass(
        "class BedrockAgentCoreSandbox(CodeInterpreterSandbox): "
        "'Runs code in an AWS Bedrock AgentCore code-interpreter session, started by the first execution.'",
        [](class_builder& c) {
            c.body(R"PY(
_BACKEND = "bedrock"
_DEFAULT_UPLOAD_DIR = None
# Deadlines of the requests that have no caller-given limit, in seconds.
_SESSION_START_TIMEOUT = 60
_UPLOAD_TIMEOUT = 120
region: str
aioboto3_session: Any
session_timeout: int
_client: Optional[Any]
_client_context: Optional[Any]
_session_id: Optional[str]
_is_started: bool
)PY");
            c.def("def __init__(self, region: str = ClientConfig.DEFAULT_REGION, "
                  "aws_access_key_id: Optional[str] = None, aws_secret_access_key: Optional[str] = None, "
                  "language: str = Language.PYTHON, session_timeout: Optional[int] = None, "
                  "sandbox_timeout: Optional[int] = None, "
                  "aioboto3_session_kwargs: Optional[Mapping[str, Any]] = None, "
                  "additional_packages: Optional[list[str]] = None) -> None:\n"
                  "    'Record the configuration and build the AWS session; no request is sent until the first "
                  "execution.'",
                  init);
            c.def("def _warn_if_session_outlived_by_install(self) -> None", warn_if_session_outlived_by_install);
            c.def("async def _ensure_started(self) -> None:\n"
                  "    'Start the session unless it is started; concurrent callers share one start.'",
                  ensure_started);
            c.def("@traced(SpanName.CREATE, **{SpanAttr.BACKEND: 'bedrock'})\n"
                  "async def _start_session(self) -> None:\n"
                  "    'Open the client, start a session and install `additional_packages`; roll back on failure.'",
                  start_session);
            c.def("@traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: 'bedrock'})\n"
                  "async def execute_code(self, code: str, timeout: Optional[float] = None, "
                  "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                  "on_stdout: Optional[Callable[[str], Any]] = None, "
                  "on_stderr: Optional[Callable[[str], Any]] = None, **kwargs: Any) -> ExecutionResult:\n"
                  "    'Run Python in the session; output arrives whole with the finished run.'",
                  execute_code);
            c.def("@traced(SpanName.EXECUTE_COMMAND, **{SpanAttr.BACKEND: 'bedrock'})\n"
                  "async def execute_command(self, cmd: str, *, env: Optional[Mapping[str, str]] = None, "
                  "timeout: Optional[float] = None) -> ExecutionResult:\n"
                  "    'Run a shell command through a generated Python program, `env` for that command only.'",
                  execute_command);
            c.def("async def set_timeout(self, seconds: int) -> None:\n"
                  "    'Has no effect: a session\\'s lifetime is fixed when it starts.'",
                  set_timeout);
            c.def("@property\n"
                  "def sandbox_id(self) -> Optional[str]:\n"
                  "    'The AgentCore session id, or None while no session is started.'",
                  sandbox_id);
            c.def("def _transport_failure_result(self, error: BaseException, code: str, start_time: float, *, "
                  "stdout: str = '', stderr: str = '') -> ExecutionResult",
                  transport_failure_result);
            c.def("@staticmethod\n"
                  "def _is_refusal(error: ClientError) -> bool:\n"
                  "    'Whether the service refused the request (HTTP 400 to 499): the code did not run.'",
                  is_refusal);
            c.def("async def _parse_execution_response(self, response: dict) -> "
                  "tuple[str, str, str, Optional[BaseException]]",
                  parse_execution_response);
            c.def("async def _write_files(self, entries: list[tuple[str, bytes]]) -> None:\n"
                  "    'Write every entry in one writeFiles call; every file the service refused is reported.'",
                  write_files);
            c.def("async def _drain_write_reply(self, response: dict) -> list[str]", drain_write_reply);
            c.def("@traced(SpanName.DOWNLOAD, **{SpanAttr.BACKEND: 'bedrock'})\n"
                  "async def download_file(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) "
                  "-> Optional[bytes]:\n"
                  "    'The file\\'s bytes, or None when the download fails or times out.'",
                  download_file);
            c.def("async def _read_file(self, file_path: str) -> Optional[bytes]", read_file);
            c.def("@staticmethod\n"
                  "async def _close_stream(response: dict) -> None:\n"
                  "    'Close the reply\\'s event stream; a failed close is only logged.'",
                  close_stream);
            c.def("def _extract_image_data(self, content_item: dict) -> Optional[bytes]", extract_image_data);
            c.def("def _extract_resource_data(self, content_item: dict) -> Optional[bytes]", extract_resource_data);
            c.def("async def _parse_file_response(self, response_stream: dict) -> Optional[bytes]",
                  parse_file_response);
            c.def("@traced(SpanName.TERMINATE, **{SpanAttr.BACKEND: 'bedrock'})\n"
                  "async def terminate(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None:\n"
                  "    'Stop the session (a start in flight: the one its reply names) and close the client, each step "
                  "within `timeout`; a failed stop is only logged.'",
                  terminate);
        });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::bedrock_agentcore_sandbox
