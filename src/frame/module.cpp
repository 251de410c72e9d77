#include "frame/module.hpp"

#include "frame/traceback.hpp"
#include "frame/version.hpp"

// The NumPy C interface is imported here and only here; nothing else in the frame calls it.
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cassert>
#include <cstddef>
#include <cstdio>

namespace frame {
namespace {

// A non-null module means that an import is running or has succeeded. A failed import resets
// module and dict but keeps the interpreter id and the constants.
State g_state;

// Expected sizes of the imported types, from the headers the module is built against. A type whose
// instances are larger at run time is fine (accepted silently or with a warning, per row); a smaller
// one means the headers and the running library disagree.
enum class Larger { silent, warn };
// The module string serves only the messages; import_types decides which module object the
// attribute is read from.
struct TypeImport {
    const char* module;
    const char* attribute;
    Py_ssize_t expected;
    Larger larger;
};

constexpr Py_ssize_t kScalarSize = sizeof(PyObject);
// The C++ view of this struct carries a fixed iterator array where C has a flexible member; the
// fixed part is what the running type must cover.
constexpr Py_ssize_t kBroadcastSize = offsetof(PyArrayMultiIterObject, iters);

// Row order matters: row 0 is read from builtins and the rest from numpy, while kNdarrayImport and
// the static_assert below address rows by index.
constexpr TypeImport kTypeImports[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), Larger::warn},
    {"numpy", "dtype", sizeof(PyArray_Descr), Larger::silent},
    {"numpy", "flatiter", sizeof(PyArrayIterObject), Larger::silent},
    {"numpy", "broadcast", kBroadcastSize, Larger::silent},
    {"numpy", "ndarray", sizeof(PyArrayObject_fields), Larger::silent},
    {"numpy", "generic", kScalarSize, Larger::warn},
    {"numpy", "number", kScalarSize, Larger::warn},
    {"numpy", "integer", kScalarSize, Larger::warn},
    {"numpy", "signedinteger", kScalarSize, Larger::warn},
    {"numpy", "unsignedinteger", kScalarSize, Larger::warn},
    {"numpy", "inexact", kScalarSize, Larger::warn},
    {"numpy", "floating", kScalarSize, Larger::warn},
    {"numpy", "complexfloating", kScalarSize, Larger::warn},
    {"numpy", "flexible", kScalarSize, Larger::warn},
    {"numpy", "character", kScalarSize, Larger::warn},
    {"numpy", "ufunc", sizeof(PyUFuncObject), Larger::silent},
};
// Index of the ndarray row above; it must move with that row.
constexpr std::size_t kNdarrayImport = 4;
constexpr std::size_t kTypeCount = std::size(kTypeImports);
// Strong references that keep the imported types alive; g_state.ndarray borrows from this table.
PyObject* g_types[kTypeCount] = {};

#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000 && SIZEOF_VOID_P == 8 && \
    NPY_FEATURE_VERSION == NPY_1_20_API_VERSION && NPY_ABI_VERSION == 0x02000000
// On the reference configuration (3.10, 64-bit, NumPy 2.x headers for the 1.20 C-API) the headers
// give exactly the sizes the host toolkit's other extensions were checked against.
static_assert(kTypeImports[0].expected == 888 && kTypeImports[1].expected == 32 &&
              kTypeImports[2].expected == 2632 && kTypeImports[3].expected == 304 &&
              kTypeImports[4].expected == 88 && kTypeImports[5].expected == 16 &&
              kTypeImports[15].expected == 216);
#endif

PyModuleDef g_definition = {PyModuleDef_HEAD_INIT};

Failed fail_with_entry(int line) noexcept {
    return fail({g_state.config->init_name, g_state.config->source_path, line});
}

// Create step 4: one spec attribute copied into the namespace; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                        bool none_allowed) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Only AttributeError counts as a missing attribute; another exception stays set and fails
        // the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // A plain module has None as its submodule_search_locations. Storing that as __path__ would
    // make the import system take the module for a package, so it is skipped.
    if (value.get() == Py_None && !none_allowed) return 0;
    return PyDict_SetItemString(module_dict, to, value.get());
}

