/*
 * Fills one slot per parameter from a vectorcall: positionals go in by index, then each keyword is
 * matched by name against the parameters that no positional took. Keyword lookup tries pointer
 * identity first and compares text only when that misses. The slots must be empty on entry,
 * because an empty slot is later read as a missing argument. A failure returns false with an
 * exception set and leaves the references already stored for the slots' owner to drop.
 */
#include "frame/binder.hpp"
#include "frame/compiler.hpp"

#include <cstring>

namespace frame {
namespace {

ORVEX_COLD void raise_count(const FunctionSpec& fn, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fn.name, "exactly", Py_ssize_t(fn.params.size()), "s", given);
}

ORVEX_COLD void raise_multiple(const FunctionSpec& fn, PyObject* key) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fn.name, key);
}

ORVEX_COLD void raise_unexpected(const FunctionSpec& fn, PyObject* key) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.name, key);
}

// Content equality of two exact str objects: hash, length, width, then the code units.
bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    // Equal strings have equal kinds, since a ready str uses the narrowest width that fits its
    // widest character, so differing kinds prove differing text.
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       std::size_t(length) * PyUnicode_KIND(a)) == 0;
}

// Position of the parameter in [first, last) that `key` names, `last` for none, -1 on error.
Py_ssize_t find_param(const FunctionSpec& fn, PyObject* key, bool exact, Py_ssize_t first,
                      Py_ssize_t last) noexcept {
    for (Py_ssize_t i = first; i < last; ++i) {
        PyObject* name = fn.params[std::size_t(i)]->object;
        if (exact) {
            if (same_text(key, name)) return i;
        } else {
            // A str subclass may override equality, so this comparison can run Python code and
            // raise; hence the -1 result.
            const int equal = PyObject_RichCompareBool(key, name, Py_EQ);
            if (equal < 0) return -1;
            if (equal) return i;
        }
    }
    return last;
}

// Binds one keyword; false with TypeError (or a comparison's error) set.
bool bind_keyword(const FunctionSpec& fn, PyObject* key, PyObject* value, Py_ssize_t nargs,
                  Ref* slots) noexcept {
    const Py_ssize_t n = Py_ssize_t(fn.params.size());
    // Interned parameter names make identity the usual hit.
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (fn.params[std::size_t(i)]->object == key) {
            slots[i] = Ref::borrow(value);
            return true;
        }
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fn.name);
        return false;
    }
    if (PyUnicode_READY(key) < 0) return false;
    const bool exact = PyUnicode_CheckExact(key);
    Py_ssize_t i = find_param(fn, key, exact, nargs, n);
    if (i < 0) return false;
    if (i < n) {
        slots[i] = Ref::borrow(value);
        return true;
    }
    // Reached only when no open parameter matched. Searching the positionally filled ones just
    // decides which error to raise.
    i = find_param(fn, key, exact, 0, nargs);
    if (i < 0) return false;
    if (i < nargs) {
        raise_multiple(fn, key);
    } else {
        raise_unexpected(fn, key);
    }
    return false;
}

}  // namespace

bool bind_arguments(const FunctionSpec& fn, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Ref* slots) noexcept {
    const Py_ssize_t n = Py_ssize_t(fn.params.size());
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Without keywords the count must match exactly; with them it may fall short but not exceed n.
    // For n = 3, two positionals and one keyword pass here, while four positionals fail.
    if (nkw == 0 ? nargs != n : nargs > n) {
        raise_count(fn, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Ref::borrow(args[i]);
    if (nkw == 0) return true;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Keyword values follow the positionals in args, in kwnames order, so name k belongs to
        // args[nargs + k].
        if (!bind_keyword(fn, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, slots)) {
            return false;
        }
    }
    // The count reported for a missing parameter is the position of the first one left unbound.
    for (Py_ssize_t i = nargs; i < n; ++i) {
        // With three parameters, one positional and a keyword for the third, slot 1 is empty and
        // the error reports 1 given.
        if (!slots[i]) {
            raise_count(fn, i);
            return false;
        }
    }
    return true;
}

}  // namespace frame
