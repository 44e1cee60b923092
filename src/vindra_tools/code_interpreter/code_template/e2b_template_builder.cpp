// code_template/e2b_template_builder.cpp -- E2B templates built ahead of time from a
// container image, and the shared default template that E2B sandboxes start from.
//
// On E2B a template is a server-side alias for a built sandbox image. The builder turns a
// provider-neutral TemplateSpec into the E2B SDK's template definition (a source, an optional
// package step, a start command with a readiness check), has the service build it, and
// answers whether an alias can back a sandbox (it exists and carries a tag: an alias
// whose build failed has none). Everything is synchronous and blocks its thread; a build
// takes minutes, so asynchronous callers run the builder on a worker thread.
//
// This is the one module that imports the E2B template SDK. The template package does not
// re-export it, so the SDK is loaded only when a caller imports this module. SDK names
// (`Template`, `wait_for_port`, `default_build_logger`) are read from this module's
// namespace at call time.
#include "runtime/pyhelpers.h"
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template::e2b_template_builder {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_template.e2b_template_builder"};

constexpr module_logger warn{M, "warning"};
constexpr module_logger info{M, "info"};

// A field of a TemplateSpec counts when it is present and non-empty.
bool given(nb::handle value) { return !value.is_none() && truthy(value); }

void init(nb::object self, nb::object api_key, nb::object domain) {
    self.attr("_api_key") = api_key;
    self.attr("_domain") = domain;
}

nb::object provider(nb::object self) { return M.attr("SandboxProvider").attr("E2B"); }

nb::object supports_build(nb::object self) { return nb::bool_(true); }

nb::object api_opts(nb::object self) {
    // Only absence leaves an option out: an empty text is the caller's choice and goes on.
    nb::dict opts;
    nb::object api_key = self.attr("_api_key");
    if (!api_key.is_none()) opts["api_key"] = api_key;
    nb::object domain = self.attr("_domain");
    if (!domain.is_none()) opts["domain"] = domain;
    return opts;
}

nb::dict opts_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("_api_opts")()); }

nb::object alias_exists(nb::object self, nb::object template_id) {
    try {
        nb::object exists = M.attr("Template").attr("exists")(template_id, **opts_of(self));
        return nb::bool_(truthy(exists));
    } catch (...) {
        nb::object failure = catch_ordinary();
        warn(fmt("E2B template exists check failed for {!r}: {}", template_id, failure));
    }
    return nb::bool_(false);
}

nb::object is_usable(nb::object self, nb::object template_id) {
    if (!truthy(self.attr("_alias_exists")(template_id))) return nb::bool_(false);
    try {
        // An alias can exist without a successful build; a tag marks a build that works.
        nb::object tags = M.attr("Template").attr("get_tags")(template_id, **opts_of(self));
        return nb::bool_(truthy(tags));
    } catch (...) {
        nb::object failure = catch_ordinary();
        warn(fmt("E2B template tag check failed for {!r}: {}", template_id, failure));
    }
    return nb::bool_(false);
}

nb::object failed(nb::object self, nb::object detail) {
    nb::dict fields;
    fields["status"] = M.attr("TemplateBuildStatus").attr("FAILED");
    fields["template_ref"] = nb::none();
    fields["detail"] = detail;
    return M.attr("TemplateBuildResult")(**fields);
}

nb::object from_registry(nb::object self, nb::object image, nb::object auth) {
    // Secrets are revealed here only, as arguments of the SDK call; cloud credentials go
    // to the service as they are, which exchanges them for a registry token itself.
    nb::object definition = M.attr("Template")();
    if (auth.is_none()) return definition.attr("from_image")(image);
    if (nb::isinstance(auth, M.attr("BasicAuth"))) {
        return definition.attr("from_image")(image, nb::arg("username") = auth.attr("username"),
                                             nb::arg("password") = auth.attr("reveal_password")());
    }
    if (nb::isinstance(auth, M.attr("AwsAuth"))) {
        return definition.attr("from_aws_registry")(image, nb::arg("access_key_id") = auth.attr("access_key_id"),
                                                    nb::arg("secret_access_key") = auth.attr("reveal_secret_key")(),
                                                    nb::arg("region") = auth.attr("region"));
    }
    if (nb::isinstance(auth, M.attr("GcpAuth"))) {
        // The SDK reads a text as the path of a key file and wants the key itself as a
        // mapping: a key given inline would be opened as a file name, fail, and put the
        // key into the error text. So the JSON content is handed over parsed.
        nb::object key = M.attr("json").attr("loads")(auth.attr("resolved_service_account_json")());
        return definition.attr("from_gcp_registry")(image, nb::arg("service_account_json") = key);
    }
    raise_type(PyExc_ValueError, fmt("Unsupported registry auth: {}", auth.type().attr("__name__")));
}

