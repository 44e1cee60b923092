// code_interpreter/code_sandbox/opensandbox_lite_scripts.cpp -- the programs the
// OpenSandbox Lite backend writes into each sandbox, as text. The daemon and the relay are
// src/sandbox_programs/lite_daemon.py and lite_relay.py, compiled in at build time; the
// client stub below is what the relay's command line runs.
#include "runtime/runtime.h"

namespace vt::code_interpreter::opensandbox_lite_scripts {
namespace {

constexpr char DAEMON[] =
#include "sandbox_programs/lite_daemon.inc"
    ;

constexpr char CLIENT[] =
#include "sandbox_programs/lite_relay.inc"
    ;

// The relay runs once per host operation, and compiling its source took about as long
// as everything else it does. The command line runs this stub instead, which has the
// source loader run the relay program from the bytecode it caches next to the program
// (in __pycache__); where that cannot be written, the loader compiles the source, as
// running the program directly would. Images often set PYTHONDONTWRITEBYTECODE, which
// would make every start compile again: the stub keeps the relay's bytecode regardless,
// and leaves the setting as it was for everything else.
constexpr char CLIENT_STUB[] = R"PY("""OpenSandboxLite relay: runs the relay program <prefix>_relay.py from its cached bytecode.

usage: python3 -u <this file> <prefix> launch | run <cell_path> <nonce> | settle <grace_seconds>
"""

import sys

try:
    from _frozen_importlib_external import SourceFileLoader
except ImportError:
    from importlib.machinery import SourceFileLoader

keep = sys.dont_write_bytecode
sys.dont_write_bytecode = False
try:
    code = SourceFileLoader("__main__", sys.argv[1] + "_relay.py").get_code("__main__")
finally:
    sys.dont_write_bytecode = keep
del keep
exec(code)
)PY";

nb::str decode(const char* text, std::size_t size) {
    PyObject* s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, "strict");
    if (!s) throw_error_already_set();
    return nb::steal<nb::str>(s);
}

void define(module_builder& m) {
    m.doc("In-sandbox programs of the OpenSandbox Lite backend: the interpreter daemon, its relay client and the "
          "stub that runs the relay from its cached bytecode.");
    m.set("DAEMON_SOURCE", decode(DAEMON, sizeof(DAEMON) - 1));
    m.set("CLIENT_SOURCE", decode(CLIENT, sizeof(CLIENT) - 1));
    m.set("CLIENT_STUB", decode(CLIENT_STUB, sizeof(CLIENT_STUB) - 1));
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts", define);

}  // namespace
}  // namespace vt::code_interpreter::opensandbox_lite_scripts
