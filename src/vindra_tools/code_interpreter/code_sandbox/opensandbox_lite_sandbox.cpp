// code_sandbox/opensandbox_lite_sandbox.cpp -- OpenSandbox sandboxes without a Jupyter
// server: code runs in a long-lived IPython daemon that this backend writes into the
// sandbox, reached through a short relay program run as a shell command per call.
//
// Creation is the OpenSandbox backend's own; this class replaces its start command (a
// process that does nothing), its interpreter start (write both programs, launch the
// daemon) and its execution. The host never talks to the daemon: every operation is one
// relay command through the sandbox's command service, whose relayed lines arrive as
// JSON string literals and whose last standard-error line is a report that this module
// maps to the result. Outside names are read from this module's namespace at call time.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"
#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"

namespace vt::code_interpreter::code_sandbox::opensandbox_lite_sandbox {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"};

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error_already_set();
    return r == 1;
}

nb::object lite_message(const char* member) { return M.attr("LiteErrorMessage").attr(member); }

nb::object lite_config(const char* member) { return M.attr("LiteConfig").attr(member); }

constexpr span_attr_call span_attr{M};
constexpr span_attrs_call span_attrs{M};
constexpr execution_status_call status{M};
constexpr span_status_call span_status{M};

nb::object seconds(nb::handle value) { return M.attr("timedelta")(nb::arg("seconds") = value); }

// The command service's limit for a positive number of seconds. The service counts whole
// milliseconds (rounded up) and reads 0 as "no limit": a limit below a microsecond is sent
// as one microsecond, a 1 ms limit rather than none. A duration cannot exceed about 2.7
// million years, and a server that counts nanoseconds in 64 bits holds about 292 years:
// a longer limit is sent as about 285 years, a long limit rather than an overflow.
constexpr long long LONGEST_SERVICE_LIMIT_SECONDS = 9'000'000'000LL;

nb::object service_limit(nb::handle value) {
    nb::object longest = nb::int_(LONGEST_SERVICE_LIMIT_SECONDS);
    int too_long = PyObject_RichCompareBool(value.ptr(), longest.ptr(), Py_GT);
    if (too_long < 0) throw_error_already_set();
    if (too_long) return seconds(longest);
    nb::object limit = seconds(value);
    if (!truthy(limit)) return M.attr("timedelta")(nb::arg("microseconds") = 1);
    return limit;
}

nb::object text_of(nb::handle message) {
    nb::object text = nb::getattr(message, "text", nb::none());
    return truthy(text) ? text : nb::str("");
}

nb::object join_lines(nb::handle lines) { return nb::str("\n").attr("join")(lines); }

// ---- module functions -------------------------------------------------------------------------

// "<report mark><nonce>+": the head of each piece of a report too long for one line, of
// the report marker "<report mark><nonce>:".
nb::object report_piece_marker(nb::handle marker) {
    Py_ssize_t size = nb::len(marker);
    return marker.attr("__getitem__")(nb::slice(nb::int_(0), nb::int_(size - 1), nb::none())) +
           M.attr("_PIECE_MARK");
}

nb::object joined(nb::object messages) {
    nb::list lines;
    if (!messages.is_none()) {
        for (nb::handle item : messages) lines.append(text_of(item).attr("rstrip")("\n"));
    }
    return join_lines(lines);
}

// A relayed line is a JSON string literal; anything else (a crashed relay's traceback,
// say) passes through with only its trailing line feeds removed.
nb::object decode_line(nb::object text) {
    nb::object stripped = text.attr("rstrip")("\n");
    if (!truthy(stripped.attr("startswith")("\""))) return stripped;
    try {
        return M.attr("json").attr("loads")(stripped);
    } catch (...) {
        catch_ordinary();
    }
    return stripped;
}

