# The one rule for code that differs between the systems: each system's half of
# a part is <name>_posix.cpp or <name>_win.cpp beside the other, and a file both
# systems build carries no suffix. A part only one system has keeps that
# system's suffix alone.
#
#   kivra_system_sources(<target>
#     [PAIRS <name>...]          both halves must exist; this system's is built
#     [POSIX_ONLY <name>...]     <name>_posix.cpp, built on Linux only
#     [WINDOWS_ONLY <name>...])  <name>_win.cpp, built on Windows only
#
# Names are relative to the calling CMakeLists.txt's folder.
function(kivra_system_sources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PAIRS;POSIX_ONLY;WINDOWS_ONLY")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivra_system_sources(${target}): unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(WIN32)
    set(suffix _win.cpp)
    set(own ${arg_WINDOWS_ONLY})
  else()
    set(suffix _posix.cpp)
    set(own ${arg_POSIX_ONLY})
  endif()
  set(sources)
  foreach(name IN LISTS arg_PAIRS)
    foreach(half _posix.cpp _win.cpp)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}${half})
        message(FATAL_ERROR "${name}${half} is missing: ${name} is a pair of *_posix.cpp and *_win.cpp")
      endif()
    endforeach()
    list(APPEND sources ${name}${suffix})
  endforeach()
  foreach(name IN LISTS own)
    list(APPEND sources ${name}${suffix})
  endforeach()
  target_sources(${target} PRIVATE ${sources})
endfunction()
