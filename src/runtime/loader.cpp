// The extension's entry and the finder that creates its submodules on first import.
//
// The compiled extension is the top package `vindra_tools`; every other module of the
// library is compiled into it and registered by name. A meta-path finder answers for
// those names only, so `import`, `importlib`, `find_spec`, pickle and mock.patch all go
// through Python's own import machinery: a module whose initialisation raises is
// removed from sys.modules by importlib and is retried on the next import.
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace vt {
namespace {

constexpr std::string_view TOP = "vindra_tools";

const registered_module* find_registered(std::string_view name) {
    for (const registered_module& m : registered_modules())
        if (name == m.name) return &m;
    return nullptr;
}

// Is `name` a registered module or a package above one?
bool known(std::string_view name, bool& is_package) {
    is_package = false;
    bool exact = false;
    for (const registered_module& m : registered_modules()) {
        std::string_view n = m.name;
        if (n == name) exact = true;
        if (n.size() > name.size() && n.substr(0, name.size()) == name && n[name.size()] == '.') is_package = true;
    }
    return exact || is_package;
}

nb::object find_spec(nb::object self, nb::object fullname, nb::object path, nb::object target) {
    if (!nb::isinstance<nb::str>(fullname)) return nb::none();
    std::string name = nb::cast<std::string>(fullname);
    if (name.size() <= TOP.size() || name.compare(0, TOP.size(), TOP) != 0 || name[TOP.size()] != '.')
        return nb::none();
    bool is_package = false;
    if (!known(name, is_package)) return nb::none();
    nb::object origin = nb::none();
    if (PyObject* top = PyImport_GetModule(nb::str(TOP.data(), TOP.size()).ptr())) {
        nb::object top_mod = nb::steal(top);
        if (nb::hasattr(top_mod, "__file__")) origin = top_mod.attr("__file__");
    }
    PyErr_Clear();
    nb::object machinery = nb::module_::import_("importlib.machinery");
    return machinery.attr("ModuleSpec")(fullname, self, nb::arg("origin") = origin,
                                        nb::arg("is_package") = is_package);
}

nb::object create_module(nb::object self, nb::object spec) { return nb::none(); }

void exec_module(nb::object self, nb::object module) {
    std::string name = nb::cast<std::string>(module.attr("__spec__").attr("name"));
    if (const registered_module* m = find_registered(name)) {
        module_builder builder(module);
        m->define(builder);
    }
}

void invalidate_caches(nb::object self) {}

void define_runtime(module_builder& m) {
    m.doc("Machinery of the vindra_tools extension.");
    m.klass("class VindraToolsFinder: 'Creates the submodules compiled into vindra_tools on first import.'",
            [](class_builder& c) {
                c.def("def find_spec(self, fullname, path=None, target=None)", find_spec);
                c.def("def create_module(self, spec)", create_module);
                c.def("def exec_module(self, module)", exec_module);
                c.def("def invalidate_caches(self)", invalidate_caches);
            });
}

void install_finder() {
    // The finder's class lives in a private module object that is not importable.
    nb::object runtime = nb::steal(PyModule_New("vindra_tools._runtime"));
    if (!runtime.is_valid()) throw nb::python_error();
    module_builder builder(runtime);
    define_runtime(builder);
    nb::object finder = builder.get("VindraToolsFinder")();
    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    meta_path.insert(0, finder);
}

}  // namespace
}  // namespace vt

NB_MODULE(vindra_tools, m) {
    m.doc() = "VINDRA Tools module.";
    m.attr("__path__") = nanobind::list();
    vt::init_coroutine_types();
    vt::install_finder();
}
