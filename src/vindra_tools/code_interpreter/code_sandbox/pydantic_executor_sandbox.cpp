// code_sandbox/pydantic_executor_sandbox.cpp -- the deprecated local MCP executor: code runs
// through a local code-execution server (Deno running "jsr:@pydantic/mcp-run-python")
// started as a child process and spoken to over MCP, one JSON-RPC message per line on the
// child's standard input and output.
//
// The pipes are driven without blocking. The constructor is synchronous and may run with
// no event loop at all, so the child is an ordinary `Popen` (an asyncio subprocess would be
// bound to the loop that spawned it); its stdin and stdout are switched to non-blocking
// mode. The constructor's handshake waits on them with poll(2); the coroutines wait through
// the running loop's own readiness callbacks (`add_reader` / `add_writer`, what asyncio's
// pipe transports use underneath), registered for the duration of one wait only. So an
// execution never holds the loop, a deadline or a cancellation simply stops the wait with
// nothing left blocked in a thread, and one instance can be used from successive loops.
// The child's standard error goes to the null device: nothing reads it, so it must never
// be a pipe that fills up and stalls the server.
//
// Replies are matched to their request by id: notifications, log lines and late replies to
// abandoned requests are skipped. All text on the pipes is UTF-8, whatever the locale.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::pydantic_executor_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"};

using steady = std::chrono::steady_clock;
using deadline_t = std::optional<steady::time_point>;

constexpr const char* NO_RESPONSE = "No response from MCP server";
constexpr const char* NOT_STARTED = "MCP server process not started";

// The sections of the server's tagged reply, in the order they appear; the return value and
// the error are alternatives. Text inside a section may itself contain tag texts: only tags
// standing between sections in this order delimit them.
struct section {
    const char* name;
    const char* opening;
    const char* closing;
    int rank;
};
constexpr section SECTIONS[] = {
    {"status", "<status>", "</status>", 0},
    {"dependencies", "<dependencies>", "</dependencies>", 1},
    {"output", "<output>", "</output>", 2},
    {"return_value", "<return_value>", "</return_value>", 3},
    {"error", "<error>", "</error>", 3},
};

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_error_already_set();
}

[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_error_already_set();
}

// `callee(**fixed, **extra)` with Python's refusal of a keyword given twice.
nb::dict merge_keywords(nb::dict fixed, nb::dict extra, const char* callee) {
    nb::dict merged;
    for (auto [key, value] : fixed) merged[key] = value;
    for (auto [key, value] : extra) {
        if (merged.contains(key)) {
            std::string text = std::string(callee) + "() got multiple values for keyword argument '{}'";
            raise_type(PyExc_TypeError, fmt(text.c_str(), key));
        }
        merged[key] = value;
    }
    return merged;
}

// ---- the pipes -----------------------------------------------------------------------------

// What one running server's pipes need beyond the process handle; lives in a capsule in
// the instance's `_channel` for as long as the server runs.
struct channel {
    int in_fd = -1;
    int out_fd = -1;
    std::string pending;      // bytes from stdout not yet taken as lines
    std::size_t scanned = 0;  // leading part of `pending` known to hold no line feed
    bool eof = false;         // stdout has ended
    bool closed = false;      // terminate has stopped the server: waits end at once
    bool writing = false;     // a message is part-way into stdin
    bool torn_line = false;   // a write stopped part-way: the next one first ends that line
    nb::list unanswered;      // ids of requests written whose reply has not been read
    nb::object waiter;        // future of the coroutine waiting on the pipes, if any
    nb::object lock_loop;     // the loop `lock` belongs to
    nb::object lock;          // one exchange at a time on that loop
};

channel& chan(nb::handle capsule) { return *static_cast<channel*>(nb::cast<nb::capsule>(capsule).data()); }

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_errno();
}

nb::object make_channel(nb::handle process) {
    auto* c = new channel();
    nb::capsule capsule(c, [](void* p) noexcept { delete static_cast<channel*>(p); });
    c->in_fd = nb::cast<int>(process.attr("stdin").attr("fileno")());
    c->out_fd = nb::cast<int>(process.attr("stdout").attr("fileno")());
    set_nonblocking(c->in_fd);
    set_nonblocking(c->out_fd);
    return capsule;
}

// Writes what the pipe takes now; true once all of `data` is written. A server that has
// exited gives BrokenPipeError (the host ignores SIGPIPE). After each write the stream is
// part-way through a line unless the last byte written ended one; a write that stops before
// its first byte changes nothing, so a line torn earlier is still ended by the next message.
bool write_some(channel& c, const std::string& data, std::size_t& offset) {
    while (offset < data.size()) {
        ssize_t n = ::write(c.in_fd, data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += (std::size_t)n;
            c.torn_line = data[offset - 1] != '\n';
        } else if (n < 0 && errno == EINTR) {
            check_signals();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            raise_errno();
        }
    }
    return true;
}

// Moves whatever stdout holds now into `pending`.
void read_available(channel& c) {
    char buffer[65536];
    while (!c.eof) {
        ssize_t n = ::read(c.out_fd, buffer, sizeof buffer);
        if (n > 0) {
            c.pending.append(buffer, (std::size_t)n);
            if ((std::size_t)n < sizeof buffer) return;
        } else if (n == 0) {
            c.eof = true;
        } else if (errno == EINTR) {
            check_signals();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            raise_errno();
        }
    }
}

