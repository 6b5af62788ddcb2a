# The manual main queue (virtual clock) that every component suite runs on.
file(GLOB KOVRA_PLATFORM_COMPONENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/platform/*.cpp)
add_executable(kovra_platform_component_tests ${KOVRA_PLATFORM_COMPONENT_SOURCES})
target_link_libraries(kovra_platform_component_tests PRIVATE kovra_platform GTest::gtest GTest::gtest_main GTest::gmock)
kovra_warnings(kovra_platform_component_tests)
gtest_discover_tests(kovra_platform_component_tests TEST_PREFIX "component.platform." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS component)
