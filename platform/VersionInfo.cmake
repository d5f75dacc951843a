# The VERSIONINFO resource of a Windows program: product, company and version
# as the build names them, and what the program is.
set(KIVRA_PRODUCT "Kivra Orvane" CACHE STRING "The product name Windows shows")
set(KIVRA_COMPANY "Kivra Orvane developers" CACHE STRING "The company name Windows shows")
function(kivra_version_info target description)
  set(_name ${target})
  set(_description ${description})
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/platform/version_info.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
