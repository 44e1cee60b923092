// code_interpreter/code_interpreter/sandbox_code_interpreter.cpp -- SandboxCodeInterpreter:
// a user message and its attachments become a model conversation in which the model runs
// code through the execute-code tool until it answers; the answer comes back with one
// code-execution result per execute-code call and the files that it links.
//
// The interpreter drives its sandbox only through the contract and never creates or
// terminates it. Every step is called through the instance, so subclasses override them.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"

namespace vt::code_interpreter::interpreter::sandbox_code_interpreter {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter"};

constexpr const char* EXECUTE_CODE_TOOL = "execute_code_tool";
constexpr const char* LINK_PATTERN = R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))";
constexpr long DEFAULT_TOOL_TIMEOUT = 30;

constexpr module_isinstance is_instance{M};

bool is_execute_code_call(nb::handle tool_call) { return tool_call.attr("name").equal(nb::str(EXECUTE_CODE_TOOL)); }

nb::object new_output() { return M.attr("LMOutput")(); }

// A response that is not an LMOutput is taken as the text of a final answer.
nb::object as_output(nb::object response) {
    if (is_instance(response, "LMOutput")) return response;
    nb::object output = new_output();
    output.attr("add_text")(py_str(response));
    return output;
}

void init(nb::object self, nb::object sandbox, nb::object lm_invoker) {
    if (!is_instance(lm_invoker, "BaseLMInvoker"))
        raise_type(PyExc_TypeError, "lm_invoker must be a BaseLMInvoker instance");
    self.attr("sandbox") = sandbox;
    self.attr("lm_invoker") = lm_invoker;
}

nb::object text_output(nb::object text) {
    nb::object output = new_output();
    output.attr("add_text")(text);
    return output;
}

task<nb::object> execute(nb::object self, nb::object message, nb::object files, nb::dict kwargs) {
    nb::list execution_outputs;
    nb::object failure;
    try {
        nb::object conversation =
            self.attr("_invoke_lm_and_parse_response")(message, files, execution_outputs, **kwargs);
        nb::object answer = co_await conversation;
        nb::object lm_output = answer[0];
        nb::object downloading = self.attr("_download_output_files")(answer[1]);
        nb::object downloaded = co_await downloading;
        nb::object results = self.attr("_convert_tool_calls_to_code_exec_results")(lm_output.attr("tool_calls"),
                                                                                    execution_outputs, downloaded);
        nb::object output = new_output();
        output.attr("add_text")(lm_output.attr("text"));
        output.attr("add_code_exec_result")(results);
        co_return output;
    } catch (...) {
        // Cancellation and exit requests are not caught: they leave unchanged.
        failure = catch_ordinary();
    }
    // Everything gathered so far is dropped: the answer is the failure's text alone.
    nb::object logger = M.attr("logger");
    if (is_instance(failure, "CodeInterpreterError")) {
        nb::object text = py_str(failure);
        nb::dict extra;
        extra["error_code"] = failure.attr("stage");
        log(logger, "error", text, failure, extra);
        co_return text_output(text);
    }
    nb::object detail = py_str(failure);
    log(logger, "error", nb::str("Full error details: ") + detail, failure);
    co_return text_output(nb::str("LM invocation failed: ") + detail);
}

nb::object build_system_message(nb::object self, nb::object uploaded_files) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    nb::object base_text = super_type(M.attr("SandboxCodeInterpreter"), self).attr("_build_system_message")(uploaded_files);
    return base_text + M.attr("_FORMAT_INSTRUCTIONS");
}

