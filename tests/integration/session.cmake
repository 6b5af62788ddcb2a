# Two real webrtcbin peers in one process on 127.0.0.1: our offerer and a decoding answerer.
# They encode 1080p video and take both cores, so they run alone: timing-bounded suites beside
# them would starve.
file(GLOB KOVRA_SESSION_INTEGRATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/session/*.cpp)
add_executable(kovra_session_integration_tests ${KOVRA_SESSION_INTEGRATION_SOURCES})
target_link_libraries(kovra_session_integration_tests PRIVATE kovra_session_gst kovra_platform GTest::gtest GTest::gtest_main GTest::gmock)
kovra_warnings(kovra_session_integration_tests)
gtest_discover_tests(kovra_session_integration_tests TEST_PREFIX "integration.session." DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 120 RUN_SERIAL TRUE)