// The next complete line without its line feed; at the end of the stream, what remains.
std::optional<std::string> next_line(channel& c) {
    std::size_t pos = c.pending.find('\n', c.scanned);
    if (pos == std::string::npos) {
        c.scanned = c.pending.size();
        if (!c.eof || c.pending.empty()) return std::nullopt;
        pos = c.pending.size();
    }
    std::string line = c.pending.substr(0, pos);
    c.pending.erase(0, std::min(pos + 1, c.pending.size()));
    c.scanned = 0;
    return line;
}

deadline_t deadline_after(nb::handle seconds) {
    if (seconds.is_none()) return std::nullopt;
    double s = nb::cast<double>(seconds);
    if (!(s > 0)) return std::nullopt;  // zero or less: no limit
    if (!std::isfinite(s)) return std::nullopt;
    return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

// Seconds left, or a negative number for no limit.
double seconds_left(const deadline_t& deadline) {
    if (!deadline) return -1;
    double left = std::chrono::duration<double>(*deadline - steady::now()).count();
    return left > 0 ? left : 0;
}

[[noreturn]] void raise_deadline(nb::handle seconds) {
    raise_type(PyExc_TimeoutError, fmt("No response from MCP server within {} seconds", seconds));
}

// Blocking wait (the constructor's handshake) until stdout is readable or, with
// `want_write`, stdin writable; false when the deadline has passed.
bool wait_blocking(channel& c, bool want_write, const deadline_t& deadline) {
    pollfd fds[2];
    nfds_t n = 0;
    if (!c.eof) fds[n++] = pollfd{c.out_fd, POLLIN, 0};
    if (want_write) fds[n++] = pollfd{c.in_fd, POLLOUT, 0};
    double left = seconds_left(deadline);
    if (left == 0) return false;
    int ms = left < 0 ? -1 : (int)std::min<double>(std::ceil(left * 1000), INT_MAX);
    int rc;
    {
        nb::gil_scoped_release released;
        rc = ::poll(fds, n, ms);
    }
    if (rc < 0) {
        if (errno != EINTR) raise_errno();
        check_signals();
    }
    return true;
}

void wake(nb::handle future) {
    if (!truthy(future.attr("done")())) future.attr("set_result")(nb::none());
}

// The same wait on the running loop: readiness callbacks for the duration of this wait only.
// Returns True when woken, False when the deadline has passed.
task<nb::object> wait_on_loop(nb::object capsule, bool want_write, double left) {
    channel& c = chan(capsule);
    if (left == 0) co_return nb::bool_(false);
    nb::object asyncio = M.attr("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    nb::object callback = nb::cpp_function(wake);
    bool reading = !c.eof;
    if (reading) loop.attr("add_reader")(c.out_fd, callback, future);
    if (want_write) {
        try {
            loop.attr("add_writer")(c.in_fd, callback, future);
        } catch (...) {
            if (reading) loop.attr("remove_reader")(c.out_fd);
            throw;
        }
    }
    c.waiter = future;
    bool expired = false;
    std::exception_ptr failure;
    try {
        // The wait runs in the caller's own task: a cancellation that lands as the pipe
        // becomes ready still ends the exchange, which `asyncio.wait_for` would drop.
        nb::object limit = left < 0 ? nb::object(nb::none()) : nb::object(nb::float_(left));
        co_await with_deadline(future, limit);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TimeoutError))
            expired = true;
        else
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (reading) loop.attr("remove_reader")(c.out_fd);
    if (want_write) loop.attr("remove_writer")(c.in_fd);
    c.waiter = nb::object();
    if (failure) std::rethrow_exception(failure);
    co_return nb::bool_(!expired);
}

void remove_unanswered(channel& c, nb::handle id) {
    for (std::size_t i = 0; i < c.unanswered.size(); ++i) {
        if (c.unanswered[i].equal(id)) {
            PyList_SetSlice(c.unanswered.ptr(), (Py_ssize_t)i, (Py_ssize_t)i + 1, nullptr);
            return;
        }
    }
}

// The decoded reply to request `id` when `raw` is that reply; an invalid object otherwise
// (a blank or log line, a notification, a request from the server, a late reply).
nb::object reply_for(channel& c, const std::string& raw, nb::handle id) {
    nb::object line = nb::steal(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "replace"));
    if (!line.is_valid()) throw_error_already_set();
    line = line.attr("strip")();
    if (PyUnicode_GET_LENGTH(line.ptr()) == 0) return nb::object();
    nb::object message;
    try {
        message = M.attr("json").attr("loads")(line);
    } catch (...) {
        catch_ordinary();
    }
    bool reply = false;
    if (message.is_valid() && PyDict_Check(message.ptr()) && !nb::cast<nb::dict>(message).contains("method")) {
        nb::object reply_id = message.attr("get")("id");
        // An exact integer: JSON true would otherwise equal id 1.
        if (PyLong_CheckExact(reply_id.ptr())) {
            if (reply_id.equal(id))
                reply = true;
            else
                remove_unanswered(c, reply_id);
        }
    }
    if (!reply) {
        nb::object shown = line[nb::slice(nb::int_(0), nb::int_(200), nb::none())];
        log(M.attr("logger"), "debug", fmt("Skipped a line from the MCP server while waiting for reply {}: {}", id, shown));
        return nb::object();
    }
    remove_unanswered(c, id);
    return message;
}