bool starts_with(nb::handle text, nb::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// The relay sends a line too long for the command service as pieces: every one but the
// last is the piece mark followed by a JSON string literal of a stretch of the line. The
// decoded stretch of such a piece, or nothing for any other line.
nb::object piece_of(nb::handle text) {
    nb::object mark = M.attr("_PIECE_MARK");
    if (!starts_with(text, mark)) return {};
    nb::object literal = text.attr("__getitem__")(nb::slice(nb::int_(nb::len(mark)), nb::none(), nb::none()))
                             .attr("rstrip")("\n");
    if (!starts_with(literal, nb::str("\""))) return {};
    try {
        nb::object value = M.attr("json").attr("loads")(literal);
        if (nb::isinstance<nb::str>(value)) return value;
    } catch (...) {
        catch_ordinary();
    }
    return {};
}

// The line a relayed message ends, with the pieces before it in front; the pieces are
// used up.
nb::object completed_line(nb::list pieces, nb::handle text) {
    nb::object line = decode_line(nb::borrow(text));
    if (nb::len(pieces) == 0) return line;
    pieces.append(line);
    line = nb::str("").attr("join")(pieces);
    pieces.attr("clear")();
    return line;
}

// ---- the result's text from the relay's complete logs -----------------------------------------
//
// A large output arrives as a million or more messages. Decoding each into a str of its own
// and joining them held every line twice over next to the SDK's logs; instead two passes
// over the messages build the one text: the first checks and measures each line's JSON
// string literal (length and widest character), the second decodes it straight into a str
// made at its final size. A literal is decoded here only when json.loads would accept it
// and give the same text; any other line takes the Python route (`_decode_line`,
// `piece_of`), whose value is kept from the first pass for the second.

// Four hexadecimal digits at s[at..at+3], as json's scanner reads a \uXXXX escape.
template <class In>
bool hex4(const In* s, Py_ssize_t at, Py_ssize_t n, Py_UCS4& value) {
    if (at + 4 > n) return false;
    value = 0;
    for (Py_ssize_t i = at; i < at + 4; ++i) {
        Py_UCS4 c = s[i];
        int digit;
        if (c >= '0' && c <= '9') digit = int(c - '0');
        else if (c >= 'a' && c <= 'f') digit = int(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = int(c - 'A' + 10);
        else return false;
        value = (value << 4) | Py_UCS4(digit);
    }
    return true;
}

// The text of the JSON string literal s[begin..n) (s[begin] is its opening quote), each
// character handed to `emit`; false where json.loads (strict, as it is called) would refuse
// the text or where this reading is not sure to match it: the caller then asks json.
template <class In, class Emit>
bool decode_literal(const In* s, Py_ssize_t begin, Py_ssize_t n, Emit& emit) {
    Py_ssize_t i = begin + 1;
    while (true) {
        if (i >= n) return false;  // unterminated
        Py_UCS4 c = s[i];
        if (c == '"') break;
        if (c != '\\') {
            if (c < 0x20) return false;  // a raw control character
            emit(c);
            ++i;
            continue;
        }
        if (i + 1 >= n) return false;
        switch (s[i + 1]) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case '/': c = '/'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                if (!hex4(s, i + 2, n, c)) return false;
                Py_ssize_t after = i + 6;
                // A high surrogate followed by a low one is one character; json looks for the
                // pair only with room for it and one more character.
                if (c >= 0xD800 && c <= 0xDBFF && after + 6 < n && s[after] == '\\' && s[after + 1] == 'u') {
                    Py_UCS4 low;
                    if (!hex4(s, after + 2, n, low)) return false;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        c = 0x10000 + (((c - 0xD800) << 10) | (low - 0xDC00));
                        after += 6;
                    }
                }
                emit(c);
                i = after;
                continue;
            }
            default: return false;
        }
        emit(c);
        i += 2;
    }
    // After the literal json.loads allows only its white space.
    for (Py_ssize_t j = i + 1; j < n; ++j) {
        Py_UCS4 w = s[j];
        if (w != ' ' && w != '\t' && w != '\n' && w != '\r') return false;
    }
    return true;
}

template <class Emit>
bool decode_literal_of(nb::handle text, Py_ssize_t begin, Py_ssize_t n, Emit& emit) {
    const void* data = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return decode_literal(static_cast<const Py_UCS1*>(data), begin, n, emit);
        case PyUnicode_2BYTE_KIND: return decode_literal(static_cast<const Py_UCS2*>(data), begin, n, emit);
        default: return decode_literal(static_cast<const Py_UCS4*>(data), begin, n, emit);
    }
}

template <class Emit>
void copy_text(nb::handle text, Py_ssize_t n, Emit& emit) {
    const void* data = PyUnicode_DATA(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) emit(PyUnicode_READ(kind, data, i));
}

// How the first pass read each message, for the second.
enum class Part : unsigned char { skipped, piece, line, kept_piece, kept_line, raw_line };

struct Measure {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    void operator()(Py_UCS4 c) {
        ++length;
        if (c > widest) widest = c;
    }
};

// Writes into the text made at its measured size; never past its end.
template <class Out>
struct Write {
    Out* at;
    Out* end;
    bool overrun = false;
    void operator()(Py_UCS4 c) {
        if (at == end) {
            overrun = true;
            return;
        }
        *at++ = static_cast<Out>(c);
    }
};

[[noreturn]] void raise_not_text(nb::handle value) {
    raise_type(PyExc_TypeError, nb::str("expected str instance, {} found")
                                    .attr("format")(nb::handle((PyObject*)Py_TYPE(value.ptr())).attr("__name__")));
}

