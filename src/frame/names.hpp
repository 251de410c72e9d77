// Interned identifiers. A module declares its names as data; the exec step interns them once, and
// calls use the objects (keyword matching by identity depends on it).
#pragma once
#include "frame/ref.hpp"

#include <span>

namespace frame {

struct Name {
    const char* text;
    PyObject* object = nullptr;  // interned str, owned for the life of the process
};

}  // namespace frame
