// Checks of public arguments, made before any request so that bad input gets a clear
// Python error instead of a failure deep inside an SDK (or a run reported as failed).
#pragma once

#include <nanobind/stl/string.h>

#include "runtime/errors.h"

namespace vt {

// `value` as plain text: a `str` is returned as it is, a `str` subclass (a `StrEnum`
// member, say) as its plain text. Anything else raises
// TypeError("`<name>` must be a str, not <type>").
nb::str require_text(nb::handle value, const char* name);

// Like `require_text`, and the text must be encodable as UTF-8 (no lone surrogates):
// otherwise ValueError("`<name>` cannot be encoded as UTF-8: ...").
nb::str require_utf8_text(nb::handle value, const char* name);

// A mapping of environment variables with `str` keys and values (subclasses as plain
// text) as a new dict; None stays None. Otherwise TypeError naming the offender; a key
// or value that cannot be encoded as UTF-8 raises ValueError naming `<name>` and the key.
nb::object require_text_mapping(nb::handle value, const char* name);

// A time limit, lifetime, budget or back-off that is NaN or infinite raises
// ValueError("`<name>` must be a finite number of seconds"). None, ints and other
// values pass unchanged (their own checks stay where they are).
void require_finite_seconds(nb::handle value, const char* name);

}  // namespace vt
