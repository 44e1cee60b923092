#include "vindra_tools/code_interpreter/code_sandbox/sandbox_helpers.h"

#include "runtime/runtime.h"

namespace vt::code_interpreter::code_sandbox {

namespace models {
nb::object create_result(nb::handle cls, nb::handle status, nb::handle code, nb::handle stdout_,
                         nb::handle stderr_, nb::handle error, nb::handle duration_ms, nb::handle failure);
}  // namespace models

// The keyword dict is bound to the helper's parameters as it is, without being spread into
// a keyword call and gathered again (a replaced helper is called by keyword as before).
void span_attrs_call::operator()(nb::dict attrs) const {
    static PyObject* const no_args = PyTuple_New(0);
    detail::call_function(module_.attr("set_current_span_attributes").ptr(), no_args, attrs.ptr());
}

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
    // The models' own `create` body directly while the class and its method are the
    // originals; a replaced one is called by keyword.
    return models::create_result(module_.attr("ExecutionResult"), status, code, stdout_, stderr_, error, duration_ms,
                                 failure);
}

}  // namespace vt::code_interpreter::code_sandbox
