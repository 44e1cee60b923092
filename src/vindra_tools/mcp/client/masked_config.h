// masked_config.h -- the printed form of an MCP server configuration with its secrets
// masked, for log lines, error texts and the reprs of objects that hold a configuration.
#pragma once

#include "runtime/runtime.h"

namespace vt::mcp {

// Values that are secrets (authorisation headers, tokens in the environment) are shown
// as '***'; their keys stay visible for debugging. The rest prints as `str(config)`.
inline nb::str masked_config_text(nb::handle config) {
    static constexpr const char* secret_keys[] = {"headers", "env"};
    nb::object shown;
    nb::object mapping_abc;
    for (const char* key : secret_keys) {
        int held = PySequence_Contains(config.ptr(), nb::str(key).ptr());
        if (held < 0) throw_error_already_set();
        if (held == 0) continue;
        nb::object value = config[key];
        if (value.is_none()) continue;
        if (!mapping_abc.is_valid()) mapping_abc = nb::module_::import_("collections.abc").attr("Mapping");
        nb::object masked;
        if (PyObject_IsInstance(value.ptr(), mapping_abc.ptr()) == 1) {
            nb::dict keys_only;
            for (nb::handle k : value) keys_only[k] = nb::str("***");
            masked = keys_only;
        } else {
            masked = nb::str("***");
        }
        if (!shown.is_valid()) {
            // A copy holding the entries as `**config` would spread them.
            nb::dict copy;
            if (PyDict_Merge(copy.ptr(), config.ptr(), 1) < 0) throw_error_already_set();
            shown = copy;
        }
        shown[key] = masked;
    }
    return nb::str(shown.is_valid() ? shown : nb::borrow(config));
}

}  // namespace vt::mcp
