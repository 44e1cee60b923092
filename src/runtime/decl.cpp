/*
 * Turns Python declaration text plus C++ bodies into a module's contents, and lets calls into
 * declared functions skip their Python wrappers. A C++ body is held by a small holder object that
 * serves as the `self` of a builtin function. `module_builder::define_function` compiles a Python
 * wrapper that forwards to that callable and records the wrapper's code object. Later,
 * `call_function` recognises such a wrapper by that code object and its single closure cell, binds
 * the arguments itself and calls the body directly; otherwise it makes an ordinary Python call.
 * `module_ref` reads module attributes through interned names, caching a module's namespace only
 * while `sys.modules` still maps the name to the cached module.
 */
#include "runtime/decl.h"

#include <structmember.h>

#include <cctype>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace vt {

// ---- C++ body callables ----------------------------------------------------------------

namespace detail {

namespace {

// A C++ body as a Python callable. Declared wrappers call it with their bound
// arguments, so it is the hot path of every declared function: a builtin function
// (METH_FASTCALL, which the interpreter's call specialisation handles directly) whose
// `self` is a small object owning the body.
using BodyHolder = body_holder;

// Created on the first call of make_body_callable and shared by every holder; until then body_of
// recognises nothing.
PyTypeObject* holder_type = nullptr;

// The holder owns its body. The type is released last because tp_free is read from it, and each
// instance of a PyType_FromSpec type holds a reference to its type.
void holder_dealloc(PyObject* self) {
    delete ((BodyHolder*)self)->body;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot holder_slots[] = {{Py_tp_dealloc, (void*)holder_dealloc}, {0, nullptr}};

// DISALLOW_INSTANTIATION keeps Python code from making a holder with no body, so
// make_body_callable is the only place holders are created.
PyType_Spec holder_spec = {"vindra_tools._runtime.body", sizeof(BodyHolder), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, holder_slots};

}  // namespace

// Takes ownership of `body`. On each failure before a holder owns it, the body is deleted here;
// after that, the holder's dealloc deletes it.
nb::object make_body_callable(body_base* body, PyMethodDef* def) {
    if (!holder_type) {
        holder_type = (PyTypeObject*)PyType_FromSpec(&holder_spec);
        if (!holder_type) {
            delete body;
            throw nb::python_error();
        }
    }
    BodyHolder* holder = PyObject_New(BodyHolder, holder_type);
    if (!holder) {
        delete body;
        throw nb::python_error();
    }
    holder->body = body;
    // The builtin function stores the `def` pointer and takes its own reference to the holder as
    // `self`, so `def` has to outlive every callable made from it.
    PyObject* fn = PyCFunction_New(def, (PyObject*)holder);
    // Leaves the function as the holder's only owner. If PyCFunction_New failed, this drops the
    // last reference, and holder_dealloc deletes the body.
    Py_DECREF(holder);
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

void remember_forwarding_code(nb::handle code);

// Returns the borrowed body only for a builtin function whose `self` is exactly a holder; any
// other callable, including a Python function, yields nullptr.
body_base* body_of(nb::handle callable) {
    if (!PyCFunction_Check(callable.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(callable.ptr());
    if (!self || !holder_type || Py_TYPE(self) != holder_type) return nullptr;
    return ((BodyHolder*)self)->body;
}

}  // namespace detail

// ---- small parsing helpers for declarations ----------------------------------------------

namespace {

// The unsigned char cast keeps isspace defined for bytes at or above 0x80.
std::string_view strip(std::string_view s) {
    while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_declaration(std::string_view decl, const char* why) {
    std::string msg = std::string("invalid declaration (") + why + "): " + std::string(decl);
    raise_type(PyExc_SyntaxError, msg.c_str());
}

// Index just past the string literal starting at s[i] (a quote character).
std::size_t skip_string(std::string_view s, std::size_t i) {
    // `q` is the opening quote. Three equal quotes start a triple-quoted literal, which only three
    // equal quotes close: for `"""ab"""` at i=0, j starts at 3 and returns 8. A backslash skips
    // the next character, so `\"` never closes, and an unterminated literal runs to the end of
    // `s`.
    char q = s[i];
    bool triple = i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q;
    std::size_t j = i + (triple ? 3 : 1);
    while (j < s.size()) {
        if (s[j] == '\\') {
            j += 2;
            continue;
        }
        if (s[j] == q) {
            if (!triple) return j + 1;
            if (j + 2 < s.size() && s[j + 1] == q && s[j + 2] == q) return j + 3;
        }
        ++j;
    }
    return s.size();
}

// Index of the newline ending the comment that starts at s[i] (or the end of `s`): a
// quote or bracket in a comment means nothing.
std::size_t skip_comment(std::string_view s, std::size_t i) {
    // Stops at the newline itself rather than past it, so a caller searching for '\n'
    // (split_decorators) still finds the line end after a comment.
    std::size_t end = s.find('\n', i);
    return end == s.npos ? s.size() : end;
}

// Position of the first `target` at bracket depth zero at or after `from`.
std::size_t find_top_level(std::string_view s, char target, std::size_t from = 0) {
    // All three bracket kinds share one depth counter without pairing checks. The target is tested
    // before the depth changes, so in `(a, (b))` with the search starting after index 0, the inner
    // ')' is seen at depth 1, and index 7 is returned.
    int depth = 0;
    for (std::size_t i = from; i < s.size();) {
        char c = s[i];
        if (c == '\'' || c == '"') {
            i = skip_string(s, i);
            continue;
        }
        if (c == '#') {
            i = skip_comment(s, i);
            continue;
        }
        if (depth == 0 && c == target) return i;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        ++i;
    }
    return std::string_view::npos;
}

// Position of the ')' closing the '(' at s[open]: the first ')' at depth zero after it.
std::size_t matching_close(std::string_view s, std::size_t open) {
    return find_top_level(s, ')', open + 1);
}

// Bytes at or above 0x80 are accepted, so a UTF-8 encoded non-ASCII identifier is taken whole. A
// leading digit is not rejected here.
std::string_view leading_identifier(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (std::isalnum((unsigned char)s[n]) || s[n] == '_' || (unsigned char)s[n] >= 0x80)) ++n;
    return s.substr(0, n);
}

struct parsed_header {
    std::vector<std::string> decorators;
    std::string rest;  // the declaration without its decorator lines
};

// Decorator lines come first, one per line, each starting with '@'.
parsed_header split_decorators(std::string_view decl) {
    // For `@a\n@b(x,\n y)\ndef f(): ...`, the decorators are `a` and `b(x,\n y)`: the bracketed
    // newline does not end the second one. The rest is `def f(): ...`.
    parsed_header out;
    std::string_view s = strip(decl);
    while (!s.empty() && s.front() == '@') {
        // A decorator ends at the first newline outside brackets.
        std::size_t end = find_top_level(s, '\n');
        // The substring runs from just after '@' up to, but not including, the newline at `end`.
        std::string_view line = s.substr(1, end == s.npos ? s.npos : end - 1);
        out.decorators.emplace_back(strip(line));
        s = end == s.npos ? std::string_view() : strip(s.substr(end + 1));
    }
    out.rest = std::string(s);
    return out;
}

// Py_file_input runs statements (its result is None); Py_eval_input returns an expression's value.
// The filename shows in tracebacks. The code object is released before the error check, so it is
// not leaked either way.
nb::object compile_and_run(const std::string& source, const std::string& filename, int mode, nb::handle globals,
                           nb::handle locals) {
    PyObject* code = Py_CompileString(source.c_str(), filename.c_str(), mode);
    if (!code) throw_error_already_set();
    PyObject* result = PyEval_EvalCode(code, globals.ptr(), locals.ptr());
    Py_DECREF(code);
    if (!result) throw_error_already_set();
    return nb::steal(result);
}

// Goes through PyObject_SetItem rather than a dict call, because a class namespace returned by a
// metaclass's __prepare__ can be any mapping.
void set_item(nb::handle mapping, const char* key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), nb::str(key).ptr(), value.ptr()) < 0) throw_error_already_set();
}

}  // namespace

// ---- module_builder --------------------------------------------------------------------

module_builder::module_builder(nb::handle module) : module_(module), ns_(nb::borrow<nb::dict>(module.attr("__dict__"))) {
    // As in a module executed from source: functions compiled here find builtins through it.
    if (!ns_.contains("__builtins__")) ns_["__builtins__"] = nb::module_::import_("builtins");
}

std::string module_builder::name() const { return nb::cast<std::string>(ns_["__name__"]); }

void module_builder::doc(const char* text) { ns_["__doc__"] = nb::str(text); }

// With `as`, the module is bound under that name. Without it, only the top-level package is bound,
// as `import a.b` binds `a`: `import("os.path")` sets `os` but returns `os.path`.
nb::object module_builder::import(const char* module_name, const char* as) {
    nb::object mod = nb::module_::import_(module_name);
    if (as) {
        ns_[as] = mod;
    } else {
        std::string_view full(module_name);
        std::string top(full.substr(0, full.find('.')));
        ns_[top.c_str()] = nb::module_::import_(top.c_str());
    }
    return mod;
}

// Each spec is `name` or `name as alias`; the alias is found only with single spaces around `as`.
void module_builder::import_from(const char* module_name, std::initializer_list<const char*> names) {
    nb::object mod = nb::module_::import_(module_name);
    for (const char* spec : names) {
        std::string_view s(spec);
        std::size_t as = s.find(" as ");
        std::string source(strip(s.substr(0, as)));
        std::string target(as == s.npos ? source : std::string(strip(s.substr(as + 4))));
        PyObject* value = PyObject_GetAttrString(mod.ptr(), source.c_str());
        if (!value) {
            // `from package import submodule` imports the submodule when needed.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
            PyErr_Clear();
            std::string sub = std::string(module_name) + "." + source;
            PyObject* submodule = PyImport_ImportModule(sub.c_str());
            if (!submodule) {
                // As Python's `from package import name`: only "no module named
                // package.name" means "no such name"; a submodule that fails to
                // initialise (or misses a module of its own) raises its own error.
                if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw_error_already_set();
                // Normalised, so the exception's `name` attribute can be compared with the full
                // submodule name.
                PyObject *type, *exc, *tb;
                PyErr_Fetch(&type, &exc, &tb);
                PyErr_NormalizeException(&type, &exc, &tb);
                PyObject* missing = exc ? PyObject_GetAttrString(exc, "name") : nullptr;
                int same = missing ? PyObject_RichCompareBool(missing, nb::str(sub.c_str()).ptr(), Py_EQ) : -1;
                Py_XDECREF(missing);
                // Only a missing module named exactly `module_name.source` is turned into
                // ImportError. If the comparison itself raised, that error is cleared so the
                // original one is the one restored.
                if (same != 1) {
                    if (same < 0) PyErr_Clear();
                    PyErr_Restore(type, exc, tb);
                    throw_error_already_set();
                }
                Py_XDECREF(type);
                Py_XDECREF(exc);
                Py_XDECREF(tb);
                std::string msg = "cannot import name '" + source + "' from '" + module_name + "'";
                raise_type(PyExc_ImportError, msg.c_str());
            }
            // A new reference like the one PyObject_GetAttrString returns, stolen by the binding
            // below.
            value = submodule;
        }
        ns_[target.c_str()] = nb::steal(value);
    }
}

// Only an ImportError (ModuleNotFoundError included) is replaced with an ImportError carrying
// `hint`, raised from the original; other failures pass on unchanged. Names bound before the
// failing one stay in the namespace.
void module_builder::import_from_or_hint(const char* module_name, std::initializer_list<const char*> names,
                                         const char* hint) {
    nb::object failure;
    try {
        import_from(module_name, names);
        return;
    } catch (...) {
        failure = current_exception_object();
        if (PyObject_IsInstance(failure.ptr(), PyExc_ImportError) != 1) rethrow_object(failure);
    }
    raise_from(nb::steal(PyObject_CallFunction(PyExc_ImportError, "s", hint)), failure);
}

void module_builder::set(const char* name, nb::handle value) { ns_[name] = value; }

nb::object module_builder::get(const char* name) const { return ns_[name]; }

// The module namespace serves as both globals and locals, so the declarations' definitions become
// module attributes.
void module_builder::exec(std::string_view declarations) {
    compile_and_run(std::string(declarations), "<" + name() + ">", Py_file_input, ns_, ns_);
}

nb::object module_builder::eval(std::string_view expression) const {
    return compile_and_run(std::string(strip(expression)), "<" + name() + ">", Py_eval_input, ns_, ns_);
}

// Replaces any earlier __all__ with a new list.
void module_builder::all(std::initializer_list<const char*> names) {
    nb::list out;
    for (const char* n : names) out.append(nb::str(n));
    ns_["__all__"] = out;
}

// Takes `[decorators] [async] def name(params) [-> ret] [: docstring-expression]`. The text after
// the top-level colon is a Python expression that is evaluated for the docstring, not a body. The
// C++ or Python `body` receives the arguments in declaration order.
nb::object module_builder::define_function(std::string_view declaration, nb::object body, nb::handle class_ns,
                                           const std::string& qual_prefix) {
    parsed_header h = split_decorators(declaration);
    std::string_view rest = h.rest;
    bool is_async = false;
    // rfind with start 0 is a prefix test.
    if (rest.rfind("async ", 0) == 0) {
        is_async = true;
        rest = strip(rest.substr(6));
    }
    if (rest.rfind("def ", 0) != 0) bad_declaration(declaration, "expected 'def'");
    rest = strip(rest.substr(4));
    std::string fname(leading_identifier(rest));
    if (fname.empty()) bad_declaration(declaration, "missing function name");
    std::size_t open = rest.find('(');
    if (open == rest.npos) bad_declaration(declaration, "missing parameter list");
    std::size_t close = matching_close(rest, open);
    if (close == rest.npos) bad_declaration(declaration, "unbalanced parentheses");
    std::string_view params = rest.substr(open + 1, close - open - 1);
    std::string_view after = rest.substr(close + 1);
    std::size_t colon = find_top_level(after, ':');
    std::string_view returns = strip(colon == after.npos ? after : after.substr(0, colon));
    std::string_view docstring = colon == after.npos ? std::string_view() : strip(after.substr(colon + 1));

    // Python itself reads the parameter list: the declared signature is compiled with an
    // empty body and run where the def would run (the class body for a method), so that
    // defaults and annotations see the class's names, and lambdas, comments and strings
    // in the list need no parsing here.
    nb::dict probe_scope;
    // The probe sees a copy of the class namespace as its locals and the module namespace as its
    // globals. It is defined into the copy, so neither the class nor the module gains it.
    if (class_ns.is_valid() && PyDict_Merge(probe_scope.ptr(), class_ns.ptr(), 1) < 0) throw_error_already_set();
    std::string probe_src = "def " + fname + "(" + std::string(params) + ")";
    if (!returns.empty()) probe_src += " " + std::string(returns);
    probe_src += ":\n    pass\n";
    compile_and_run(probe_src, "<" + name() + ">", Py_file_input, ns_, probe_scope);
    nb::object probe = probe_scope[fname.c_str()];
    nb::object code = probe.attr("__code__");
    // The probe's body is `pass`, so co_varnames holds exactly the parameters: positional ones,
    // then keyword-only ones, then *args, then **kwargs.
    nb::tuple varnames = nb::borrow<nb::tuple>(code.attr("co_varnames"));
    std::size_t argcount = nb::cast<std::size_t>(code.attr("co_argcount"));
    std::size_t posonly = nb::cast<std::size_t>(code.attr("co_posonlyargcount"));
    std::size_t kwonly = nb::cast<std::size_t>(code.attr("co_kwonlyargcount"));
    int flags = nb::cast<int>(code.attr("co_flags"));
    auto var = [&](std::size_t i) { return nb::cast<std::string>(varnames[i]); };

    // The forwarding wrapper takes the same parameters, without defaults or annotations
    // (those are the probe's), and passes them on in declaration order.
    std::string plain, forward;
    std::size_t count = 0;
    // `decl_text` goes into the wrapper's parameter list. `id` is empty for the `/` and `*`
    // markers, which are not passed on, and `count` is the number of values forwarded.
    auto add = [&](const std::string& decl_text, const std::string& id) {
        if (!plain.empty()) plain += ", ";
        plain += decl_text;
        if (id.empty()) return;
        if (count++) forward += ", ";
        forward += id;
    };
    // For `f(a, /, b=1, *c, d, **e)`, this gives plain `a, /, b, *c, d, **e` and forward `a, b, c,
    // d, e`, with count 5. The *args tuple and the **kwargs dict reach the body as ordinary
    // positional values.
    for (std::size_t i = 0; i < argcount; ++i) {
        add(var(i), var(i));
        if (i + 1 == posonly) add("/", "");
    }
    // The *args name sits right after the positional and keyword-only names in co_varnames;
    // **kwargs follows it.
    std::size_t next = argcount + kwonly;
    if (flags & CO_VARARGS) {
        std::string id = var(next++);
        add("*" + id, id);
    } else if (kwonly) {
        add("*", "");
    }
    for (std::size_t i = argcount; i < argcount + kwonly; ++i) add(var(i), var(i));
    if (flags & CO_VARKEYWORDS) {
        std::string id = var(next);
        add("**" + id, id);
    }
    // Only a C++ body held by a holder has a known arity; any other Python callable is passed on
    // unchecked.
    if (detail::body_base* b = detail::body_of(body)) {
        if (b->arity() != count) {
            std::string msg = "declaration of " + fname + " has " + std::to_string(count) +
                              " parameters but its C++ body takes " + std::to_string(b->arity());
            raise_type(PyExc_TypeError, msg.c_str());
        }
    }

    // For `def f(x)` this builds `def __vt_make(__vt_body):` with an inner `def f(x): return
    // __vt_body(x)` and `return f`, and an async declaration gives `async def` with `await`. The
    // body sits in the wrapper's single closure cell, which declared_body depends on.
    std::string src = "def __vt_make(__vt_body):\n    ";
    if (is_async) src += "async ";
    src += "def " + fname + "(" + plain + "):\n        return ";
    if (is_async) src += "await ";
    src += "__vt_body(" + forward + ")\n    return " + fname + "\n";

    nb::dict scratch;
    // The factory lands in a scratch dict with the module namespace as globals, so only the
    // wrapper, and not `__vt_make`, comes out of it, and the wrapper's globals are the module's.
    compile_and_run(src, "<" + name() + ">", Py_file_input, ns_, scratch);
    std::string qualname = qual_prefix + fname;
    if (detail::body_base* b = detail::body_of(body)) {
        b->name = nb::str(fname.c_str());
        b->qualname = nb::str(qualname.c_str());
    }
    nb::object fn = scratch["__vt_make"](body);
    // Registered before the wrapper is published, so call_function can take the direct path on the
    // first call. Each declaration compiles its own code object.
    detail::remember_forwarding_code(fn.attr("__code__"));
    // The wrapper's own defaults and annotations become the declared ones. bind reads defaults
    // from the wrapper, so the direct path uses these values.
    fn.attr("__defaults__") = probe.attr("__defaults__");
    fn.attr("__kwdefaults__") = probe.attr("__kwdefaults__");
    fn.attr("__annotations__") = probe.attr("__annotations__");
    fn.attr("__qualname__") = nb::str(qualname.c_str());
    if (!docstring.empty()) fn.attr("__doc__") = eval(docstring);

    // Decorators are evaluated with the module namespace as globals and this scope as locals, so a
    // method's decorators see class-level names.
    nb::handle scope = class_ns.is_valid() ? class_ns : nb::handle(ns_);
    nb::object result = fn;
    // Applied last-listed first, as Python applies stacked decorators.
    for (auto it = h.decorators.rbegin(); it != h.decorators.rend(); ++it) {
        nb::object deco = compile_and_run(*it, "<" + name() + ">", Py_eval_input, ns_, scope);
        result = deco(result);
    }
    // The decorated object, not the bare wrapper, is what gets bound and returned.
    set_item(scope, fname.c_str(), result);
    return result;
}

nb::object module_builder::klass(std::string_view header, const std::function<void(class_builder&)>& members) {
    return define_class(header, members, ns_, "");
}

// Follows Python's class creation: resolve the bases, prepare the namespace through the metaclass,
// fill it (members), call the metaclass, apply decorators and bind the result in the enclosing
// scope.
nb::object module_builder::define_class(std::string_view header, const std::function<void(class_builder&)>& members,
                                        nb::handle outer_ns, const std::string& qual_prefix) {
    parsed_header h = split_decorators(header);
    std::string_view rest = h.rest;
    if (rest.rfind("class ", 0) != 0) bad_declaration(header, "expected 'class'");
    rest = strip(rest.substr(6));
    std::string cname(leading_identifier(rest));
    if (cname.empty()) bad_declaration(header, "missing class name");
    rest = strip(rest.substr(cname.size()));
    std::string_view arglist;
    if (!rest.empty() && rest.front() == '(') {
        std::size_t close = matching_close(rest, 0);
        if (close == rest.npos) bad_declaration(header, "unbalanced parentheses");
        arglist = rest.substr(1, close - 1);
        rest = strip(rest.substr(close + 1));
    }
    std::string_view docstring;
    if (!rest.empty() && rest.front() == ':') docstring = strip(rest.substr(1));

    nb::tuple bases;
    nb::dict kwds;
    // The argument list goes to a capturing function, so Python itself parses splats and keywords
    // such as `metaclass=`, and the result is `(args, kwargs)`.
    if (!strip(arglist).empty()) {
        // Read where Python reads a class statement's arguments: in the enclosing class
        // body for a nested class, so that its names are visible.
        nb::dict scope;
        // Only a nested class needs the enclosing class body as locals; at the top level the
        // module namespace, already the globals, is enough.
        if (outer_ns.is_valid() && !outer_ns.is(ns_) && PyDict_Merge(scope.ptr(), outer_ns.ptr(), 1) < 0)
            throw_error_already_set();
        scope["__vt_capture"] = nb::cpp_function([](nb::args a, nb::kwargs k) { return nb::make_tuple(a, k); });
        nb::object captured =
            compile_and_run("__vt_capture(" + std::string(arglist) + ")", "<" + name() + ">", Py_eval_input, ns_, scope);
        bases = nb::borrow<nb::tuple>(captured[0]);
        kwds = nb::borrow<nb::dict>(captured[1]);
    }
    nb::object types = nb::module_::import_("types");
    nb::object resolved = types.attr("resolve_bases")(bases);
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(nb::str(cname.c_str()), resolved, kwds));
    nb::object meta = prepared[0];
    nb::object ns = prepared[1];
    nb::dict meta_kwds = nb::borrow<nb::dict>(prepared[2]);

