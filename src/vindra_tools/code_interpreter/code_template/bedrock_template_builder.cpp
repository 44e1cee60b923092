// code_template/bedrock_template_builder.cpp -- the template builder of the Bedrock
// AgentCore backend. AgentCore's code interpreter is a fixed, AWS-managed interpreter with
// no custom images, so the builder only answers the shared builder interface: it cannot
// build, no template is ever usable, and every build or ensure is UNSUPPORTED, never an
// error. Extra packages reach a session through the sandbox's `additional_packages`.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template::bedrock_template_builder {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_template.bedrock_template_builder"};

nb::object provider(nb::object self) { return M.attr("SandboxProvider").attr("BEDROCK"); }

nb::object supports_build(nb::object self) { return nb::bool_(false); }

nb::object is_usable(nb::object self, nb::object template_id) { return nb::bool_(false); }

nb::object build(nb::object self, nb::object spec) {
    nb::dict fields;
    fields["status"] = M.attr("TemplateBuildStatus").attr("UNSUPPORTED");
    fields["template_ref"] = nb::none();
    fields["detail"] = M.attr("_UNSUPPORTED_DETAIL");
    return M.attr("TemplateBuildResult")(**fields);
}

void define(module_builder& m) {
    m.doc("Template builder of the Bedrock AgentCore backend, which has no template mechanism.");
    m.import_from("vindra_core.logging", {"LoggerManager"});
    m.import_from("vindra_tools.code_interpreter.code_template.models",
                  {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    m.import_from("vindra_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.get("__name__")));
    m.exec("_UNSUPPORTED_DETAIL = \"Bedrock AgentCore has no template mechanism; install packages per session via "
           "BedrockAgentCoreSandbox.execute_command('pip install ...').\"");

    m.klass("class BedrockTemplateBuilder(BaseTemplateBuilder): "
            "'Template builder of Bedrock AgentCore: building is never supported.'",
            [](class_builder& c) {
                c.def("@property\n"
                      "def provider(self) -> SandboxProvider:\n"
                      "    'SandboxProvider.BEDROCK.'",
                      provider);
                c.def("@property\n"
                      "def supports_build(self) -> bool:\n"
                      "    'Always False: AgentCore takes no custom images.'",
                      supports_build);
                c.def("def is_usable(self, template_id: str) -> bool:\n"
                      "    'Always False: there are no templates to use.'",
                      is_usable);
                c.def("def build(self, spec: TemplateSpec) -> TemplateBuildResult:\n"
                      "    'An UNSUPPORTED result; nothing is built.'",
                      build);
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_template.bedrock_template_builder", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template::bedrock_template_builder
