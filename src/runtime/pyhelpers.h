// Small Python calls that module files make again and again: `isinstance`, rich
// comparison, `str.format` and a module's logger.
//
// The helpers that read a name from a module's namespace are objects bound to the module,
// declared once at the top of a module file under the name its code calls:
//
//     constexpr module_ref M{"vindra_tools.x"};
//     constexpr module_logger warn{M, "warning"};
//     ...
//     warn(fmt("Failed to remove {}: {}", path, failure));
//
// They read the name at every call, like `M.attr(...)`, so a patched module name is the
// one used.
#pragma once

#include <nanobind/nanobind.h>

#include "runtime/decl.h"

namespace vt {

// `isinstance(value, cls)`; `cls` may be a class or a tuple of classes.
bool is_instance(nb::handle value, nb::handle cls);

// The truth of `a <op> b` (op is Py_LT, Py_LE, ...); errors propagate.
bool compare(nb::handle a, nb::handle b, int op);

// `pattern.format(a)` and `pattern.format(a, b)`; the pattern is a C string or a Python str.
nb::object fmt(const char* pattern, nb::handle a);
nb::object fmt(const char* pattern, nb::handle a, nb::handle b);
nb::object fmt(nb::handle pattern, nb::handle a);
nb::object fmt(nb::handle pattern, nb::handle a, nb::handle b);

// The base of a helper bound to one module: the module whose names it reads.
class module_bound {
public:
    constexpr explicit module_bound(const module_ref& module) : module_(module) {}

protected:
    const module_ref& module_;
};

// `isinstance(value, <module>.<type_name>)`, the class read from the module at each call;
// a class object given directly is used as it is.
class module_isinstance : module_bound {
public:
    using module_bound::module_bound;
    bool operator()(nb::handle value, const char* type_name) const;
    bool operator()(nb::handle value, nb::handle cls) const { return is_instance(value, cls); }
};

// `<module>.logger.<level>(message, extra=extra)`; `extra` may be left out.
class module_logger : module_bound {
public:
    constexpr module_logger(const module_ref& module, const char* level) : module_bound(module), level_(level) {}
    void operator()(nb::handle message, nb::handle extra = nb::handle()) const;

private:
    const char* level_;
};

}  // namespace vt
