// The only place that builds code objects and frames: their constructors differ between interpreter
// versions, and the branches stay here.
#include "frame/traceback.hpp"

#include "frame/module.hpp"

#include <frameobject.h>

#if PY_VERSION_HEX >= 0x030B0000
#define ACCEL_PY311 1
#else
#define ACCEL_PY311 0
#endif

namespace frame {

void add_traceback(const Site& site) noexcept {
    PyCodeObject* code = nullptr;
    {
        ErrorGuard pending;
        code = PyCode_NewEmpty(site.path, site.qualname, site.line);
        // Out of memory: the code object's own error replaces the one being reported.
        if (code == nullptr) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            pending.discard();
            PyErr_Restore(type, value, tb);
            return;
        }
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, state().dict, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) return;
#if !ACCEL_PY311
    // 3.10 reports f_lineno only for traced frames; set it anyway so the frame says what it is.
    // From 3.11 on the frame's line comes from the code object's first line, which is `site.line`.
    frame->f_lineno = site.line;
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

Failed fail(const Site& site) noexcept {
    add_traceback(site);
    return {};
}

PyObject* new_function_code(const char* path, const char* name, int first_line, int arg_count,
                            PyObject* varnames) noexcept {
    constexpr int kFlags = CO_OPTIMIZED | CO_NEWLOCALS;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if !ACCEL_PY311
    Ref file = Ref::steal(PyUnicode_FromString(path));
    Ref fname = Ref::steal(PyUnicode_FromString(name));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    if (!file || !fname || !empty_bytes || !empty_tuple) return nullptr;
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
        arg_count, 0, 0, nlocals, 0, kFlags, empty_bytes.get(), empty_tuple.get(), empty_tuple.get(),
        varnames, empty_tuple.get(), empty_tuple.get(), file.get(), fname.get(), first_line,
        empty_bytes.get());
    // The constructor adds CO_NOFREE; the functions' code objects carry exactly optimized|newlocals.
    if (code != nullptr) code->co_flags = kFlags;
    return reinterpret_cast<PyObject*>(code);
#else
    // Newer interpreters validate the instruction stream; start from their own empty code object
    // and replace what differs.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(path, name, first_line)));
    if (!code) return nullptr;
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i}", "co_argcount", arg_count, "co_flags",
                                          kFlags, "co_varnames", varnames, "co_nlocals", nlocals));
    if (!replace || !args || !kwargs) return nullptr;
    return PyObject_Call(replace.get(), args.get(), kwargs.get());
#endif
}

}  // namespace frame