// The paths that `re.findall(LINK_PATTERN, text)` returns, found in one pass. The regular
// expression engine backtracks: on an answer of many "[" without a "]" (or many links
// without a closing parenthesis) it rescans the rest of the text from every "[", which
// takes quadratic time and holds the event loop for seconds.
//
// A match of the pattern starting at a "[" is fully determined: its link text runs to the
// first "]" after it (and must not be empty), that "]" must be followed by "(sandbox:/",
// and the path runs from that "/" to the first ")" after it (holding at least one more
// character). The next search starts after the ")" of a match, or at the next "[" when
// there was none. The first "]" and the first ")" at or after a position are looked up
// through cursors that only move forward, because the positions asked about only grow.
nb::list find_sandbox_links(nb::handle text) {
    static constexpr char32_t OPENING[] = U"(sandbox:/";
    constexpr Py_ssize_t OPENING_LEN = 10;
    PyObject* t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    auto at = [&](Py_ssize_t i) { return (char32_t)PyUnicode_READ(kind, data, i); };
    // First position at or after `from` holding `wanted` (n when none), cached in `found`:
    // still right for a later `from` that does not lie past it.
    auto first = [&](char32_t wanted, Py_ssize_t from, Py_ssize_t& found) {
        if (found < from) {
            Py_ssize_t i = from;
            while (i < n && at(i) != wanted) ++i;
            found = i;
        }
        return found;
    };
    Py_ssize_t bracket = -1;
    Py_ssize_t paren = -1;
    nb::list paths;
    Py_ssize_t p = 0;
    while (p < n) {
        if (at(p) != U'[') {
            ++p;
            continue;
        }
        Py_ssize_t q = first(U']', p + 1, bracket);
        if (q == n) break;  // no "]" after this "[", so none after any later one
        bool opening = q > p + 1 && q + OPENING_LEN < n;
        for (Py_ssize_t k = 0; opening && k < OPENING_LEN; ++k) opening = at(q + 1 + k) == OPENING[k];
        if (!opening) {
            ++p;
            continue;
        }
        Py_ssize_t r = first(U')', q + OPENING_LEN + 1, paren);
        if (r == n || r == q + OPENING_LEN + 1) {
            ++p;
            continue;
        }
        nb::object path = nb::steal(PyUnicode_Substring(t, q + OPENING_LEN, r));
        if (!path.is_valid()) throw_error_already_set();
        paths.append(path);
        p = r + 1;
    }
    return paths;
}

nb::object parse_output_files_from_response(nb::object self, nb::object response_text) {
    nb::object failure;
    try {
        nb::object pattern = M.attr("_MARKDOWN_LINK_PATTERN");
        // The one-pass search stands in for the pattern it mirrors; a pattern replaced on the
        // module, and anything that is not text, go to `re` as they are.
        if (PyUnicode_Check(response_text.ptr()) && PyUnicode_Check(pattern.ptr()) &&
            pattern.equal(nb::str(LINK_PATTERN)))
            return find_sandbox_links(response_text);
        return M.attr("re").attr("findall")(pattern, response_text);
    } catch (...) {
        failure = catch_ordinary();
    }
    nb::object logger = M.attr("logger");
    log(logger, "warning", nb::str("Failed to parse output files from response: ") + py_str(failure));
    log(logger, "debug", nb::str("Response text: ") + py_str(response_text));
    return nb::list();
}

nb::object prepare_uploaded_files(nb::object self, nb::object files) {
    nb::list descriptions;
    if (files.is_none() || !truthy(files)) return descriptions;
    // The paths the model is told are the ones the sandbox's own upload step writes to,
    // which differ between backends (and are bare names on a backend without a directory).
    nb::object upload_dir = nb::getattr(self.attr("sandbox"), "_DEFAULT_UPLOAD_DIR", M.attr("DEFAULT_UPLOAD_DIR"));
    nb::object build_upload_path = M.attr("build_upload_path");
    for (nb::handle file : files) {
        nb::object filename = file.attr("filename");
        nb::dict description;
        description["filename"] = filename;
        description["file_path"] = build_upload_path(py_str(filename), nb::none(), upload_dir);
        descriptions.append(description);
    }
    return descriptions;
}