PyObject* create_step(PyObject* spec, PyModuleDef*) noexcept {
    [[maybe_unused]] const StepLock serialised;  // a no-op where the GIL serialises the steps
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (g_state.interpreter == -1) {
        g_state.interpreter = id;
    } else if (g_state.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_state.module != nullptr) return Py_NewRef(g_state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// Exec step 4: a module built for another interpreter version still imports, with a warning.
int check_interpreter_version() noexcept {
    if (g_state.version_word == 0) g_state.version_word = version_word(Py_GetVersion());
    constexpr std::uint32_t kCompiled = (PY_MAJOR_VERSION << 24) | (PY_MINOR_VERSION << 16);
    // Only major and minor take part, held in the top two bytes: 3.10 compiles to 0x030A0000, and
    // the mask drops the low 16 bits, so a different patch release does not warn.
    if ((g_state.version_word & 0xFFFF0000u) == kCompiled) return 0;
    char text[200];
    std::snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, g_state.config->full_name, "does not match",
                  int(g_state.version_word >> 24), int((g_state.version_word >> 16) & 0xFF));
    // This yields -1 when the warning filters turn the warning into an exception, and the import
    // then stops.
    return PyErr_WarnEx(nullptr, text, 1);
}

// The null test lets a Name shared by several functions be created once and survive a retry.
// Hashing here stores the hash in the string object, so later dict lookups need not compute it.
int intern_names() noexcept {
    auto intern = [](Name& name) {
        if (name.object == nullptr) name.object = PyUnicode_InternFromString(name.text);
        return name.object != nullptr && PyObject_Hash(name.object) != -1;
    };
    if (!intern(g_state.np) || !intern(g_state.dtype)) return -1;
    for (Name* name : g_state.config->names) {
        if (!intern(*name)) return -1;
    }
    for (const FunctionSpec* fn : g_state.config->functions) {
        for (Name* param : fn->params) {
            if (!intern(*param)) return -1;
        }
    }
    return 0;
}

// Each slot is filled only when null, so a retry after a failed import does not leak the earlier
// objects. The two integers are made only when the configuration asks for them.
int create_constants() noexcept {
    if (g_state.empty_tuple == nullptr) g_state.empty_tuple = PyTuple_New(0);
    if (g_state.empty_bytes == nullptr) g_state.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    if (g_state.empty_str == nullptr) g_state.empty_str = PyUnicode_FromStringAndSize(nullptr, 0);
    if (!g_state.empty_tuple || !g_state.empty_bytes || !g_state.empty_str) return -1;
    if (intern_names() < 0) return -1;
    if (g_state.config->integer_constants) {
        if (g_state.int_zero == nullptr) g_state.int_zero = PyLong_FromLong(0);
        if (g_state.int_minus_one == nullptr) g_state.int_minus_one = PyLong_FromLong(-1);
        if (!g_state.int_zero || !g_state.int_minus_one) return -1;
    }
    return 0;
}

// Exec step 7: NumPy's own import procedure; whatever it reports becomes one ImportError, not
// chained to NumPy's, whose message still says what NumPy found ("cannot load module more than
// once per process", a halted import, an ABI mismatch) so that the cause is not lost.
int import_numpy_interface() noexcept {
    if (_import_array() == 0) return 0;
    constexpr const char* kFailed =
        "numpy.core.multiarray failed to import: NumPy's native interface could not be loaded or "
        "does not match this build";
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value);
    Ref owned_traceback = Ref::steal(traceback);
    Ref reason = value != nullptr ? Ref::steal(PyObject_Str(value)) : Ref{};
    if (!reason || !PyUnicode_Check(reason.get())) {
        PyErr_Clear();  // a reason that cannot be told leaves the fixed words alone
        PyErr_SetString(PyExc_ImportError, kFailed);
        return -1;
    }
    const char* kind = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "error";
    PyErr_Format(PyExc_ImportError, "%s (%s: %U)", kFailed, kind, reason.get());
    return -1;
}

int register_in_sys_modules() noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(g_state.config->full_name));
    if (!name) return -1;
    // The lookup returns a borrowed reference, and null without an exception means absent. An
    // existing entry is left as it is, even if it is another object.
    if (PyDict_GetItemWithError(modules, name.get()) != nullptr) return 0;
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItem(modules, name.get(), g_state.module);
}