nb::object finish_reply(nb::handle method, nb::handle message) {
    nb::object response = M.attr("MCPResponse").attr("model_validate")(message);
    nb::object error = response.attr("error");
    if (truthy(error)) {
        nb::object kind = nb::str(method.equal(nb::str("initialize")) ? "initialization" : "communication");
        raise_type(PyExc_RuntimeError, fmt("MCP {} error: {}", kind, error));
    }
    nb::object result = response.attr("result");
    if (truthy(result)) return result;
    return nb::dict();
}

std::string utf8_bytes(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw_error_already_set();
    return std::string(data, (std::size_t)size);
}

// Starts a message; ends a line that an earlier write left unfinished first, so that the
// server sees a broken line (and answers it, if at all, with an id-less error that is
// skipped) instead of a request glued to the remains of another.
std::string framed(const channel& c, std::string data) {
    if (!c.torn_line) return data;
    std::string ended(1, '\n');
    ended += data;
    return ended;
}

void write_blocking(channel& c, std::string data, const deadline_t& deadline, nb::handle limit) {
    data = framed(c, std::move(data));
    std::size_t offset = 0;
    c.writing = true;
    try {
        while (!write_some(c, data, offset)) {
            if (!wait_blocking(c, true, deadline)) raise_deadline(limit);
            // A server blocked on a full stdout stops reading stdin: keep taking its output.
            read_available(c);
        }
    } catch (...) {
        c.writing = false;
        throw;
    }
    c.writing = false;
}

