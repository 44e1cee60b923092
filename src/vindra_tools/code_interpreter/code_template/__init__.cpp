// code_template/__init__.cpp -- the template package: the builder contract and the shared
// records only. Provider builders live in their own modules, so importing the package
// pulls in no provider SDK and not the sandbox package either.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template {
namespace {

void define(module_builder& m) {
    m.doc(
        "VINDRA Tools sandbox template builder module.\n"
        "\n"
        "Exposes the provider-agnostic ``BaseTemplateBuilder`` interface and the shared\n"
        "models. Concrete provider builders are imported directly from their own modules\n"
        "(for example ``vindra_tools.code_interpreter.code_template.e2b_template_builder``)\n"
        "so that importing this package does not pull in every provider SDK.\n");
    m.import_from("vindra_tools.code_interpreter.code_template.models",
                  {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
                   "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    m.import_from("vindra_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    m.all({"AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
           "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
}

VT_MODULE("vindra_tools.code_interpreter.code_template", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template
