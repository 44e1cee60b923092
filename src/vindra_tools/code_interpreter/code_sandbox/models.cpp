// code_sandbox/models.cpp -- the one record every execution in a ready sandbox ends in.
//
// Failures of user code are reported here, never raised. `create` is the factory every
// backend uses; it derives `text` and `exit_code` and passes everything else through
// unchanged, so a value that does not fit its field is refused by the record itself.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::models {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.models"};

nb::object result_create(nb::object cls, nb::object status, nb::object code, nb::object stdout_,
                         nb::object stderr_, nb::object error, nb::object duration_ms, nb::object failure) {
    // The error is the main text when there is one; otherwise whatever stdout holds.
    bool has_error = nb::isinstance<nb::str>(error) && PyUnicode_GET_LENGTH(error.ptr()) > 0;
    nb::object text = has_error ? error : stdout_;
    // Only the status decides: a success that carries an error text still exits 0.
    // A status given as its value text is validated into the member by the record, so the
    // decision accepts the text too rather than stamp a success with exit code 1.
    nb::object success_member = M.attr("ExecutionStatus").attr("SUCCESS");
    bool success = status.equal(success_member) ||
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
    return cls(**fields);
}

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
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.models", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::models
