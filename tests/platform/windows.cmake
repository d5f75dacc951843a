# The Windows side of the platform layer, on the system's own registry and
# service control manager (Wine's, in CI).
add_executable(kivra_test_service test_service_main.cpp)
target_link_libraries(kivra_test_service PRIVATE platform kivra_cxx_settings)

# For the end-to-end test, which reads lists back and pauses a service from
# outside Windows.
add_executable(kivra_show_access show_access_main.cpp)
target_link_libraries(kivra_show_access PRIVATE platform kivra_cxx_settings)
add_executable(kivra_service_control service_control_main.cpp)
target_link_libraries(kivra_service_control PRIVATE platform kivra_cxx_settings)

add_executable(platform_windows_test windows_registry_test.cpp windows_service_test.cpp
                                     windows_text_test.cpp windows_system_test.cpp
                                     windows_access_test.cpp windows_version_info_test.cpp)
target_link_libraries(platform_windows_test PRIVATE platform GTest::gtest_main version
                      kivra_cxx_settings)
target_compile_definitions(platform_windows_test PRIVATE KIVRA_VERSION="${PROJECT_VERSION}"
                           KIVRA_PRODUCT="${KIVRA_PRODUCT}" KIVRA_COMPANY="${KIVRA_COMPANY}")
add_dependencies(platform_windows_test kivra_test_service Kivra_Orvane kivra-setup)
# One service name and one registry key for all: the tests take turns.
gtest_discover_tests(platform_windows_test TEST_PREFIX "Platform." PROPERTIES
                     RESOURCE_LOCK kivra_windows_scm)

add_executable(platform_host_address_test host_address_test.cpp)
target_link_libraries(platform_host_address_test PRIVATE platform GTest::gtest_main kivra_cxx_settings)
gtest_discover_tests(platform_host_address_test TEST_PREFIX "Platform.")

add_executable(platform_instance_lock_test instance_lock_test.cpp)
target_link_libraries(platform_instance_lock_test PRIVATE platform GTest::gtest_main kivra_cxx_settings)
gtest_discover_tests(platform_instance_lock_test TEST_PREFIX "Platform.")

# Checked from outside Wine: the event log entry Wine prints where it keeps
# none, and Ctrl-C (SIGINT to Wine's console program) in the foreground.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME Platform.WineEventLog
           COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DSERVICE=$<TARGET_FILE:kivra_test_service>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/event_log_wine.cmake)
  set_tests_properties(Platform.WineEventLog PROPERTIES RESOURCE_LOCK kivra_windows_scm)
  add_test(NAME Platform.WineConsoleCtrlC
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/console_stop_wine.sh
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kivra_test_service>)
  set_tests_properties(Platform.WineConsoleCtrlC PROPERTIES RESOURCE_LOCK kivra_windows_scm)
endif()