// The values are looked up and dropped: the point is that a missing builtin fails the import with
// NameError and not some later call.
int resolve_builtins() noexcept {
    for (const char* text : g_state.config->resolved_builtins) {
        Ref name = Ref::steal(PyUnicode_InternFromString(text));
        if (!name) return -1;
        Ref value = Ref::steal(PyObject_GetAttr(g_state.builtins, name.get()));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            }
            return -1;
        }
    }
    return 0;
}

// Indexed like config->functions: create_code_objects fills the slots and bind_function reads
// them. More than eight functions need a larger array.
PyObject* g_codes[8] = {};

int create_code_objects() noexcept {
    // One-element tuple holding the interned dtype name, so intern_names must have run before.
    if (g_state.dtype_kwnames == nullptr) {
        g_state.dtype_kwnames = PyTuple_Pack(1, g_state.dtype.object);
        if (g_state.dtype_kwnames == nullptr) return -1;
    }
    const auto& functions = g_state.config->functions;
    assert(functions.size() <= std::size(g_codes));
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (g_codes[i] != nullptr) continue;
        const FunctionSpec& fn = *functions[i];
        Ref varnames = Ref::steal(PyTuple_New(Py_ssize_t(fn.varnames.size())));
        if (!varnames) return -1;
        for (std::size_t v = 0; v < fn.varnames.size(); ++v) {
            PyObject* name = PyUnicode_InternFromString(fn.varnames[v]);
            if (name == nullptr) return -1;
            // The tuple takes over the reference, so name is not released here. On an early return
            // the unfilled slots are null, which tuple deallocation accepts.
            PyTuple_SET_ITEM(varnames.get(), Py_ssize_t(v), name);
        }
        g_codes[i] = new_function_code(g_state.config->source_path, fn.name, fn.line,
                                       int(fn.params.size()), varnames.get());
        if (g_codes[i] == nullptr) return -1;
    }
    return 0;
}

// Exec step 13.
int import_type(std::size_t index, PyObject* module) noexcept {
    const TypeImport& row = kTypeImports[index];
    Ref object = Ref::steal(PyObject_GetAttrString(module, row.attribute));
    if (!object) return -1;
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", row.module, row.attribute);
        return -1;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(object.get());
    const Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    // Variable-size types get room for one item added, rounded up to the alignment. With expected
    // 24, basic 16 and item 1, the alignment is 8, item becomes 8 and the size 24 passes, where a
    // plain 17 would be refused.
    if (item != 0) {
        const Py_ssize_t alignment = row.expected % 8 == 0 ? 8 : row.expected % 8;
        if (item < alignment) item = alignment;
    }
    const Py_ssize_t size = basic + item;
    if (size < row.expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                     "from C header, got %zd from PyObject",
                     row.module, row.attribute, row.expected, size);
        return -1;
    }
    // Compares the basic size alone, so the item allowance added above cannot cause a warning. An
    // expected 16 against a basic size of 24 warns; 16 against 16 does not.
    if (row.larger == Larger::warn && basic > row.expected) {
        char text[640];
        std::snprintf(text, sizeof text,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                      "from C header, got %zd from PyObject",
                      row.module, row.attribute, row.expected, basic);
        if (PyErr_WarnEx(nullptr, text, 0) < 0) return -1;
    }
    // Ownership moves into the table, and the entry left by an earlier attempt is released.
    Py_XSETREF(g_types[index], object.release());
    return 0;
}

int import_types() noexcept {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || import_type(0, builtins.get()) < 0) return -1;
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    for (std::size_t i = 1; i < kTypeCount; ++i) {
        if (import_type(i, numpy.get()) < 0) return -1;
    }
    // Borrowed from g_types, and set only once the whole table has passed its checks.
    g_state.ndarray = reinterpret_cast<PyTypeObject*>(g_types[kNdarrayImport]);
    return 0;
}

// Exec step 14: `np` is the module in sys.modules, or a fresh top-level import of it.
int bind_np() noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString("numpy"));
    if (!name) return -1;
    // A null result means either not imported yet or an error, so PyErr_Occurred has to tell the
    // two apart.
    Ref numpy = Ref::steal(PyImport_GetModule(name.get()));
    if (!numpy) {
        if (PyErr_Occurred()) return -1;
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        numpy = Ref::steal(
            PyImport_ImportModuleLevelObject(name.get(), g_state.dict, locals.get(), nullptr, 0));
        if (!numpy) return -1;
    }
    return PyDict_SetItem(g_state.dict, g_state.np.object, numpy.get());
}

