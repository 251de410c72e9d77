# CMake toolchain for 64-bit Windows modules built with Debian's mingw-w64 cross compiler
# (make cross-windows). Headers and libraries are looked for in the mingw sysroot only, so that the
# host's (SLEEF's, for one) are never taken for the target's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The C runtime of CPython and of MSVC builds, the Universal CRT, in place of msvcrt.dll, which
# Debian's compiler links by default and has no option to change (gcc 13 added -mcrtdll): a copy of
# the compiler's specs with -lmsvcrt replaced by -lucrt (mingw-w64's import library of the
# api-ms-win-crt-* sets, with its shims for what msvcrt-era objects of the runtime call), and the
# headers told the same (_UCRT, __MSVCRT_VERSION__ 0xE00). mingw-w64 links its own exp from
# libmingwex ahead of the CRT's (its libucrt.a has exp only as data), so an import library of exp
# from api-ms-win-crt-math, named in the specs ahead of libmingwex, makes the scalar path call the
# CRT's exp, the one CPython's math.exp calls. The headers' stdio stays mingw's C99 one (as C++11
# selects it with msvcrt), whose printf formats gcc checks as C99 ones. Both files are written
# once into the build tree (each try_compile project writes its own).
set(ORVEX_UCRT_DIR "${CMAKE_BINARY_DIR}/mingw-ucrt")
if(NOT EXISTS "${ORVEX_UCRT_DIR}/specs")
  find_program(ORVEX_DLLTOOL ${MINGW_TRIPLE}-dlltool REQUIRED)
  file(MAKE_DIRECTORY "${ORVEX_UCRT_DIR}")
  file(WRITE "${ORVEX_UCRT_DIR}/crt-exp.def"
       "LIBRARY api-ms-win-crt-math-l1-1-0.dll\nEXPORTS\n    exp\n")
  execute_process(COMMAND "${ORVEX_DLLTOOL}" --dllname api-ms-win-crt-math-l1-1-0.dll
                          --def "${ORVEX_UCRT_DIR}/crt-exp.def"
                          --output-lib "${ORVEX_UCRT_DIR}/libcrt-exp.a"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs OUTPUT_VARIABLE specs
                  COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${specs}" "-lmingwex -lmsvcrt " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER}'s specs do not link -lmingwex -lmsvcrt: "
                        "the UCRT cannot be put in place of msvcrt")
  endif()
  string(REPLACE "-lmingwex -lmsvcrt "
         "${ORVEX_UCRT_DIR}/libcrt-exp.a -lmingwex -lucrt " specs "${specs}")
  file(WRITE "${ORVEX_UCRT_DIR}/specs" "${specs}")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${ORVEX_UCRT_DIR}/specs -D_UCRT -D__MSVCRT_VERSION__=0xE00 -D__USE_MINGW_ANSI_STDIO=1")
