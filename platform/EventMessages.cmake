# The message table of the Application log, compiled from event_messages.mc and
# given to every program that links the platform layer: a resource that no
# code refers to would be left out of a static library's link.
find_program(KIVRA_WINDMC NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-windmc
                                 x86_64-w64-mingw32-windmc windmc REQUIRED)
enable_language(RC)
set(_messages ${CMAKE_CURRENT_BINARY_DIR}/event_messages)
add_custom_command(
  OUTPUT ${_messages}.h ${_messages}.rc ${CMAKE_CURRENT_BINARY_DIR}/MSG00409.bin
  COMMAND ${KIVRA_WINDMC} -h ${CMAKE_CURRENT_BINARY_DIR} -r ${CMAKE_CURRENT_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/event_messages.mc
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/event_messages.mc
  COMMENT "Compiling the event log's message table")
add_library(platform_event_messages OBJECT ${_messages}.rc)
target_sources(platform PRIVATE ${_messages}.h)
target_include_directories(platform PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_sources(platform INTERFACE $<TARGET_OBJECTS:platform_event_messages>)
