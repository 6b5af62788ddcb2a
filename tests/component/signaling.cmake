# The signaling client on the manual queue, with the recording transport as the server.
file(GLOB KOVRA_SIGNALING_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/signaling/*.cpp)
add_executable(kovra_signaling_component_tests ${KOVRA_SIGNALING_COMPONENT_SOURCES})
target_link_libraries(kovra_signaling_component_tests PRIVATE kovra_signaling kovra_signaling_fakes
                      GTest::gtest GTest::gtest_main GTest::gmock)
kovra_warnings(kovra_signaling_component_tests)
gtest_discover_tests(kovra_signaling_component_tests TEST_PREFIX "component.signaling." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS component)
