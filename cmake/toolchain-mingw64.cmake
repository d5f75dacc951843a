# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads variant,
# which std::thread and std::mutex need), against the static libraries that
# scripts/windows/build-deps.sh builds: KIVRA_WINDOWS_DEPS, in the cache or the
# environment, else build-windows-deps/prefix beside this file's folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVRA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVRA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVRA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVRA_MINGW}-windres)
set(CMAKE_MC_COMPILER ${KIVRA_MINGW}-windmc)
set(CMAKE_AR ${KIVRA_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KIVRA_MINGW}-ranlib CACHE FILEPATH "")

if(NOT KIVRA_WINDOWS_DEPS)
  if(DEFINED ENV{KIVRA_WINDOWS_DEPS})
    set(KIVRA_WINDOWS_DEPS $ENV{KIVRA_WINDOWS_DEPS})
  else()
    get_filename_component(KIVRA_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix ABSOLUTE)
  endif()
endif()
set(KIVRA_WINDOWS_DEPS ${KIVRA_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVRA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVRA_MINGW} ${KIVRA_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${KIVRA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs what the build made, for try_run and for ctest.
find_program(KIVRA_WINE NAMES wine64 wine)
if(KIVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVRA_WINE})
endif()
