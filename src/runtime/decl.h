// Declaration helpers: Python interfaces from declarations, behaviour from C++.
//
// A module file states its surface as Python declarations (a `def` line with its
// decorators, a class header, field annotations, constants) and gives each function a
// C++ body. The runtime compiles the declared signature into a real Python function
// whose only statement forwards the bound arguments to the body, so Python's own
// argument binding, `inspect.signature`, decorators and metaclasses all see an ordinary
// function. Declared parameters arrive at the body positionally in declaration order:
// `*args` as a tuple, `**kwargs` as a dict.
#pragma once

#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "runtime/coro.h"
#include "runtime/errors.h"

namespace vt {

// ---- C++ bodies as fast Python callables ---------------------------------------------

namespace detail {

struct body_base {
    virtual ~body_base() = default;
    virtual PyObject* call(PyObject* const* args, Py_ssize_t nargs) = 0;
    virtual std::size_t arity() const = 0;
    nb::object name, qualname;  // given to the coroutine objects a task body returns
};

template <class T>
struct function_traits : function_traits<decltype(&std::decay_t<T>::operator())> {};
template <class R, class... A>
struct function_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct function_traits<R(A...)> : function_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct function_traits<R (C::*)(A...) const> : function_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct function_traits<R (C::*)(A...)> : function_traits<R (*)(A...)> {};

template <class T>
T convert_arg(PyObject* o) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, nb::handle>) {
        return nb::handle(o);
    } else if constexpr (std::is_same_v<D, nb::object>) {
        return nb::borrow(o);
    } else if constexpr (std::is_base_of_v<nb::object, D>) {
        // Typed views (dict, tuple, str...) of what the declared wrapper passes. The
        // wrapper guarantees *args is a tuple and **kwargs a dict; other declared
        // parameters should use nb::object.
        return nb::borrow<D>(o);
    } else {
        return nb::cast<D>(nb::handle(o));
    }
}

template <class R>
PyObject* convert_result(R&& r, body_base* self) {
    using D = std::decay_t<R>;
    if constexpr (is_task_v<D>) {
        return std::move(r).to_python(self->name, self->qualname).release().ptr();
    } else if constexpr (std::is_base_of_v<nb::object, D> && !std::is_lvalue_reference_v<R>) {
        // The body's own reference is handed on: no new reference and no release of the old.
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } else if constexpr (std::is_base_of_v<nb::handle, D>) {
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return Py_NewRef(r.ptr());
    } else {
        return nb::cast(std::forward<R>(r)).release().ptr();
    }
}

template <class F>
struct body_impl final : body_base {
    F fn;
    explicit body_impl(F f) : fn(std::move(f)) {}
    using traits = function_traits<F>;
    using args_t = typename traits::args;
    static constexpr std::size_t N = std::tuple_size_v<args_t>;
    std::size_t arity() const override { return N; }

    PyObject* call(PyObject* const* args, Py_ssize_t nargs) override {
        if ((std::size_t)nargs != N) {
            PyErr_Format(PyExc_TypeError, "C++ body expected %zu arguments, got %zd", N, nargs);
            return nullptr;
        }
        return guarded([&]() -> PyObject* { return invoke(args, std::make_index_sequence<N>{}); });
    }

    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        using R = typename traits::result;
        if constexpr (std::is_void_v<R>) {
            fn(convert_arg<std::tuple_element_t<I, args_t>>(args[I])...);
            return Py_NewRef(Py_None);
        } else {
            return convert_result(fn(convert_arg<std::tuple_element_t<I, args_t>>(args[I])...), this);
        }
    }
};

// A Python callable (METH_FASTCALL builtin) that owns `body` and calls `trampoline`.
nb::object make_body_callable(body_base* body, PyMethodDef* def);
// The `self` of such a callable is a holder whose first field after the header is the body.
struct body_holder {
    PyObject_HEAD
    body_base* body;
};

template <class B>
PyObject* body_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // Non-virtual: every body type gets its own trampoline.
    return static_cast<B*>(((body_holder*)self)->body)->B::call(args, nargs);
}

template <class B>
PyMethodDef body_method_def = {"__vt_body", (PyCFunction)(void (*)(void))body_trampoline<B>, METH_FASTCALL, nullptr};

template <class F>
nb::object body_callable(F&& fn) {
    using D = std::decay_t<F>;
    using B = body_impl<D>;
    if constexpr (std::is_function_v<std::remove_pointer_t<D>>) {
        return make_body_callable(new B(fn), &body_method_def<B>);
    } else {
        return make_body_callable(new B(std::forward<F>(fn)), &body_method_def<B>);
    }
}

body_base* body_of(nb::handle callable);

}  // namespace detail

class class_builder;

// Everything a module file needs to declare its module. Names are set in the module's
// namespace in the order the file declares them.
class module_builder {
public:
    explicit module_builder(nb::handle module);

