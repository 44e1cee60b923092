// Checks of public arguments: see args.h.
#include "runtime/args.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

namespace vt {
namespace {

std::string kind_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Raises ValueError("`<name>`<what> cannot be encoded as UTF-8<where>: <reason>") from
// the UnicodeEncodeError when `text` has a lone surrogate; returns otherwise.
void require_utf8(const nb::str& text, const char* name, const char* what, const std::string& where) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return;
    nb::object failure = nb::steal(fetch_error());
    std::string message = std::string("`") + name + "`" + what + " cannot be encoded as UTF-8" + where + ": " +
                          nb::cast<std::string>(py_str(failure));
    nb::object error = nb::steal(PyObject_CallFunction(PyExc_ValueError, "s", message.c_str()));
    if (!error.is_valid()) throw_error_already_set();
    raise_from(error, failure);
}

}  // namespace

nb::str require_text(nb::handle value, const char* name) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    if (PyUnicode_Check(value.ptr())) {
        // The exact text of the subclass, not its __str__.
        PyObject* plain = PyUnicode_FromObject(value.ptr());
        if (!plain) throw_error_already_set();
        return nb::steal<nb::str>(plain);
    }
    std::string text = std::string("`") + name + "` must be a str, not " + kind_of(value);
    raise_type(PyExc_TypeError, text.c_str());
}

nb::str require_utf8_text(nb::handle value, const char* name) {
    nb::str text = require_text(value, name);
    require_utf8(text, name, "", "");
    return text;
}

nb::object require_text_mapping(nb::handle value, const char* name) {
    if (value.is_none()) return nb::none();
    if (!PyDict_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "items")) {
        std::string text = std::string("`") + name + "` must be a mapping of str to str, not " + kind_of(value);
        raise_type(PyExc_TypeError, text.c_str());
    }
    nb::dict plain;
    nb::object items = PyDict_Check(value.ptr()) ? nb::borrow<nb::dict>(value).attr("items")()
                                                 : nb::borrow(value).attr("items")();
    for (nb::handle item : items) {
        std::vector<nb::object> pair = unpack(item, 2);
        if (!PyUnicode_Check(pair[0].ptr())) {
            std::string text = std::string("`") + name + "` keys must be str, not " + kind_of(pair[0]);
            raise_type(PyExc_TypeError, text.c_str());
        }
        nb::str key = require_text(pair[0], name);
        // A key with a lone surrogate is named by its repr, which escapes it.
        std::string where = " (key " + nb::cast<std::string>(nb::repr(key)) + ")";
        require_utf8(key, name, " keys", where);
        if (!PyUnicode_Check(pair[1].ptr())) {
            std::string text = std::string("`") + name + "` values must be str, not " + kind_of(pair[1]) + where;
            raise_type(PyExc_TypeError, text.c_str());
        }
        // Values can be secrets: the error names the key, never the value.
        nb::str text = require_text(pair[1], name);
        require_utf8(text, name, " values", where);
        plain[key] = text;
    }
    return plain;
}

void require_finite_seconds(nb::handle value, const char* name) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyLong_Check(v)) return;
    double d = 0;
    if (PyFloat_Check(v)) {
        d = PyFloat_AS_DOUBLE(v);
    } else {
        // timedelta and other float-likes: their own checks decide what they accept.
        PyObject* f = PyNumber_Float(v);
        if (!f) {
            PyErr_Clear();
            return;
        }
        d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    if (!std::isfinite(d)) {
        std::string text = std::string("`") + name + "` must be a finite number of seconds";
        raise_type(PyExc_ValueError, text.c_str());
    }
}

}  // namespace vt
