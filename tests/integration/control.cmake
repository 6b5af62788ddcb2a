# A production session (webrtcbin, X11 capture and input) answered in-process on 127.0.0.1: the
# control channel's status and commands on the test desktop. It encodes the real screen and
# moves the real pointer, so it runs alone.
if(TARGET kovra_agent_linux_sessions)
  add_executable(kovra_control_integration_tests
    ${CMAKE_CURRENT_LIST_DIR}/control/LinuxSessionControlTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/TestAnswerer.cpp)
  target_include_directories(kovra_control_integration_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session)
  target_link_libraries(kovra_control_integration_tests PRIVATE kovra_agent_linux_sessions kovra_session_gst kovra_input
    kovra_platform GTest::gtest GTest::gtest_main GTest::gmock)
  kovra_warnings(kovra_control_integration_tests)
  gtest_discover_tests(kovra_control_integration_tests TEST_PREFIX "integration.control." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration RESOURCE_LOCK x11_desktop RUN_SERIAL TRUE TIMEOUT 120)
endif()
