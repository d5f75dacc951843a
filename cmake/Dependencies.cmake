find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
if(WIN32)
  # Static OpenSSL for curl and the event stream alike, with what it needs of Windows.
  set(OPENSSL_USE_STATIC_LIBS ON)
  find_package(OpenSSL REQUIRED)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  find_package(CURL CONFIG REQUIRED)
  if(NOT TARGET CURL::libcurl)
    add_library(CURL::libcurl ALIAS CURL::libcurl_static)
  endif()
else()
  find_package(CURL REQUIRED)
endif()
find_package(Boost 1.74 REQUIRED)
# Every file that includes Beast links this, so all of them see the same
# BOOST_BEAST_SEPARATE_COMPILATION.
add_library(kivra_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/beast.cpp)
target_compile_definitions(kivra_beast PUBLIC BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(kivra_beast PUBLIC Boost::headers)
add_library(kivra::beast ALIAS kivra_beast)
if(WIN32)
  # Asio's sockets and OpenSSL's use of the system's certificate store.
  target_link_libraries(kivra_beast PUBLIC ws2_32 mswsock)
else()
  # Only the Linux simulators serve HTTP.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

if(WIN32)
  # The Windows prefix links Debian's headers; there is no package file for them.
  find_path(RAPIDJSON_INCLUDE_DIRS rapidjson/reader.h REQUIRED)
else()
  find_package(RapidJSON CONFIG REQUIRED)
endif()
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
