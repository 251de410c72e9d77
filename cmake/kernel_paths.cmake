# The kernel paths: each vector copy a module's kernels may be compiled into, and the scalar path,
# one orvex_kernel_path() call each, in the order a module prefers them. Everything else that names a
# path derives from this list: the copies' compile options (accel_kernel_copies in CMakeLists.txt),
# the C++ header that declares each built copy's table and lists the built paths with their CPU
# rules (<module>_copies.hpp, which frame::choose_kernels and the C++ tests read), the switch's
# tokens (frame/kernel_paths.hpp) and the manifest each module carries for Python (bench/machine.py).
# The generated files are the templates beside this file (cmake/*.in) filled in by
# orvex_write_kernel_paths() and orvex_write_kernel_copies() below.
#
#   orvex_kernel_path(<name>            the copy's namespace (kernels::<name>) and its short name
#     DISPLAY <text>                    the name make demo's report gives
#     [ARCH <processor>]                x86_64 or aarch64; none: every architecture (the scalar path)
#     [TARGET <Highway target>]         the target the flags must give (src/simd/target.hpp checks)
#     [IMPLIES <path>]                  a path whose NEEDS and GNU_FLAGS come first in this one's
#                                       (it may be declared later; orvex_finish_kernel_paths()
#                                       resolves it)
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
  cmake_parse_arguments(ARG "NO_MSVC" "DISPLAY;ARCH;TARGET;IMPLIES;SWITCH_ALL" "NEEDS;SWITCH;GNU_FLAGS;MSVC_FLAGS"
                        ${ARGN})
  foreach(field DISPLAY ARCH TARGET IMPLIES SWITCH_ALL NO_MSVC NEEDS SWITCH GNU_FLAGS MSVC_FLAGS)
    set(kernel_path_${name}_${field} "${ARG_${field}}" PARENT_SCOPE)
  endforeach()
  set(KERNEL_PATHS ${KERNEL_PATHS} ${name} PARENT_SCOPE)
endfunction()

# AVX-512: the AVX2 path's needs and flags and the five extensions Highway's AVX3 target uses,
# conflict detection (CD) among them, which Highway 1.2 and later name in its target string; MSVC's
# /arch:AVX512 implies AVX2 and F, CD, VL, DQ and BW.
orvex_kernel_path(avx3 DISPLAY "AVX-512" ARCH x86_64 TARGET HWY_AVX3 IMPLIES avx2
  NEEDS avx512f avx512cd avx512vl avx512dq avx512bw
  SWITCH avx512f avx512cd avx512vl avx512dq avx512bw SWITCH_ALL AVX512_SKX
  GNU_FLAGS -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw
  MSVC_FLAGS /arch:AVX512)
# AVX2 takes FMA and BMI1/BMI2 with it (Highway's masks use BZHI; the exponential's FMAs are
# Highway's MulAdd, written out, never contracted); MSVC's /arch:AVX2 implies FMA and BMI2.
orvex_kernel_path(avx2 DISPLAY "AVX2+FMA" ARCH x86_64 TARGET HWY_AVX2
  NEEDS avx2 fma bmi1 bmi2
  SWITCH avx2 fma
  GNU_FLAGS -mavx2 -mfma -mbmi -mbmi2
  MSVC_FLAGS /arch:AVX2)
# SVE at any vector length; MSVC has none. It implies nothing of NEON's rule: its -march already
# gives Advanced SIMD, which every AArch64 CPU has, and NEON's -march would only be overridden.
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

# IMPLIES resolved: each path's NEEDS and GNU_FLAGS with those of the path it implies (and so on)
# first.
function(orvex_finish_kernel_paths)
  foreach(path IN LISTS KERNEL_PATHS)
    set(needs ${kernel_path_${path}_NEEDS})
    set(flags ${kernel_path_${path}_GNU_FLAGS})
    set(seen ${path})
    set(implied "${kernel_path_${path}_IMPLIES}")
    while(implied)
      if(implied IN_LIST seen OR NOT implied IN_LIST KERNEL_PATHS)
        message(FATAL_ERROR "orvex-accel: kernel path ${path} implies ${implied}, which is unknown or circular")
      endif()
      list(APPEND seen ${implied})
      set(needs ${kernel_path_${implied}_NEEDS} ${needs})
      set(flags ${kernel_path_${implied}_GNU_FLAGS} ${flags})
      set(implied "${kernel_path_${implied}_IMPLIES}")
    endwhile()
    list(REMOVE_DUPLICATES needs)
    set(kernel_path_${path}_NEEDS ${needs} PARENT_SCOPE)
    set(kernel_path_${path}_GNU_FLAGS ${flags} PARENT_SCOPE)
  endforeach()