// The relayed messages' text: their lines (pieces joined into their line) joined by line
// feeds, with `last_line`, when given, as one more line. `marker`, when given, leaves this
// call's report lines and report pieces out. A last piece without its end stands as a line.
nb::object relayed_text(nb::handle messages, nb::handle marker, nb::handle last_line) {
    if (last_line.is_valid() && !PyUnicode_Check(last_line.ptr())) raise_not_text(last_line);
    nb::object piece_marker;
    if (marker.is_valid()) piece_marker = report_piece_marker(marker);
    std::vector<Part> parts;
    std::vector<nb::object> kept;  // values the Python route gave, in message order
    Measure measure;
    Py_ssize_t lines = 0;
    bool open_line = false;  // pieces seen since the last line ended
    auto start_line = [&](bool first_segment) {
        if (first_segment && lines > 0) measure('\n');
    };

    // First pass: classify, check and measure.
    for (nb::handle message : messages) {
        nb::object raw = text_of(message);
        if (!PyUnicode_Check(raw.ptr())) raise_not_text(decode_line(raw));
        if (marker.is_valid() && (starts_with(raw, marker) || starts_with(raw, piece_marker))) {
            parts.push_back(Part::skipped);
            continue;
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(raw.ptr());
        const void* data = PyUnicode_DATA(raw.ptr());
        int kind = PyUnicode_KIND(raw.ptr());
        while (n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n') --n;  // rstrip("\n")
        Py_UCS4 first = n > 0 ? PyUnicode_READ(kind, data, 0) : 0;
        bool piece_like = first == '+' && n > 1 && PyUnicode_READ(kind, data, 1) == '"';
        start_line(!open_line);
        Measure probe;
        if (piece_like || first == '"') {
            bool ok = decode_literal_of(raw, piece_like ? 1 : 0, n, probe);
            if (ok) {
                parts.push_back(piece_like ? Part::piece : Part::line);
            } else {
                nb::object value = piece_like ? piece_of(raw) : decode_line(raw);
                if (piece_like && !value.is_valid()) {
                    parts.push_back(Part::raw_line);
                    piece_like = false;
                    probe = Measure{};
                    copy_text(raw, n, probe);
                } else {
                    if (!PyUnicode_Check(value.ptr())) raise_not_text(value);
                    parts.push_back(piece_like ? Part::kept_piece : Part::kept_line);
                    probe = Measure{};
                    copy_text(value, PyUnicode_GET_LENGTH(value.ptr()), probe);
                    kept.push_back(std::move(value));
                }
            }
        } else {
            parts.push_back(Part::raw_line);
            copy_text(raw, n, probe);
        }
        measure.length += probe.length;
        if (probe.widest > measure.widest) measure.widest = probe.widest;
        if (piece_like) {
            open_line = true;
        } else {
            open_line = false;
            ++lines;
        }
    }
    if (open_line) {
        open_line = false;
        ++lines;
    }
    if (last_line.is_valid()) {
        start_line(true);
        copy_text(last_line, PyUnicode_GET_LENGTH(last_line.ptr()), measure);
        ++lines;
    }

    PyObject* made = PyUnicode_New(measure.length, measure.widest);
    if (!made) throw_error_already_set();
    nb::object text = nb::steal(made);

    // Second pass: decode into the text, as the first pass read each message. Nothing runs
    // between the passes that could change the logs; were they changed all the same, the
    // text is measured again rather than written past its end.
    bool changed = false;
    auto fill = [&](auto writer) {
        std::size_t index = 0;
        std::size_t kept_index = 0;
        Py_ssize_t written_lines = 0;
        bool in_line = false;
        for (nb::handle message : messages) {
            if (index == parts.size()) {
                changed = true;
                break;
            }
            Part part = parts[index++];
            if (part == Part::skipped) continue;
            if (!in_line && written_lines > 0) writer('\n');
            bool piece = part == Part::piece || part == Part::kept_piece;
            if (part == Part::kept_piece || part == Part::kept_line) {
                nb::handle value = kept[kept_index++];
                copy_text(value, PyUnicode_GET_LENGTH(value.ptr()), writer);
            } else {
                nb::object raw = text_of(message);
                if (!PyUnicode_Check(raw.ptr())) {
                    changed = true;
                    break;
                }
                Py_ssize_t n = PyUnicode_GET_LENGTH(raw.ptr());
                const void* data = PyUnicode_DATA(raw.ptr());
                int kind = PyUnicode_KIND(raw.ptr());
                while (n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n') --n;
                if (part == Part::raw_line) copy_text(raw, n, writer);
                else if (!decode_literal_of(raw, part == Part::piece ? 1 : 0, n, writer)) changed = true;
            }
            if (piece) {
                in_line = true;
            } else {
                in_line = false;
                ++written_lines;
            }
        }
        if (index != parts.size()) changed = true;
        if (in_line) ++written_lines;
        if (last_line.is_valid()) {
            if (written_lines > 0) writer('\n');
            copy_text(last_line, PyUnicode_GET_LENGTH(last_line.ptr()), writer);
        }
        if (writer.overrun || writer.at != writer.end) changed = true;
    };
    void* out = PyUnicode_DATA(made);
    switch (PyUnicode_KIND(made)) {
        case PyUnicode_1BYTE_KIND: {
            auto* at = static_cast<Py_UCS1*>(out);
            fill(Write<Py_UCS1>{at, at + measure.length});
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            auto* at = static_cast<Py_UCS2*>(out);
            fill(Write<Py_UCS2>{at, at + measure.length});
            break;
        }
        default: {
            auto* at = static_cast<Py_UCS4*>(out);
            fill(Write<Py_UCS4>{at, at + measure.length});
            break;
        }
    }
    if (changed) {
        text = nb::object();
        return relayed_text(messages, marker, last_line);
    }
    return text;
}

task<nb::object> relay_line(nb::object sink, nb::object forward, nb::object message, nb::object pending) {
    nb::object text = text_of(message);
    bool joining = !pending.is_none();
    if (joining) {
        nb::object piece = piece_of(text);
        if (piece.is_valid()) {
            pending.attr("append")(piece);
            co_return nb::none();
        }
    }
    nb::object line = joining ? completed_line(nb::borrow<nb::list>(pending), text) : decode_line(text);
    // Recorded before it is forwarded: a callback that raises does not lose the line.
    sink.attr("append")(line);
    if (!forward.is_none()) forward(line);
    co_return nb::none();
}

// A relay cut off mid-line leaves the pieces of its last line without their last piece.
// The result's text stands them as a line; so does this, for the sink and the callback of
// a handler that `_relayed_line_handler` made. Any other handler keeps nothing back.
void flush_pieces(nb::handle handler) {
    if (!is_instance(handler, M.attr("functools").attr("partial"))) return;
    if (!handler.attr("func").is(M.attr("_relay_line"))) return;
    nb::object pending = nb::borrow<nb::dict>(handler.attr("keywords")).attr("get")("pending");
    nb::object args = handler.attr("args");
    if (!nb::isinstance<nb::list>(pending) || nb::len(pending) == 0 || nb::len(args) < 2) return;
    nb::object line = nb::str("").attr("join")(pending);
    pending.attr("clear")();
    // Recorded before it is forwarded, as every other line.
    args[0].attr("append")(line);
    nb::object forward = args[1];
    if (!forward.is_none()) forward(line);
}

// Standard error of a `run`: this call's report line is kept aside, never shown as output.
// A report too long for one line arrives as raw pieces before it, kept in `pieces`.
task<nb::object> filter_report(nb::object marker, nb::object reports, nb::object line_handler, nb::object message,
                               nb::object pieces) {
    nb::object text = text_of(message);
    if (starts_with(text, marker)) {
        nb::object body = text.attr("removeprefix")(marker);
        if (!pieces.is_none() && truthy(pieces)) {
            pieces.attr("append")(body);
            body = nb::str("").attr("join")(pieces);
            pieces.attr("clear")();
        }
        reports.attr("append")(M.attr("json").attr("loads")(body));
        co_return nb::none();
    }
    if (!pieces.is_none()) {
        nb::object piece_marker = report_piece_marker(marker);
        if (starts_with(text, piece_marker)) {
            pieces.attr("append")(text.attr("removeprefix")(piece_marker));
            co_return nb::none();
        }
    }
    co_await line_handler(message);
    co_return nb::none();
}

// ---- creation ---------------------------------------------------------------------------------

task<nb::object> create(nb::object cls, nb::object api_key, nb::object domain, nb::object protocol, nb::object image,
                        nb::object use_server_proxy, nb::object ready_timeout, nb::object language,
                        nb::object snapshot_id, nb::object snapshot_name, nb::object entrypoint,
                        nb::object additional_packages, nb::object sandbox_timeout, nb::object create_retries,
                        nb::object create_backoff, nb::dict kwargs) {
    // Refused before anything exists. A language that is absent or no text would
    // otherwise pass here and only fail in the package step, after the sandbox was made.
    bool python = nb::isinstance<nb::str>(language) &&
                  equal(language.attr("lower")(), M.attr("Language").attr("PYTHON"));
    if (!python) raise_type(PyExc_ValueError, lite_message("UNSUPPORTED_LANGUAGE").attr("format")(language));
    nb::handle super_type((PyObject*)&PySuper_Type);
    nb::object base_create = super_type(M.attr("OpenSandboxLite"), cls).attr("create");
    nb::object creating = base_create(api_key, domain, protocol, image, use_server_proxy, ready_timeout, language,
                                      snapshot_id, snapshot_name, entrypoint, additional_packages, sandbox_timeout,
                                      create_retries, create_backoff, **kwargs);
    co_return co_await creating;
}

nb::object startup_kwargs(nb::object entrypoint, nb::object kwargs) {
    nb::object command = entrypoint;
    if (!truthy(command)) command = nb::list(lite_config("NOOP_ENTRYPOINT"));
    return M.attr("OpenSandbox").attr("_startup_kwargs")(command, kwargs);
}

task<nb::object> start_interpreter(nb::object cls, nb::object sandbox) {
    nb::object execution;
    nb::object failure;
    try {
        nb::object write_entry = M.attr("WriteEntry");
        nb::list programs;
        programs.append(write_entry(nb::arg("path") = M.attr("_DAEMON_PATH"), nb::arg("data") = M.attr("DAEMON_SOURCE")));
        // The relay's command line runs the client stub, which runs the relay program from
        // its cached bytecode.
        programs.append(write_entry(nb::arg("path") = M.attr("_RELAY_PATH"), nb::arg("data") = M.attr("CLIENT_SOURCE")));
        programs.append(write_entry(nb::arg("path") = M.attr("_CLIENT_PATH"), nb::arg("data") = M.attr("CLIENT_STUB")));
        co_await sandbox.attr("files").attr("write_files")(programs);
        // The launch returns as soon as the daemon's process exists; IPython loads while
        // creation goes on, and the first cell waits for what is left.
        nb::object launching = sandbox.attr("commands").attr("run")(cls.attr("_relay")("launch"));
        execution = co_await launching;
    } catch (...) {
        failure = catch_ordinary();
    }
    nb::object text = M.attr("OsbErrorMessage").attr("SANDBOX_START_FAILED");
    if (failure.is_valid()) {
        nb::object error = M.attr("SandboxStartError")(text.attr("format")(failure),
                                                        nb::arg("stage") = M.attr("Stage").attr("INTERPRETER_INIT"),
                                                        nb::arg("classifier") = cls.attr("_is_transient_create_error"));
        raise_from(error, failure);
    }
    nb::object exit_code = execution.attr("exit_code");
    if (exit_code.is_none() || !equal(exit_code, nb::int_(0))) {
        nb::object detail = joined(execution.attr("logs").attr("stderr"));
        if (!truthy(detail)) detail = exit_code;
        raise(M.attr("SandboxStartError")(text.attr("format")(detail),
                                          nb::arg("stage") = M.attr("Stage").attr("INTERPRETER_INIT")));
    }
    co_return nb::none();
}

nb::object relay(nb::tuple args) {
    nb::list words;
    words.append(nb::str("python3"));
    words.append(nb::str("-u"));
    words.append(M.attr("_CLIENT_PATH"));
    words.append(M.attr("_PREFIX"));
    for (nb::handle arg : args) words.append(arg);
    nb::object quote = M.attr("shlex").attr("quote");
    nb::list quoted;
    for (nb::handle word : words) quoted.append(quote(word));
    return nb::str(" ").attr("join")(quoted);
}

// ---- execution ----------------------------------------------------------------------------------

[[noreturn]] void raise_not_initialized() {
    raise(M.attr("SandboxNotInitializedError")(M.attr("OsbErrorMessage").attr("SANDBOX_NOT_INITIALIZED")));
}

nb::object relayed_line_handler(nb::object sink, nb::object forward) {
    // The list holds the pieces of a long line until its last piece arrives.
    return M.attr("functools").attr("partial")(M.attr("_relay_line"), sink, forward, nb::arg("pending") = nb::list());
}

task<nb::object> execute_code(nb::object self, nb::object code, nb::object timeout, nb::object files,
                              nb::object upload_dir, nb::object on_stdout, nb::object on_stderr, nb::dict kwargs) {
    // Bad arguments are the caller's error, raised before anything is sent; a str
    // subclass goes on as its plain text (the cell file holds it as UTF-8).
    code = require_utf8_text(code, "code");
    require_finite_seconds(timeout, "timeout");
    span_attrs({{span_attr("BACKEND"), self.attr("_BACKEND")}});
    if (!truthy(self.attr("_sandbox"))) raise_not_initialized();
    span_attrs({{span_attr("SANDBOX_ID"), self.attr("sandbox_id")}});
    nb::object effective_timeout = M.attr("resolve_timeout")(timeout);
    nb::object start_time = M.attr("time").attr("time")();
    nb::object nonce = M.attr("uuid").attr("uuid4")().attr("hex");
    nb::object marker = M.attr("_REPORT_MARK") + nonce + nb::str(":");
    nb::list reports;
    nb::dict box;
    box["id"] = nb::none();
    nb::object sink_type = M.attr("BoundedOutputSink");
    nb::object streamed_stdout = sink_type();
    nb::object streamed_stderr = sink_type();
    nb::object launched;  // monotonic time just before the relay starts
    nb::object stdout_lines;
    nb::object stderr_lines;
    // The SDK's calls (the cell's write, the run) can swallow the caller's cancellation and
    // return or fail in its place: the cancellation goes on instead. The upload step makes
    // that check for its own write.
    Py_ssize_t cancels_before = cancel_requests();

    nb::object execution;
    nb::object failure;
    try {
        nb::object partial = M.attr("functools").attr("partial");
        stderr_lines = self.attr("_relayed_line_handler")(streamed_stderr, on_stderr);
        stdout_lines = self.attr("_relayed_line_handler")(streamed_stdout, on_stdout);
        nb::object handlers = M.attr("ExecutionHandlers")(
            nb::arg("on_init") = partial(M.attr("_capture_init"), box),
            nb::arg("on_stdout") = stdout_lines,
            nb::arg("on_stderr") = partial(M.attr("_filter_report"), marker, reports, stderr_lines,
                                           nb::arg("pieces") = nb::list()));
        if (truthy(files)) co_await self.attr("_upload_files")(files, upload_dir);
        launched = M.attr("time").attr("monotonic")();
        // The service's own limit (the effective timeout) ends the relay first; the grace
        // lets its last lines and its report arrive.
        nb::object deadline = nb::none();
        if (!effective_timeout.is_none()) deadline = effective_timeout + lite_config("STREAM_GRACE_SECONDS");
        nb::object running = self.attr("_run_cell")(code, nonce, effective_timeout, handlers);
        execution = co_await with_deadline(running, deadline);
        // A callback that refuses the last line fails the call, as during the stream.
        flush_pieces(stdout_lines);
        flush_pieces(stderr_lines);
    } catch (...) {
        failure = current_exception_object();
        if (!is_ordinary(failure) && !is_instance(failure, M.attr("asyncio").attr("CancelledError")))
            rethrow_object(failure);
    }
    failure = cancellation_instead(failure, cancels_before);

    if (failure.is_valid() && is_ordinary(failure)) {
        // The run has failed already: a callback that refuses the last line changes nothing.
        for (nb::handle handler : {nb::handle(stdout_lines), nb::handle(stderr_lines)}) {
            if (!handler.is_valid()) continue;
            try {
                flush_pieces(handler);
            } catch (...) {
                catch_ordinary();
            }
        }
    }

    if (failure.is_valid()) {
        if (!is_ordinary(failure)) {
            // Cancelled: stop the relay, so that the daemon interrupts the cell instead of
            // answering every later call "busy" until the cell ends by itself. Best effort,
            // shielded and bounded; the cancellation then goes on.
            // Not while the sandbox is being set up: the creation's rollback kills it.
            nb::object execution_id = box["id"];
            if (truthy(execution_id) && !M.attr("_SETTING_UP").attr("get")().is(self)) {
                nb::object stopping = self.attr("_interrupt_kernel")(execution_id);
                co_await self.attr("_shielded_rollback")(stopping,
                                                         nb::arg("timeout") = lite_config("INTERRUPT_GRACE_SECONDS"));
            }
            rethrow_object(failure);
        }
        if (is_instance(failure, PyExc_TimeoutError)) {
            co_await self.attr("_interrupt_kernel")(box["id"]);
            co_return co_await self.attr("_timeout_result")(code, start_time, effective_timeout, streamed_stdout,
                                                             streamed_stderr);
        }
        if (is_instance(failure, M.attr("SandboxConnectionException")) ||
            is_instance(failure, M.attr("SandboxTimeoutException"))) {
            nb::object result = self.attr("_transport_failure_result")(
                failure, code, start_time, nb::arg("stdout") = streamed_stdout.attr("render")(),
                nb::arg("stderr") = streamed_stderr.attr("render")());
            // A read that timed out left the relay running, and with it the cell: stop it,
            // or the next call finds the daemon busy.
            if (result.attr("status").is(status("TIMEOUT"))) co_await self.attr("_interrupt_kernel")(box["id"]);
            co_return result;
        }
        co_return self.attr("_error_result")(code, start_time, nb::str(failure),
                                             nb::arg("stdout") = streamed_stdout.attr("render")(),
                                             nb::arg("stderr") = streamed_stderr.attr("render")());
    }

    if (nb::len(reports) > 0) {
        nb::object report = reports[nb::len(reports) - 1];
        co_return self.attr("_report_result")(code, start_time, execution, report, marker);
    }
    if (!effective_timeout.is_none()) {
        nb::object elapsed = M.attr("time").attr("monotonic")() - launched;
        // The service's limit ended the relay before it could report.
        if (elapsed >= effective_timeout)
            co_return co_await self.attr("_timeout_result")(code, start_time, effective_timeout, streamed_stdout,
                                                             streamed_stderr);
    }
    nb::object text = lite_message("RELAY_FAILED")
                          .attr("format")(execution.attr("exit_code"), streamed_stderr.attr("render")());
    co_return self.attr("_error_result")(code, start_time, text, nb::arg("stdout") = streamed_stdout.attr("render")());
}

task<nb::object> run_cell(nb::object self, nb::object code, nb::object nonce, nb::object effective_timeout,
                          nb::object handlers) {
    nb::object sandbox = self.attr("_sandbox");
    nb::object cell_path = M.attr("_PREFIX") + nb::str("_cell_") + nonce + nb::str(".py");
    nb::list cell;
    cell.append(M.attr("WriteEntry")(nb::arg("path") = cell_path, nb::arg("data") = code));
    co_await sandbox.attr("files").attr("write_files")(cell);
    nb::object opts = nb::none();
    if (!effective_timeout.is_none() && truthy(effective_timeout))
        opts = M.attr("RunCommandOpts")(nb::arg("timeout") = service_limit(effective_timeout));
    nb::object command = self.attr("_relay")("run", cell_path, nonce);
    nb::object running = sandbox.attr("commands").attr("run")(command, nb::arg("opts") = opts,
                                                              nb::arg("handlers") = handlers);
    co_return co_await running;
}

nb::object error_result(nb::object self, nb::object code, nb::object start_time, nb::object error, nb::object stdout_,
                        nb::object stderr_) {
    span_status(status("ERROR"));
    return M.attr("ExecutionResult").attr("create")(status("ERROR"), code, stdout_, stderr_, error,
                                                    M.attr("calculate_duration_ms")(start_time));
}

nb::object report_result(nb::object self, nb::object code, nb::object start_time, nb::object execution,
                         nb::object report, nb::object marker) {
    nb::object logs = execution.attr("logs");
    nb::object get = report.attr("get");

    nb::object fail = self.attr("_error_result");
    if (truthy(get("busy"))) return fail(code, start_time, lite_message("SESSION_BUSY"));
    nb::object daemon = get("daemon");
    if (equal(daemon, nb::str("died")))
        return fail(code, start_time, lite_message("INTERPRETER_DIED"),
                    nb::arg("stdout") = relayed_text(logs.attr("stdout"), nb::handle(), nb::handle()),
                    nb::arg("stderr") = relayed_text(logs.attr("stderr"), marker, nb::handle()));
    if (equal(daemon, nb::str("failed")))
        return fail(code, start_time, lite_message("INTERPRETER_START_FAILED").attr("format")(get("log", "")));
    if (equal(daemon, nb::str("error")))
        return fail(code, start_time, lite_message("INTERPRETER_FAILED").attr("format")(get("log", "")));
    if (truthy(get("restarted"))) {
        nb::object text = nb::str("The OpenSandboxLite interpreter in sandbox {} had exited and was restarted before "
                                  "this call; state from earlier calls is gone.")
                              .attr("format")(self.attr("sandbox_id"));
        log(M.attr("logger"), "warning", text);
    }
    // The last expression's value is the last output line.
    nb::object value = get("result");
    nb::handle last_line = truthy(value) ? nb::handle(value) : nb::handle();
    nb::object stdout_ = relayed_text(logs.attr("stdout"), nb::handle(), last_line);
    nb::object stderr_ = relayed_text(logs.attr("stderr"), marker, nb::handle());
    nb::object error = get("error");
    nb::object outcome = status("SUCCESS");
    nb::object error_text = nb::str("");
    if (truthy(error)) {
        outcome = status("ERROR");
        error_text = nb::str("{}: {}").attr("format")(error.attr("get")("name"), error.attr("get")("value"));
    }
    span_status(outcome);
    return M.attr("ExecutionResult").attr("create")(outcome, code, stdout_, stderr_, error_text,
                                                    M.attr("calculate_duration_ms")(start_time));
}

task<nb::object> timeout_result(nb::object self, nb::object code, nb::object start_time, nb::object effective_timeout,
                                nb::object streamed_stdout, nb::object streamed_stderr) {
    span_status(status("TIMEOUT"));
    nb::object text = M.attr("OsbErrorMessage").attr("EXECUTION_TIMEOUT").attr("format")(effective_timeout);
    nb::object replaced = co_await self.attr("_settle")();
    if (truthy(replaced)) text = text + lite_message("STATE_LOST_AFTER_TIMEOUT");
    // Rendered after the settling: lines that arrived meanwhile are in.
    co_return M.attr("ExecutionResult").attr("create")(status("TIMEOUT"), code, streamed_stdout.attr("render")(),
                                                       streamed_stderr.attr("render")(), text,
                                                       M.attr("calculate_duration_ms")(start_time));
}

task<nb::object> settle(nb::object self) {
    nb::object grace = lite_config("INTERRUPT_GRACE_SECONDS");
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    bool restarted = false;
    try {
        nb::object opts =
            M.attr("RunCommandOpts")(nb::arg("timeout") = seconds(grace + lite_config("STREAM_GRACE_SECONDS")));
        nb::object command = self.attr("_relay")("settle", nb::str(grace));
        nb::object running = self.attr("_sandbox").attr("commands").attr("run")(command, nb::arg("opts") = opts);
        nb::object execution = co_await running;
        nb::object printed = joined(execution.attr("logs").attr("stdout"));
        nb::object payload = M.attr("json").attr("loads")(printed);
        if (!nb::isinstance<nb::dict>(payload))
            raise_type(PyExc_ValueError, nb::str("the settle command printed no JSON object: ") + nb::repr(printed));
        restarted = truthy(payload.attr("get")("restarted", false));
    } catch (...) {
        failure = catch_ordinary();
    }
    // A cancellation the run swallowed goes on, whatever the run gave.
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) {
        log(M.attr("logger"), "warning",
            nb::str("Failed to settle the OpenSandboxLite interpreter after a timeout: ") + nb::str(failure));
        co_return nb::bool_(false);
    }
    co_return nb::bool_(restarted);
}

task<nb::object> interrupt_kernel(nb::object self, nb::object execution_id) {
    nb::object sandbox = self.attr("_sandbox");
    if (!truthy(execution_id) || !truthy(sandbox)) co_return nb::none();
    Py_ssize_t cancels_before = cancel_requests();
    nb::object failure;
    try {
        // Stopping the relay closes its connection; the daemon then interrupts the cell.
        co_await sandbox.attr("commands").attr("interrupt")(execution_id);
    } catch (...) {
        failure = catch_ordinary();
    }
    // A cancellation the call swallowed goes on; its failure is then no news.
    raise_if_cancel_requested(cancels_before);
    if (failure.is_valid()) {
        nb::object text =
            nb::str("Failed to stop the relay of timed-out execution {}: {}").attr("format")(execution_id, failure);
        log(M.attr("logger"), "warning", text);
    }
    co_return nb::none();
}

// ---- the module ---------------------------------------------------------------------------------

void define(module_builder& m) {
    m.doc("OpenSandbox Lite backend: OpenSandbox sandboxes without a Jupyter server; code runs in an interpreter "
          "daemon that the backend writes into the sandbox, reached through a relay command.");
    const char* hint =
        "opensandbox and opensandbox-code-interpreter packages are required. Install them with: "
        "pip install 'vindra-tools[opensandbox]'";
    m.import_from_or_hint("opensandbox", {"Sandbox"}, hint);
    m.import_from_or_hint("opensandbox.exceptions", {"SandboxConnectionException", "SandboxTimeoutException"}, hint);
    m.import_from_or_hint("opensandbox.models.execd", {"Execution", "ExecutionHandlers", "RunCommandOpts"}, hint);
    m.import_from_or_hint("opensandbox.models.filesystem", {"WriteEntry"}, hint);

    m.import("asyncio");
    m.import("functools");
    m.import("json");
    m.import("shlex");
    m.import("time");
    m.import("uuid");
    m.import_from("collections.abc", {"Callable"});
    m.import_from("datetime", {"timedelta"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"Language", "OpenSandboxConfig as Config", "OpenSandboxErrorMessage as OsbErrorMessage",
                   "OpenSandboxLiteConfig as LiteConfig", "OpenSandboxLiteErrorMessage as LiteErrorMessage"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts",
                  {"CLIENT_SOURCE", "CLIENT_STUB", "DAEMON_SOURCE"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox", {"OpenSandbox", "_SETTING_UP", "_capture_init"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils",
                  {"BoundedOutputSink", "calculate_duration_ms", "resolve_timeout"});
    m.import_from("vindra_tools.code_interpreter.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});

    m.exec(R"PY(
_PREFIX = LiteConfig.RUNTIME_PREFIX
_DAEMON_PATH = _PREFIX + "_daemon.py"
_CLIENT_PATH = _PREFIX + "_client.py"
_RELAY_PATH = _PREFIX + "_relay.py"
_REPORT_MARK = "ZQ_LITE_REPORT:"
_PIECE_MARK = "+"
)PY");
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.def("def _joined(messages: Optional[list[Any]]) -> str:\n"
          "    'The texts of output messages without their trailing line feeds, one per line.'",
          joined);
    m.def("def _decode_line(text: str) -> str:\n"
          "    'A relayed output line back as the text the cell wrote; any other line as it came.'",
          decode_line);
    m.def("async def _relay_line(sink: BoundedOutputSink, forward: Optional[Callable[[str], Any]], "
          "message: Any, pending: Optional[list[str]] = None) -> None",
          relay_line);
    m.def("async def _filter_report(marker: str, reports: list, line_handler: Callable[[Any], Any], "
          "message: Any, pieces: Optional[list[str]] = None) -> None",
          filter_report);

    m.klass("class OpenSandboxLite(OpenSandbox): 'Code-interpreter sandbox on an OpenSandbox server without "
            "Jupyter: an interpreter daemon of its own runs the code.'",
            [](class_builder& c) {
                c.body("_BACKEND = 'opensandbox-lite'\n");
                c.def("@classmethod\n"
                      "async def create(cls, api_key: Optional[str] = None, domain: str = Config.DEFAULT_DOMAIN, "
                      "protocol: str = Config.DEFAULT_PROTOCOL, image: str = Config.DEFAULT_IMAGE, "
                      "use_server_proxy: bool = True, ready_timeout: int = Config.DEFAULT_READY_TIMEOUT, "
                      "language: str = Language.PYTHON, snapshot_id: Optional[str] = None, "
                      "snapshot_name: Optional[str] = None, entrypoint: Optional[list[str]] = None, "
                      "additional_packages: Optional[list[str]] = None, sandbox_timeout: Optional[int] = None, "
                      "create_retries: int = 3, create_backoff: float = 2.0, **kwargs: Any) -> 'OpenSandboxLite':\n"
                      "    'Create a ready sandbox as OpenSandbox.create does; only Python is supported.'",
                      create);
                c.def("@staticmethod\n"
                      "def _startup_kwargs(entrypoint: Optional[list[str]], kwargs: dict[str, Any]) "
                      "-> dict[str, Any]:\n"
                      "    'The base start-up arguments with a start command that does nothing by default.'",
                      startup_kwargs);
                c.def("@classmethod\n"
                      "async def _start_interpreter(cls, sandbox: Sandbox) -> None:\n"
                      "    'Write the daemon and relay programs, then launch the daemon without waiting for it.'",
                      start_interpreter);
                c.def("@staticmethod\n"
                      "def _relay(*args: str) -> str:\n"
                      "    'The shell command line that runs the relay with `args`.'",
                      relay);
                c.def("@traced(SpanName.EXECUTE_CODE)\n"
                      "async def execute_code(self, code: str, timeout: Optional[float] = None, "
                      "files: Optional[list[Attachment]] = None, upload_dir: Optional[str] = None, "
                      "on_stdout: Optional[Callable[[str], Any]] = None, "
                      "on_stderr: Optional[Callable[[str], Any]] = None, **kwargs: Any) -> ExecutionResult:\n"
                      "    'Run code in the sandbox\\'s interpreter daemon; every outcome comes back as the result.'",
                      execute_code);
                c.def("@staticmethod\n"
                      "def _relayed_line_handler(sink: BoundedOutputSink, forward: Optional[Callable[[str], Any]]) "
                      "-> Callable[[Any], Any]:\n"
                      "    'A stream handler that decodes each relayed line, records it in `sink`, then forwards it.'",
                      relayed_line_handler);
                c.def("async def _run_cell(self, code: str, nonce: str, effective_timeout: Optional[float], "
                      "handlers: ExecutionHandlers) -> Execution:\n"
                      "    'Write the cell file, then run the relay on it under the service\\'s time limit.'",
                      run_cell);
                c.def("def _report_result(self, code: str, start_time: float, execution: Execution, "
                      "report: dict[str, Any], marker: str) -> ExecutionResult:\n"
                      "    'The result of a relay run that reported, from its complete logs.'",
                      report_result);
                c.def("def _error_result(self, code: str, start_time: float, error: str, *, stdout: str = '', "
                      "stderr: str = '') -> ExecutionResult",
                      error_result);
                c.def("async def _timeout_result(self, code: str, start_time: float, "
                      "effective_timeout: Optional[float], streamed_stdout: BoundedOutputSink, "
                      "streamed_stderr: BoundedOutputSink) -> ExecutionResult:\n"
                      "    'The result of a timed-out call, once the daemon has settled or been replaced.'",
                      timeout_result);
                c.def("async def _settle(self) -> bool:\n"
                      "    'Wait for the daemon to let go of an interrupted cell; True when it had to be replaced.'",
                      settle);
                c.def("async def _interrupt_kernel(self, execution_id: Optional[str]) -> None:\n"
                      "    'Stop the relay of an abandoned run; failures are only logged.'",
                      interrupt_kernel);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::opensandbox_lite_sandbox
