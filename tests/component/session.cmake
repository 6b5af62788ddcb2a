# The peer session on a fake connection and the virtual clock.
file(GLOB KOVRA_SESSION_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/session/*.cpp)
add_executable(kovra_session_component_tests ${KOVRA_SESSION_COMPONENT_SOURCES})
target_link_libraries(kovra_session_component_tests PRIVATE kovra_session_fakes kovra_session_media kovra_media_capture_fakes kovra_input_fakes kovra_apps_fakes kovra_platform
                      GTest::gtest GTest::gtest_main GTest::gmock)
kovra_warnings(kovra_session_component_tests)
gtest_discover_tests(kovra_session_component_tests TEST_PREFIX "component.session." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS component)
