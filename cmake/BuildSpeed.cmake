# The files that instantiate Boost.Beast's WebSocket stream (the client's with
# TLS) are split by operation and scheme so that none takes long; at -O2 with
# debug information they would still take minutes of processor time and
# gigabytes between them. Without debug information and at -O1 they take half
# as long; the event stream is not where the service spends its time.
# Debug builds (the sanitizer presets) keep their flags.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kivra_heavy_sources
      api_client/websocket/ConnectPlain.cpp
      api_client/websocket/ConnectTls.cpp
      api_client/websocket/UpgradePlain.cpp
      api_client/websocket/UpgradeTls.cpp
      api_client/websocket/ReadPlain.cpp
      api_client/websocket/ReadTls.cpp
      api_client/websocket/WritePlain.cpp
      api_client/websocket/WriteTls.cpp
      api_client/websocket/ClosePlain.cpp
      api_client/websocket/CloseTls.cpp
      tools/biostar2-sim/ws_connection.cpp
      tools/biostar2-sim/ws_connection_upgrade.cpp
      tools/biostar2-sim/ws_connection_texts.cpp)
  foreach(source ${kivra_heavy_sources})
    # The folder whose CMakeLists.txt adds the file.
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
    while(NOT EXISTS ${folder}/CMakeLists.txt)
      get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY ${folder}
                                  PROPERTIES COMPILE_OPTIONS "-O1;-g0")
    endif()
  endforeach()
endif()