    std::string qualname = qual_prefix + cname;
    // Set before `members` runs, so the class body and nested definitions see them; nested
    // qualified names start from `qualname`.
    set_item(ns, "__module__", ns_["__name__"]);
    set_item(ns, "__qualname__", nb::str(qualname.c_str()));
    if (!docstring.empty()) set_item(ns, "__doc__", eval(docstring));
    class_builder builder(*this, ns, qualname);
    if (members) members(builder);
    // Recorded only when __mro_entries__ resolution changed the bases, as Python's class statement
    // does.
    if (!resolved.is(bases)) set_item(ns, "__orig_bases__", bases);

    // `meta_kwds` are the keywords left once prepare_class has taken `metaclass` out.
    nb::object cls = meta(nb::str(cname.c_str()), resolved, ns, **meta_kwds);
    nb::handle scope = outer_ns.is_valid() ? outer_ns : nb::handle(ns_);
    for (auto it = h.decorators.rbegin(); it != h.decorators.rend(); ++it) {
        nb::object deco = compile_and_run(*it, "<" + name() + ">", Py_eval_input, ns_, scope);
        cls = deco(cls);
    }
    set_item(scope, cname.c_str(), cls);
    return cls;
}

// ---- class_builder ---------------------------------------------------------------------

void class_builder::body(std::string_view declarations) {
    // Module namespace as globals and the class namespace as locals: the same scoping as
    // statements inside a class body.
    compile_and_run(std::string(declarations), "<" + m_.name() + ">", Py_file_input, m_.ns(), ns_);
}

