// code_interpreter/code_interpreter/code_interpreter.cpp -- BaseCodeInterpreter, the
// deprecated abstract base of the model-driven interpreters, and the system message it
// gives them: a fixed sentence, then the files uploaded for the code to use.
//
// SandboxCodeInterpreter is its only implementation and will absorb it; defining any
// other subclass warns. The formatting steps are called through the instance so that
// subclasses may override each of them.
#include "runtime/runtime.h"

namespace vt::code_interpreter::interpreter::code_interpreter {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_interpreter.code_interpreter"};

// The class that is exempt from the warning is defined in a module that imports this
// one, so it is recognised by where it is defined rather than by identity.
constexpr const char* SANDBOX_MODULE = "vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter";
constexpr const char* SANDBOX_CLASS = "SandboxCodeInterpreter";

bool is_sandbox_interpreter(nb::handle cls) {
    for (nb::handle base : cls.attr("__mro__")) {
        nb::object module = nb::getattr(base, "__module__", nb::none());
        nb::object qualname = nb::getattr(base, "__qualname__", nb::none());
        if (module.equal(nb::str(SANDBOX_MODULE)) && qualname.equal(nb::str(SANDBOX_CLASS))) return true;
    }
    return false;
}

// The code objects of the metaclass constructors that run between a class statement and
// this hook (ABCMeta.__new__ and any Python metaclass above it).
nb::list metaclass_constructor_codes(nb::handle cls) {
    nb::list codes;
    for (nb::handle meta : cls.type().attr("__mro__")) {
        nb::object constructor = meta.attr("__dict__").attr("get")("__new__");
        if (nb::hasattr(constructor, "__func__")) constructor = constructor.attr("__func__");
        nb::object code = nb::getattr(constructor, "__code__", nb::none());
        if (!code.is_none()) codes.append(code);
    }
    return codes;
}

// The stack level, counted from this hook's own frame, of the statement that defines
// `cls`: the caller of the hook, passed over the metaclass constructors in between, so
// the warning names the subclass's definition rather than abc.py.
int definition_stacklevel(nb::handle cls) {
    nb::list codes = metaclass_constructor_codes(cls);
    int level = 2;
    PyFrameObject* hook = PyEval_GetFrame();  // the declared hook's frame (borrowed)
    if (!hook) return level;
    nb::object frame = nb::steal((PyObject*)PyFrame_GetBack(hook));
    while (frame.is_valid()) {
        nb::object code = nb::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)frame.ptr()));
        int known = PySequence_Contains(codes.ptr(), code.ptr());
        if (known < 0) throw_error_already_set();
        if (!known) break;
        ++level;
        frame = nb::steal((PyObject*)PyFrame_GetBack((PyFrameObject*)frame.ptr()));
    }
    return level;
}

void init_subclass(nb::object cls, nb::dict kwargs) {
    // The class-creation keywords go up the hierarchy first: a hook there that refuses
    // them ends the definition before any warning.
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(M.attr("BaseCodeInterpreter"), cls).attr("__init_subclass__")(**kwargs);
    if (is_sandbox_interpreter(cls)) return;
    nb::object message = M.attr("_DEPRECATION_MESSAGE").attr("format")(nb::arg("name") = cls.attr("__name__"));
    warn_deprecated(message, definition_stacklevel(cls));
}

task<nb::object> abstract_execute(nb::object self, nb::object message, nb::object files, nb::dict kwargs) {
    raise(nb::handle(PyExc_NotImplementedError));
    co_return nb::none();
}

nb::object build_system_message(nb::object self, nb::object uploaded_files) {
    nb::object text = M.attr("_DEFAULT_SYSTEM_MESSAGE");
    if (uploaded_files.is_none() || !truthy(uploaded_files)) return text;
    nb::list lines;
    nb::object format_file = self.attr("_format_single_file");
    for (nb::handle description : uploaded_files) lines.append(format_file(description));
    return text + self.attr("_format_files_section")(lines);
}

nb::object format_single_file(nb::object self, nb::object file_item) {
    nb::str key("filename");
    int named = PySequence_Contains(file_item.ptr(), key.ptr());
    if (named < 0) throw_error_already_set();
    // A present key is used whatever its value; only a missing one reads "unknown".
    nb::object name = named ? py_str(file_item[key]) : nb::str("unknown");
    nb::list metadata;
    for (nb::handle item : file_item.attr("items")()) {
        nb::object entry_key = item[0];
        if (entry_key.equal(key)) continue;
        metadata.append(py_str(entry_key) + nb::str(": ") + py_str(item[1]));
    }
    if (metadata.size() == 0) return nb::str("- ") + name;
    return nb::str("- ") + name + nb::str(" [") + nb::str(", ").attr("join")(metadata) + nb::str("]");
}

nb::object format_files_section(nb::object self, nb::object file_info) {
    if (!truthy(file_info)) return nb::str("");
    nb::object file_list = nb::str("\n").attr("join")(file_info);
    return M.attr("_FILES_SECTION_TEMPLATE").attr("format")(nb::arg("file_list") = file_list);
}

void define(module_builder& m) {
    m.doc("BaseCodeInterpreter: the deprecated base of code interpreters, and its system message.");
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.import_from("typing", {"Any", "Optional"});
    m.import_from("vindra_inference.schema", {"Attachment"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.models", {"ExecutionResult"});

    m.exec("_DEFAULT_SYSTEM_MESSAGE = 'You are a helpful assistant with code execution capabilities.'\n"
           "_FILES_SECTION_TEMPLATE = ('\\n\\nAvailable files:\\n{file_list}\\n\\n'\n"
           "                           'These files are accessible in the code execution environment.')\n"
           "_DEPRECATION_MESSAGE = ('{name} subclasses BaseCodeInterpreter, which is deprecated and will be '\n"
           "                        'merged into SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter '\n"
           "                        'instead.')\n");

    m.klass("class BaseCodeInterpreter(ABC):\n"
            "    '''Deprecated abstract base of code interpreters; use SandboxCodeInterpreter.\n\n"
            "    Defining a subclass other than through SandboxCodeInterpreter emits a DeprecationWarning.\n"
            "    '''",
            [](class_builder& c) {
                c.def("def __init_subclass__(cls, **kwargs: Any) -> None", init_subclass);
                c.def("@abstractmethod\n"
                      "async def execute(self, message: str, files: Optional[list[Attachment]] = None, "
                      "**kwargs: Any) -> tuple[str, list[ExecutionResult]]:\n"
                      "    'Answer `message`, running code on the attached `files` as needed.'",
                      abstract_execute);
                c.def("def _build_system_message(self, uploaded_files: Optional[list[dict[str, Any]]] = None) "
                      "-> str:\n"
                      "    'The default system message, followed by the list of uploaded files when there are any.'",
                      build_system_message);
                c.def("def _format_single_file(self, file_item: dict[str, Any]) -> str:\n"
                      "    'One line of the file list: the file name, then its other entries in brackets.'",
                      format_single_file);
                c.def("def _format_files_section(self, file_info: list[str]) -> str:\n"
                      "    'The section listing the files, or the empty text when there are none.'",
                      format_files_section);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_interpreter.code_interpreter", define);

}  // namespace
}  // namespace vt::code_interpreter::interpreter::code_interpreter