endfunction()
orvex_finish_kernel_paths()

# frame/kernel_paths.hpp from kernel_paths.hpp.in: every path's rule and the switch's tokens (all
# paths', whichever a build has, so the switch's names are the same on every build). Sets
# manifest_tokens, the manifest's token lines, for orvex_write_kernel_copies().
function(orvex_write_kernel_paths output)
  set(path_rules "")
  set(token_rules "")
  set(token_list "")
  set(tokens "")
  set(manifest_tokens "")
  foreach(path IN LISTS KERNEL_PATHS)
    set(needs ${kernel_path_${path}_NEEDS})
    set(rule "{}")
    if(needs)
      list(TRANSFORM needs PREPEND "&CpuFeatures::")
      list(JOIN needs ", " needs)
      string(APPEND path_rules "inline constexpr bool CpuFeatures::* const ${path}_needs[] = {${needs}};\n")
      set(rule "${path}_needs")
    endif()
    string(APPEND path_rules "inline constexpr KernelPath ${path}{\"${path}\", \"${kernel_path_${path}_DISPLAY}\", ${rule}};\n")
    # Each SWITCH feature is a token of its own name in capitals; SWITCH_ALL turns them all off.
    set(groups ${kernel_path_${path}_SWITCH})
    list(TRANSFORM groups TOUPPER OUTPUT_VARIABLE names)
    if(kernel_path_${path}_SWITCH_ALL)
      list(JOIN kernel_path_${path}_SWITCH "," all)
      list(APPEND names ${kernel_path_${path}_SWITCH_ALL})
      list(APPEND groups ${all})
    endif()
    foreach(token features IN ZIP_LISTS names groups)
      if(token IN_LIST tokens)
        continue()
      endif()
      list(APPEND tokens ${token})
      string(APPEND manifest_tokens "token\\t${token}\\t${features}\\n")
      string(REPLACE "," ";" clears "${features}")
      list(TRANSFORM clears PREPEND "&CpuFeatures::")
      list(JOIN clears ", " clears)
      string(APPEND token_rules "inline constexpr bool CpuFeatures::* const ${token}_clears[] = {${clears}};\n")
      list(APPEND token_list "{\"${token}\", ${token}_clears}")
    endforeach()
  endforeach()
  list(JOIN token_list ",\n    " token_list)
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernel_paths.hpp.in" "${output}" @ONLY)
  set(manifest_tokens "${manifest_tokens}" PARENT_SCOPE)
endfunction()

# For a module built with the copies `paths`: <module>/<module>_copies.hpp in `folder` from
# kernel_copies.hpp.in, which declares each copy's table (kernels::<path>::<table>, of type `type`,
# declared in `header`) and lists the copies with their paths' rules (kernels::k<Module>Copies), and
# <module>_kernel_paths.cpp from kernel_manifest.cpp.in, the manifest the module carries for Python:
# a string that names each path it has, its rule, and the switch's tokens.
function(orvex_write_kernel_copies folder module table type header)
  set(declarations "")
  set(copies "")
  set(manifest_paths "")
  foreach(path IN LISTS ARGN)
    string(APPEND declarations "namespace kernels::${path} {\nextern const ${type} ${table};\n}\n")
    list(APPEND copies "{&frame::paths::${path}, &${path}::${table}}")
    list(JOIN kernel_path_${path}_NEEDS "," needs)
    string(APPEND manifest_paths "path\\t${path}\\t${kernel_path_${path}_DISPLAY}\\t${needs}\\n")
  endforeach()
  list(JOIN copies ",\n    " copies)
  string(SUBSTRING ${module} 0 1 initial)
  string(TOUPPER ${initial} initial)
  string(SUBSTRING ${module} 1 -1 rest)
  set(Module "${initial}${rest}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernel_copies.hpp.in" "${folder}/${module}/${module}_copies.hpp" @ONLY)
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernel_manifest.cpp.in" "${folder}/${module}_kernel_paths.cpp" @ONLY)
endfunction()