task<nb::object> invoke_lm_and_parse_response(nb::object self, nb::object message, nb::object files,
                                              nb::object execution_outputs, nb::dict kwargs) {
    nb::object uploaded_files = self.attr("_prepare_uploaded_files")(files);
    nb::object system_message = self.attr("_build_system_message")(uploaded_files);
    nb::object builder =
        M.attr("PromptBuilder")(nb::arg("system_template") = system_message, nb::arg("user_template") = message);
    nb::object tool = M.attr("create_execute_code_tool")(self.attr("sandbox"), execution_outputs, files);
    nb::object lm_invoker = self.attr("lm_invoker");
    nb::list bound;
    bound.append(tool);
    lm_invoker.attr("set_tools")(bound);
    nb::dict tool_dict;
    tool_dict[tool.attr("name")] = tool;
    nb::object prompt = builder.attr("format")(nb::dict());

    nb::object invoke = lm_invoker.attr("invoke");
    nb::object first = invoke(prompt, **kwargs);
    nb::object response = as_output(co_await first);
    nb::list all_tool_calls;
    nb::object tool_calls = response.attr("tool_calls");
    // The formatted prompt itself is never changed; the conversation only grows.
    nb::object messages = prompt.attr("copy")();
    while (truthy(tool_calls)) {
        all_tool_calls.attr("extend")(tool_calls);
        messages.attr("append")(self.attr("_build_tool_call_message")(response));
        nb::object running = self.attr("_invoke_tools")(tool_calls, tool_dict, execution_outputs);
        nb::object tool_results = co_await running;
        messages.attr("extend")(self.attr("_build_tool_result_messages")(tool_results));
        nb::object next = invoke(messages, **kwargs);
        response = as_output(co_await next);
        tool_calls = response.attr("tool_calls");
    }

    nb::object text = response.attr("text");
    nb::object output = new_output();
    output.attr("add_text")(text);
    output.attr("add_tool_call")(all_tool_calls);
    nb::object output_files_data = self.attr("_parse_output_files_from_response")(text);
    co_return nb::make_tuple(output, output_files_data);
}

nb::object build_tool_call_message(nb::object self, nb::object lm_output) {
    nb::list contents;
    nb::object text = lm_output.attr("text");
    if (truthy(text)) contents.append(text);
    for (nb::handle call : lm_output.attr("tool_calls")) contents.append(call);
    return M.attr("Message").attr("assistant")(contents);
}

nb::object tool_error(nb::handle text) { return nb::str("Error executing tool: ") + py_str(text); }

task<nb::object> invoke_tools(nb::object self, nb::object tool_calls, nb::object tool_dict,
                              nb::object execution_outputs) {
    nb::list results;
    for (nb::handle handle : tool_calls) {
        nb::object call = nb::borrow(handle);
        nb::object call_id = call.attr("id");
        nb::object name = call.attr("name");
        if (!name.equal(nb::str(EXECUTE_CODE_TOOL))) {
            // Every tool call of an assistant message needs its result: model services
            // reject a conversation in which one is left unanswered.
            nb::object available = nb::str(", ").attr("join")(tool_dict);
            nb::object text = nb::str("unknown tool {!r}; available tools: {}").attr("format")(name, available);
            results.append(nb::make_tuple(call_id, tool_error(text)));
            continue;
        }
        nb::object args = call.attr("args");
        nb::object code = args.attr("get")("code");
        nb::object timeout = args.attr("get")("timeout", DEFAULT_TOOL_TIMEOUT);
        Py_ssize_t before = PyObject_Length(execution_outputs.ptr());
        if (before < 0) throw_error_already_set();

        nb::object failure;
        nb::object failure_text;
        try {
            nb::dict input;
            input["code"] = code;
            input["timeout"] = timeout;
            nb::object running = tool_dict[name].attr("ainvoke")(input);
            nb::object answer = co_await running;
            results.append(nb::make_tuple(call_id, py_str(answer)));
        } catch (...) {
            failure = catch_ordinary();
        }
        if (failure.is_valid()) {
            failure_text = tool_error(failure);
            results.append(nb::make_tuple(call_id, failure_text));
        }

        // A call whose run produced no text (its tool raised) still takes its place in the
        // list, so that later texts stay paired with their own calls. A call whose code is
        // not text never ran: its place holds the tool's error, so that its result says why.
        Py_ssize_t after = PyObject_Length(execution_outputs.ptr());
        if (after < 0) throw_error_already_set();
        if (after == before) {
            bool malformed = failure_text.is_valid() && !code.is_none() && !PyUnicode_Check(code.ptr());
            execution_outputs.attr("append")(malformed ? failure_text : nb::object(nb::str("")));
        }
    }
    co_return results;
}

