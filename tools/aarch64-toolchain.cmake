# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu). The
# interpreter is the arm64 CPython unpacked by tools/aarch64-fetch-debian and run through
# tools/aarch64-python, so what CMake asks it (include folder, extension suffix, NumPy's headers)
# comes from the target's own interpreter.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# Debian's pyconfig.h includes <aarch64-linux-gnu/python3.11/pyconfig.h>: the unpacked tree's
# /usr/include must be searched, after the compiler's own folders so that it shadows nothing.
if(DEFINED ENV{ORVEX_AARCH64_ROOT})
  set(ORVEX_AARCH64_ROOT "$ENV{ORVEX_AARCH64_ROOT}")
endif()
if(ORVEX_AARCH64_ROOT)
  set(CMAKE_CXX_FLAGS_INIT "-idirafter ${ORVEX_AARCH64_ROOT}/usr/include")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
