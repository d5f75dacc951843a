# kivra_system_sources on a project of its own: a pair gives this system's half
# only, a part of one system is built there alone, and a pair missing a half
# stops the configuration with a message naming the missing file.
#   cmake -DHELPER=cmake/SystemSources.cmake -DWORK=<empty folder> -P system_sources_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Configures a project whose target takes `arguments`; sets `code` and `out`.
function(configure name arguments)
  set(dir ${WORK}/${name})
  foreach(file pair_posix.cpp pair_win.cpp alone_posix.cpp other_win.cpp half_posix.cpp)
    file(WRITE ${dir}/${file} "")
  endforeach()
  file(WRITE ${dir}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(${name} NONE)
include(${HELPER})
add_custom_target(parts)
kivra_system_sources(parts ${arguments})
get_target_property(sources parts SOURCES)
message(STATUS \"sources: \${sources}\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
  set(code "${result}" PARENT_SCOPE)
  set(out "${output}${errors}" PARENT_SCOPE)
endfunction()

if(WIN32)
  set(own win)
else()
  set(own posix)
endif()
set(expected "pair_${own}.cpp")
if(own STREQUAL posix)
  string(APPEND expected ";alone_posix.cpp")
else()
  string(APPEND expected ";other_win.cpp")
endif()

configure(whole "PAIRS pair POSIX_ONLY alone WINDOWS_ONLY other")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "a complete list was refused (${code}): ${out}")
endif()
if(NOT out MATCHES "sources: ([^\n]*)\n" OR NOT CMAKE_MATCH_1 STREQUAL expected)
  message(FATAL_ERROR "expected the sources ${expected}, got: ${out}")
endif()

configure(half "PAIRS pair half")
if(code EQUAL 0)
  message(FATAL_ERROR "a pair without its Windows half was taken: ${out}")
endif()
if(NOT out MATCHES "half_win\\.cpp is missing")
  message(FATAL_ERROR "the refusal does not name the missing half: ${out}")
endif()

configure(stray "pair PAIRS pair")
if(code EQUAL 0 OR NOT out MATCHES "unexpected")
  message(FATAL_ERROR "a name before any keyword was taken (${code}): ${out}")
endif()