void class_builder::set(const char* name, nb::handle value) { set_item(ns_, name, value); }

// ---- registry --------------------------------------------------------------------------

namespace {
// A function-local static, so registrations made by static initialisers in other translation units
// find it already constructed, whatever their order.
std::vector<registered_module>& registry() {
    static std::vector<registered_module> modules;
    return modules;
}
}  // namespace

// Modules are kept in the order their registrations were constructed.
module_registration::module_registration(const char* name, define_fn define) { registry().push_back({name, define}); }

const std::vector<registered_module>& registered_modules() { return registry(); }

// ---- names read from module namespaces ------------------------------------------------

namespace detail {

PyObject* interned_slow(const char* name);

// Returns a borrowed reference; the tables below keep each interned str. Lookups are keyed by the
// C string's address, and the text is checked as well, because a reused address can hold different
// text.
PyObject* interned(const char* name) {
    // A direct-mapped table by address in front of the map: a call site's literal
    // usually finds its str in one probe.
    struct entry {
        const char* name;
        PyObject* key;
    };
    static entry recent[1024];
    // The multiply-and-shift keeps the top 10 bits of the product, one of 1024 slots. Slots start
    // zeroed, so a null name never matches a real pointer. A collision just overwrites the slot.
    entry& slot = recent[((uintptr_t)name * 0x9E3779B97F4A7C15ull) >> 54];
    if (slot.name == name) {
        const char* text = PyUnicode_AsUTF8(slot.key);
        if (text && std::strcmp(text, name) == 0) return slot.key;
        PyErr_Clear();
    }
    PyObject* key = interned_slow(name);
    slot = {name, key};
    return key;
}

PyObject* interned_slow(const char* name) {
    // Addresses of the names asked for; literals dominate, so the table stays small.
    static std::unordered_map<const char*, PyObject*> by_address;
    auto it = by_address.find(name);
    if (it != by_address.end()) {
        // The same address may hold other text (a name built at run time).
        const char* text = PyUnicode_AsUTF8(it->second);
        if (text && std::strcmp(text, name) == 0) return it->second;
        PyErr_Clear();
    }
    // Strings stay in the map for the process's lifetime; on a text mismatch, the entry is pointed
    // at the new string.
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) throw_error_already_set();
    if (it != by_address.end()) {
        // Interned strs are immortal in practice; the old one stays valid for its holders.
        it->second = key;
    } else {
        by_address.emplace(name, key);
    }
    return key;
}

