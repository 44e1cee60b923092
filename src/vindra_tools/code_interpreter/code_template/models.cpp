// code_template/models.cpp -- provider-neutral records of template building: what to
// build, registry credentials, the reference handed to sandbox creation, and the result.
//
// Credentials are held in redacting secret strings; they are revealed only by the three
// reveal operations, which the builders call at the boundary into a provider SDK. The
// records that take credentials keep their raw input out of validation error texts:
// otherwise a rejected mapping would print the plain secret into whatever logs the error.
#include "runtime/runtime.h"

namespace vt::code_interpreter::code_template::models {
namespace {

constexpr module_ref M{"vindra_tools.code_interpreter.code_template.models"};

nb::object reveal(nb::object secret) { return secret.attr("get_secret_value")(); }

nb::object basic_reveal_password(nb::object self) { return reveal(self.attr("password")); }

nb::object aws_reveal_secret_key(nb::object self) { return reveal(self.attr("secret_access_key")); }

// The value is either the JSON content or the path of a file holding it. The path is
// taken exactly as given; anything that is not a readable regular file, including a
// path the operating system refuses, comes back as the value itself. A file that is not
// UTF-8 is a real error and propagates.
nb::object gcp_resolved_service_account_json(nb::object self) {
    nb::object value = reveal(self.attr("service_account_json"));
    try {
        nb::object is_file = M.attr("os").attr("path").attr("isfile")(value);
        if (PyObject_IsTrue(is_file.ptr()) != 1) return value;
        return M.attr("Path")(value).attr("read_text")(nb::arg("encoding") = "utf-8");
    } catch (...) {
        nb::object exc = catch_ordinary();
        if (PyObject_IsInstance(exc.ptr(), PyExc_OSError) != 1) rethrow_object(exc);
    }
    return value;
}

nb::object spec_registry_auth_requires_image(nb::object self) {
    // Credentials authenticate an image pull; without an image they are a misconfiguration.
    // Only absence fails: an empty image text is an image the caller chose.
    if (!self.attr("registry_auth").is_none() && self.attr("image").is_none())
        raise_type(PyExc_ValueError, "registry_auth requires 'image' (the registry reference it authenticates)");
    return self;
}

void define(module_builder& m) {
    m.doc("Template records: specifications, registry credentials, references and build results.");
    m.import("os");
    m.import_from("enum", {"Enum", "StrEnum"});
    m.import_from("pathlib", {"Path"});
    m.import_from("typing", {"Annotated", "List", "Literal", "Optional", "Union"});
    m.import_from("pydantic", {"BaseModel", "ConfigDict", "Field", "SecretStr", "model_validator"});
    m.import_from("vindra_tools.code_interpreter.errors", {"Stage"});

    m.klass("class TemplateBuildStatus(Enum): 'Outcome of a template build or ensure.'", [](class_builder& c) {
        c.body(
            "SUCCESS = 'success'\n"
            "SKIPPED = 'skipped'\n"
            "UNSUPPORTED = 'unsupported'\n"
            "FAILED = 'failed'\n");
    });

    m.klass("class SandboxProvider(StrEnum): 'The backend that produced a template reference.'",
            [](class_builder& c) {
                c.body(
                    "E2B = 'e2b'\n"
                    "OPENSANDBOX = 'opensandbox'\n"
                    "BEDROCK = 'bedrock'\n");
            });

    m.klass("class BasicAuth(BaseModel): 'User name and password of a registry with basic authentication.'",
            [](class_builder& c) {
                c.body(
                    "model_config = ConfigDict(hide_input_in_errors=True)\n"
                    "type: Literal['basic'] = 'basic'\n"
                    "username: str\n"
                    "password: SecretStr\n");
                c.def("def reveal_password(self) -> str:\n    'The password in plain text.'", basic_reveal_password);
            });

    m.klass("class AwsAuth(BaseModel): 'IAM credentials of an AWS ECR registry.'", [](class_builder& c) {
        c.body(
            "model_config = ConfigDict(hide_input_in_errors=True)\n"
            "type: Literal['aws'] = 'aws'\n"
            "access_key_id: str\n"
            "secret_access_key: SecretStr\n"
            "region: str\n");
        c.def("def reveal_secret_key(self) -> str:\n    'The secret access key in plain text.'", aws_reveal_secret_key);
    });

    m.klass("class GcpAuth(BaseModel): 'Service-account login to a GCP Artifact or Container Registry.'",
            [](class_builder& c) {
                c.body(
                    "model_config = ConfigDict(hide_input_in_errors=True)\n"
                    "type: Literal['gcp'] = 'gcp'\n"
                    "service_account_json: SecretStr\n");
                c.def("def resolved_service_account_json(self) -> str:\n"
                      "    'The service-account JSON content, read from the file the value names if it names one.'",
                      gcp_resolved_service_account_json);
            });

    m.exec("RegistryAuth = Annotated[Union[BasicAuth, AwsAuth, GcpAuth], Field(discriminator='type')]");

    m.klass("class TemplateSpec(BaseModel): 'Provider-neutral inputs for building one sandbox template.'",
            [](class_builder& c) {
                c.body(R"PY(
model_config = ConfigDict(hide_input_in_errors=True)
template_id: str
image: Optional[str] = None
registry_auth: Optional[RegistryAuth] = None
packages: Optional[List[str]] = None
start_cmd: Optional[str] = None
ready_cmd: Optional[str] = None
cpu_count: Optional[int] = Field(default=None, ge=1)
memory_mb: Optional[int] = Field(default=None, ge=128)
base_template: Optional[str] = Field(
    default=None,
    deprecated="base_template is deprecated; use 'image' (an image registry reference) instead.",
)
dockerfile: Optional[str] = Field(
    default=None,
    deprecated="dockerfile is deprecated; use 'image' (an image registry reference) instead.",
)
force_rebuild: bool = False
)PY");
                c.def("@model_validator(mode='after')\ndef _registry_auth_requires_image(self) -> 'TemplateSpec'",
                      spec_registry_auth_requires_image);
            });

    m.klass("class TemplateRef(BaseModel): 'Self-describing, serialisable reference to a built template.'",
            [](class_builder& c) {
                c.body(
                    "provider: SandboxProvider\n"
                    "value: str\n");
            });

    m.klass("class TemplateBuildResult(BaseModel): 'Provider-neutral result of a template build or ensure.'",
            [](class_builder& c) {
                c.body(
                    "status: TemplateBuildStatus\n"
                    "template_ref: Optional[TemplateRef] = None\n"
                    "detail: str = ''\n"
                    "stage: Optional[Stage] = None\n"
                    "logs: str = ''\n");
            });
}

VT_MODULE("vindra_tools.code_interpreter.code_template.models", define);

}  // namespace
}  // namespace vt::code_interpreter::code_template::models