nb::object build_tool_result_messages(nb::object self, nb::object tool_results) {
    nb::list messages;
    nb::object user = M.attr("Message").attr("user");
    nb::object tool_result = M.attr("ToolResult");
    for (nb::handle pair : tool_results) {
        nb::object tool_id = pair[0];
        nb::object tool_output = pair[1];
        messages.append(user(tool_result(nb::arg("id") = tool_id, nb::arg("output") = tool_output)));
    }
    return messages;
}

task<nb::object> download_output_files(nb::object self, nb::object output_files_data) {
    nb::list attachments;
    for (nb::handle handle : output_files_data) {
        nb::object path = nb::borrow(handle);
        nb::object failure;
        try {
            nb::object filename = path.attr("rsplit")("/", 1)[-1];
            if (!truthy(filename) || !truthy(path)) continue;
            nb::object downloading = self.attr("sandbox").attr("download_file")(path);
            nb::object content = co_await downloading;
            // A failed or timed-out download (None) and an empty file add nothing.
            if (!content.is_none() && truthy(content)) {
                attachments.append(M.attr("Attachment").attr("from_bytes")(nb::arg("bytes") = content,
                                                                           nb::arg("filename") = filename));
            }
        } catch (...) {
            failure = catch_ordinary();
        }
        if (failure.is_valid()) {
            nb::object text = nb::str("Error downloading file ") + py_str(path) + nb::str(": ") + py_str(failure);
            log(M.attr("logger"), "warning", text);
        }
    }
    co_return attachments;
}

// The code of a call as its result records it: text as it is, nothing as nothing, and any
// other value the model sent (a number, a list) as its JSON text, which the result accepts.
nb::object code_as_text(nb::handle code) {
    if (code.is_none() || PyUnicode_Check(code.ptr())) return nb::borrow(code);
    try {
        return M.attr("json").attr("dumps")(code, nb::arg("ensure_ascii") = false,
                                            nb::arg("default") = nb::module_::import_("builtins").attr("repr"));
    } catch (...) {
        catch_ordinary();  // a value JSON cannot render (a cycle): its repr
    }
    return nb::repr(code);
}

nb::object convert_tool_calls_to_code_exec_results(nb::object self, nb::object tool_calls,
                                                   nb::object execution_outputs, nb::object downloaded_files) {
    nb::object calls_seq = nb::steal(PySequence_List(tool_calls.ptr()));
    if (!calls_seq.is_valid()) throw_error_already_set();
    nb::list calls = nb::borrow<nb::list>(calls_seq);
    // The downloaded files belong to the last execute-code call, even when the model
    // called some other tool after it.
    Py_ssize_t last_execution = -1;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)calls.size(); ++i)
        if (is_execute_code_call(calls[i])) last_execution = i;

    Py_ssize_t texts = PyObject_Length(execution_outputs.ptr());
    if (texts < 0) throw_error_already_set();
    nb::list results;
    nb::object code_exec_result = M.attr("CodeExecResult");
    Py_ssize_t counter = 0;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)calls.size(); ++i) {
        nb::object call = calls[i];
        if (!is_execute_code_call(call)) continue;
        nb::object code = code_as_text(call.attr("args").attr("get")("code"));
        nb::list output;
        if (counter < texts) {
            nb::object text = execution_outputs[counter];
            if (truthy(text)) output.append(text);
        }
        if (i == last_execution) output.attr("extend")(downloaded_files);
        results.append(code_exec_result(nb::arg("id") = call.attr("id"), nb::arg("code") = code,
                                        nb::arg("output") = output));
        ++counter;
    }
    return results;
}

