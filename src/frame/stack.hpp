// Whether the calling thread's native stack holds another level of a call. A kernel's NumPy calls
// (or an argument's indexing) may run Python code that calls the kernel again; interpreters before
// 3.14 count those levels, not bytes, and a thread whose stack is small for the count it allows
// (python.exe's 2 MB main thread on Windows, where a thousand levels pass from 3.12 on; any thread
// made with a small threading.stack_size) would run out of stack before the count trips. So each
// call also measures what is left, as 3.14 and later do for every level they count.
#pragma once
#include <Python.h>

namespace frame {

// True when the stack has room; otherwise false with RecursionError set, in the words 3.14 uses
// for a stack it finds running out ("Stack overflow (used 1984 kB) while calling a Python
// object"). `where` is the tail of the message, as Py_EnterRecursiveCall takes it.
bool stack_has_room(const char* where) noexcept;

}  // namespace frame
