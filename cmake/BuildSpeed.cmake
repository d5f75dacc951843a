# Two files instantiate Boost.Beast's WebSocket stream (the client's with TLS):
# at -O2 with debug information each takes minutes and gigabytes to compile and
# holds up every first build. Without debug information and at -O1 they take
# half as long; the event stream is not where the service spends its time.
# Debug builds (the sanitizer presets) keep their flags.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kivra_heavy_sources
      api_client/WebSocketClient.cpp
      tools/biostar2-sim/ws_server.cpp)
  foreach(source ${kivra_heavy_sources})
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY ${folder}
                                  PROPERTIES COMPILE_OPTIONS "-O1;-g0")
    endif()
  endforeach()
endif()