// What a declared function's forwarding function takes, read once from its code object.
struct forwarding_signature {
    Py_ssize_t argcount, posonly, kwonly;
    bool varargs, varkw;
    nb::tuple names;  // parameter names, in declaration order (co_varnames' first entries)
};

// Code objects of the forwarding functions that `define_function` compiled (strong
// references: a code object outlives every function made from it).
std::unordered_map<PyObject*, forwarding_signature>& forwarding_codes() {
    static auto* codes = new std::unordered_map<PyObject*, forwarding_signature>();
    return *codes;
}

void remember_forwarding_code(nb::handle code) {
    forwarding_signature sig;
    sig.argcount = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
    sig.posonly = nb::cast<Py_ssize_t>(code.attr("co_posonlyargcount"));
    sig.kwonly = nb::cast<Py_ssize_t>(code.attr("co_kwonlyargcount"));
    int flags = nb::cast<int>(code.attr("co_flags"));
    sig.varargs = flags & CO_VARARGS;
    sig.varkw = flags & CO_VARKEYWORDS;
    sig.names = nb::borrow<nb::tuple>(code.attr("co_varnames"));
    // The map owns a reference to each code object, which also keeps its address from being reused
    // by another object while it is a key.
    forwarding_codes().emplace(Py_NewRef(code.ptr()), std::move(sig));
}

