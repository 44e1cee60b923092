// What the sandbox backends record the same way: span attributes, the outcome's status and
// the execution result. Each helper is an object bound to the backend's module and declared
// at the top of the backend's file under the name its code calls; `SpanAttr`,
// `set_current_span_attributes`, `ExecutionStatus` and `ExecutionResult` are read from that
// module's namespace at every call, so patches of the module's names are seen.
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

#include "runtime/pyhelpers.h"

namespace vt::code_interpreter::code_sandbox {

// `set_current_span_attributes(**attrs)`, from a dict or from key/value pairs.
class span_attrs_call : module_bound {
public:
    using module_bound::module_bound;
    void operator()(nb::dict attrs) const;
    void operator()(std::initializer_list<std::pair<nb::handle, nb::handle>> attrs) const;
};

// `SpanAttr.<name>` with one argument; with a value, sets that one attribute on the
// current span.
class span_attr_call : module_bound {
public:
    using module_bound::module_bound;
    nb::object operator()(const char* name) const;
    void operator()(const char* name, nb::handle value) const;
};

// The span records the outcome as the status's value ("success", "timeout"...).
class span_status_call : module_bound {
public:
    using module_bound::module_bound;
    void operator()(nb::handle status) const;
};

// `ExecutionStatus.<name>`.
class execution_status_call : module_bound {
public:
    using module_bound::module_bound;
    nb::object operator()(const char* name) const;
};

// `ExecutionResult.create(status=..., code=..., stdout=..., stderr=..., error=...,
// duration_ms=..., failure=...)`.
class make_result_call : module_bound {
public:
    using module_bound::module_bound;
    nb::object operator()(nb::handle status, nb::handle code, nb::handle stdout_, nb::handle stderr_,
                          nb::handle error, nb::handle duration_ms, nb::handle failure = nb::none()) const;
};

}  // namespace vt::code_interpreter::code_sandbox
