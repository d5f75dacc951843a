find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
# Every file that includes Beast links this, so all of them see the same
# BOOST_BEAST_SEPARATE_COMPILATION.
add_library(kivra_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/beast.cpp)
target_compile_definitions(kivra_beast PUBLIC BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(kivra_beast PUBLIC Boost::headers)
add_library(kivra::beast ALIAS kivra_beast)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_package(RapidJSON CONFIG REQUIRED)
if(NOT TARGET kivra::rapidjson)
  add_library(kivra_rapidjson INTERFACE)
  target_include_directories(kivra_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
  add_library(kivra::rapidjson ALIAS kivra_rapidjson)
endif()

if(KIVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Debian's python3 carries pyftpdlib; a python3 earlier on PATH may not.
find_program(KIVRA_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KIVRA_PYTHON3)
  find_program(KIVRA_PYTHON3 NAMES python3 REQUIRED)
endif()
