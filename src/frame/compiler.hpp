// The few attribute spellings and intrinsics that differ between compilers, in one place;
// everything else the sources need is standard C++20 (<bit>, std::signbit, std::numeric_limits).
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// Where the current function's frame is on the native stack.
#define ORVEX_FRAME_ADDRESS() _AddressOfReturnAddress()
// MSVC has no attribute for rarely taken functions; they are merely not marked.
#define ORVEX_COLD
#define ORVEX_NOINLINE __declspec(noinline)
// MSVC checks printf formats only through SAL annotations, which these sources do not use.
#define ORVEX_PRINTF_FORMAT(format_index, first_argument)
#else
#define ORVEX_FRAME_ADDRESS() __builtin_frame_address(0)
#define ORVEX_COLD [[gnu::cold]]
#define ORVEX_NOINLINE [[gnu::noinline]]
#if defined(__MINGW32__) && !defined(__clang__)
// mingw's libstdc++ routes the printf family to mingw's own C99 implementation, so the formats are
// GNU's (%zd included); the plain archetype would check them against Microsoft's printf.
#define ORVEX_PRINTF_FORMAT(format_index, first_argument) \
    [[gnu::format(gnu_printf, format_index, first_argument)]]
#else
#define ORVEX_PRINTF_FORMAT(format_index, first_argument) \
    [[gnu::format(printf, format_index, first_argument)]]
#endif
#endif