void define(module_builder& m) {
    m.doc("SandboxCodeInterpreter: a language model writes code, a sandbox runs it, the model answers.");
    m.import("json");
    m.import("re");
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("langchain_core.tools", {"BaseTool"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    m.import_from("vindra_inference.prompt_builder.prompt_builder", {"PromptBuilder"});
    m.import_from("vindra_inference.schema",
                  {"Attachment", "CodeExecResult", "LMOutput", "Message", "ToolCall", "ToolResult"});
    m.import_from("vindra_tools.code_interpreter.code_interpreter.code_interpreter", {"BaseCodeInterpreter"});
    m.import_from("vindra_tools.code_interpreter.code_interpreter.tools", {"create_execute_code_tool"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants", {"DEFAULT_UPLOAD_DIR"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.utils", {"build_upload_path"});
    m.import_from("vindra_tools.code_interpreter.errors", {"CodeInterpreterError"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.set("_MARKDOWN_LINK_PATTERN", nb::str(LINK_PATTERN));
    m.exec("_FORMAT_INSTRUCTIONS = ('\\n\\nIf you create any files during code execution, provide download links '\n"
           "                        'in this format:\\n[Download filename.csv](sandbox:/files/filename.csv)\\n\\n'\n"
           "                        'Only include files you actually created or modified.')\n");

    m.klass(
        "class SandboxCodeInterpreter(BaseCodeInterpreter):\n"
        "    '''A language model that runs code in a sandbox through the tool \"execute_code_tool\".\n\n"
        "    `execute` answers a message: the model is invoked with the message and the attached\n"
        "    files, every execute-code call it makes runs in `sandbox`, and the model is invoked\n"
        "    again until it answers without tool calls. The sandbox is used, never created or\n"
        "    terminated.\n"
        "    '''",
        [](class_builder& c) {
            c.def("def __init__(self, sandbox: CodeInterpreterSandbox, lm_invoker: BaseLMInvoker) -> None", init);
            c.def("async def execute(self, message: str, files: Optional[list[Attachment]] = None, "
                  "**kwargs: Any) -> LMOutput:\n"
                  "    '''The model\\'s answer to `message`, with one code-execution result per execute-code\n"
                  "    call; files the answer links are downloaded and added to the last call\\'s result.\n"
                  "    A failure comes back as the answer\\'s text; `kwargs` go to every model invocation.\n"
                  "    '''",
                  execute);
            c.def("def _build_system_message(self, uploaded_files: Optional[list[dict[str, Any]]] = None) -> str:\n"
                  "    'The base system message followed by the download-link instructions.'",
                  build_system_message);
            c.def("def _parse_output_files_from_response(self, response_text: str) -> list[str]:\n"
                  "    'The sandbox paths of the \"sandbox:\" links in `response_text`, in order.'",
                  parse_output_files_from_response);
            c.def("def _prepare_uploaded_files(self, files: Optional[list[Attachment]]) -> list[dict[str, str]]:\n"
                  "    'One description (file name and its path in the sandbox) per attachment.'",
                  prepare_uploaded_files);
            c.def("async def _invoke_lm_and_parse_response(self, message: str, files: Optional[list[Attachment]], "
                  "execution_outputs: list[str], **kwargs: Any) -> tuple[LMOutput, list[str]]:\n"
                  "    '''The conversation: invoke the model and run its tool calls until it answers.\n\n"
                  "    Returns the last response\\'s text with every tool call of the conversation, and the\n"
                  "    sandbox paths that the last response links.\n"
                  "    '''",
                  invoke_lm_and_parse_response);
            c.def("def _build_tool_call_message(self, lm_output: LMOutput) -> Message:\n"
                  "    'The assistant message of one response: its text (when any), then its tool calls.'",
                  build_tool_call_message);
            c.def("async def _invoke_tools(self, tool_calls: list[ToolCall], tool_dict: dict[str, BaseTool], "
                  "execution_outputs: list[str]) -> list[tuple[str, str]]:\n"
                  "    'Run the tool calls one after another: one (call id, answer) pair per call.'",
                  invoke_tools);
            c.def("def _build_tool_result_messages(self, tool_results: list[tuple[str, str]]) -> list[Message]:\n"
                  "    'One user message holding a ToolResult per (call id, answer) pair.'",
                  build_tool_result_messages);
            c.def("async def _download_output_files(self, output_files_data: list[str]) -> list[Attachment]:\n"
                  "    'Download each linked path from the sandbox; failures are logged and skipped.'",
                  download_output_files);
            c.def("def _convert_tool_calls_to_code_exec_results(self, tool_calls: list[ToolCall], "
                  "execution_outputs: list[str], downloaded_files: list[Attachment]) -> list[CodeExecResult]:\n"
                  "    'One code-execution result per execute-code call, with its own run\\'s text.'",
                  convert_tool_calls_to_code_exec_results);
        });
}

VT_MODULE("vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter", define);

}  // namespace
}  // namespace vt::code_interpreter::interpreter::sandbox_code_interpreter