nb::object create_template(nb::object self, nb::object spec) {
    nb::object definition;
    nb::object image = spec.attr("image");
    bool from_image = given(image);
    if (from_image) {
        info(fmt("Creating E2B template from image registry: {}", image));
        definition = self.attr("_from_registry")(image, spec.attr("registry_auth"));
    } else {
        // The deprecated sources are read only when no image is given.
        nb::object dockerfile = spec.attr("dockerfile");
        if (given(dockerfile)) {
            info(fmt("Creating E2B template from Dockerfile: {}", dockerfile));
            definition = M.attr("Template")().attr("from_dockerfile")(dockerfile);
        } else {
            nb::object base = spec.attr("base_template");
            if (!given(base))
                raise_type(PyExc_ValueError, "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')");
            info(fmt("Creating E2B template from base: {}", base));
            definition = M.attr("Template")().attr("from_template")(base);
        }
    }

    nb::object packages = spec.attr("packages");
    if (given(packages)) {
        // Each package stays one shell word, whatever it contains.
        nb::list quoted;
        nb::object quote = M.attr("shlex").attr("quote");
        for (nb::handle package : packages) quoted.append(quote(package));
        nb::object joined = nb::str(" ").attr("join")(quoted);
        info(fmt("Baking packages into template: {}", joined));
        definition = definition.attr("run_cmd")(nb::str("pip install -q ") + joined);
    }

    nb::object start_cmd = spec.attr("start_cmd");
    if (given(start_cmd) || from_image) {
        nb::object command = given(start_cmd) ? start_cmd : M.attr("_DEFAULT_CI_START_CMD");
        nb::object ready_cmd = spec.attr("ready_cmd");
        nb::object ready = given(ready_cmd) ? ready_cmd : M.attr("wait_for_port")(M.attr("_DEFAULT_CI_PORT"));
        info(fmt("Setting E2B start command: {}", command));
        definition = definition.attr("set_start_cmd")(command, ready);
    }
    return definition;
}

nb::object build(nb::object self, nb::object spec) {
    nb::object template_id = spec.attr("template_id");
    nb::dict attrs;
    attrs[M.attr("SpanAttr").attr("TEMPLATE_ID")] = template_id;
    M.attr("set_current_span_attributes")(**attrs);

    nb::object definition;
    nb::object failure;
    try {
        definition = self.attr("_create_template")(spec);
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        warn(fmt("E2B template creation failed for {!r}: {}", template_id, failure));
        return self.attr("_failed")(fmt("template creation failed: {}", failure));
    }

    try {
        nb::object cpu = spec.attr("cpu_count");
        nb::object memory = spec.attr("memory_mb");
        // The service fixes a sandbox's size when its template is built, so both are
        // always sent: the service's own defaults never apply.
        nb::dict kwargs;
        kwargs["alias"] = template_id;
        kwargs["cpu_count"] = cpu.is_none() ? M.attr("DEFAULT_SANDBOX_CPU_COUNT") : cpu;
        kwargs["memory_mb"] = memory.is_none() ? M.attr("DEFAULT_SANDBOX_MEMORY_MB") : memory;
        kwargs["on_build_logs"] = M.attr("default_build_logger")();
        if (PyDict_Update(kwargs.ptr(), opts_of(self).ptr()) < 0) throw_error_already_set();
        M.attr("Template").attr("build")(definition, **kwargs);
    } catch (...) {
        failure = catch_ordinary();
    }
    if (failure.is_valid()) {
        warn(fmt("E2B template build failed for {!r}: {}", template_id, failure));
        return self.attr("_failed")(fmt("build failed: {}", failure));
    }

    info(fmt("E2B template built: {}", template_id));
    nb::dict fields;
    fields["status"] = M.attr("TemplateBuildStatus").attr("SUCCESS");
    fields["template_ref"] = self.attr("_make_ref")(template_id);
    return M.attr("TemplateBuildResult")(**fields);
}

