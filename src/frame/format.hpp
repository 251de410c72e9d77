// src/frame/format.hpp -- the element-format reader of acquired buffers.
// Pure C++: no Python.h include, no allocation, no globals. The caller raises
// ValueError(out.text) when the check refuses.
#pragma once
#include <cstddef>

namespace frame {

struct FormatMessage {            // filled only on refusal
    static constexpr std::size_t capacity = 256;
    char text[capacity];          // NUL-terminated UTF-8
};

// Reads the buffer-protocol format string `format` (NUL-terminated) against the expected element,
// one 8-byte IEEE binary64 real at offset 0, named `label` in messages ("double" or "float64_t").
// `long_double_size` is the native size of 'g' as the interpreter and NumPy have it, which can
// differ from this compiler's long double. Returns true when accepted; otherwise false with the
// ValueError message in `out`.
bool check_element_format(const char* format, const char* label, std::size_t long_double_size,
                          FormatMessage& out) noexcept;

}  // namespace frame