    nb::handle module() const { return module_; }
    nb::dict ns() const { return ns_; }
    std::string name() const;

    void doc(const char* text);
    // `import a.b` (binds `a`) or `import a.b as c`.
    nb::object import(const char* module_name, const char* as = nullptr);
    // `from a import b, c as d`.
    void import_from(const char* module_name, std::initializer_list<const char*> names);
    // Optional dependency: import or raise ImportError(hint) from the original failure.
    void import_from_or_hint(const char* module_name, std::initializer_list<const char*> names, const char* hint);
    void set(const char* name, nb::handle value);
    nb::object get(const char* name) const;
    // Execute declarations (constants, assignments) in the module namespace.
    void exec(std::string_view declarations);
    // Evaluate an expression in the module namespace.
    nb::object eval(std::string_view expression) const;
    // Declare `__all__`.
    void all(std::initializer_list<const char*> names);

    // Declare a function: decorators, then `def` or `async def`, then an optional
    // docstring after the colon.
    template <class F>
    nb::object def(std::string_view declaration, F&& body) {
        return define_function(declaration, detail::body_callable(std::forward<F>(body)), nb::handle(), "");
    }

    // Declare a class. `header` is decorators plus `class Name(bases, **kwds)`, with an
    // optional docstring after the colon; `members` fills the class namespace.
    nb::object klass(std::string_view header, const std::function<void(class_builder&)>& members);

    // Implementation shared with class_builder.
    nb::object define_function(std::string_view declaration, nb::object body, nb::handle class_ns,
                               const std::string& qual_prefix);
    nb::object define_class(std::string_view header, const std::function<void(class_builder&)>& members,
                            nb::handle outer_ns, const std::string& qual_prefix);

private:
    nb::handle module_;
    nb::dict ns_;
};

class class_builder {
public:
    class_builder(module_builder& m, nb::object ns, std::string qualname)
        : m_(m), ns_(std::move(ns)), qualname_(std::move(qualname)) {}

    // Execute declarations in the class namespace: fields with annotations and
    // defaults, enumeration members, class constants.
    void body(std::string_view declarations);
    void set(const char* name, nb::handle value);
    template <class F>
    nb::object def(std::string_view declaration, F&& body) {
        return m_.define_function(declaration, detail::body_callable(std::forward<F>(body)), ns_, qualname_ + ".");
    }
    nb::object klass(std::string_view header, const std::function<void(class_builder&)>& members) {
        return m_.define_class(header, members, ns_, qualname_ + ".");
    }
    nb::object ns() const { return ns_; }
    const std::string& qualname() const { return qualname_; }
    module_builder& module() { return m_; }

private:
    module_builder& m_;
    nb::object ns_;
    std::string qualname_;
};

// ---- registry of the extension's submodules ---------------------------------------------

using define_fn = void (*)(module_builder&);

struct module_registration {
    module_registration(const char* name, define_fn define);
};

// All registered module names with their define functions.
struct registered_module {
    const char* name;
    define_fn define;
};
const std::vector<registered_module>& registered_modules();

namespace detail {

// The interned str for a C string (borrowed; it lives as long as the process). Cached by
// the string's address and checked against its text, so a name built at run time is
// served correctly too; a literal costs one table read instead of a new str and its hash.
PyObject* interned(const char* name);

// `func(*args)` for a function value read from a module namespace. When `func` is the
// forwarding function of a declared function and the positional arguments fit its
// parameters (missing ones taken from its current `__defaults__`), its C++ body is called
// directly, without the forwarding function's frame; anything else (an override put there
// by `mock.patch`, a decorated function, a call that would not bind) is an ordinary call.
nb::object call_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs);

// The same with keyword arguments bound as Python binds them (an argument tuple and a
// keyword dict, which may be null). A call Python would refuse goes through the
// forwarding function, so the error is Python's own.
nb::object call_function(PyObject* func, PyObject* args, PyObject* kwargs);

template <class A>
inline constexpr bool is_accessor_v = false;
template <class Impl>
inline constexpr bool is_accessor_v<nb::detail::accessor<Impl>> = true;

// Arguments the direct call takes: Python objects passed positionally.
template <class A, class D = std::decay_t<A>>
inline constexpr bool plain_call_arg_v =
    (std::is_base_of_v<nb::handle, D> && !std::is_same_v<D, nb::detail::args_proxy> &&
     !std::is_same_v<D, nb::detail::kwargs_proxy>) ||
    is_accessor_v<D>;

template <class A>
nb::object as_call_arg(A&& value) {
    using D = std::decay_t<A>;
    if constexpr (is_accessor_v<D>) {
        return nb::object(value);
    } else {
        return nb::borrow(nb::handle(value));
    }
}

}  // namespace detail