task<nb::object> write_on_loop(nb::object capsule, std::string data, deadline_t deadline, nb::object limit) {
    channel& c = chan(capsule);
    data = framed(c, std::move(data));
    std::size_t offset = 0;
    c.writing = true;
    std::exception_ptr failure;
    try {
        while (!write_some(c, data, offset)) {
            nb::object ready = co_await wait_on_loop(capsule, true, seconds_left(deadline));
            if (c.closed) raise_type(PyExc_RuntimeError, NO_RESPONSE);
            if (!truthy(ready)) raise_deadline(limit);
            read_available(c);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    c.writing = false;
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

// ---- one exchange ----------------------------------------------------------------------------

struct prepared_request {
    nb::object id;
    std::string line;
};

prepared_request prepare_request(nb::handle self, nb::handle method, nb::handle params, nb::handle bypass_init_check) {
    if (self.attr("mcp_process").is_none()) raise_type(PyExc_RuntimeError, NOT_STARTED);
    if (!truthy(bypass_init_check) && !truthy(self.attr("initialized")))
        raise_type(PyExc_RuntimeError, "MCP server not initialized");
    nb::object id = self.attr("_get_next_request_id")();
    nb::dict fields;
    fields["id"] = id;
    fields["method"] = method;
    fields["params"] = params;
    nb::object request = M.attr("MCPRequest")(**fields);
    nb::object line = request.attr("model_dump_json")() + nb::str("\n");
    return {id, utf8_bytes(line)};
}

nb::object channel_of(nb::handle self) {
    nb::object capsule = nb::getattr(self, "_channel", nb::none());
    if (capsule.is_none()) raise_type(PyExc_RuntimeError, NOT_STARTED);
    return capsule;
}

nb::object send_mcp_request(nb::object self, nb::object method, nb::object params, nb::object bypass_init_check,
                            nb::object timeout) {
    prepared_request request = prepare_request(self, method, params, bypass_init_check);
    nb::object capsule = channel_of(self);
    channel& c = chan(capsule);
    deadline_t deadline = deadline_after(timeout);
    write_blocking(c, std::move(request.line), deadline, timeout);
    c.unanswered.append(request.id);
    for (;;) {
        while (auto raw = next_line(c)) {
            nb::object message = reply_for(c, *raw, request.id);
            if (message.is_valid()) return finish_reply(method, message);
        }
        if (c.eof) raise_type(PyExc_RuntimeError, NO_RESPONSE);
        if (!wait_blocking(c, false, deadline)) raise_deadline(timeout);
        read_available(c);
    }
}

// The lock that keeps exchanges one at a time; asyncio locks belong to one loop, so a new
// one is made when the instance is used from another loop.
nb::object exchange_lock(channel& c) {
    nb::object asyncio = M.attr("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    if (!c.lock.is_valid() || !c.lock_loop.is(loop)) {
        c.lock = asyncio.attr("Lock")();
        c.lock_loop = loop;
    }
    return c.lock;
}

task<nb::object> exchange_on_loop(nb::object capsule, nb::object method, nb::object id, std::string line,
                                  nb::object timeout) {
    channel& c = chan(capsule);
    if (c.closed) raise_type(PyExc_RuntimeError, NOT_STARTED);
    deadline_t deadline = deadline_after(timeout);
    co_await write_on_loop(capsule, std::move(line), deadline, timeout);
    c.unanswered.append(id);
    for (;;) {
        while (auto raw = next_line(c)) {
            nb::object message = reply_for(c, *raw, id);
            if (message.is_valid()) co_return finish_reply(method, message);
        }
        if (c.eof || c.closed) raise_type(PyExc_RuntimeError, NO_RESPONSE);
        nb::object ready = co_await wait_on_loop(capsule, false, seconds_left(deadline));
        if (c.closed) raise_type(PyExc_RuntimeError, NO_RESPONSE);
        if (!truthy(ready)) raise_deadline(timeout);
        read_available(c);
    }
}

task<nb::object> send_mcp_request_async(nb::object self, nb::object method, nb::object params,
                                        nb::object bypass_init_check, nb::object timeout) {
    prepared_request request = prepare_request(self, method, params, bypass_init_check);
    nb::object capsule = channel_of(self);
    nb::object lock = exchange_lock(chan(capsule));
    co_await lock.attr("acquire")();
    nb::object result;
    std::exception_ptr failure;
    try {
        result = co_await exchange_on_loop(capsule, method, request.id, std::move(request.line), timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.attr("release")();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

nb::object get_next_request_id(nb::object self) {
    nb::object next = self.attr("request_id") + nb::int_(1);
    self.attr("request_id") = next;
    return next;
}

// Notifications go out through the standard JSON encoder with its default settings.
std::string notification(const char* method, nb::dict params) {
    nb::dict message;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    nb::object text = M.attr("json").attr("dumps")(message) + nb::str("\n");
    return utf8_bytes(text);
}

void send_initialize_request(nb::object self) {
    nb::dict capabilities;
    capabilities["tools"] = nb::dict();
    nb::dict client_info;
    client_info["name"] = "pydantic-code-executor";
    client_info["version"] = "1.0.0";
    nb::dict params;
    params["protocolVersion"] = "2024-11-05";
    params["capabilities"] = capabilities;
    params["clientInfo"] = client_info;
    nb::object limit = M.attr("_MCP_START_TIMEOUT");
    self.attr("_send_mcp_request")("initialize", params, true, nb::arg("timeout") = limit);
    channel& c = chan(channel_of(self));
    write_blocking(c, notification("notifications/initialized", nb::dict()), deadline_after(limit), limit);
}

// ---- the server process ----------------------------------------------------------------------

void close_pipes(nb::handle process) {
    for (const char* name : {"stdin", "stdout", "stderr"}) {
        nb::object stream = nb::getattr(process, name, nb::none());
        if (stream.is_none()) continue;
        try {
            stream.attr("close")();
        } catch (...) {
            catch_ordinary();  // a flush into a pipe nobody reads any more
        }
    }
}

// Terminate, wait at most the exit budget, kill if it runs out; blocking.
void stop_blocking(nb::handle process) {
    process.attr("terminate")();
    try {
        process.attr("wait")(nb::arg("timeout") = M.attr("_MCP_EXIT_TIMEOUT"));
    } catch (nb::python_error& e) {
        if (!e.matches(M.attr("TimeoutExpired"))) throw;
        process.attr("kill")();
        process.attr("wait")();
    }
}

// The server of an instance dropped without `terminate`, run when the instance is collected
// or the interpreter exits. `subprocess` keeps a dropped `Popen` of a live child (and with it
// the child's stdin) until the child exits, so a server nobody stops would otherwise run for
// the life of the host. Closing stdin ends an idle server; the signals end a busy one.
void stop_dropped_server(nb::handle process) {
    close_pipes(process);
    try {
        if (process.attr("poll")().is_none()) stop_blocking(process);
    } catch (...) {
        nb::object failure = catch_ordinary();
        log(M.attr("logger"), "warning", fmt("Error stopping a dropped MCP server: {}", failure));
    }
}

// Once the server has been stopped by other means, the instance's finalizer has nothing to do.
void detach_finalizer(nb::handle self) {
    nb::object finalizer = nb::getattr(self, "_finalizer", nb::none());
    if (finalizer.is_none()) return;
    finalizer.attr("detach")();
    self.attr("_finalizer") = nb::none();
}

// A failed start leaves nothing running: terminate, wait, kill if the budget runs out.
void stop_after_failed_start(nb::handle self) {
    nb::object process = self.attr("mcp_process");
    if (process.is_none()) return;
    try {
        stop_blocking(process);
    } catch (...) {
        nb::object failure = catch_ordinary();
        log(M.attr("logger"), "warning", fmt("Error stopping MCP server after a failed start: {}", failure));
    }
    close_pipes(process);
    detach_finalizer(self);
    self.attr("mcp_process") = nb::none();
    self.attr("_channel") = nb::none();
}

void start_server(nb::handle self, nb::dict kwargs) {
    nb::list argv;
    argv.append(self.attr("mcp_server_path"));
    for (nb::handle arg : self.attr("mcp_args")) argv.append(arg);
    nb::dict settings;
    settings["stdin"] = M.attr("PIPE");
    settings["stdout"] = M.attr("PIPE");
    settings["stderr"] = M.attr("DEVNULL");
    settings["text"] = true;
    settings["encoding"] = "utf-8";
    settings["bufsize"] = 0;
    nb::dict merged = merge_keywords(settings, kwargs, "Popen");
    nb::object process = M.attr("Popen")(argv, **merged);
    self.attr("mcp_process") = process;
    // Holds the process, never the instance: the instance can still be collected.
    self.attr("_finalizer") = M.attr("weakref").attr("finalize")(self, nb::cpp_function(stop_dropped_server), process);
    self.attr("_channel") = make_channel(process);
    self.attr("_send_initialize_request")();
    self.attr("initialized") = true;
}

void init(nb::object self, nb::object mcp_server_path, nb::object language, nb::object sandbox_timeout,
          nb::dict kwargs) {
    warn_deprecated(M.attr("_DEPRECATION_MESSAGE"), 2);
    // Ignored by this backend, but refused like every other lifetime when NaN or infinite.
    require_finite_seconds(sandbox_timeout, "sandbox_timeout");
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("PydanticExecutorSandbox"), self).attr("__init__")();
    self.attr("language") = language;
    self.attr("initialized") = false;
    self.attr("mcp_process") = nb::none();
    self.attr("request_id") = nb::int_(0);
    self.attr("mcp_server_path") = truthy(mcp_server_path) ? mcp_server_path : nb::str("deno");
    nb::list args;
    for (const char* arg : {"run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
                            "jsr:@pydantic/mcp-run-python", "stdio"})
        args.append(arg);
    self.attr("mcp_args") = args;
    self.attr("_channel") = nb::none();
    self.attr("_finalizer") = nb::none();
    if (!language.attr("lower")().equal(M.attr("Language").attr("PYTHON")))
        raise_type(PyExc_ValueError, "PydanticCodeExecutor only supports Python language");

    nb::object failure;
    try {
        start_server(self, kwargs);
    } catch (...) {
        failure = current_exception_object();
    }
    if (!failure.is_valid()) return;
    stop_after_failed_start(self);
    // An interrupt or exit request is no start failure: it goes on unchanged, the child stopped.
    if (!is_ordinary(failure)) rethrow_object(failure);
    nb::dict error_kwargs;
    error_kwargs["stage"] = M.attr("Stage").attr("PROCESS_START");
    nb::object message = nb::str("Failed to initialize MCP server: ") + nb::str(failure);
    raise_from(M.attr("SandboxStartError")(message, **error_kwargs), failure);
}

// Polls the child until it has exited, at most `budget` seconds (None: no limit).
task<nb::object> wait_exit(nb::object process, nb::object budget) {
    nb::object asyncio = M.attr("asyncio");
    deadline_t deadline = deadline_after(budget);
    double delay = 0.001;
    for (;;) {
        if (!process.attr("poll")().is_none()) co_return nb::bool_(true);
        double left = seconds_left(deadline);
        if (left == 0) co_return nb::bool_(false);
        if (left > 0) delay = std::min(delay, left);
        nb::object pause = asyncio.attr("sleep")(delay);
        co_await pause;
        delay = std::min(delay * 2, 0.05);
    }
}

// Asks the server to drop the requests it was given and has not answered. Only whole
// notices are written: each is far below the size the pipe writes atomically.
void send_cancel_notices(channel& c) {
    if (c.writing) return;  // a request is part-way through the pipe: nothing of it ran
    try {
        while (c.unanswered.size() > 0) {
            nb::object id = c.unanswered[0];
            nb::dict params;
            params["requestId"] = id;
            std::string data = framed(c, notification("notifications/cancelled", params));
            std::size_t offset = 0;
            if (!write_some(c, data, offset)) {
                errno = EAGAIN;
                raise_errno();
            }
            PyList_SetSlice(c.unanswered.ptr(), 0, 1, nullptr);
        }
    } catch (...) {
        nb::object failure = catch_ordinary();
        log(M.attr("logger"), "warning", nb::str("Error during MCP shutdown: ") + nb::str(failure));
    }
}

task<nb::object> terminate(nb::object self, nb::object timeout) {
    // The budget bounds a wait for the server's exit, so it must be a real, positive
    // number; NaN and infinity get this call's own text, checked before anything else
    // (a value that is not a number fails `isfinite` with its TypeError).
    bool finite = truthy(M.attr("math").attr("isfinite")(timeout));
    if (!finite || timeout <= nb::int_(0)) raise_type(PyExc_ValueError, "`timeout` must be positive and finite");
    nb::object process = self.attr("mcp_process");
    if (!process.is_none()) {
        nb::object capsule = nb::getattr(self, "_channel", nb::none());
        if (!capsule.is_none() && truthy(self.attr("initialized"))) send_cancel_notices(chan(capsule));
        process.attr("terminate")();
        nb::object exited = co_await wait_exit(process, timeout);
        if (!truthy(exited)) {
            process.attr("kill")();
            co_await wait_exit(process, nb::none());
        }
        if (!capsule.is_none()) {
            // An exchange still waiting on the pipes ends now; the pipes are closed only
            // once it has let go of them.
            channel& c = chan(capsule);
            c.closed = true;
            if (c.waiter.is_valid()) wake(c.waiter);
            nb::object lock = exchange_lock(c);
            co_await lock.attr("acquire")();
            close_pipes(process);
            lock.attr("release")();
        } else {
            close_pipes(process);
        }
        detach_finalizer(self);
        self.attr("mcp_process") = nb::none();
        self.attr("_channel") = nb::none();
    }
    self.attr("initialized") = false;
    co_return nb::none();
}

// ---- code execution --------------------------------------------------------------------------

nb::object prepare_code_with_files(nb::object self, nb::object code, nb::object files, nb::object upload_dir) {
    if (!truthy(files)) return code;
    nb::list lines;
    lines.append("import base64");
    lines.append("import os");
    Py_ssize_t index = 0;
    for (nb::handle file : files) {
        nb::list block;
        try {
            nb::object path = M.attr("build_upload_path")(file.attr("filename"), upload_dir, M.attr("DEFAULT_UPLOAD_DIR"));
            nb::object encoded = M.attr("base64").attr("b64encode")(file.attr("data")).attr("decode")("ascii");
            nb::object literal = nb::repr(path);
            nb::object variable = nb::str("content_") + nb::str(nb::int_(index));
            block.append(fmt("{} = base64.b64decode('{}')", variable, encoded));
            block.append(fmt("os.makedirs(os.path.dirname({}) or '.', exist_ok=True)", literal));
            block.append(fmt("with open({}, 'wb') as f:", literal));
            block.append(fmt("    f.write({})", variable));
            block.append(fmt("print('File uploaded: ' + {} + f' ({{len({})}} bytes)')", literal, variable));
            block.append("");
        } catch (...) {
            nb::object failure = catch_ordinary();
            nb::object message = nb::str("Failed to process file ") + nb::str(file.attr("filename")) +
                                 nb::str(": ") + nb::str(failure);
            raise_from(nb::handle(PyExc_RuntimeError)(message), failure);
        }
        for (nb::handle line : block) lines.append(line);
        ++index;
    }
    return nb::str("\n").attr("join")(lines) + nb::str("\n") + code;
}

// The rank of a known section, or -1.
int rank_of(nb::handle tag) {
    for (const section& known : SECTIONS)
        if (nb::str(known.name).equal(tag)) return known.rank;
    return -1;
}

bool tail_match(nb::handle text, const char* tag, Py_ssize_t start, Py_ssize_t end, int direction) {
    nb::str needle(tag);
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), needle.ptr(), start, end, direction);
    if (hit < 0) throw_error_already_set();
    return hit == 1;
}

bool space_at(nb::handle text, Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), i)); }

