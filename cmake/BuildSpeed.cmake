# Boost.Beast's composed operations are what makes a file slow to compile. The
# files that instantiate them are split by operation, the client's TLS sits
# behind a type-erased stream, Beast's own non-template code is compiled once
# (cmake/beast.cpp), and they are built without debug information:
# at -O2 with it they would take minutes of processor time and gigabytes
# between them. The event stream is not where the service spends its time, so
# its data path is built at -O1, and what runs once per connection (connect,
# handshake, close) and the simulator's event server at -O0.
# Debug builds (the sanitizer presets) keep their flags.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kivra_stream_sources
      api_client/websocket/TransportPlain.cpp
      api_client/websocket/TransportTls.cpp
      api_client/websocket/Read.cpp
      api_client/websocket/Write.cpp)
  set(kivra_cold_sources
      api_client/websocket/Connect.cpp
      api_client/websocket/Upgrade.cpp
      api_client/websocket/Close.cpp
      tools/biostar2-sim/ws_connection.cpp
      tools/biostar2-sim/ws_connection_upgrade.cpp
      tools/biostar2-sim/ws_connection_texts.cpp)
  if(WIN32)
    list(FILTER kivra_cold_sources EXCLUDE REGEX "^tools/")  # the simulators are Linux programs
  endif()

  function(kivra_compile_quickly options)
    foreach(source ${ARGN})
      # The folder whose CMakeLists.txt adds the file.
      get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
      while(NOT EXISTS ${folder}/CMakeLists.txt)
        get_filename_component(folder ${folder} DIRECTORY)
      endwhile()
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY ${folder}
                                    PROPERTIES COMPILE_OPTIONS "${options}")
      endif()
    endforeach()
  endfunction()
  kivra_compile_quickly("-O1;-g0" ${kivra_stream_sources})
  kivra_compile_quickly("-O0;-g0" ${kivra_cold_sources})
  kivra_compile_quickly("-g0" cmake/beast.cpp)
endif()
