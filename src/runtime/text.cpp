// Text put together in one pass: see text.h.
#include "runtime/text.h"

#include "runtime/runtime.h"

namespace vt {

void TextBuilder::add(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t n = end - start;
    // An empty or reversed range adds nothing in either pass, which keeps the two passes in step.
    if (n <= 0) return;
    if (!writing_) {
        length_ += n;
        // The widest character the piece's str can hold, as `str.join` counts it.
        Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(text);
        if (widest > widest_) widest_ = widest;
        return;
    }
    // A piece that grew between the passes would otherwise write past the end of out_.
    if (at_ + n > length_) raise_type(PyExc_RuntimeError, "text pieces changed between the passes");
    // The kinds are compatible: the str was made as wide as its widest piece.
    _PyUnicode_FastCopyCharacters(out_, at_, text, start, n);
    at_ += n;
}

void TextBuilder::add(Py_UCS4 c) {
    if (!writing_) {
        ++length_;
        if (c > widest_) widest_ = c;
        return;
    }
    if (at_ >= length_) raise_type(PyExc_RuntimeError, "text pieces changed between the passes");
    // PyUnicode_WRITE does not check width. A character wider than the measured maximum can only
    // arrive if the passes differ.
    PyUnicode_WRITE(PyUnicode_KIND(out_), PyUnicode_DATA(out_), at_, c);
    ++at_;
}

void TextBuilder::allocate() {
    // PyUnicode_New picks the narrowest kind that holds widest_. For example, length 5 with widest
    // 0xE9 gives a one-byte str of 5 characters.
    out_ = PyUnicode_New(length_, widest_);
    if (!out_) throw_error_already_set();
    made_ = nb::steal(out_);
    writing_ = true;
}

nb::object TextBuilder::finish() {
    // A shorter second pass would leave characters unwritten, so the count must match exactly.
    if (at_ != length_) raise_type(PyExc_RuntimeError, "text pieces changed between the passes");
    return std::move(made_);
}

Py_ssize_t end_without_line_feeds(PyObject* text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    while (n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n') --n;
    return n;
}

nb::object join_stripped_lines(const std::vector<nb::object>& texts) {
    for (const nb::object& text : texts) {
        // If any item is not an exact str, the whole list takes the Python route.
        if (PyUnicode_CheckExact(text.ptr())) continue;
        nb::list lines;
        for (const nb::object& each : texts) lines.append(each.attr("rstrip")("\n"));
        PyObject* joined = PyUnicode_Join(nb::str("\n").ptr(), lines.ptr());
        if (!joined) throw_error_already_set();
        return nb::steal(joined);
    }
    // An empty list gives the empty str, as "\n".join([]) does.
    if (texts.empty()) return nb::steal(PyUnicode_New(0, 0));
    if (texts.size() == 1) {
        // As `str.join` of one str: the text itself when nothing is stripped.
        PyObject* only = PyUnicode_Substring(texts[0].ptr(), 0, end_without_line_feeds(texts[0].ptr()));
        if (!only) throw_error_already_set();
        return nb::steal(only);
    }
    // With two or more items, separators and stripped pieces are added in the same order in both
    // passes.
    return build_text([&](TextBuilder& out) {
        bool first = true;
        for (const nb::object& text : texts) {
            if (!first) out.add('\n');
            first = false;
            out.add(text.ptr(), 0, end_without_line_feeds(text.ptr()));
        }
    });
}

}  // namespace vt