nb::object ensure_default(nb::object self) {
    nb::object alias = M.attr("E2BConfig").attr("DEFAULT_TEMPLATE_ALIAS");
    nb::dict fields;
    fields["template_id"] = alias;
    fields["image"] = M.attr("DEFAULT_SANDBOX_IMAGE");
    nb::object result = self.attr("ensure")(M.attr("TemplateSpec")(**fields));
    nb::object status = result.attr("status");
    nb::object statuses = M.attr("TemplateBuildStatus");
    nb::object ref = result.attr("template_ref");
    bool usable = status.equal(statuses.attr("SUCCESS")) || status.equal(statuses.attr("SKIPPED"));
    if (usable && !ref.is_none()) return ref.attr("value");
    nb::object message = nb::str("Could not ensure default E2B template {!r} ({}: {}); falling back to E2B's default "
                                  "template")
                             .attr("format")(alias, status.attr("value"), result.attr("detail"));
    warn(message);
    return nb::none();
}

void define(module_builder& m) {
    m.doc("E2B template builder: E2B templates from container images, and the shared default template.");
    const char* hint =
        "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vindra-tools[e2b]'";
    m.import_from_or_hint("e2b", {"Template", "default_build_logger", "wait_for_port"}, hint);
    m.import_from_or_hint("e2b.template.main", {"TemplateBuilder"}, hint);
    m.import("json");
    m.import("shlex");
    m.import_from("typing", {"Optional"});
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_sandbox.constants",
                  {"DEFAULT_SANDBOX_CPU_COUNT", "DEFAULT_SANDBOX_IMAGE", "DEFAULT_SANDBOX_MEMORY_MB", "E2BConfig"});
    m.import_from("vindra_tools.code_interpreter.code_template.models",
                  {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                   "TemplateBuildStatus", "TemplateSpec"});
    m.import_from("vindra_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    m.import_from("vindra_tools.code_interpreter.observability",
                  {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));
    m.exec(
        "_DEFAULT_CI_START_CMD = 'sudo /root/.jupyter/start-up.sh'\n"
        "_DEFAULT_CI_PORT = 49999\n");

    m.klass("class E2BTemplateBuilder(BaseTemplateBuilder): 'Builds E2B templates from container images and keeps "
            "the shared default template available.'",
            [](class_builder& c) {
                c.def("def __init__(self, *, api_key: Optional[str] = None, domain: Optional[str] = None) -> None",
                      init);
                c.def("@property\ndef provider(self) -> SandboxProvider", provider);
                c.def("@property\ndef supports_build(self) -> bool", supports_build);
                c.def("def is_usable(self, template_id: str) -> bool:\n"
                      "    'Whether the alias exists and carries a tag, that is a build sandboxes can start from.'",
                      is_usable);
                c.def("def _alias_exists(self, template_id: str) -> bool", alias_exists);
                c.def("@traced(SpanName.TEMPLATE_BUILD, **{SpanAttr.BACKEND: 'e2b'})\n"
                      "def build(self, spec: TemplateSpec) -> TemplateBuildResult:\n"
                      "    'Build the template under `spec.template_id` as its alias; failures come back as FAILED.'",
                      build);
                c.def("def ensure_default(self) -> Optional[str]:\n"
                      "    'The alias of the shared default template once usable, or None to fall back to E2B\\'s "
                      "default template.'",
                      ensure_default);
                c.def("def _create_template(self, spec: TemplateSpec) -> TemplateBuilder", create_template);
                c.def("def _from_registry(self, image: str, auth: Optional[RegistryAuth]) -> TemplateBuilder",
                      from_registry);
                c.def("def _api_opts(self) -> dict", api_opts);
                c.def("def _failed(self, detail: str) -> TemplateBuildResult", failed);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_template.e2b_template_builder", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template::e2b_template_builder
