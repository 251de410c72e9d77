# The C++ tests, run by ctest: the format reader, the switch's parse and the detection, the growable
# array, each module's kernel copies against its scalar copy (linked from the objects the modules
# link: every copy this build has, each skipped where the CPU lacks its path), the kept-block pool
# from many threads, and the check that no vector copy defines a weak symbol. A cross build runs them through
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-user, wine); ORVEX_ACCEL_TEST_CPUS runs the kernel tests once
# per CPU model qemu-user is given (QEMU_CPU, which it reads from the environment).
enable_testing()
find_package(Threads REQUIRED)
set(ORVEX_ACCEL_TEST_CPUS "" CACHE STRING "QEMU_CPU values to run the kernel tests under, one run each")

function(accel_cpp_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE accel_core Threads::Threads)
  if(ACCEL_MATH_LIBRARY)
    target_link_libraries(${name} PRIVATE ${ACCEL_MATH_LIBRARY})
  endif()
  if(MINGW)
    target_link_options(${name} PRIVATE -static)  # no DLL of the GCC runtimes to find under wine
  endif()
endfunction()

# A run per CPU model is named <test>@<model>, as test_kernels@max,sve=off: a name with brackets
# would need policy CMP0110, which an included file cannot set for the directory.
function(accel_run_test name)
  if(ORVEX_ACCEL_TEST_CPUS)
    foreach(cpu IN LISTS ORVEX_ACCEL_TEST_CPUS)
      add_test(NAME "${name}@${cpu}" COMMAND ${name})
      set_tests_properties("${name}@${cpu}" PROPERTIES ENVIRONMENT "QEMU_CPU=${cpu}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endfunction()

accel_cpp_test(test_format tests/cpp/test_format.cpp)
add_test(NAME test_format COMMAND test_format)
accel_cpp_test(test_cpu tests/cpp/test_cpu.cpp)
add_test(NAME test_cpu COMMAND test_cpu)
accel_cpp_test(test_growable tests/cpp/test_growable.cpp)
add_test(NAME test_growable COMMAND test_growable)
accel_cpp_test(test_kernels tests/cpp/test_kernels.cpp ${gaussian_KERNEL_OBJECTS})
accel_run_test(test_kernels)
accel_cpp_test(test_respgrid_kernels tests/cpp/test_respgrid_kernels.cpp ${respgrid_KERNEL_OBJECTS})
accel_run_test(test_respgrid_kernels)
# respgrid's channel loop alone, copy by copy, for make bench (built on request only).
accel_cpp_test(respgrid_loop_bench bench/respgrid_loop.cpp ${respgrid_KERNEL_OBJECTS})
target_include_directories(respgrid_loop_bench PRIVATE tests/cpp)  # the tests' harness
set_target_properties(respgrid_loop_bench PROPERTIES EXCLUDE_FROM_ALL ON)
# Debian's mingw-w64 (its win32 thread model) has no std::thread.
if(NOT MINGW)
  accel_cpp_test(test_respgrid_pool tests/cpp/test_respgrid_pool.cpp src/respgrid/respgrid_pool.cpp)
  add_test(NAME test_respgrid_pool COMMAND test_respgrid_pool)
  # ThreadSanitizer fails the pool test on any access outside the pool's lock.
  set_tests_properties(test_respgrid_pool PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66")
endif()

# mingw has <intrin.h>'s __cpuidex and _xgetbv too: the detection once more through the spelling
# MSVC builds use.
if(MINGW)
  add_executable(test_cpu_intrin tests/cpp/test_cpu.cpp src/frame/cpu.cpp)
  target_include_directories(test_cpu_intrin PRIVATE src "${ACCEL_GENERATED}")
  target_compile_definitions(test_cpu_intrin PRIVATE ORVEX_CPUID_INTRINSICS)
  target_compile_options(test_cpu_intrin PRIVATE ${ACCEL_CXX_FLAGS} -mxsave)
  target_link_options(test_cpu_intrin PRIVATE -static)
  add_test(NAME test_cpu_intrin COMMAND test_cpu_intrin)
endif()

# ELF objects only (the symbol kinds are nm's for ELF).
set(vector_objects ${gaussian_VECTOR_OBJECTS} ${respgrid_VECTOR_OBJECTS})
if(vector_objects AND CMAKE_NM AND NOT WIN32 AND NOT APPLE)
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/vector_copies.txt"
       CONTENT "$<JOIN:${vector_objects},\n>\n")
  add_test(NAME no_weak_symbols
           COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tools/no-weak-symbols" "${CMAKE_NM}"
                   "${CMAKE_CURRENT_BINARY_DIR}/vector_copies.txt")
endif()
