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
# The static Qt of scripts/windows/build-qt.sh, for the settings program:
# KIVRA_QT_WINDOWS in the cache or the environment; without it the build has
# no settings program.
if(NOT KIVRA_QT_WINDOWS AND DEFINED ENV{KIVRA_QT_WINDOWS})
  set(KIVRA_QT_WINDOWS $ENV{KIVRA_QT_WINDOWS})
endif()
set(KIVRA_QT_WINDOWS "${KIVRA_QT_WINDOWS}" CACHE PATH "Prefix of the static Qt for Windows")
# try_compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVRA_WINDOWS_DEPS KIVRA_QT_WINDOWS)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVRA_MINGW} ${KIVRA_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${KIVRA_WINDOWS_DEPS})
if(KIVRA_QT_WINDOWS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KIVRA_QT_WINDOWS})
  list(APPEND CMAKE_PREFIX_PATH ${KIVRA_QT_WINDOWS})
  # moc, rcc and uic are Debian's own, of the same Qt release.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs what the build made, for try_run and for ctest.
find_program(KIVRA_WINE NAMES wine64 wine)
if(KIVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVRA_WINE})
endif()
