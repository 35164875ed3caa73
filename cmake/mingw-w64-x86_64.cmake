# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 against the static libraries that
# scripts/windows-deps builds:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DYORVI_WIN64_PREFIX="$(scripts/windows-deps | tail -n1)" ...
# (or YORVI_WIN64_PREFIX in the environment). The programs link statically, runtime
# included, and ctest runs them under Wine through cmake/wine-run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one lacks std::thread, std::jthread and std::shared_mutex
# in GCC 12. Named explicitly so that update-alternatives cannot swap the model underneath.
set(YORVI_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${YORVI_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${YORVI_MINGW_HOST}-g++-posix)
set(CMAKE_ASM_COMPILER ${YORVI_MINGW_HOST}-gcc-posix)
set(CMAKE_RC_COMPILER ${YORVI_MINGW_HOST}-windres)
# CMake derives the binutils' names from the compiler's, which the -posix suffix defeats.
foreach(tool ar ranlib nm objdump objcopy strip dlltool addr2line readelf)
  string(TOUPPER ${tool} var)
  set(CMAKE_${var} /usr/bin/${YORVI_MINGW_HOST}-${tool} CACHE FILEPATH "")
endforeach()
set(CMAKE_LINKER /usr/bin/${YORVI_MINGW_HOST}-ld CACHE FILEPATH "")

if(NOT YORVI_WIN64_PREFIX AND DEFINED ENV{YORVI_WIN64_PREFIX})
  set(YORVI_WIN64_PREFIX "$ENV{YORVI_WIN64_PREFIX}")
endif()
if(NOT YORVI_WIN64_PREFIX)
  message(FATAL_ERROR "Set YORVI_WIN64_PREFIX to the prefix that scripts/windows-deps prints")
endif()
# try_compile projects read this file again without our cache: hand the prefix on.
set(ENV{YORVI_WIN64_PREFIX} "${YORVI_WIN64_PREFIX}")

set(CMAKE_FIND_ROOT_PATH "${YORVI_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's modules and nothing of the build machine's. Its .pc files are
# already folded for static linking; --static keeps that true of any added by hand.
set(ENV{PKG_CONFIG_LIBDIR} "${YORVI_WIN64_PREFIX}/lib/pkgconfig:${YORVI_WIN64_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")

# No runtime DLLs to ship: libgcc, libstdc++ and winpthread go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
