// code_sandbox/models.cpp -- the one record every execution in a ready sandbox ends in.
//
// Failures of user code are reported here, never raised. `create` is the factory every
// backend uses; it derives `text` and `exit_code` and passes everything else through
// unchanged, so a value that does not fit its field is refused by the record itself.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::models {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.models"};

// The class as this module defines it and its own `create` (strong references, taken once).
PyObject* original_result_class = nullptr;
PyObject* original_create = nullptr;

nb::object build_result(nb::handle cls, nb::handle status, nb::handle code, nb::handle stdout_,
                        nb::handle stderr_, nb::handle error, nb::handle duration_ms, nb::handle failure) {
    // The error is the main text when there is one; otherwise whatever stdout holds.
    bool has_error = PyUnicode_Check(error.ptr()) && PyUnicode_GET_LENGTH(error.ptr()) > 0;
    nb::handle text = has_error ? error : stdout_;
    // Only the status decides: a success that carries an error text still exits 0.
    // A status given as its value text is validated into the member by the record, so the
    // decision accepts the text too rather than stamp a success with exit code 1.
    nb::object success_member = M.attr("ExecutionStatus").attr("SUCCESS");
    bool success = status.is(success_member) || status.equal(success_member) ||
                   (nb::isinstance<nb::str>(status) && status.equal(success_member.attr("value")));
    nb::dict fields;
    fields["status"] = status;
    fields["code"] = code;
    fields["stdout"] = stdout_;
    fields["stderr"] = stderr_;
    fields["text"] = text;
    fields["error"] = error;
    fields["exit_code"] = nb::int_(success ? 0 : 1);
    fields["duration_ms"] = duration_ms;
    fields["failure"] = failure;
    static PyObject* const no_args = PyTuple_New(0);
    // The keyword dict goes to the class as it is: a class call makes one anyway.
    PyObject* made = PyObject_Call(cls.ptr(), no_args, fields.ptr());
    if (!made) throw_error_already_set();
    return nb::steal(made);
}

nb::object result_create(nb::object cls, nb::object status, nb::object code, nb::object stdout_,
                         nb::object stderr_, nb::object error, nb::object duration_ms, nb::object failure) {
    return build_result(cls, status, code, stdout_, stderr_, error, duration_ms, failure);
}

}  // namespace

// `cls.create(status, code, stdout, stderr, error, duration_ms, failure)` for the backends:
// while `cls` is this module's class with its own `create`, the body runs directly, without
// the bound classmethod and its forwarding frame; a replaced class or method is called by
// keyword as before.
nb::object create_result(nb::handle cls, nb::handle status, nb::handle code, nb::handle stdout_,
                         nb::handle stderr_, nb::handle error, nb::handle duration_ms, nb::handle failure) {
    if (cls.ptr() == original_result_class) {
        PyObject* create = PyDict_GetItemWithError(((PyTypeObject*)cls.ptr())->tp_dict, detail::interned("create"));
        if (!create && PyErr_Occurred()) throw_error_already_set();
        if (create == original_create)
            return build_result(cls, status, code, stdout_, stderr_, error, duration_ms, failure);
    }
    nb::dict fields;
    fields["status"] = status;
    fields["code"] = code;
    fields["stdout"] = stdout_;
    fields["stderr"] = stderr_;
    fields["error"] = error;
    fields["duration_ms"] = duration_ms;
    fields["failure"] = failure;
    return cls.attr("create")(**fields);
}

namespace {

void define(module_builder& m) {
    m.doc("Execution records: the outcome, the failure detail and the result of every execution.");
    m.import_from("enum", {"Enum"});
    m.import_from("typing", {"Optional"});
    m.import_from("pydantic", {"BaseModel"});

    m.klass("class ExecutionStatus(Enum): 'Outcome of an execution.'", [](class_builder& c) {
        c.body(
            "SUCCESS = 'success'\n"
            "ERROR = 'error'\n"
            "TIMEOUT = 'timeout'\n"
            "UNKNOWN = 'unknown'\n");
    });

    m.klass(
        "class FailureDetail(BaseModel): "
        "'Why a failed execution failed, when a caught exception explains it.'",
        [](class_builder& c) {
            c.body(
                "exception_type: str\n"
                "retry_safe: bool\n");
        });

    m.klass("class ExecutionResult(BaseModel): 'The result of one execution of code or of a shell command.'",
            [](class_builder& c) {
                c.body(
                    "status: ExecutionStatus\n"
                    "code: str = ''\n"
                    "stdout: str = ''\n"
                    "stderr: str = ''\n"
                    "text: str = ''\n"
                    "error: str = ''\n"
                    "exit_code: int = 0\n"
                    "duration_ms: Optional[int] = None\n"
                    "failure: Optional[FailureDetail] = None\n");
                c.def("@classmethod\n"
                      "def create(cls, status: ExecutionStatus, code: str, stdout: str = '', stderr: str = '', "
                      "error: str = '', duration_ms: Optional[int] = None, "
                      "failure: Optional[FailureDetail] = None) -> 'ExecutionResult':\n"
                      "    'Build a result, deriving `text` from the error or stdout and `exit_code` from the status.'",
                      result_create);
            });
    original_result_class = m.get("ExecutionResult").release().ptr();
    original_create =
        Py_NewRef(PyDict_GetItemString(((PyTypeObject*)original_result_class)->tp_dict, "create"));
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.models", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::models
