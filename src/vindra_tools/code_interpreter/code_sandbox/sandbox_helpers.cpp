#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"

#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox {

void span_attrs_call::operator()(nb::dict attrs) const { module_.attr("set_current_span_attributes")(**attrs); }

void span_attrs_call::operator()(std::initializer_list<std::pair<nb::handle, nb::handle>> attrs) const {
    nb::dict kwargs;
    for (auto& [key, value] : attrs) kwargs[key] = value;
    (*this)(kwargs);
}

nb::object span_attr_call::operator()(const char* name) const { return module_.attr("SpanAttr").attr(name); }

void span_attr_call::operator()(const char* name, nb::handle value) const {
    nb::dict attrs;
    attrs[(*this)(name)] = value;
    span_attrs_call{module_}(attrs);
}

void span_status_call::operator()(nb::handle status) const { span_attr_call{module_}("STATUS", status.attr("value")); }

nb::object execution_status_call::operator()(const char* name) const {
    return module_.attr("ExecutionStatus").attr(name);
}

nb::object make_result_call::operator()(nb::handle status, nb::handle code, nb::handle stdout_, nb::handle stderr_,
                                        nb::handle error, nb::handle duration_ms, nb::handle failure) const {
    nb::dict fields;
    fields["status"] = status;
    fields["code"] = code;
    fields["stdout"] = stdout_;
    fields["stderr"] = stderr_;
    fields["error"] = error;
    fields["duration_ms"] = duration_ms;
    fields["failure"] = failure;
    return module_.attr("ExecutionResult").attr("create")(**fields);
}

}  // namespace vt::code_interpreter::code_sandbox