namespace {

// The C++ body and signature of a declared function's forwarding function, or nullptr.
body_base* declared_body(PyObject* func, const forwarding_signature** sig) {
    // A function made by define_function is recognised by its code object, and its body by the one
    // closure cell. A wrapper whose body is a Python callable yields nullptr.
    if (!PyFunction_Check(func)) return nullptr;
    PyObject* code = PyFunction_GET_CODE(func);
    auto& codes = forwarding_codes();
    auto it = codes.find(code);
    if (it == codes.end()) return nullptr;
    PyObject* closure = PyFunction_GET_CLOSURE(func);
    if (!closure || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != 1) return nullptr;
    PyObject* cell = PyTuple_GET_ITEM(closure, 0);
    if (!PyCell_Check(cell)) return nullptr;
    PyObject* body = PyCell_GET(cell);
    if (!body) return nullptr;
    body_base* b = body_of(body);
    if (b) *sig = &it->second;
    return b;
}

constexpr Py_ssize_t MAX_DIRECT_PARAMS = 32;

// Bind as Python binds a call of the forwarding function; false when the call is one
// Python would refuse or that this binder leaves to Python. `argv` receives borrowed
// references except the entries whose objects `owned` keeps.
bool bind(const forwarding_signature& sig, PyObject* func, PyObject* const* pos, Py_ssize_t npos, PyObject* kwargs,
          PyObject** argv, Py_ssize_t* argc, nb::object* owned) {
    // For `f(a, /, b=1, *c, d, **e)` called as `f(1, 2, 3, d=4, z=5)`: slots become 1, 2 and 4
    // (d), `z` goes into `extra`, and argv is `1, 2, (3,), 4, {'z': 5}` with argc 5.
    Py_ssize_t total = sig.argcount + sig.kwonly;
    // The two extra entries are room for the *args tuple and the **kwargs dict in `argv`. Larger
    // signatures take the ordinary call.
    if (total + 2 > MAX_DIRECT_PARAMS) return false;
    PyObject* slots[MAX_DIRECT_PARAMS] = {};
    Py_ssize_t positional = npos < sig.argcount ? npos : sig.argcount;
    if (npos > sig.argcount && !sig.varargs) return false;
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = pos[i];
    nb::dict extra;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &at, &key, &value)) {
            if (!PyUnicode_Check(key)) return false;
            Py_ssize_t found = -1;
            // The search starts after the positional-only names, so such a name given as a keyword
            // lands in **kwargs or refuses the call, as in Python.
            for (Py_ssize_t i = sig.posonly; i < total; ++i) {
                // Identity first, since keyword names are usually the same interned objects; then
                // an equality comparison.
                if (PyTuple_GET_ITEM(sig.names.ptr(), i) == key) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                for (Py_ssize_t i = sig.posonly; i < total; ++i) {
                    if (PyUnicode_Compare(PyTuple_GET_ITEM(sig.names.ptr(), i), key) == 0) {
                        found = i;
                        break;
                    }
                }
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
            }
            if (found < 0) {
                if (!sig.varkw) return false;
                if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw_error_already_set();
                continue;
            }
            // A parameter filled both positionally and by keyword is refused here, leaving Python
            // to raise its TypeError.
            if (slots[found]) return false;  // given twice
            slots[found] = value;
        }
    }
    PyObject* defaults = PyFunction_GET_DEFAULTS(func);
    Py_ssize_t ndefaults = defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
    for (Py_ssize_t i = positional; i < sig.argcount; ++i) {
        if (slots[i]) continue;
        // Defaults belong to the last `ndefaults` positional parameters: with argcount 2 and one
        // default, i=1 takes defaults[0], while a missing i=0 gives d=-1 and refuses.
        Py_ssize_t d = i - (sig.argcount - ndefaults);
        if (d < 0) return false;
        slots[i] = PyTuple_GET_ITEM(defaults, d);
    }
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(func);
    for (Py_ssize_t i = sig.argcount; i < total; ++i) {
        if (slots[i]) continue;
        PyObject* value = kwdefaults && PyDict_Check(kwdefaults)
                              ? PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(sig.names.ptr(), i))
                              : nullptr;
        // A keyword-only parameter with no value and no default refuses the call; any lookup error
        // is cleared.
        if (!value) {
            PyErr_Clear();
            return false;
        }
        slots[i] = value;
    }
    // The body takes: positional parameters, *args, keyword-only parameters, **kwargs.
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < sig.argcount; ++i) argv[n++] = slots[i];
    if (sig.varargs) {
        Py_ssize_t rest = npos > sig.argcount ? npos - sig.argcount : 0;
        PyObject* tuple = PyTuple_New(rest);
        if (!tuple) throw_error_already_set();
        for (Py_ssize_t i = 0; i < rest; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(pos[sig.argcount + i]));
        // `owned` keeps the tuple alive until the body returns; every other argv entry is
        // borrowed.
        owned[0] = nb::steal(tuple);
        argv[n++] = tuple;
    }
    for (Py_ssize_t i = sig.argcount; i < total; ++i) argv[n++] = slots[i];
    if (sig.varkw) {
        // Every call gets its own dict, even when no extra keywords were given.
        owned[1] = std::move(extra);
        argv[n++] = owned[1].ptr();
    }
    *argc = n;
    return true;
}

