// Text put together straight into one str of its final size and kind. The pieces are
// measured in a first pass, then copied in a second into a str made at that size, so
// that no copy of a piece (and no list of copies) is made on the way: large outputs cost
// the result's size once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <vector>

namespace nb = nanobind;

namespace vt {

// Takes the pieces of one text, in order, twice: measuring, then copying. The caller's
// pass must add the very same pieces both times (they are immutable str, held by it).
class TextBuilder {
public:
    // Characters [start, end) of the str `text`.
    void add(PyObject* text, Py_ssize_t start, Py_ssize_t end);
    // One character.
    void add(Py_UCS4 c);
    // Ends the measuring pass: the str is made at the measured size and kind.
    void allocate();
    // Ends the copying pass: the text made.
    nb::object finish();

private:
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0;
    PyObject* out_ = nullptr;  // owned by `made_` once allocated
    nb::object made_;
    Py_ssize_t at_ = 0;
    bool writing_ = false;
};

// The text of `pass(builder)`, built in two passes of it.
template <class Pass>
nb::object build_text(Pass&& pass) {
    TextBuilder builder;
    pass(builder);
    builder.allocate();
    pass(builder);
    return builder.finish();
}

// Where `text` (an exact str) ends once its trailing line feeds are left out, as
// `rstrip("\n")` does.
Py_ssize_t end_without_line_feeds(PyObject* text);

// `"\n".join(t.rstrip("\n") for t in texts)`, built in one pass. A value that is no
// exact str (a subclass may have its own `rstrip`) takes that expression's own route for
// all of them, so every outcome, failures included, is the expression's.
nb::object join_stripped_lines(const std::vector<nb::object>& texts);

}  // namespace vt
