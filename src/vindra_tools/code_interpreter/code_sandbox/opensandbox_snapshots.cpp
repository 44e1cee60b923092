// code_sandbox/opensandbox_snapshots.cpp -- snapshot names to snapshot identifiers on an
// OpenSandbox server.
//
// Templates are named; the server addresses snapshots by generated identifiers and does
// not keep names unique, so a name resolves to its newest "Ready" snapshot by scanning
// the whole listing. The template builder and sandbox creation share this one scan.
// Everything here is synchronous and blocks its thread; callers on an event loop move
// it to a worker thread.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox::opensandbox_snapshots {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots"};

nb::object list_snapshots_named(nb::object manager, nb::object name, nb::object ready_only, nb::object page_size) {
    nb::list matches;
    nb::object failure;
    try {
        nb::object states = nb::none();
        if (truthy(ready_only)) {
            nb::list only;
            only.append(M.attr("SNAPSHOT_READY_STATE"));
            states = only;
        }
        nb::object filter_type = M.attr("SnapshotFilter");
        for (long long page = 1;; ++page) {
            nb::object filter =
                filter_type(nb::arg("states") = states, nb::arg("page_size") = page_size, nb::arg("page") = page);
            nb::object result = manager.attr("list_snapshots")(filter);
            nb::object infos = result.attr("snapshot_infos");
            if (!infos.is_none()) {
                for (nb::handle info : infos) {
                    if (nb::borrow(info.attr("name")).equal(name)) matches.append(info);
                }
            }
            nb::object pagination = result.attr("pagination");
            // Only an explicit "there is more" continues: a malformed page never loops.
            if (pagination.is_none() || !pagination.attr("has_next_page").is(Py_True)) break;
        }
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        // What earlier pages matched is dropped too: a partial answer could name a
        // snapshot that is not the newest.
        log(M.attr("logger"), "warning",
            nb::str("OpenSandbox snapshot lookup failed for {!r}: {}").attr("format")(name, failure));
        return nb::list();
    }
    // Newest first; equal times keep the order the scan met them (sorting is stable,
    // also in reverse).
    nb::object by_time = M.attr("attrgetter")("created_at");
    nb::handle builtins = PyEval_GetBuiltins();
    return nb::borrow(builtins)["sorted"](matches, nb::arg("key") = by_time, nb::arg("reverse") = true);
}

nb::object newest_ready_snapshot_id(nb::object name, nb::object connection_config, nb::object page_size) {
    nb::object manager = M.attr("SandboxManagerSync").attr("create")(nb::arg("connection_config") = connection_config);
    nb::object matches;
    std::exception_ptr failure;
    try {
        matches = M.attr("list_snapshots_named")(manager, name, nb::arg("ready_only") = true,
                                                 nb::arg("page_size") = page_size);
    } catch (...) {
        failure = std::current_exception();
    }
    // The manager owns a connection pool: it is released on every path, silently.
    try {
        manager.attr("close")();
    } catch (...) {
        catch_ordinary();
    }
    if (failure) std::rethrow_exception(failure);
    if (!truthy(matches)) return nb::none();
    return nb::borrow(matches[0]).attr("id");
}

void define(module_builder& m) {
    m.doc("Resolution of OpenSandbox snapshot names to the identifiers of their newest Ready snapshots.");
    m.import_from("operator", {"attrgetter"});
    m.import_from("typing", {"Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    const char* hint =
        "opensandbox is required for OpenSandbox snapshot lookup. Install it with: "
        "pip install 'vindra-tools[opensandbox]'";
    m.import_from_or_hint("opensandbox.config.connection_sync", {"ConnectionConfigSync"}, hint);
    m.import_from_or_hint("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"}, hint);
    m.import_from_or_hint("opensandbox.sync.manager", {"SandboxManagerSync"}, hint);
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    m.exec(R"PY(
SNAPSHOT_READY_STATE = "Ready"
SNAPSHOT_FAILED_STATE = "Failed"
SNAPSHOT_LIST_PAGE_SIZE = 100
)PY");

    m.def("def list_snapshots_named(manager: SandboxManagerSync, name: str, *, ready_only: bool, "
          "page_size: int = SNAPSHOT_LIST_PAGE_SIZE) -> list[SnapshotInfo]:\n"
          "    'The snapshots named exactly `name`, newest first; an empty list when the listing fails.'",
          list_snapshots_named);
    m.def("def newest_ready_snapshot_id(name: str, *, connection_config: ConnectionConfigSync, "
          "page_size: int = SNAPSHOT_LIST_PAGE_SIZE) -> Optional[str]:\n"
          "    'The identifier of the newest Ready snapshot named `name`, or None (blocks; use a worker "
          "thread on an event loop).'",
          newest_ready_snapshot_id);
}

VT_MODULE("vindra_tools.code_interpreter.code_sandbox.opensandbox_snapshots", define);

}  // namespace
}  // namespace vt::code_interpreter::code_sandbox::opensandbox_snapshots