// An opening tag at the start of the text, or after (white space aside) the closing tag of
// a section that comes before it.
bool opening_at_boundary(nb::handle text, Py_ssize_t at, int rank) {
    Py_ssize_t end = at;
    while (end > 0 && space_at(text, end - 1)) --end;
    if (end == 0) return true;
    for (const section& known : SECTIONS)
        if ((rank < 0 || known.rank < rank) && tail_match(text, known.closing, 0, end, 1)) return true;
    return false;
}

// A closing tag at the end of the text, or before (white space aside) the opening tag of a
// section that comes after it.
bool closing_at_boundary(nb::handle text, Py_ssize_t after, int rank) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    while (after < length && space_at(text, after)) ++after;
    if (after == length) return true;
    for (const section& known : SECTIONS)
        if ((rank < 0 || known.rank > rank) && tail_match(text, known.opening, after, PY_SSIZE_T_MAX, -1))
            return true;
    return false;
}

Py_ssize_t find(nb::handle text, nb::handle needle, Py_ssize_t start) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), needle.ptr(), start, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw_error_already_set();
    return at;
}

// The text of one tagged section. Tags are found as written (case-sensitive, no attributes)
// and the text is returned untouched. Run output may contain tag texts itself, so the tags
// chosen are the first that stand between sections: an opening tag at the start of the
// text or after the closing tag of an earlier section, a closing tag at the end of the text
// or before the opening tag of a later section. Without such a tag the first one found is
// used.
nb::object extract_xml_tag_content(nb::object self, nb::object xml_text, nb::object tag) {
    nb::str text = nb::str(xml_text);
    nb::object opening = nb::str("<") + nb::str(tag) + nb::str(">");
    nb::object closing = nb::str("</") + nb::str(tag) + nb::str(">");
    Py_ssize_t open_len = PyUnicode_GET_LENGTH(opening.ptr());
    Py_ssize_t close_len = PyUnicode_GET_LENGTH(closing.ptr());
    int rank = rank_of(tag);

    Py_ssize_t first_open = find(text, opening, 0);
    if (first_open < 0) return nb::str("");
    Py_ssize_t open_at = first_open;
    while (open_at >= 0 && !opening_at_boundary(text, open_at, rank)) open_at = find(text, opening, open_at + 1);
    if (open_at < 0) open_at = first_open;
    Py_ssize_t start = open_at + open_len;

    Py_ssize_t first_close = find(text, closing, start);
    if (first_close < 0) return nb::str("");
    Py_ssize_t close_at = first_close;
    while (close_at >= 0 && !closing_at_boundary(text, close_at + close_len, rank))
        close_at = find(text, closing, close_at + 1);
    if (close_at < 0) close_at = first_close;
    return nb::steal(PyUnicode_Substring(text.ptr(), start, close_at));
}

