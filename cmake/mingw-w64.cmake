# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model), tests run
# through wine. Fails at configure time, naming the tool, when one is missing.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
function(_vizorel_require var)
  find_program(${var} NAMES ${ARGN})
  if(NOT ${var})
    message(FATAL_ERROR "mingw-w64 toolchain: '${ARGV1}' not found; run scripts/install-deps")
  endif()
endfunction()

_vizorel_require(_cxx ${_triple}-g++-posix)
_vizorel_require(_cc ${_triple}-gcc-posix)
_vizorel_require(_rc ${_triple}-windres)
_vizorel_require(_ar ${_triple}-ar)
_vizorel_require(_ranlib ${_triple}-ranlib)
_vizorel_require(_wine wine)

set(CMAKE_CXX_COMPILER ${_cxx})
set(CMAKE_C_COMPILER ${_cc})
set(CMAKE_RC_COMPILER ${_rc})
set(CMAKE_AR ${_ar} CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ranlib} CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links the runtime statically, so the binaries need only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# A quiet private wine prefix inside the build tree; no mono or gecko prompts.
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  ${_wine})
