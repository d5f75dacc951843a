# Install layout and the two Debian packages (scripts/package.sh builds them):
# kivra-orvane, the service with its tools and no Qt, and kivra-orvane-settings,
# the desktop program, which depends on the first.
#   /usr/sbin/Kivra_Orvane           the service program
#   /usr/bin/kivra-{reg,sc,setup}    the administrators' tools, on the search path; the
#                                    build's reg and sc, renamed so that no generic name
#                                    (Debian's spreadsheet "sc") is taken
#   /var/lib/kivra-orvane/           the service's folder (DDBB.db, logs/), made by postinst
#   /var/lib/kivra/                  the machine state (KIVRA_SYSTEM_DIR), made by postinst
# Nothing under /usr is written at run time.
include(GNUInstallDirs)

set(kivra_packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(kivra_doc ${CMAKE_INSTALL_DATADIR}/doc/kivra-orvane)
set(kivra_settings_doc ${CMAKE_INSTALL_DATADIR}/doc/kivra-orvane-settings)

install(TARGETS Kivra_Orvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS reg sc kivra-setup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
foreach(tool reg sc)
  install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${tool}\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivra-${tool}\")"
          COMPONENT service)
endforeach()
# Debian 12 keeps units under /lib.
install(FILES ${kivra_packaging}/systemd/kivra-orvane.service DESTINATION /lib/systemd/system
        COMPONENT service)
install(FILES README.md ${kivra_packaging}/debian/copyright DESTINATION ${kivra_doc}
        COMPONENT service)
# The site manual, beside the README that links to it.
install(FILES docs/install.md docs/configure.md docs/operate.md docs/windows.md
        DESTINATION ${kivra_doc}/docs COMPONENT service)
install(DIRECTORY docs/images DESTINATION ${kivra_doc}/docs COMPONENT service)

# page, component
set(kivra_man_pages Kivra_Orvane.8 service kivra-reg.1 service kivra-sc.1 service
                    kivra-setup.8 service)

if(TARGET Kivra_Orvane_Settings)
  install(TARGETS Kivra_Orvane_Settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT settings)
  install(FILES ${kivra_packaging}/debian/copyright DESTINATION ${kivra_settings_doc}
          COMPONENT settings)
  list(APPEND kivra_man_pages Kivra_Orvane_Settings.1 settings)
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
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT settings)
  endif()
  set(kivra_icon ${CMAKE_CURRENT_SOURCE_DIR}/settings/images/kivra-orvane.svg)
  if(EXISTS ${kivra_icon})
    install(FILES ${kivra_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            COMPONENT settings)
  endif()
endif()

# Debian wants man pages and the changelog compressed, without time stamps.
set(kivra_gzipped)
set(gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${gz}
  COMMAND gzip -9n -c ${kivra_packaging}/debian/changelog > ${gz}
  DEPENDS ${kivra_packaging}/debian/changelog
  VERBATIM)
list(APPEND kivra_gzipped ${gz})
install(FILES ${gz} DESTINATION ${kivra_doc} COMPONENT service)
if(TARGET Kivra_Orvane_Settings)
  install(FILES ${gz} DESTINATION ${kivra_settings_doc} COMPONENT settings)
endif()
while(kivra_man_pages)
  list(POP_FRONT kivra_man_pages page component)
  set(source ${kivra_packaging}/man/${page})
  set(gz ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND gzip -9n -c ${source} > ${gz}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND kivra_gzipped ${gz})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endwhile()
add_custom_target(kivra_package_files ALL DEPENDS ${kivra_gzipped})

# What the package holds, so that scripts/package.sh builds no simulator or test.
add_custom_target(kivra_package_contents DEPENDS kivra_package_files Kivra_Orvane reg sc kivra-setup)
if(TARGET Kivra_Orvane_Settings)
  add_dependencies(kivra_package_contents Kivra_Orvane_Settings)
endif()
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service)
if(TARGET Kivra_Orvane_Settings)
  list(APPEND CPACK_COMPONENTS_ALL settings)
endif()
set(CPACK_PACKAGE_NAME kivra-orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kivra Orvane developers <kivra-orvane@example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME kivra-orvane)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "Keeps Biostar2 cards and number-plate camera whitelists in step\n\
The service Kivra_Orvane_Service creates and assigns Biostar2 cards for the\n\
users' licence plates and publishes the plate whitelist to every configured\n\
camera by FTP. The package holds the service with its systemd unit and the\n\
administrators' tools kivra-reg, kivra-sc and kivra-setup.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${kivra_packaging}/debian/postinst ${kivra_packaging}/debian/prerm
    ${kivra_packaging}/debian/postrm)

set(CPACK_DEBIAN_SETTINGS_PACKAGE_NAME kivra-orvane-settings)
set(CPACK_DEBIAN_SETTINGS_DESCRIPTION
    "Desktop settings program of the Kivra Orvane service\n\
Kivra_Orvane_Settings edits the Biostar2 connection, the schedule, the cameras,\n\
the card format and the id conversion rules of the Kivra Orvane service, and\n\
creates, starts and stops the service. It runs kivra-sc of the kivra-orvane\n\
package.")
set(CPACK_DEBIAN_SETTINGS_PACKAGE_DEPENDS "kivra-orvane (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SETTINGS_PACKAGE_SECTION admin)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