nb::object parse_xml_response(nb::object self, nb::object xml_text, nb::object code, nb::object duration_ms) {
    nb::object result_type = M.attr("ExecutionResult");
    nb::object status_type = M.attr("ExecutionStatus");
    try {
        nb::object status = self.attr("_extract_xml_tag_content")(xml_text, "status");
        nb::object output = self.attr("_extract_xml_tag_content")(xml_text, "output");
        nb::object return_value = self.attr("_extract_xml_tag_content")(xml_text, "return_value");
        nb::object error = self.attr("_extract_xml_tag_content")(xml_text, "error");
        if (status.equal(nb::str("success"))) {
            nb::object stdout_ = output;
            if (truthy(return_value) && !return_value.equal(nb::str("None")))
                stdout_ = truthy(output) ? output + nb::str("\n") + return_value : return_value;
            return result_type.attr("create")(status_type.attr("SUCCESS"), code, nb::arg("stdout") = stdout_,
                                              nb::arg("duration_ms") = duration_ms);
        }
        nb::object message =
            truthy(error) ? error : nb::str("Execution failed with status: ") + nb::str(status);
        return result_type.attr("create")(status_type.attr("ERROR"), code, nb::arg("stdout") = output,
                                          nb::arg("stderr") = message, nb::arg("error") = message,
                                          nb::arg("duration_ms") = duration_ms);
    } catch (...) {
        nb::object failure = catch_ordinary();
        nb::object message = nb::str("Error parsing response: ") + nb::str(failure);
        return result_type.attr("create")(status_type.attr("ERROR"), code, nb::arg("stderr") = message,
                                          nb::arg("error") = message, nb::arg("duration_ms") = duration_ms);
    }
}

