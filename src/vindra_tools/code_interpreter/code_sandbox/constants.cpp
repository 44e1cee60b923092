// code_sandbox/constants.cpp -- sandbox defaults, the language enumeration, and the
// configuration and message tables the contract and each backend read by member name.
//
// Everything here is fixed when the module loads. Message members are format texts with
// positional `{}` slots that their users fill in slot order.
#include <cmath>
#include <string>

#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::constants {
namespace {

// `PyLong_FromDouble` raises `ValueError` for NaN and `OverflowError` for infinity. The null it
// returns then turns into that Python error here.
nb::object int_from_double(double value) {
    PyObject* out = PyLong_FromDouble(value);
    if (!out) throw_error_already_set();
    return nb::steal(out);
}

// Resource requests in the service's quantity notation: millicores (rounded to the
// nearest integer, an exact half to the even neighbour) and mebibytes.
nb::object resource_requests(nb::object cpu_cores, nb::object memory_mb) {
    // `float()` is applied first, so ints and anything with `__float__` are accepted. The default
    // 0.2 cores gives exactly 200.0 millicores.
    double millicores = nb::cast<double>(nb::float_(cpu_cores)) * 1000.0;
    double floor = std::floor(millicores);
    double diff = millicores - floor;
    // This rounds half to even. For example, 2.4 becomes 2, 2.6 becomes 3, an exact 2.5 stays 2
    // (even floor) and 3.5 becomes 4.
    double rounded = diff < 0.5 ? floor : diff > 0.5 ? floor + 1.0 : (std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0);
    nb::dict out;
    // The defaults 0.2 cores and 1024 MB give `{"cpu": "200m", "memory": "1024Mi"}`.
    out["cpu"] = nb::str(int_from_double(rounded)) + nb::str("m");
    // `int()` truncates a float memory value toward zero, so 1024.7 becomes "1024Mi".
    out["memory"] = nb::str(nb::int_(memory_mb)) + nb::str("Mi");
    return out;
}

// Whole CPUs for services that take no fraction: at least one, never below the share.
nb::object whole_cpu_count(nb::object cpu_cores) {
    double cores = nb::cast<double>(nb::float_(cpu_cores));
    double whole = std::ceil(cores);
    // Values 0.2 and 1.0 both give 1, and 1.5 gives 2. Zero and negative shares are raised to the
    // floor of 1, so `DEFAULT_SANDBOX_CPU_COUNT` is 1 for the default 0.2.
    return int_from_double(whole < 1.0 ? 1.0 : whole);
}

nb::object pool_extension(nb::object pool_ref) {
    // A fresh mapping per call: callers may add to what they get.
    nb::dict out;
    out["poolRef"] = pool_ref;
    return out;
}

void define(module_builder& m) {
    m.doc("Sandbox defaults, sandbox languages, and per-backend configuration and message tables.");
    m.import_from("enum", {"StrEnum"});

    // These run as module globals, and class bodies further down read them, e.g.
    // `OpenSandboxConfig.DEFAULT_IMAGE`. So this block must run before those classes are built.
    m.exec(R"PY(
DEFAULT_UPLOAD_DIR = "/files"
DEFAULT_EXECUTION_TIMEOUT = 30
DEFAULT_INSTALL_TIMEOUT = 300
DEFAULT_SANDBOX_TIMEOUT = 600
DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS = 10
DEFAULT_DOWNLOAD_TIMEOUT = 30
DOWNLOAD_TIMEOUT_MESSAGE = "Download of {} exceeded timeout of {} seconds"
DEFAULT_SANDBOX_IMAGE = "opensandbox/code-interpreter:v1.1.0"
DEFAULT_SANDBOX_CPU_CORES = 0.2
DEFAULT_SANDBOX_MEMORY_MB = 1024
)PY");
    // Derived once here, from the two values above; the helpers stay importable so the
    // derivation can be checked against other inputs.
    m.def("def _resource_requests(cpu_cores: float, memory_mb: int) -> dict[str, str]", resource_requests);
    m.def("def _whole_cpu_count(cpu_cores: float) -> int", whole_cpu_count);
    // Computed once at load from the module's own values. Rebinding `DEFAULT_SANDBOX_CPU_CORES` or
    // `DEFAULT_SANDBOX_MEMORY_MB` later leaves both derived constants unchanged.
    m.set("DEFAULT_SANDBOX_RESOURCE_REQUESTS",
          resource_requests(m.get("DEFAULT_SANDBOX_CPU_CORES"), m.get("DEFAULT_SANDBOX_MEMORY_MB")));
    m.set("DEFAULT_SANDBOX_CPU_COUNT", whole_cpu_count(m.get("DEFAULT_SANDBOX_CPU_CORES")));

    // As a `StrEnum`, `Language.PYTHON` equals the plain string 'python', so callers may pass
    // either.
    m.klass("class Language(StrEnum): 'Languages a sandbox runs.'", [](class_builder& c) {
        c.body("PYTHON = 'python'");
    });

    // Slot orders: `UNSUPPORTED_LANGUAGE` takes the language twice, and `INSTALL_FAILED` takes the
    // package list, then the failure detail. `PACKAGES_DROPPED` ends in a space, so it sits
    // directly before the next sentence of `NON_PYTHON_SKIPPED`.
    m.klass("class PackageInstallErrorMessage: 'Messages of installing additional packages into a sandbox.'",
            [](class_builder& c) {
                c.body(R"PY(
UNSUPPORTED_LANGUAGE = "`additional_packages` cannot install packages for language '{}': automatic installs cover Python (pip) only. The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
INSTALL_FAILED = "Failed to install additional packages {}: {}"
NON_PYTHON_SKIPPED = "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python (pip) only. {}The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
PACKAGES_DROPPED = "{} was NOT installed. "
PIP_UNAVAILABLE = "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` require pip — use a sandbox image that ships pip, or install packages yourself via `execute_command(...)`."
)PY");
            });

    // Slot orders: `UPLOAD_FAILED` takes the file count, the backend name and the failure.
    // `WRITE_FILES_NOT_IMPLEMENTED` takes a class name. `PARTIAL_WRITE` takes the confirmed count,
    // then the sent count.
    m.klass("class UploadErrorMessage: 'Messages of uploading attachments before code execution.'",
            [](class_builder& c) {
                c.body(R"PY(
UPLOAD_FAILED = "Failed to upload {} file(s) to sandbox backend '{}': {}"
WRITE_FILES_NOT_IMPLEMENTED = "{} does not implement _write_files"
PARTIAL_WRITE = "Provider confirmed only {} of {} file(s) were written"
)PY");
            });

    m.klass("class E2BConfig: 'Configuration defaults of the E2B backend.'", [](class_builder& c) {
        c.body("DEFAULT_TEMPLATE_ALIAS = 'zqsandbox-base'");
    });

    m.klass("class BedrockClientConfig: 'Configuration of the Bedrock AgentCore AWS client.'",
            [](class_builder& c) {
                c.body(R"PY(
AWS_SERVICE_NAME = "bedrock-agentcore"
CODE_INTERPRETER_ID = "aws.codeinterpreter.v1"
DEFAULT_REGION = "us-east-1"
SESSION_NAME_PREFIX = "bedrock-sandbox-"
)PY");
            });

    m.klass("class BedrockAgentCoreSandboxOperation: 'Tool names of a Bedrock AgentCore invocation.'",
            [](class_builder& c) {
                c.body(R"PY(
EXECUTE_CODE = "executeCode"
WRITE_FILES = "writeFiles"
READ_FILES = "readFiles"
)PY");
            });

    m.klass("class BedrockAgentCoreSandboxField: 'Keys of Bedrock AgentCore requests, arguments and events.'",
            [](class_builder& c) {
                c.body(R"PY(
STREAM = "stream"
RESULT = "result"
SESSION_ID = "sessionId"
IS_ERROR = "isError"
CONTENT = "content"
TYPE = "type"
TEXT = "text"
DATA = "data"
BLOB = "blob"
RESOURCE = "resource"
PATHS = "paths"
PATH = "path"
LANGUAGE = "language"
CODE = "code"
STRUCTURED_CONTENT = "structuredContent"
STDOUT = "stdout"
STDERR = "stderr"
)PY");
            });

    // As a `StrEnum`, each member equals its plain string, so a response's "text" type compares
    // equal to `TEXT` directly.
    m.klass("class BedrockAgentCoreSandboxContentType(StrEnum): 'Types of content items in Bedrock AgentCore responses.'",
            [](class_builder& c) {
                c.body(R"PY(
TEXT = "text"
IMAGE = "image"
RESOURCE = "resource"
BLOB = "blob"
)PY");
            });

    m.klass("class OpenSandboxConfig: 'Configuration defaults of the OpenSandbox backend and its template builder.'",
            [](class_builder& c) {
                // `DEFAULT_IMAGE` looks up `DEFAULT_SANDBOX_IMAGE` among the module globals when
                // the class is built. It holds that value and does not follow later rebinding of
                // the global.
                c.body(R"PY(
DEFAULT_IMAGE = DEFAULT_SANDBOX_IMAGE
DEFAULT_DOMAIN = "localhost:8080"
DEFAULT_PROTOCOL = "http"
DEFAULT_READY_TIMEOUT = 60
UPLOAD_DIR = "/tmp/files"
DEFAULT_CI_ENTRYPOINT = ["bash", "/opt/opensandbox/code-interpreter.sh"]
)PY");
                // A static method, callable on the class without an instance;
                // `pool_extension("p1")` gives `{"poolRef": "p1"}`.
                c.def("@staticmethod\ndef pool_extension(pool_ref: str) -> dict[str, str]:\n"
                      "    'The creation `extensions` that take a sandbox from the pool `pool_ref`.'",
                      pool_extension);
            });

    // `EXECUTION_TIMEOUT` takes the limit in seconds, and `SANDBOX_START_FAILED`,
    // `SANDBOX_TERMINATE_FAILED` and `EXECD_NOT_REACHABLE` take one value each.
    m.klass("class OpenSandboxErrorMessage: 'Messages of the OpenSandbox backend.'", [](class_builder& c) {
        c.body(R"PY(
SANDBOX_NOT_INITIALIZED = "Sandbox is not initialized"
SANDBOX_START_FAILED = "Failed to start OpenSandbox: {}"
SANDBOX_TERMINATE_FAILED = "Failed to terminate OpenSandbox: {}"
EXECUTION_TIMEOUT = "Execution exceeded timeout of {} seconds"
EXECD_NOT_REACHABLE = "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to serve the filesystem API. Use an image that includes an up-to-date opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."
)PY");
    });

    m.klass("class OpenSandboxLiteConfig: 'Configuration defaults of the OpenSandbox Lite backend.'",
            [](class_builder& c) {
                c.body(R"PY(
NOOP_ENTRYPOINT = ["tail", "-f", "/dev/null"]
RUNTIME_PREFIX = "/tmp/.zq_lite"
INTERRUPT_GRACE_SECONDS = 5
STREAM_GRACE_SECONDS = 5
)PY");
            });

    m.klass("class OpenSandboxLiteErrorMessage: 'Messages of the OpenSandbox Lite backend.'", [](class_builder& c) {
        // `STATE_LOST_AFTER_TIMEOUT` has no slot and starts with a space. `RELAY_FAILED` takes the
        // exit code, then the failure text.
        c.body(R"PY(
UNSUPPORTED_LANGUAGE = "OpenSandboxLite only supports Python, got: {}"
SESSION_BUSY = "RUNTIME_ERROR: error running codes session is busy"
INTERPRETER_DIED = "The Python interpreter exited while running this code. It was restarted, so variables and imports from earlier calls are gone."
INTERPRETER_START_FAILED = "The Python interpreter failed to start: {}"
INTERPRETER_FAILED = "The Python interpreter failed while running this code: {}"
RELAY_FAILED = "OpenSandboxLite could not run the code (exit code {}): {}"
STATE_LOST_AFTER_TIMEOUT = " The code did not stop when interrupted, so the interpreter was restarted; variables and imports from earlier calls are gone."
)PY");
    });

    m.klass("class BedrockAgentCoreSandboxErrorMessage: 'Messages of the Bedrock AgentCore backend.'",
            [](class_builder& c) {
                // Only `UNSUPPORTED_LANGUAGE`, `SESSION_START_FAILED`, `SESSION_STOP_FAILED` and
                // `EXECUTION_TIMEOUT` have slots, one each.
                c.body(R"PY(
EXECUTION_FAILED = "Execution failed"
UNSUPPORTED_LANGUAGE = "Bedrock AgentCore only supports Python, got: {}"
SESSION_START_FAILED = "Failed to start Bedrock session: {}"
SESSION_NOT_STARTED = "Sandbox is not started"
SESSION_STOP_FAILED = "Error stopping session: {}"
EXECUTION_TIMEOUT = "Execution exceeded timeout of {} seconds"
)PY");
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.constants", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::constants
