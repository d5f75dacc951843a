# Install layout and the Debian package (scripts/package.sh builds it).
#   /usr/sbin/Kivra_Orvane           the service program
#   /usr/bin/{reg,sc,kivra-setup}    the administrators' tools, on the search path
#   /var/lib/kivra-orvane/           the service's folder (DDBB.db, logs/), made by postinst
#   /var/lib/kivra/                  the machine state (KIVRA_SYSTEM_DIR), made by postinst
# Nothing under /usr is written at run time.
include(GNUInstallDirs)

set(kivra_packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(kivra_doc ${CMAKE_INSTALL_DATADIR}/doc/kivra-orvane)

install(TARGETS Kivra_Orvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS reg sc kivra-setup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian 12 keeps units under /lib.
install(FILES ${kivra_packaging}/systemd/kivra-orvane.service DESTINATION /lib/systemd/system)
install(FILES README.md DESTINATION ${kivra_doc})
install(FILES ${kivra_packaging}/debian/copyright DESTINATION ${kivra_doc})

set(kivra_man_pages Kivra_Orvane.8 reg.1 sc.1 kivra-setup.8)

if(TARGET Kivra_Orvane_Settings)
  install(TARGETS Kivra_Orvane_Settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND kivra_man_pages Kivra_Orvane_Settings.1)
  set(kivra_desktop ${kivra_packaging}/desktop/Kivra_Orvane_Settings.desktop)
  if(EXISTS ${kivra_desktop})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kivra_desktop})
    # The program opens DDBB.db in its working directory: start it in the service's folder.
    file(READ ${kivra_desktop} desktop_text)
    string(REGEX REPLACE "\n?Path=[^\n]*" "" desktop_text "${desktop_text}")
    string(REPLACE "[Desktop Entry]\n" "[Desktop Entry]\nPath=/var/lib/kivra-orvane\n"
                   desktop_text "${desktop_text}")
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/Kivra_Orvane_Settings.desktop "${desktop_text}")
    install(FILES ${CMAKE_BINARY_DIR}/packaging/Kivra_Orvane_Settings.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  endif()
  set(kivra_icon ${CMAKE_CURRENT_SOURCE_DIR}/settings/images/kivra-orvane.svg)
  if(EXISTS ${kivra_icon})
    install(FILES ${kivra_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  endif()
endif()

# Debian wants man pages and the changelog compressed, without time stamps.
set(kivra_gzipped)
foreach(page ${kivra_man_pages} changelog)
  if(page STREQUAL "changelog")
    set(source ${kivra_packaging}/debian/changelog)
  else()
    set(source ${kivra_packaging}/man/${page})
  endif()
  set(gz ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND gzip -9n -c ${source} > ${gz}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND kivra_gzipped ${gz})
  if(page STREQUAL "changelog")
    install(FILES ${gz} DESTINATION ${kivra_doc})
  else()
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
add_custom_target(kivra_package_files ALL DEPENDS ${kivra_gzipped})

# What the package holds, so that scripts/package.sh builds no simulator or test.
add_custom_target(kivra_package_contents DEPENDS kivra_package_files Kivra_Orvane reg sc kivra-setup)
if(TARGET Kivra_Orvane_Settings)
  add_dependencies(kivra_package_contents Kivra_Orvane_Settings)
endif()
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivra-orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kivra Orvane developers <kivra-orvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps Biostar2 cards and number-plate camera whitelists in step")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The service Kivra_Orvane_Service creates and assigns Biostar2 cards for the\n\
users' licence plates and publishes the plate whitelist to every configured\n\
camera by FTP. The package holds the service with its systemd unit and the\n\
administrators' tools reg, sc and kivra-setup.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Debian's spreadsheet "sc" owns /usr/bin/sc too.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "sc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${kivra_packaging}/debian/postinst ${kivra_packaging}/debian/prerm
    ${kivra_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
