// code_template/template_builder.cpp -- the contract every template builder implements,
// and `ensure`, the one decision they share: make a template exist idempotently, skip
// the build when a usable one is there, accept a concurrent builder that won the race,
// and never raise, so the caller can fall back to a default sandbox.
//
// Depends on the taxonomy, the template records and the logging package only: loading
// it loads no provider SDK and not the sandbox package.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template::template_builder {
namespace {

// The functions below look up the statuses, the result and reference records, the error classes
// and the logger through M instead of holding them themselves.
constexpr module_ref M{"vindra_tools.code_interpreter.code_template.template_builder"};

// Backs both abstract properties, so a subclass that reaches the base implementation through super
// gets NotImplementedError.
nb::object abstract_member(nb::object self) { raise(nb::handle(PyExc_NotImplementedError)); }

nb::object abstract_with_arg(nb::object self, nb::object arg) { raise(nb::handle(PyExc_NotImplementedError)); }

// Checks, then builds, then rechecks. With force_rebuild false and a usable id "t", the result is
// _skipped("t", "already usable") and build is never called. With force_rebuild true, neither
// check runs and the build's own result is returned, even when it failed.
nb::object ensure_steps(nb::object self, nb::object spec) {
    nb::object status = M.attr("TemplateBuildStatus");
    if (!truthy(spec.attr("force_rebuild"))) {
        nb::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        // An empty reference is still a reference.
        if (!ref.is_none()) return self.attr("_skipped")(ref, "already usable");
    }
    // Anything build raises passes straight through to ensure, which turns it into a FAILED
    // result.
    nb::object result = self.attr("build")(spec);
    // Another builder may have produced the template while ours failed.
    if (result.attr("status").equal(status.attr("FAILED")) && !truthy(spec.attr("force_rebuild"))) {
        nb::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, "usable after failed build (concurrent build?)");
    }
    return result;
}

// Any exception from the steps, including one raised by build or by is_usable inside _resolve_ref,
// becomes a FAILED TemplateBuildResult, so the caller can fall back instead of handling an error.
nb::object ensure(nb::object self, nb::object spec) {
    nb::object failure;
    try {
        return ensure_steps(self, spec);
    } catch (...) {
        failure = catch_ordinary();
    }
    // A taxonomy error keeps the stage it was raised at. Any other exception is attributed to
    // TEMPLATE_BUILD. The same stage is used as the log's error_code and as the result's stage.
    nb::object stage = nb::isinstance(failure, M.attr("CodeInterpreterError")) ? failure.attr("stage")
                                                                               : M.attr("Stage").attr("TEMPLATE_BUILD");
    // For template_id "py311" and a ValueError("boom"), the message reads: ensure failed for
    // template 'py311': boom.
    nb::object message =
        nb::str("ensure failed for template {!r}: {}").attr("format")(spec.attr("template_id"), failure);
    nb::dict extra;
    extra["error_code"] = stage;
    log(M.attr("logger"), "warning", message, failure, extra);
    nb::dict fields;
    fields["status"] = M.attr("TemplateBuildStatus").attr("FAILED");
    // No reference is set here, because the template could not be confirmed usable after the
    // failure.
    fields["template_ref"] = nb::none();
    fields["detail"] = nb::str(failure);
    fields["stage"] = stage;
    return M.attr("TemplateBuildResult")(**fields);
}

// Reports the handle itself as the reference value when it is usable. Returning None tells
// ensure_steps to go on building, or on the second look, to keep the failed result.
nb::object resolve_ref(nb::object self, nb::object template_id) {
    if (truthy(self.attr("is_usable")(template_id))) return template_id;
    return nb::none();
}

// Reads the abstract provider property, so every reference a builder makes names its own backend.
nb::object make_ref(nb::object self, nb::object value) {
    nb::dict fields;
    fields["provider"] = self.attr("provider");
    fields["value"] = value;
    return M.attr("TemplateRef")(**fields);
}

// A skip carries a reference and a reason but sets no stage, unlike the failure result built in
// ensure.
nb::object skipped(nb::object self, nb::object value, nb::object detail) {
    nb::dict fields;
    fields["status"] = M.attr("TemplateBuildStatus").attr("SKIPPED");
    fields["template_ref"] = self.attr("_make_ref")(value);
    fields["detail"] = detail;
    return M.attr("TemplateBuildResult")(**fields);
}

void define(module_builder& m) {
    m.doc("The template builder contract: the uniform interface of every builder and its idempotent `ensure`.");
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.import_from("typing", {"Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_template.models",
                  {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    m.import_from("vindra_tools.code_interpreter.errors", {"CodeInterpreterError", "Stage"});
    // Created once, when the module is defined, and named after the module.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));

    // ensure is concrete. A subclass supplies provider, supports_build, is_usable and build, and
    // ensure composes them.
    m.klass("class BaseTemplateBuilder(ABC): 'Provider-agnostic interface of sandbox template builders.'",
            [](class_builder& c) {
                c.def("@property\n@abstractmethod\n"
                      "def provider(self) -> SandboxProvider:\n"
                      "    'The backend this builder targets; stamped into every reference it makes.'",
                      abstract_member);
                c.def("@property\n@abstractmethod\n"
                      "def supports_build(self) -> bool:\n"
                      "    'Whether `build` produces a reusable reference on this provider.'",
                      abstract_member);
                c.def("@abstractmethod\n"
                      "def is_usable(self, template_id: str) -> bool:\n"
                      "    'Whether a template that can back a sandbox creation resolves for the handle.'",
                      abstract_with_arg);
                c.def("@abstractmethod\n"
                      "def build(self, spec: TemplateSpec) -> TemplateBuildResult:\n"
                      "    'Produce or refresh the template `spec` describes.'",
                      abstract_with_arg);
                c.def("def ensure(self, spec: TemplateSpec) -> TemplateBuildResult:\n"
                      "    'Make the template exist: skip when usable, build otherwise; never raises.'",
                      ensure);
                // These three helpers are called by name through self, so a subclass can override
                // any one of them and ensure will use its version.
                c.def("def _resolve_ref(self, template_id: str) -> Optional[str]", resolve_ref);
                c.def("def _make_ref(self, value: str) -> TemplateRef", make_ref);
                c.def("def _skipped(self, value: str, detail: str) -> TemplateBuildResult", skipped);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_template.template_builder", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template::template_builder