nb::object reply_text(nb::handle result) {
    nb::list texts;
    nb::object content = result.attr("get")("content", nb::list());
    for (nb::handle item : content) {
        if (item.attr("get")("type").equal(nb::str("text"))) texts.append(item.attr("get")("text", ""));
    }
    return nb::str("").attr("join")(texts);
}

nb::object failed_result(nb::handle status, nb::handle code, nb::handle message, nb::handle start) {
    nb::dict fields;
    fields["status"] = status;
    fields["code"] = code;
    fields["error"] = message;
    fields["text"] = message;
    fields["exit_code"] = 1;
    fields["duration_ms"] = M.attr("calculate_duration_ms")(start);
    return M.attr("ExecutionResult")(**fields);
}

// What a failure raised while running the code becomes in the result.
nb::object failure_message(nb::handle failure) {
    nb::object text = nb::str(failure);
    if (is_instance(failure, PyExc_RuntimeError)) return text;
    if (is_instance(failure, M.attr("ValidationError"))) return nb::str("Validation error: ") + text;
    if (is_instance(failure, PyExc_BrokenPipeError) || is_instance(failure, PyExc_EOFError) ||
        is_instance(failure, PyExc_ConnectionResetError))
        return nb::str("MCP server connection lost: ") + text;
    return nb::str("Execution failed: ") + text;
}

task<nb::object> execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                              nb::object upload_dir, nb::dict kwargs) {
    if (!truthy(self.attr("initialized"))) raise_type(PyExc_RuntimeError, "Executor is not initialized");
    // Refused before anything is sent: code that is not text (or not encodable on the pipe),
    // and a NaN or infinite limit, which no comparison with zero catches.
    code = require_utf8_text(code, "code");
    require_finite_seconds(timeout, "timeout");
    nb::object start = M.attr("time").attr("time")();
    nb::object limit = M.attr("resolve_timeout")(timeout);
    nb::object status = M.attr("ExecutionStatus");
    nb::object result;
    nb::object failure;
    try {
        nb::object prepared = self.attr("_prepare_code_with_files")(code, files, upload_dir);
        nb::dict fixed;
        fixed["code"] = prepared;
        fixed["language"] = self.attr("language");
        fixed["timeout"] = limit.is_none() ? nb::object(nb::int_(0)) : limit;
        nb::object request_type = M.attr("CodeExecutionRequest");
        nb::object request = request_type(**merge_keywords(fixed, kwargs, "CodeExecutionRequest"));
        nb::dict arguments;
        arguments["python_code"] = request.attr("code");
        nb::dict params;
        params["name"] = "run_python_code";
        params["arguments"] = arguments;
        // The server does not enforce the time limit; the wait for its reply does, with a
        // margin for the server's own overhead. No limit means no deadline.
        nb::object run_limit = request.attr("timeout");
        nb::object reply_limit = truthy(run_limit) ? run_limit + M.attr("_MCP_REPLY_MARGIN") : nb::none();
        nb::object sending = self.attr("_send_mcp_request_async")("tools/call", params,
                                                                   nb::arg("timeout") = reply_limit);
        nb::object reply = co_await sending;
        nb::object duration = M.attr("calculate_duration_ms")(start);
        if (truthy(reply.attr("get")("isError", false))) {
            nb::list fallback;
            fallback.append(nb::dict());
            nb::object first = reply.attr("get")("content", fallback)[nb::int_(0)];
            result = failed_result(status.attr("ERROR"), code, first.attr("get")("text", "Unknown error"), start);
        } else {
            nb::object text = reply_text(reply);
            if (!truthy(text.attr("strip")()))
                result = failed_result(status.attr("ERROR"), code, nb::str("Empty XML response from MCP server"),
                                       start);
            else
                result = self.attr("_parse_xml_response")(text, code, duration);
        }
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        if (is_instance(failure, PyExc_TimeoutError))
            result = failed_result(status.attr("TIMEOUT"), code, nb::str(failure), start);
        else
            result = failed_result(status.attr("ERROR"), code, failure_message(failure), start);
    }
    co_return result;
}

