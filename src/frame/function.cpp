#include "frame/function.hpp"

#include "frame/stack.hpp"
#include "frame/version.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace frame {
namespace {

// The spec is a borrowed pointer and must outlive the object. The PyObject fields hold strong
// references, except weakrefs, which is the list head that the weakref machinery manages itself.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* code;
    PyObject* globals;
    PyObject* dict;
    PyObject* annotations;  // made on first read, as a Python function's
    PyObject* weakrefs;
};

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// One level of the interpreter's recursion count for the life of a call. A kernel's NumPy calls
// (or an argument's indexing) may run Python code that calls the kernel again, and the vectorcall
// path counts no C level for us: without this, a call that re-enters itself without end would
// run the native stack out before a limit tripped on interpreters that count C levels apart
// from Python frames. The count alone is not the stack, so the level is let in only while the
// stack has room for it (frame/stack.hpp). The message is the one the interpreter's own calls of
// C functions give.
class RecursionLevel {
public:
    RecursionLevel() noexcept : entered_(stack_has_room(kWhere) && Py_EnterRecursiveCall(kWhere) == 0) {}
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
    ~RecursionLevel() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    bool entered() const noexcept { return entered_; }

private:
    static constexpr const char* kWhere = " while calling a Python object";
    bool entered_;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    const RecursionLevel level;
    if (!level.entered()) return nullptr;
    return as_function(self)->spec->entry(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// The references a function object owns, which the collector visits and clears.
constexpr PyObject* Function::* kOwned[] = {&Function::name,    &Function::qualname, &Function::module,
                                             &Function::code,    &Function::globals,  &Function::dict,
                                             &Function::annotations};

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    for (PyObject* Function::* owned : kOwned) Py_VISIT(f->*owned);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    for (PyObject* Function::* owned : kOwned) Py_CLEAR(f->*owned);
    return 0;
}

// Untracking comes first so the collector cannot traverse a half-cleared object. Weak references
// are cleared while the fields are still set, because their callbacks can run Python code.
void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<accel function %U at %p>", as_function(self)->qualname, self);
}

// Stored as a class attribute, the function binds like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by reference: the reduction is the qualified name, looked up in `__module__`.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// A function without annotations: each object gets its own empty dict on first read, which may be
// replaced by another dict or dropped (the next read makes a fresh one), so typing.get_type_hints
// and inspect see what they see on an unannotated Python function.
// On a free-threaded interpreter the read and the making are one step under the object's lock, so
// two threads reading at once see the same dict and a concurrent assignment frees no dict in use.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    Function* f = as_function(self);
    return under_object_lock(self, [f]() -> PyObject* {
        if (f->annotations == nullptr) {
            f->annotations = PyDict_New();
            if (f->annotations == nullptr) return nullptr;
        }
        return Py_NewRef(f->annotations);
    });
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function* f = as_function(self);
    // The old dict is dropped after the lock is given back: its last reference may run a finaliser.
    PyObject* old = under_object_lock(self, [f, value] { return std::exchange(f->annotations, Py_XNewRef(value)); });
    Py_XDECREF(old);
    return 0;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT reads a null field as None instead of raising.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new stays null and the base is object, so Python code cannot make instances by calling the
// type. The method-descriptor flag lets the interpreter pass the instance as first argument
// without building a bound method, which must match what function_descr_get does.
PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "accel_function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();

}  // namespace

// Repeating the call is harmless, since PyType_Ready returns at once for a type that is already
// ready.
int ready_function_type() noexcept {
    return PyType_Ready(&function_type);
}

PyObject* new_function(const FunctionSpec& spec, PyObject* code, PyObject* module_name,
                       PyObject* globals) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) return nullptr;
    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) return nullptr;
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->qualname = Py_NewRef(name.get());
    f->name = name.release();
    f->module = Py_NewRef(module_name);
    f->code = Py_NewRef(code);
    f->globals = Py_NewRef(globals);
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    defer_reference_count(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace frame
