// The interpreter's raw allocator as a frame::Growable heap: usable without the interpreter lock,
// and traced by tracemalloc like the rest of a call's memory.
#pragma once
#include "frame/ref.hpp"

#include <cstddef>

namespace frame {

struct RawHeap {
    static void* resize(void* data, std::size_t bytes) noexcept { return PyMem_RawRealloc(data, bytes); }
    static void release(void* data) noexcept { PyMem_RawFree(data); }
};

}  // namespace frame
