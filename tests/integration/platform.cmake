# The GLib main queue on a real GMainContext.
file(GLOB KOVRA_PLATFORM_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/platform/*.cpp)
add_executable(kovra_platform_integration_tests ${KOVRA_PLATFORM_INTEGRATION_SOURCES})
target_link_libraries(kovra_platform_integration_tests PRIVATE kovra_platform GTest::gtest GTest::gtest_main)
kovra_warnings(kovra_platform_integration_tests)
gtest_discover_tests(kovra_platform_integration_tests TEST_PREFIX "integration.platform." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 60)
