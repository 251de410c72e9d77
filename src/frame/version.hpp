// What differs between the interpreters the modules are built for, in one place: the interpreter
// version word, read from the version string ("3.10.13 (main, ...)"), and the calls that only some
// interpreters have or need (the free-threaded build of 3.13 and later has no interpreter lock to
// guard shared objects, so a borrowed dict item or a lazily made attribute needs their help, and
// objects that every thread reaches do better without a shared reference count).
#pragma once
#include "frame/ref.hpp"

#include <cstdint>
#include <utility>

namespace frame {

// major << 24 | minor << 16 | micro << 8: each run of digits is weighted by the current weight, and
// the weight drops by 2**8 for every "." that follows while it is at least 2**8.
constexpr std::uint32_t version_word(const char* text) noexcept {
    std::uint32_t word = 0;
    std::uint32_t weight = std::uint32_t{1} << 24;
    for (;;) {
        std::uint32_t number = 0;
        for (; *text >= '0' && *text <= '9'; ++text) number = number * 10 + std::uint32_t(*text - '0');
        word += number * weight;
        if (*text != '.' || weight < (std::uint32_t{1} << 8)) return word;
        weight >>= 8;
        ++text;
    }
}

static_assert(version_word("3.10.13 (main, Jan 1 2026)") == 0x030A0D00);
static_assert(version_word("3.12") == 0x030C0000);

// 3.14 and later measure the native stack themselves at every level Py_EnterRecursiveCall counts
// (frame/stack.hpp measures it for the interpreters before).
constexpr bool kInterpreterMeasuresStack = PY_VERSION_HEX >= 0x030E0000;

// dict[key] as a new reference in `found`: 1 when present, 0 when absent, -1 with the error pending.
// The item is owned before another thread can replace it in the dict (3.13 and later take the
// reference inside the lookup; before that, the interpreter lock keeps the borrowed item alive).
inline int dict_get_item_ref(PyObject* dict, PyObject* key, Ref& found) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* item = nullptr;
    const int result = PyDict_GetItemRef(dict, key, &item);
    found = Ref::steal(item);
    return result;
#else
    PyObject* item = PyDict_GetItemWithError(dict, key);
    found = Ref::borrow(item);
    if (item != nullptr) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// body() run under `object`'s critical section on a free-threaded interpreter, so that no other
// thread reads or writes its fields meanwhile; elsewhere the interpreter lock, held by the caller,
// already does that. The body should not drop references: a finaliser may run there.
template <class Body>
auto under_object_lock(PyObject* object, Body body) noexcept -> decltype(body()) {
#if defined(Py_GIL_DISABLED)
    decltype(body()) result{};
    Py_BEGIN_CRITICAL_SECTION(object);
    result = body();
    Py_END_CRITICAL_SECTION();
    return result;
#else
    (void)object;
    return body();
#endif
}

// Deferred reference counting for an object that lives as long as the process and that every
// thread takes a reference to (a module's function objects, loaded as module attributes on each
// call): on a free-threaded interpreter each such reference otherwise updates the one shared count
// of the object, and threads calling the same function contend for its cache line. Deferred, the
// interpreter skips those updates for references on its own stack, as it does for its own
// functions, and only the tracing collector frees the object. 3.14 and later have the call; it
// does nothing elsewhere.
inline void defer_reference_count(PyObject* object) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    (void)PyUnstable_Object_EnableDeferredRefcount(object);  // 0 (ignored) is fine: it only hints
#else
    (void)object;
#endif
}

// Held through a module's create and exec steps. A free-threaded interpreter may run them in two
// threads at once (the module loaded under two names); the lock keeps the process-wide state they
// fill consistent, and PyMutex lets the waiting thread detach, so a collection or another import
// can proceed meanwhile. Elsewhere the interpreter lock is held through both steps.
class StepLock {
public:
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;
#if defined(Py_GIL_DISABLED)
    StepLock() noexcept { PyMutex_Lock(&mutex_); }
    ~StepLock() { PyMutex_Unlock(&mutex_); }

private:
    static inline PyMutex mutex_{};
#else
    StepLock() noexcept = default;
#endif
};

}  // namespace frame
