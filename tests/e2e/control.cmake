# Remote control and dictation through kovra-viewer against the real kovra-agent on the test
# desktop (scripts/with-test-desktop). Each test runs one WebRTC session and works the real X
# display, so they run alone (which also keeps the desktop, clipboard and agent bus to
# themselves); dictation takes the speech servers' fixed loopback ports.
if(TARGET kovra_e2e_harness AND TARGET kovra_dictation)
  pkg_check_modules(KOVRA_E2E_CONTROL_DEPS REQUIRED IMPORTED_TARGET libpng x11)

  add_library(kovra_e2e_control_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/control/E2eControl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control/SpeechStandIns.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../integration/dictation/StandInServer.cpp)
  target_include_directories(kovra_e2e_control_support PUBLIC
    ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../integration)
  target_link_libraries(kovra_e2e_control_support PUBLIC kovra_e2e_harness kovra_platform RemoteAgentCore
    PkgConfig::KOVRA_E2E_CONTROL_DEPS PkgConfig::SOUP PkgConfig::GLIB nlohmann_json::nlohmann_json GTest::gtest)
  kovra_warnings(kovra_e2e_control_support)

  foreach(suite control dictation)
    if(suite STREQUAL "control")
      set(source ControlE2ETest.cpp)
      set(lock x11_clipboard)
    else()
      set(source DictationE2ETest.cpp)
      set(lock kovra_dictation_ports)
    endif()
    add_executable(kovra_e2e_${suite}_tests ${CMAKE_CURRENT_LIST_DIR}/control/${source})
    target_link_libraries(kovra_e2e_${suite}_tests PRIVATE kovra_e2e_control_support GTest::gtest GTest::gtest_main)
    add_dependencies(kovra_e2e_${suite}_tests kovra-agent kovra-viewer kovra-rendezvous)
    kovra_warnings(kovra_e2e_${suite}_tests)
    gtest_discover_tests(kovra_e2e_${suite}_tests TEST_PREFIX "e2e.${suite}." DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS e2e TIMEOUT 300 RUN_SERIAL TRUE RESOURCE_LOCK ${lock})
  endforeach()
endif()
