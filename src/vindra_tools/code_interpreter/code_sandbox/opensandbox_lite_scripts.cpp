// code_interpreter/code_sandbox/opensandbox_lite_scripts.cpp -- the two programs the
// OpenSandbox Lite backend writes into each sandbox, as text. Their sources are
// src/sandbox_programs/lite_daemon.py and lite_relay.py, compiled in at build time.
#include "runtime/runtime.h"

namespace vt::code_interpreter::opensandbox_lite_scripts {
namespace {

constexpr char DAEMON[] =
#include "sandbox_programs/lite_daemon.inc"
    ;

constexpr char CLIENT[] =
#include "sandbox_programs/lite_relay.inc"
    ;

nb::str decode(const char* text, std::size_t size) {
    PyObject* s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, "strict");
    if (!s) throw_error_already_set();
    return nb::steal<nb::str>(s);
}

void define(module_builder& m) {
    m.doc("In-sandbox programs of the OpenSandbox Lite backend: the interpreter daemon and its relay client.");
    m.set("DAEMON_SOURCE", decode(DAEMON, sizeof(DAEMON) - 1));
    m.set("CLIENT_SOURCE", decode(CLIENT, sizeof(CLIENT) - 1));
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts", define);

}  // namespace
}  // namespace vt::code_interpreter::opensandbox_lite_scripts
