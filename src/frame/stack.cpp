#include "frame/stack.hpp"

#include "frame/compiler.hpp"
#include "frame/version.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <pthread.h>
#if defined(__GLIBC__)
// glibc 2.32 and 2.34 gave these two new symbol versions (2.34 moved them from libpthread into
// libc) over the same code; binding the first version, which every glibc of the architecture has,
// keeps the module loadable on the glibc its wheel's tag names, as frame/glibc_exp.hpp does for exp.
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif
#endif
#endif

namespace frame {
namespace {

// What must stay free below a level that is let in: the stretch until the next level's own check
// is one level of the call (one to two KB; about five times that with AddressSanitizer's red
// zones) and the NumPy and interpreter frames under it. Four times the margin 3.14 keeps for its
// own levels.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_STACK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ORVEX_STACK_SANITIZED)
constexpr std::uintptr_t kMargin = std::uintptr_t{256} << 10;
#else
constexpr std::uintptr_t kMargin = std::uintptr_t{64} << 10;
#endif

// The thread's stack, [low, high); both 0 where it is not known, which lets every level in.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

#if defined(_WIN32)
// Read from the thread's own block: cheap enough to ask on every call.
StackBounds thread_stack() noexcept {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return {low, high};
}
#elif defined(__linux__)
struct MeasuredStack {
    StackBounds bounds;
    bool measured;
};

// Constant-initialised, so that reading it costs the thread-local lookup alone.
constinit thread_local MeasuredStack t_stack{};

// Once per thread: for the main thread glibc reads the process's mappings to answer.
ORVEX_COLD ORVEX_NOINLINE StackBounds measure_thread_stack(MeasuredStack& stack) noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
            stack.bounds.low = reinterpret_cast<std::uintptr_t>(low);
            stack.bounds.high = stack.bounds.low + size;
        }
        pthread_attr_destroy(&attributes);
    }
    stack.measured = true;
    return stack.bounds;
}

StackBounds thread_stack() noexcept {
    MeasuredStack& stack = t_stack;
    if (!stack.measured) [[unlikely]]
        return measure_thread_stack(stack);
    return stack.bounds;
}
#else
StackBounds thread_stack() noexcept { return {}; }
#endif

// Above the thread's stack is a stack of its own (a coroutine library's), which is not measured.
ORVEX_COLD ORVEX_NOINLINE bool refuse_level(StackBounds stack, std::uintptr_t here, const char* where) noexcept {
    if (here >= stack.high) return true;
    PyErr_Format(PyExc_RecursionError, "Stack overflow (used %d kB)%s",
                 static_cast<int>((stack.high - here) >> 10), where);
    return false;
}

}  // namespace

bool stack_has_room(const char* where) noexcept {
    if constexpr (kInterpreterMeasuresStack) return true;
    const StackBounds stack = thread_stack();
    const auto here = reinterpret_cast<std::uintptr_t>(ORVEX_FRAME_ADDRESS());
    // Below the stack's low end the difference wraps to far above the margin: a stack of its own.
    if (here - stack.low >= kMargin) [[likely]]
        return true;
    return refuse_level(stack, here, where);
}

}  // namespace frame