// Needs g_codes[index] filled and g_state.dict set. The dict then owns the function, which in turn
// owns the dict as its globals; the collector can break that cycle through the type's traverse and
// clear slots.
int bind_function(std::size_t index) noexcept {
    const FunctionSpec& fn = *g_state.config->functions[index];
    Ref module_name = Ref::steal(PyUnicode_FromString(g_state.config->full_name));
    if (!module_name) return -1;
    Ref function = Ref::steal(new_function(fn, g_codes[index], module_name.get(), g_state.dict));
    if (!function) return -1;
    Ref name = Ref::steal(PyUnicode_InternFromString(fn.name));
    if (!name) return -1;
    return PyDict_SetItem(g_state.dict, name.get(), function.get());
}

int exec_body(PyObject* module) noexcept {
    // 2-3: take the module, its namespace and the builtins.
    g_state.module = Py_NewRef(module);
    g_state.dict = Py_NewRef(PyModule_GetDict(module));
    if (g_state.builtins == nullptr) {
        g_state.builtins = PyImport_ImportModule("builtins");
        if (g_state.builtins == nullptr) return -1;
    }
    if (PyObject_SetAttrString(module, "__builtins__", g_state.builtins) < 0) return -1;
    // 4-6: version check, constants. No traceback entry until the constants exist.
    if (check_interpreter_version() < 0) return -1;
    if (create_constants() < 0) return -1;
    constexpr int kFirstLine = 1;
    // 7-11
    if (import_numpy_interface() < 0) return fail_with_entry(kFirstLine);
    if (ready_function_type() < 0) return fail_with_entry(kFirstLine);
    if (register_in_sys_modules() < 0) return fail_with_entry(kFirstLine);
    if (resolve_builtins() < 0) return fail_with_entry(kFirstLine);
    if (create_code_objects() < 0) return fail_with_entry(kFirstLine);
    // 13-16
    if (import_types() < 0) return fail_with_entry(kFirstLine);
    if (bind_np() < 0) return fail_with_entry(g_state.config->numpy_import_line);
    // The module's own set-up (the kernel tables) before the functions exist: a thread that finds
    // the module in sys.modules early reaches no function before its tables are chosen.
    if (g_state.config->prepare != nullptr && g_state.config->prepare() < 0) {
        return fail_with_entry(kFirstLine);
    }
    for (std::size_t i = 0; i < g_state.config->functions.size(); ++i) {
        if (bind_function(i) < 0) return fail_with_entry(g_state.config->functions[i]->line);
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(g_state.dict, "__test__", test.get()) < 0) {
        return fail_with_entry(kFirstLine);
    }
    return 0;
}

int exec_step(PyObject* module) noexcept {
    [[maybe_unused]] const StepLock serialised;  // a no-op where the GIL serialises the steps
    if (g_state.module != nullptr) {
        if (g_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, g_state.config->reinit_message);
        return -1;
    }
    if (exec_body(module) == 0) return 0;
    // A failed import leaves nothing current: the next import starts again with a new module.
    Py_CLEAR(g_state.module);
    Py_CLEAR(g_state.dict);
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_step)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_step)},
#if PY_VERSION_HEX >= 0x030C0000
    // The state is process-wide and serves one interpreter: say so to interpreters that ask.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if defined(Py_GIL_DISABLED)
    // A free-threaded interpreter keeps its lock off for this module: what calls share is read-only
    // after import (names, types, the kernel tables) or has a lock of its own (respgrid's block
    // pool), and a function's lazily made attribute is made under the object's critical section.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

State& state() noexcept { return g_state; }

// Returns the definition, not a module: the interpreter runs the slots afterwards. Only the
// address of config is kept, so it must outlive the module. The size 0 says that there is no
// per-module state, and multi-phase initialisation does not accept a negative size.
PyObject* init_module(const ModuleConfig& config) noexcept {
    g_state.config = &config;
    g_definition.m_name = config.short_name;
    g_definition.m_doc = nullptr;
    g_definition.m_size = 0;
    g_definition.m_methods = nullptr;
    g_definition.m_slots = g_slots;
    return PyModuleDef_Init(&g_definition);
}

}  // namespace frame
