/*
 * Thin wrappers that turn failing Python C API calls into C++ throws through
 * throw_error_already_set. Also holds the call operators of the module-bound helpers, which look
 * up their name on the module at every call, so a patched attribute is the one used.
 */
#include "runtime/pyhelpers.h"

#include "runtime/runtime.h"

namespace vt {

bool is_instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

bool compare(nb::handle a, nb::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw_error_already_set();
    // The comparison result may be any object, not only a bool. Its truth goes through truthy, so
    // a failing __bool__ is thrown too.
    return truthy(nb::steal(r));
}

nb::object fmt(const char* pattern, nb::handle a) { return nb::str(pattern).attr("format")(a); }

nb::object fmt(const char* pattern, nb::handle a, nb::handle b) { return nb::str(pattern).attr("format")(a, b); }

nb::object fmt(nb::handle pattern, nb::handle a) { return nb::borrow(pattern).attr("format")(a); }

nb::object fmt(nb::handle pattern, nb::handle a, nb::handle b) { return nb::borrow(pattern).attr("format")(a, b); }

bool module_isinstance::operator()(nb::handle value, const char* type_name) const {
    return is_instance(value, module_.attr(type_name));
}

void module_logger::operator()(nb::handle message, nb::handle extra) const {
    // Passing a null handle for exc leaves exc_info out of the logger call.
    log(module_.attr("logger"), level_, message, nb::handle(), extra);
}

}  // namespace vt