task<nb::object> download_file(nb::object self, nb::object file_path, nb::object timeout) {
    log(M.attr("logger"), "warning", nb::str("File download not supported for Pydantic MCP sandbox: ") + nb::str(file_path));
    co_return nb::none();
}

void define(module_builder& m) {
    m.doc("Deprecated local sandbox: Python code runs through a local MCP code-execution server over stdio.");
    m.import("asyncio");
    m.import("base64");
    m.import("json");
    m.import("math");
    m.import("time");
    m.import("weakref");
    m.import_from("subprocess", {"DEVNULL", "PIPE", "Popen", "TimeoutExpired"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("pydantic", {"BaseModel", "Field", "ValidationError"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"build_upload_path", "calculate_duration_ms", "resolve_timeout"});
    m.import_from("vindra_tools.code_interpreter.errors", {"SandboxStartError", "Stage"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));
    m.exec(
        "_MCP_EXIT_TIMEOUT = 5\n"
        "_MCP_START_TIMEOUT = 60\n"
        "_MCP_REPLY_MARGIN = 10\n"
        "_DEPRECATION_MESSAGE = (\"PydanticExecutorSandbox is deprecated: its upstream engine "
        "'jsr:@pydantic/mcp-run-python' was archived read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, "
        "or BedrockAgentCoreSandbox instead.\")\n");

    m.klass("class CodeExecutionRequest(BaseModel): 'The parameters of one code execution.'", [](class_builder& c) {
        c.body(
            "code: str = Field(..., min_length=1, description='Python code to execute')\n"
            "language: str = Field(default='python', pattern='^python$', description='Programming language')\n"
            "timeout: float = Field(default=30, ge=0, le=300, description='Execution timeout in seconds (advisory)')\n"
            "max_output_length: int = Field(default=10000, ge=1, description='Maximum output length')\n");
    });
    m.klass("class MCPRequest(BaseModel): 'One JSON-RPC request to the MCP server.'", [](class_builder& c) {
        c.body(
            "jsonrpc: str = '2.0'\n"
            "id: int\n"
            "method: str\n"
            "params: dict[str, Any]\n");
    });
    m.klass("class MCPResponse(BaseModel): 'One JSON-RPC reply from the MCP server.'", [](class_builder& c) {
        c.body(
            "jsonrpc: str\n"
            "id: int\n"
            "result: Optional[dict[str, Any]] = None\n"
            "error: Optional[dict[str, Any]] = None\n");
    });

    m.klass(
        "class PydanticExecutorSandbox(BaseSandbox): "
        "'Deprecated: runs Python code through a local MCP code-execution server started as a child process.'",
        [](class_builder& c) {
            c.def("def __init__(self, mcp_server_path: Optional[str] = None, language: str = Language.PYTHON, "
                  "sandbox_timeout: Optional[int] = None, **kwargs: Any) -> None:\n"
                  "    'Start the server and greet it; extra keywords go to the process start.'",
                  init);
            c.def("async def execute_code(self, code: str, timeout: Optional[float] = None, "
                  "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                  "**kwargs: Any) -> ExecutionResult:\n"
                  "    'Run Python code on the server; attachments are written by a prelude of the code.'",
                  execute_code);
            c.def("async def terminate(self, *, timeout: float = _MCP_EXIT_TIMEOUT) -> None:\n"
                  "    'Stop the server, killing it when it has not exited within `timeout` seconds.'",
                  terminate);
            c.def("async def download_file(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) "
                  "-> Optional[bytes]:\n"
                  "    'Not supported by this backend: logs a warning and returns None.'",
                  download_file);
            c.def("def _extract_xml_tag_content(self, xml_text: str, tag: str) -> str:\n"
                  "    'The text of one tagged section of the server\\'s reply, or an empty string.'",
                  extract_xml_tag_content);
            c.def("def _parse_xml_response(self, xml_text: str, code: str, duration_ms: int) -> ExecutionResult:\n"
                  "    'Turn the server\\'s tagged reply text into an execution result.'",
                  parse_xml_response);
            c.def("def _get_next_request_id(self) -> int", get_next_request_id);
            c.def("def _send_mcp_request(self, method: str, params: dict[str, Any], bypass_init_check: bool = False, "
                  "*, timeout: Optional[float] = None) -> dict[str, Any]:\n"
                  "    'Send one request and wait, blocking, for its reply; `timeout` seconds at most when given.'",
                  send_mcp_request);
            c.def("async def _send_mcp_request_async(self, method: str, params: dict[str, Any], "
                  "bypass_init_check: bool = False, *, timeout: Optional[float] = None) -> dict[str, Any]:\n"
                  "    'Send one request and await its reply without holding the event loop.'",
                  send_mcp_request_async);
            c.def("def _send_initialize_request(self) -> None:\n"
                  "    'The MCP handshake: initialize, then the initialized notification.'",
                  send_initialize_request);
            c.def("def _prepare_code_with_files(self, code: str, files: Optional[list[Attachment]], "
                  "upload_dir: Optional[str] = None) -> str:\n"
                  "    'Prefix the code with a prelude that writes the attachments.'",
                  prepare_code_with_files);
        });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::pydantic_executor_sandbox