// A value read from a module namespace. It is an ordinary object; calling it with
// positional Python objects takes the direct path of `detail::call_function`, so a module's
// own helpers run without their forwarding frame unless they have been replaced.
class module_value : public nb::object {
public:
    module_value() = default;
    explicit module_value(nb::object value) : nb::object(std::move(value)) {}

    template <class... Args>
    nb::object operator()(Args&&... args) const {
        if constexpr ((detail::plain_call_arg_v<Args> && ...)) {
            nb::object held[sizeof...(Args) + 1] = {detail::as_call_arg(std::forward<Args>(args))...};
            PyObject* argv[sizeof...(Args) + 1];
            for (std::size_t i = 0; i < sizeof...(Args); ++i) argv[i] = held[i].ptr();
            return detail::call_function(ptr(), argv, (Py_ssize_t)sizeof...(Args));
        } else if constexpr (positional_then_kwargs<Args...>()) {
            // `f(a, b, **kwargs)`: bound as Python binds it, so a declared helper still runs
            // its body directly.
            return call_with_kwargs(std::forward_as_tuple(std::forward<Args>(args)...),
                                    std::make_index_sequence<sizeof...(Args) - 1>{});
        } else {
            return nb::object::operator()(std::forward<Args>(args)...);
        }
    }

private:
    template <class... Args>
    static constexpr bool positional_then_kwargs() {
        if constexpr (sizeof...(Args) == 0) {
            return false;
        } else {
            using all = std::tuple<std::decay_t<Args>...>;
            using last = std::tuple_element_t<sizeof...(Args) - 1, all>;
            if constexpr (!std::is_same_v<last, nb::detail::kwargs_proxy>) {
                return false;
            } else {
                return positional_prefix<all>(std::make_index_sequence<sizeof...(Args) - 1>{});
            }
        }
    }
    template <class All, std::size_t... I>
    static constexpr bool positional_prefix(std::index_sequence<I...>) {
        return (detail::plain_call_arg_v<std::tuple_element_t<I, All>> && ...);
    }
    template <class Tuple, std::size_t... I>
    nb::object call_with_kwargs(Tuple&& all, std::index_sequence<I...>) const {
        nb::handle kwargs = std::get<sizeof...(I)>(all);
        if (!PyDict_Check(kwargs.ptr())) return nb::object::operator()(std::get<I>(all)..., std::get<sizeof...(I)>(all));
        nb::object positional = nb::steal(PyTuple_New((Py_ssize_t)sizeof...(I)));
        if (!positional.is_valid()) throw nb::python_error();
        Py_ssize_t at = 0;
        ((PyTuple_SET_ITEM(positional.ptr(), at++, detail::as_call_arg(std::get<I>(all)).release().ptr())), ...);
        (void)at;
        return detail::call_function(ptr(), positional.ptr(), kwargs.ptr());
    }
};

// Looks a name up in a module's namespace at call time, so that patches of the module
// attribute are seen: `vt::module_ref M{"vindra_tools.x"}; M.attr("asyncio")`.
//
// Each lookup is one read of the module's dictionary with an interned key. The module and
// its dictionary are remembered once the module has finished initialising, and every
// lookup checks that `sys.modules` still holds that module (one more dictionary read), so
// a module created again after `del sys.modules[...]` is the one read. Values are never
// cached: a name patched a moment ago is the one returned.
class module_ref {
public:
    constexpr explicit module_ref(const char* name) : name_(name) {}
    nb::object module() const;
    module_value attr(const char* name) const;
    module_value operator[](const char* name) const { return attr(name); }
    const char* name() const { return name_; }

private:
    // The module's dictionary, when the cached module is the one in sys.modules (borrowed).
    PyObject* cached_dict() const;

    const char* name_;
    // The module name as an interned str, made on first use.
    mutable PyObject* key_ = nullptr;
    // The initialised module last found in sys.modules and its dictionary (owned).
    mutable PyObject* module_ = nullptr;
    mutable PyObject* dict_ = nullptr;
    // `sys.modules` and its version when it last held `module_`: while neither changed, the
    // module is still the one there, without a lookup.
    mutable PyObject* modules_seen_ = nullptr;
    mutable std::uint64_t modules_version_ = 0;
    // Names found in the dictionary at one of its versions: while the dictionary keeps that
    // version (any change to it, a patch included, makes a new one), the entry found then is
    // the entry now, so it is served without a lookup. The values are the dictionary's own
    // (borrowed), alive as long as that version stands.
    struct found_name {
        const char* name = nullptr;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        std::uint64_t version = 0;
    };
    static constexpr std::size_t FOUND_SLOTS = 64;
    mutable found_name found_[FOUND_SLOTS] = {};
};

}  // namespace vt

#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)
// Register `define` as the body of the submodule `name`, created on first import.
#define VT_MODULE(name, define) \
    static ::vt::module_registration VT_CONCAT(vt_module_registration_, __LINE__){name, define}
