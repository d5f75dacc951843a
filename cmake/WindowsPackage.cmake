# The Windows delivery: one zip with the programs and how to install them.
set(kivra_zip_programs Kivra_Orvane kivra-setup)
if(TARGET Kivra_Orvane_Settings)
  list(APPEND kivra_zip_programs Kivra_Orvane_Settings)
endif()
set(kivra_zip_files)
foreach(program ${kivra_zip_programs})
  list(APPEND kivra_zip_files $<TARGET_FILE:${program}>)
endforeach()
set(kivra_zip_name Kivra_Orvane-${PROJECT_VERSION}-windows-x64)
set(kivra_zip ${CMAKE_BINARY_DIR}/${kivra_zip_name}.zip)
set(kivra_zip_root ${CMAKE_BINARY_DIR}/zip/${kivra_zip_name})
set(kivra_zip_readme ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt)
add_custom_command(
  OUTPUT ${kivra_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kivra_zip_root}
  COMMAND ${CMAKE_COMMAND} -E copy ${kivra_zip_files} ${kivra_zip_readme} ${kivra_zip_root}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${kivra_zip} --format=zip ${kivra_zip_name}
  DEPENDS ${kivra_zip_programs} ${kivra_zip_readme}
  COMMENT "Packing ${kivra_zip_name}.zip"
  VERBATIM)
add_custom_target(windows-zip ALL DEPENDS ${kivra_zip})
