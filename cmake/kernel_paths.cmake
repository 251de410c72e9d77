# The kernel paths: each vector copy a module's kernels may be compiled into, and the scalar path,
# one orvex_kernel_path() call each, in the order a module prefers them. Everything else that names a
# path derives from this list: the copies' compile options (accel_kernel_copies in CMakeLists.txt),
# the C++ header that declares each built copy's table and lists the built paths with their CPU
# rules (<module>_copies.hpp, which frame::choose_kernels and the C++ tests read), the switch's
# tokens (frame_kernel_paths.hpp) and the manifest each module carries for Python (bench/machine.py).
#
#   orvex_kernel_path(<name>            the copy's namespace (kernels::<name>) and its short name
#     DISPLAY <text>                    the name make demo's report gives
#     [ARCH <processor>]                x86_64 or aarch64; none: every architecture (the scalar path)
#     [TARGET <Highway target>]         the target the flags must give (src/simd/target.hpp checks)
#     [NEEDS <feature>...]              the frame::CpuFeatures fields the CPU must have (their names
#                                       are /proc/cpuinfo's), every feature the flags let the
#                                       compiler use
#     [SWITCH <feature>...]             the features ORVEX_ACCEL_DISABLE_CPU_FEATURES can turn off,
#                                       each by its name in capitals
#     [SWITCH_ALL <token>]              a further token that turns off every SWITCH feature at once
#     [GNU_FLAGS <flag>...]             the flags for GCC and Clang
#     [MSVC_FLAGS <flag>...] [NO_MSVC]) the flags for MSVC and clang-cl, or: not built by them
#
# A new path is one call here (and the CPU detection of any feature it is the first to need, in
# src/frame/cpu.cpp) plus its kernel code where a module's source needs any.

# Highway, header-only with one static target per kernel copy: no debug checks (they call into
# Highway's library); on x86 none of the AES, CLMUL and F16C instructions its targets otherwise
# assume, which the kernels never execute, so the CPU needs no more than they do; on Arm with GCC
# and Clang no runtime-dispatch machinery (TOOLCHAIN_MISS_SYS_AUXV_H), so its targets take the
# compiler's flags as they are and NEON needs no crypto extension. Added to every copy of the
# architecture.
set(kernel_path_defines -DHWY_IS_DEBUG_BUILD=0)
set(kernel_path_defines_x86_64 ${kernel_path_defines} -DHWY_DISABLE_PCLMUL_AES -DHWY_DISABLE_F16C)
set(kernel_path_defines_aarch64 ${kernel_path_defines})
set(kernel_path_defines_aarch64_gnu -DTOOLCHAIN_MISS_SYS_AUXV_H)

set(KERNEL_PATHS "")
function(orvex_kernel_path name)
  cmake_parse_arguments(ARG "NO_MSVC" "DISPLAY;ARCH;TARGET;SWITCH_ALL" "NEEDS;SWITCH;GNU_FLAGS;MSVC_FLAGS" ${ARGN})
  foreach(field DISPLAY ARCH TARGET SWITCH_ALL NO_MSVC NEEDS SWITCH GNU_FLAGS MSVC_FLAGS)
    set(kernel_path_${name}_${field} "${ARG_${field}}" PARENT_SCOPE)
  endforeach()
  set(KERNEL_PATHS ${KERNEL_PATHS} ${name} PARENT_SCOPE)
endfunction()

# AVX-512: the AVX2 copy's flags and the five extensions Highway's AVX3 target uses, conflict
# detection (CD) among them, which Highway 1.2 and later name in its target string; MSVC's
# /arch:AVX512 implies F, CD, VL, DQ and BW.
orvex_kernel_path(avx3 DISPLAY "AVX-512" ARCH x86_64 TARGET HWY_AVX3
  NEEDS avx2 fma bmi1 bmi2 avx512f avx512cd avx512vl avx512dq avx512bw
  SWITCH avx512f avx512cd avx512vl avx512dq avx512bw SWITCH_ALL AVX512_SKX
  GNU_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw
  MSVC_FLAGS /arch:AVX512)
# AVX2 takes FMA and BMI1/BMI2 with it (Highway's masks use BZHI; the exponential's FMAs are
# Highway's MulAdd, written out, never contracted); MSVC's /arch:AVX2 implies FMA and BMI2.
orvex_kernel_path(avx2 DISPLAY "AVX2+FMA" ARCH x86_64 TARGET HWY_AVX2
  NEEDS avx2 fma bmi1 bmi2
  SWITCH avx2 fma
  GNU_FLAGS -mavx2 -mfma -mbmi -mbmi2
  MSVC_FLAGS /arch:AVX2)
# SVE at any vector length; MSVC has none.
orvex_kernel_path(sve DISPLAY "SVE" ARCH aarch64 TARGET HWY_SVE
  NEEDS sve
  SWITCH sve
  GNU_FLAGS -march=armv8.2-a+sve
  NO_MSVC)
# NEON is the aarch64 baseline, every AArch64 CPU an OS runs on has it.
orvex_kernel_path(neon DISPLAY "NEON" ARCH aarch64 TARGET HWY_NEON
  NEEDS asimd
  SWITCH asimd
  GNU_FLAGS -march=armv8-a
  MSVC_FLAGS)
orvex_kernel_path(scalar DISPLAY "scalar")
