# Under Wine: the tests that need no Linux program, on Qt's offscreen platform.
# Wine hands a Windows program no QT_* variable of the caller's; WINEQT_* ones
# reach it as QT_*. Qt Test reports to the debugger on Windows unless told to
# write to standard error.
find_file(KIVRA_SETTINGS_TEST_FONT DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
get_filename_component(kivra_font_dir ${KIVRA_SETTINGS_TEST_FONT} DIRECTORY)
foreach(name portable_test)
  add_executable(settings_${name} ${name}.cpp)
  target_link_libraries(settings_${name} PRIVATE settings_ui Qt6::Test kivra_cxx_settings)
  qt_import_plugins(settings_${name} INCLUDE Qt6::QOffscreenIntegrationPlugin)
  add_test(NAME Settings.${name} COMMAND settings_${name})
  set_tests_properties(
    Settings.${name}
    PROPERTIES LABELS settings TIMEOUT 300 RESOURCE_LOCK kivra_windows_scm
               ENVIRONMENT
               "WINEQT_QPA_PLATFORM=offscreen;WINEQT_QPA_FONTDIR=Z:${kivra_font_dir};WINEQT_FORCE_STDERR_LOGGING=1")
endforeach()

# The program answers --help at a terminal, without a window.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME Settings.WineHelp COMMAND Kivra_Orvane_Settings --help)
  set_tests_properties(Settings.WineHelp PROPERTIES LABELS settings
                       PASS_REGULAR_EXPRESSION "^Usage: Kivra_Orvane_Settings .--help")
endif()