// `*done` false means nothing ran, and the caller must make the ordinary call, which also raises
// Python's own error for a call refused here. When it is true, the body's result or exception is
// final.
nb::object call_direct(PyObject* func, PyObject* const* pos, Py_ssize_t npos, PyObject* kwargs, bool* done) {
    const forwarding_signature* sig = nullptr;
    body_base* body = declared_body(func, &sig);
    *done = false;
    if (!body) return nb::object();
    PyObject* argv[MAX_DIRECT_PARAMS];
    Py_ssize_t argc = 0;
    nb::object owned[2];
    // The function and its defaults stay alive while its body runs.
    nb::object keep = nb::borrow(func);
    if (!bind(*sig, func, pos, npos, kwargs, argv, &argc, owned)) return nb::object();
    // A body whose arity differs from the bound count is left to the ordinary call.
    if ((std::size_t)argc != body->arity()) return nb::object();
    *done = true;
    PyObject* result = body->call(argv, argc);
    if (!result) throw_error_already_set();
    return nb::steal(result);
}

}  // namespace

nb::object call_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs) {
    bool done = false;
    nb::object result = call_direct(func, args, nargs, nullptr, &done);
    if (done) return result;
    PyObject* r = PyObject_Vectorcall(func, args, (std::size_t)nargs, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

// `args` has to be a tuple; with an empty tuple, npos is 0 and the item pointer is never read.
nb::object call_function(PyObject* func, PyObject* args, PyObject* kwargs) {
    bool done = false;
    nb::object result = call_direct(func, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kwargs, &done);
    if (done) return result;
    PyObject* r = PyObject_Call(func, args, kwargs);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

}  // namespace detail

// `key_` holds an owned reference to the interned name. sys.modules is checked first;
// PyImport_GetModule returns null without an error when the name is absent, and only then is the
// module imported.
nb::object module_ref::module() const {
    if (!key_) key_ = Py_NewRef(detail::interned(name_));
    PyObject* mod = PyImport_GetModule(key_);
    if (mod) return nb::steal(mod);
    if (PyErr_Occurred()) throw_error_already_set();
    return nb::module_::import_(name_);
}

// Returns the cached namespace (borrowed) only while sys.modules still maps the name to the cached
// module. Before 3.12, an unchanged version of sys.modules since the last check skips the lookup.
// It returns nullptr when nothing is cached, sys.modules is not exactly a dict, or the entry
// changed.
PyObject* module_ref::cached_dict() const {
    if (!module_) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
    // Every change of a dictionary gives it a new version (a process-wide counter).
    std::uint64_t version = ((PyDictObject*)modules)->ma_version_tag;
    if (modules == modules_seen_ && version == modules_version_) return dict_;
#endif
    PyObject* current = PyDict_GetItemWithError(modules, key_);
    if (current == module_) {
#if PY_VERSION_HEX < 0x030C0000
        modules_seen_ = modules;
        modules_version_ = version;
#endif
        return dict_;
    }
    if (PyErr_Occurred()) throw_error_already_set();
    return nullptr;
}

module_value module_ref::attr(const char* name) const {
#if PY_VERSION_HEX < 0x030C0000
    // Per-reference cache of 64 slots (the top 6 bits of the product). A hit also requires the
    // namespace dict's version to be unchanged since the value was stored.
    found_name& slot = found_[((uintptr_t)name * 0x9E3779B97F4A7C15ull) >> 58];
    if (slot.name == name && module_) {
        PyObject* current = cached_dict();
        // The same text too: a name built at run time may reuse an address.
        if (current && ((PyDictObject*)current)->ma_version_tag == slot.version &&
            std::strcmp((const char*)PyUnicode_DATA(slot.key), name) == 0)
            return module_value(nb::borrow(slot.value));
    }
#endif
    PyObject* key = detail::interned(name);
    PyObject* dict = cached_dict();
    // Slow path: any cached module is dropped, and a module is cached again only if it is exactly
    // a module whose spec is not marked as initialising.
    if (!dict) {
        // Found through the import system, which waits for a module another thread is
        // still initialising; remembered only once the module is complete.
        nb::object mod = module();
        Py_CLEAR(module_);
        Py_CLEAR(dict_);
        modules_seen_ = nullptr;
        if (PyModule_CheckExact(mod.ptr())) {
            PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(mod.ptr()), detail::interned("__spec__"));
            if (PyErr_Occurred()) throw_error_already_set();
            int initializing = 0;
            if (spec && spec != Py_None) {
                PyObject* flag = nullptr;
                if (_PyObject_LookupAttr(spec, detail::interned("_initializing"), &flag) < 0)
                    throw_error_already_set();
                if (flag) {
                    initializing = PyObject_IsTrue(flag);
                    Py_DECREF(flag);
                    if (initializing < 0) throw_error_already_set();
                }
            }
            if (!initializing) {
                module_ = Py_NewRef(mod.ptr());
                dict_ = Py_NewRef(PyModule_GetDict(mod.ptr()));
                dict = dict_;
            }
        }
        // A module subclass, or one still initialising, is read with plain getattr every time.
        if (!dict) {
            PyObject* value = PyObject_GetAttr(mod.ptr(), key);
            if (!value) throw_error_already_set();
            return module_value(nb::steal(value));
        }
    }
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value) {
#if PY_VERSION_HEX < 0x030C0000
        // Only compact ASCII keys are cached, because the hit test above reads PyUnicode_DATA as a
        // C string.
        if (PyUnicode_IS_COMPACT_ASCII(key)) slot = {name, key, value, ((PyDictObject*)dict)->ma_version_tag};
#endif
        return module_value(nb::borrow(value));
    }
    if (PyErr_Occurred()) throw_error_already_set();
    // Not in the namespace: the module's own `__getattr__`, or Python's AttributeError.
    PyObject* found = PyObject_GetAttr(module_, key);
    if (!found) throw_error_already_set();
    return module_value(nb::steal(found));
}

}  // namespace vt
